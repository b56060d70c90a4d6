/*
 * Resolves a host name to dotted IPv4 text through a step machine kept in the global dnsFlowCtrl,
 * one step per dnsResolve call. Step 0 reads the name servers and opens a UDP socket. Step 1
 * builds a query with a fresh identifier and sends it to the server at server_index. Step 2 polls
 * for the matching reply until DNS_TIMEOUT_TICKS pass. Step 3 parses the stored reply and closes
 * the socket. Each result of 0 or below leaves step at 0, so the next call starts a new
 * resolution; DnsBuildQuery and DnsParseReply do the wire format and keep no state.
 */
#include "net/dns.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "board/board_net.h"
#include "core/timer.h"
#include "core/util.h"

DnsFlowCtrl dnsFlowCtrl {};

namespace {

constexpr size_t kHeader = 12;

// Deletes the socket only when it was created (a created socket has a name), then zeroes it so a
// later close skips the delete. Resetting step makes the next dnsResolve start again from the
// configuration.
void CloseSocket(DnsFlowCtrl& d)
{
    if (d.sock.nx_udp_socket_name)
        _nx_udp_socket_delete(&d.sock);
    d.sock = NX_UDP_SOCKET {};
    d.step = 0;
}

// Closes the socket and passes the result through, so each failing step ends the resolution in one
// return.
int Fail(DnsFlowCtrl& d, int result)
{
    CloseSocket(d);
    return result;
}

// "a.b.c.d" as a host-order address; false when it is not one.
bool ParseIpv4(const char* s, uint32_t* out)
{
    uint32_t a = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *s++ != '.')
            return false;
        if (*s < '0' || *s > '9')
            return false;
        uint32_t v = 0;
        for (int n = 0; *s >= '0' && *s <= '9'; ++s, ++n) {
            v = v * 10 + static_cast<uint32_t>(*s - '0');
            // n counts digits from 0, so n > 2 refuses a fourth digit ("0255") and v > 255 refuses
            // "256".
            if (n > 2 || v > 255)
                return false;
        }
        a = a << 8 | v;
    }
    *out = a;
    // Text after the fourth part makes the result false, though *out has already been written.
    return *s == '\0';
}

// Skips one name at k (labels or a compression pointer); the offset after it, 0 when the name
// runs past the reply.
size_t SkipName(std::span<const uint8_t> r, size_t k)
{
    // The 128-label cap bounds the walk. A compression pointer ends the name after its two bytes
    // and is not followed. Example: "\3www\0" at offset 12 moves k to 16, then returns 17.
    for (int labels = 0; labels < 128 && k < r.size(); ++labels) {
        const uint8_t len = r[k];
        if (len == 0)
            return k + 1;
        if ((len & 0xC0) == 0xC0)
            return k + 2 <= r.size() ? k + 2 : 0;
        // Label bytes whose top two bits are 01 or 10 are refused.
        if (len & 0xC0)
            return 0;
        k += 1 + len;
    }
    return 0;
}

uint16_t NewId()
{
    uint16_t id = 0;
    if (!Board_Random(&id, sizeof id))
        id = static_cast<uint16_t>(Board_MonotonicNs() * 40503u >> 7);
    return id;
}

}  // namespace

size_t DnsBuildQuery(const char* name, uint16_t id, std::span<uint8_t> out)
{
    if (!name || out.size() < kHeader + 6)
        return 0;
    std::memset(out.data(), 0, kHeader);
    PutBe16(&out[0], id);
    // Flag word 0x0180 sets the recursion-desired bit 0x0100 together with 0x0080. The question
    // count is 1, and the other counts stay zero from the memset.
    PutBe16(&out[2], 0x0180);
    PutBe16(&out[4], 1);
    size_t k = kHeader;
    const char* p = name;
    const size_t name_len = std::strlen(name);
    // The labels, the root byte, type and class must fit.
    if (name_len == 0 || kHeader + name_len + 2 + 4 > out.size())
        return 0;
    while (*p) {
        const char* dot = std::strchr(p, '.');
        const size_t len = dot ? static_cast<size_t>(dot - p) : std::strlen(p);
        // An empty label comes from a leading dot or "..". DNS labels hold at most 63 bytes.
        if (len == 0 || len > 63)
            return 0;
        out[k++] = static_cast<uint8_t>(len);
        std::memcpy(&out[k], p, len);
        k += len;
        p += len;
        if (*p == '.')
            ++p;
    }
    out[k++] = 0;
    // Type A and class IN.
    PutBe16(&out[k], 1);
    PutBe16(&out[k + 2], 1);
    // Example: "a.bc" gives 12 + 6 + 4 = 22 bytes.
    return k + 4;
}

bool DnsParseReply(std::span<const uint8_t> r, uint16_t id, uint32_t question_len, uint32_t* address)
{
    // The identifier must match the query and the response bit must be set.
    if (r.size() < kHeader || GetBe16(&r[0]) != id || !(r[2] & 0x80))
        return false;
    const uint16_t answers = GetBe16(&r[6]);
    // A truncated reply may be cut inside the record it would give.
    if (answers == 0 || (r[2] & 0x02))
        return false;
    // The question is skipped by the length the sent question had, which includes its type and
    // class.
    size_t k = kHeader + question_len;
    for (uint16_t n = 0; n < answers && k < r.size(); ++n) {
        k = SkipName(r, k);
        // 10 bytes follow the name: type, class, a 4-byte TTL and the data length.
        if (k == 0 || k + 10 > r.size())
            return false;
        const uint16_t type = GetBe16(&r[k]);
        const uint16_t cls = GetBe16(&r[k + 2]);
        const uint16_t len = GetBe16(&r[k + 8]);
        k += 10;
        if (k + len > r.size())
            return false;
        // Only a class-IN A record with 4 data bytes is taken; any other record is stepped over by
        // its length.
        if (type == 1 && cls == 1 && len == 4) {
            *address = static_cast<uint32_t>(r[k]) << 24 | static_cast<uint32_t>(r[k + 1]) << 16 |
                       static_cast<uint32_t>(r[k + 2]) << 8 | r[k + 3];
            return true;
        }
        k += len;
    }
    return false;
}

int dnsReadResolvConf()
{
    DnsFlowCtrl& d = dnsFlowCtrl;
    FILE* f = std::fopen(Board_Path("/etc/resolv.conf").c_str(), "re");
    if (!f)
        return 0;
    // The server list is cleared only after the file opens, and at most two "nameserver" lines are
    // kept.
    d.server_count = 0;
    char line[256];
    while (d.server_count < 2 && std::fgets(line, sizeof line, f)) {
        const size_t n = std::strlen(line);
        // The rest of a line longer than 255 characters is not a line of its own.
        if (n == sizeof line - 1 && line[n - 1] != '\n') {
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {}
        }
        if (line[0] == '#' || std::strncmp(line, "nameserver", 10) != 0)
            continue;
        char word[256] = {};
        // The first word after the keyword is taken. The whole 256-byte buffer, terminator
        // included, fills one servers entry.
        if (std::sscanf(line + 10, "%255s", word) == 1)
            std::memcpy(d.servers[d.server_count++], word, sizeof word);
    }
    std::fclose(f);
    // Resolution always starts with the first server listed.
    d.server_index = 0;
    return 1;
}

int dnsResolve(const char* name, char* result)
{
    DnsFlowCtrl& d = dnsFlowCtrl;
    switch (d.step) {
    case 0: {
        if (!dnsReadResolvConf())
            return DNS_NO_CONF;
        // Closes any socket left by an earlier resolution before creating a new one.
        CloseSocket(d);
        if (_nx_udp_socket_create(nullptr, &d.sock, "dns resolver", 0, 0, 64, 4) != NX_SUCCESS ||
            _nx_udp_socket_bind(&d.sock, 0, 0) != NX_SUCCESS)
            return Fail(d, DNS_NO_SOCKET);
        d.step = 1;
        return DNS_WORKING_SEND;
    }
    case 1: {
        // A new identifier for each query, so a reply to an earlier one is not taken.
        d.id = NewId();
        const size_t len = DnsBuildQuery(name, d.id, d.query);
        NX_PACKET* p = nullptr;
        if (len == 0 || d.server_count == 0 || !ParseIpv4(d.servers[d.server_index], &d.server_addr) ||
            _nx_packet_allocate(&EnetPacketPoolCtrl, &p, 0, 0) != NX_SUCCESS)
            return Fail(d, DNS_SEND_FAILED);
        d.query_len = static_cast<uint32_t>(len);
        // Kept for DnsParseReply, which skips this many bytes after the header.
        d.question_len = static_cast<uint32_t>(len - kHeader);
        if (_nx_packet_data_append(p, d.query, d.query_len, &EnetPacketPoolCtrl, 0) != NX_SUCCESS) {
            _nx_packet_release(p);
            return Fail(d, DNS_SEND_FAILED);
        }
        if (_nx_udp_socket_send(&d.sock, p, d.server_addr, DNS_PORT) != NX_SUCCESS)
            return Fail(d, DNS_SEND_FAILED);
        // Stamp in free-running 100-microsecond ticks. The unsigned difference at step 2 stays
        // right across counter wrap.
        d.stamp = FPGA_GetFrt();
        d.step = 2;
        return DNS_WORKING_RECEIVE;
    }
    case 2: {
        NX_PACKET* p = nullptr;
        uint32_t from = 0;
        unsigned port = 0;
        // Datagrams from anyone but the server asked are not its answer: they are dropped.
        for (int n = 0; n < 8; ++n) {
            const unsigned s = _nx_udp_socket_receive_port_detail(&d.sock, &p, &from, &port);
            if (s != NX_SUCCESS)
                break;
            // and so are replies to another query: a guessed reply cannot end the resolution.
            const bool ours = from == d.server_addr && port == DNS_PORT && p->nx_packet_length >= 2 &&
                              GetBe16(NxPacketRead(p)) == d.id;
            if (ours) {
                // A longer reply is cut to the 1024-byte buffer.
                d.answer_len = std::min<uint32_t>(p->nx_packet_length, sizeof d.answer);
                std::memcpy(d.answer, NxPacketRead(p), d.answer_len);
            }
            _nx_packet_release(p);
            if (ours) {
                d.step = 3;
                return DNS_WORKING_SEND;
            }
        }
        if (FPGA_GetFrt() - d.stamp < DNS_TIMEOUT_TICKS)
            return DNS_WORKING_RECEIVE;
        return Fail(d, DNS_TIMEOUT);
    }
    case 3: {
        uint32_t a = 0;
        const bool found = DnsParseReply({d.answer, d.answer_len}, d.id, d.question_len, &a);
        CloseSocket(d);
        if (!found)
            return DNS_NO_ADDRESS;
        std::snprintf(result, 16, "%u.%u.%u.%u", a >> 24, a >> 16 & 0xFF, a >> 8 & 0xFF, a & 0xFF);
        return DNS_DONE;
    }
    default:
        return Fail(d, DNS_NO_ADDRESS);
    }
}
