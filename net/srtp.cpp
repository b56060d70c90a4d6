#include "net/srtp.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/hdisk.h"
#include "board/rtos/tx_api.h"
#include "core/util.h"

SrtpInterface SrtpConnEth[NX_IP_COUNT];
uint8_t SrtpPlcPriv = SRTP_PRIV_DEFAULT;

namespace {

constexpr uint32_t kTtl = 128;
constexpr int kDrainMax = 64;
constexpr char kModel[] = "RJM520";
// Reply header fields.
constexpr uint32_t kType = 0, kSeq = 2, kLength = 4, kOne = 8, kB16 = 16, kB17 = 17, kB30 = 30, kB31 = 31,
                   kMbox = 32, kDataLen = 42, kShortData = 44, kFF = 50, kPriv = 51, kMagic = 52, kStatus = 54;
constexpr uint32_t kShortMax = 6;
// Read-memory selectors answered with fixed blocks.
constexpr uint8_t kSelConfig = 230, kSelFeatures = 236;
constexpr uint32_t kFixedBlock = 256;

NX_PACKET_POOL* g_pool;
uint8_t g_tx[SRTP_HEADER + SRTP_TEXT_BYTES];
uint8_t g_rx[SRTP_RX_BYTES];

bool Created(const NX_TCP_SOCKET& s) { return s.nx_tcp_socket_name != nullptr; }
bool Established(const SrtpConn& c) { return Created(c.sock) && c.sock.nx_tcp_socket_state == NX_TCP_ESTABLISHED; }
SrtpInterface* Iface(int i) { return i >= 0 && i < NX_IP_COUNT && SrtpConnEth[i].ip ? &SrtpConnEth[i] : nullptr; }
bool Enabled(int i) { return (Dpr_Configuration[i].options & DPR_SRTP) != 0; }

bool Owner(const NX_TCP_SOCKET* s, SrtpInterface*& iface, SrtpConn*& conn)
{
    for (SrtpInterface& m : SrtpConnEth)
        for (SrtpConn& c : m.conn)
            if (&c.sock == s) {
                iface = &m;
                conn = &c;
                return true;
            }
    return false;
}

// A full server gives way to a newcomer: the connection idle longest makes room.
bool SrtpRoom(NX_TCP_SOCKET* sock)
{
    SrtpInterface* m = nullptr;
    SrtpConn* c = nullptr;
    return Owner(sock, m, c) && NxGiveWay(m->conn, &SrtpConn::sock, &SrtpConn::activity, _tx_time_get(), SrtpDisconnect);
}

void FreeText(SrtpInterface& m, SrtpConn& c)
{
    if (c.lw_buffer >= 0 && c.lw_buffer < SRTP_TEXT_BUFFERS)
        m.text[c.lw_buffer].in_use = 0;
    c.lw_buffer = -1;
    c.lw_expected = c.lw_received = 0;
}

int FirstFreeText(const SrtpInterface& m)
{
    for (int t = 0; t < SRTP_TEXT_BUFFERS; ++t)
        if (!m.text[t].in_use)
            return t;
    return -1;
}

// A record taken by a new client starts from nothing of the last one's.
void Reset(SrtpInterface& m, SrtpConn& c)
{
    FreeText(m, c);
    c.rx_len = c.rx_skip = 0;
    c.rd_pending = 0;
    c.not_sent = 0;
    c.logon = 0;
    c.priv = SrtpPlcPriv;
}

// ---- replies -------------------------------------------------------------------------------

// What a reply echoes of its request.
struct Echo {
    uint16_t seq;
    uint8_t byte30;
    uint32_t mbox[2];
};

Echo EchoOf(std::span<const uint8_t> msg)
{
    return {GetLe16(&msg[kSeq]), msg[kB30], {GetLe32(&msg[32]), GetLe32(&msg[36])}};
}

Echo EchoOf(const SrtpConn& c) { return {c.seq, c.byte30, {c.mbox[0], c.mbox[1]}}; }

// What a reply given in a later pass echoes, with the block it moves.
void Remember(SrtpConn& c, const Echo& e, const DprRegBlock& b)
{
    c.block = b;
    c.seq = e.seq;
    c.byte30 = e.byte30;
    c.mbox[0] = e.mbox[0];
    c.mbox[1] = e.mbox[1];
}

// The reply header of type 3 into out (zeroed first); `data` bytes follow it.
void ReplyHeader(uint8_t* out, const Echo& e, uint8_t ack, uint32_t data, uint8_t priv)
{
    std::memset(out, 0, SRTP_HEADER);
    out[kType] = SRTP_REPLY;
    PutLe16(out + kSeq, e.seq);
    PutLe32(out + kLength, data);
    out[kB16] = 0;
    out[kB17] = data ? 2 : 1;
    out[kB30] = e.byte30;
    out[kB31] = ack;
    PutLe32(out + kMbox, e.mbox[1]);
    PutLe32(out + kMbox + 4, e.mbox[0]);
    if (ack == SRTP_ACK_DATA)
        PutLe16(out + kDataLen, static_cast<uint16_t>(data));
    out[kFF] = 0xFF;
    out[kPriv] = priv;
    PutLe16(out + kMagic, 0x0074);
    PutLe16(out + kStatus, Dpr_RunFlag() ? 0 : 0x2000);
}

// Sends the first `length` bytes of g_tx on record k, a window at a time; false when a piece
// could not go out.
bool Send(SrtpConn& c, uint32_t length)
{
    for (uint32_t at = 0; at < length; at += SRTP_WINDOW) {
        const uint32_t piece = std::min(SRTP_WINDOW, length - at);
        NX_PACKET* p = nullptr;
        if (_nx_packet_allocate(g_pool, &p, 0, 0) != NX_SUCCESS)
            return false;
        if (_nx_packet_data_append(p, g_tx + at, piece, g_pool, 0) != NX_SUCCESS) {
            _nx_packet_release(p);
            return false;
        }
        if (_nx_tcp_socket_send(&c.sock, p, 0) != NX_SUCCESS)
            return false;
    }
    return true;
}

// Connection and error replies carry the type, the sequence number and the word 1 at byte 8.
bool SendShort(SrtpConn& c, uint8_t type, uint16_t seq)
{
    std::memset(g_tx, 0, SRTP_HEADER);
    g_tx[kType] = type;
    PutLe16(g_tx + kSeq, seq);
    PutLe16(g_tx + kOne, 1);
    return Send(c, SRTP_HEADER);
}

void SendError(SrtpConn& c, uint16_t seq) { SendShort(c, SRTP_ERROR, seq); }

bool SendAck(SrtpConn& c, const Echo& e, const uint8_t* data = nullptr, uint32_t n = 0)
{
    ReplyHeader(g_tx, e, SRTP_ACK, 0, c.priv);
    if (data)
        std::memcpy(g_tx + kShortData, data, std::min(n, kShortMax));
    return Send(c, SRTP_HEADER);
}

bool SendData(SrtpConn& c, const Echo& e, const uint8_t* data, uint32_t n)
{
    ReplyHeader(g_tx, e, SRTP_ACK_DATA, n, c.priv);
    std::memcpy(g_tx + SRTP_HEADER, data, n);
    return Send(c, SRTP_HEADER + n);
}

bool SendRefusal(SrtpConn& c, const Echo& e)
{
    ReplyHeader(g_tx, e, SRTP_REFUSED, 0, c.priv);
    g_tx[kDataLen] = 5;
    g_tx[kDataLen + 1] = 0xF4;
    return Send(c, SRTP_HEADER);
}

// ---- memory segments -----------------------------------------------------------------------

enum Base : uint8_t { kFixed, kTimers, kBits };

struct Segment {
    uint8_t selector;
    uint8_t unit;  // bits per element
    Base base;
    uint32_t first;
    uint32_t limit;  // elements of index + count
};

constexpr Segment kSegments[] = {
    {8, 16, kFixed, 0x8000, 49999}, {10, 16, kFixed, 0x4000, 512},  {12, 16, kFixed, 0x6000, 512},
    {16, 8, kFixed, 0x2000, 256},   {70, 1, kFixed, 0x2000, 2048},  {18, 8, kFixed, 0x2800, 256},
    {72, 1, kFixed, 0x2800, 2048},  {20, 8, kTimers, 0, 2048},      {74, 1, kTimers, 0, 16384},
    {22, 8, kBits, 0, 2048},        {76, 1, kBits, 0, 16384},
};

enum class Check { Ok, Refused, Invalid };

bool IsToken(uint32_t ref) { return (ref & 0xC0000000u) == 0xC0000000u && ref != 0xFFFFFFFFu; }

// The block a read or write names; Refused for an unknown selector or a block past its limit,
// Invalid for one the mailbox's validation refuses.
Check BlockOf(int i, uint8_t selector, uint32_t index, uint32_t count, DprRegBlock& block)
{
    const Segment* s = std::find_if(std::begin(kSegments), std::end(kSegments),
                                    [&](const Segment& g) { return g.selector == selector; });
    if (s == std::end(kSegments))
        return Check::Refused;
    if (s->unit == 16)
        count %= 4096;
    else if (s->unit == 8)
        count %= 8192;
    if (index + count > s->limit)
        return Check::Refused;
    block.size = count * s->unit;
    if (ValtrixRuntime) {
        const uint32_t words = Dpr_Configuration[i].srtp[0], token = Dpr_Configuration[i].srtp[1];
        if (!IsToken(token) || static_cast<uint64_t>(index) * s->unit + block.size > uint64_t {words} * 16)
            return Check::Refused;
        block.ref = token + index * s->unit / 16;
    } else {
        const uint32_t first = s->base == kTimers ? T_token : s->base == kBits ? M_token : s->first;
        block.ref = first + index * s->unit;
    }
    return EtnValidateReq(&block) == 0 ? Check::Ok : Check::Invalid;
}

uint32_t Bytes(const DprRegBlock& b) { return (b.size + 7) / 8; }

// ---- services ------------------------------------------------------------------------------

struct Fields {
    uint8_t code, selector;
    uint16_t index, count;
};

Fields FieldsOf(std::span<const uint8_t> msg)
{
    const uint32_t f = msg[9] == 1 || msg[9] == 5 ? 42 : 50;
    return {msg[f], msg[f + 1], GetLe16(&msg[f + 2]), GetLe16(&msg[f + 4])};
}

void FixedBlock(SrtpConn& c, const Echo& e, uint8_t selector)
{
    uint8_t d[kFixedBlock] {};
    if (selector == kSelConfig) {
        PutLe16(d + 4, 512);
        PutLe16(d + 6, 512);
        PutLe16(d + 8, 49999);
    } else {
        d[55] = d[57] = 0x44;
    }
    SendData(c, e, d, kFixedBlock);
}

void Read(SrtpConn& c, std::span<const uint8_t> msg, int i, const Fields& f)
{
    const Echo e = EchoOf(msg);
    if (f.selector == kSelConfig || f.selector == kSelFeatures) {
        FixedBlock(c, e, f.selector);
        return;
    }
    DprRegBlock b {};
    const Check r = BlockOf(i, f.selector, f.index, f.count, b);
    if (r == Check::Refused) {
        SendRefusal(c, e);
        return;
    }
    // No reply may exceed the text buffer that carries it.
    if (r == Check::Invalid || c.priv < SRTP_PRIV_READ || Bytes(b) > SRTP_TEXT_BYTES ||
        (Dpr_RunFlag() && !Dpr_Add_Req(&b))) {
        SendError(c, e.seq);
        return;
    }
    Remember(c, e, b);
    c.rd_mask = 1;
    c.rd_pending = 1;
    c.not_sent = 0;
}

// Writes `data` (the bytes the request carried) into block b and acknowledges it. A write the
// register image refuses (an IEC variable during an on-line change) stored nothing and is
// answered as a fault, as the Modbus server answers it with an exception.
void Store(SrtpConn& c, const Echo& e, const DprRegBlock& b, const uint8_t* data)
{
    if (!Dpr_Data_Block(b.ref, b.size, const_cast<uint8_t*>(data), 1, 1) || (Dpr_RunFlag() && !Dpr_Add_Req(&b))) {
        SendError(c, e.seq);
        return;
    }
    SendAck(c, e);
}

// The checks every write passes first; false when it was answered.
bool WriteAllowed(SrtpConn& c, std::span<const uint8_t> msg, int i, const Fields& f, DprRegBlock& b)
{
    const Echo e = EchoOf(msg);
    const Check r = BlockOf(i, f.selector, f.index, f.count, b);
    if (r == Check::Refused) {
        if (!SendRefusal(c, e))
            SendError(c, e.seq);
        return false;
    }
    // A write above the connection's privilege level is refused like any other fault.
    if (r == Check::Invalid || c.priv < SRTP_PRIV_WRITE) {
        SendError(c, e.seq);
        return false;
    }
    return true;
}

void Write(SrtpConn& c, std::span<const uint8_t> msg, int i, const Fields& f)
{
    DprRegBlock b {};
    if (!WriteAllowed(c, msg, i, f, b))
        return;
    const Echo e = EchoOf(msg);
    const uint8_t how = msg[kB31];
    if (how == 0xD7)
        return;
    const uint32_t carried = how == 0xC0 ? 8 : msg.size() - SRTP_HEADER;
    // The block never reaches past the data the request carried.
    if ((how != 0x80 && how != 0x93 && how != 0xC0) || Bytes(b) > carried) {
        SendError(c, e.seq);
        return;
    }
    Store(c, e, b, msg.data() + (how == 0xC0 ? 48 : SRTP_HEADER));
}

bool IsLongWrite(std::span<const uint8_t> msg)
{
    if (msg[kType] != SRTP_SERVICE || FieldsOf(msg).code != 7 || (msg[kB31] != 0x80 && msg[kB31] != 0x93))
        return false;
    return GetLe32(&msg[kLength]) > SRTP_MAX_DATA;
}

// The first 1444 bytes of a write whose data goes on in later segments. A refused one has the
// rest of its data dropped as it comes, so none of it is taken for a message.
void StartLongWrite(SrtpInterface& m, SrtpConn& c, std::span<const uint8_t> msg, int i)
{
    const Fields f = FieldsOf(msg);
    const uint32_t total = GetLe32(&msg[kLength]);
    c.rx_skip = total - SRTP_MAX_DATA;
    DprRegBlock b {};
    if (!WriteAllowed(c, msg, i, f, b))
        return;
    const Echo e = EchoOf(msg);
    const int t = FirstFreeText(m);
    if (total > SRTP_TEXT_BYTES || Bytes(b) > total || t < 0 || c.logon == 0) {
        SendError(c, e.seq);
        return;
    }
    c.rx_skip = 0;
    m.text[t].in_use = 1;
    std::memcpy(m.text[t].data, msg.data() + SRTP_HEADER, SRTP_MAX_DATA);
    c.lw_buffer = t;
    c.lw_received = SRTP_MAX_DATA;
    c.lw_expected = total - SRTP_MAX_DATA;
    Remember(c, e, b);
}

// Takes what the long write still expects from the front of `bytes`; the number taken.
size_t ContinueLongWrite(SrtpInterface& m, SrtpConn& c, std::span<const uint8_t> bytes)
{
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(bytes.size(), c.lw_expected));
    if (c.lw_received + n > SRTP_TEXT_BYTES) {
        FreeText(m, c);
        SendError(c, c.seq);
        return bytes.size();
    }
    std::memcpy(m.text[c.lw_buffer].data + c.lw_received, bytes.data(), n);
    c.lw_received += n;
    c.lw_expected -= n;
    if (c.lw_expected == 0) {
        Store(c, EchoOf(c), c.block, m.text[c.lw_buffer].data);
        FreeText(m, c);
    }
    return n;
}

void SendModel(SrtpConn& c, const Echo& e, uint32_t size, uint32_t one)
{
    uint8_t d[44] {};
    std::memcpy(d, kModel, 6);
    d[one] = 1;
    SendData(c, e, d, size);
}

void Service(SrtpConn& c, std::span<const uint8_t> msg, int i)
{
    const Fields f = FieldsOf(msg);
    const Echo e = EchoOf(msg);
    switch (f.code) {
    case 0:
        SendAck(c, e);
        break;
    case 1:
        SendModel(c, e, 44, 8);
        break;
    case 4:
        Read(c, msg, i, f);
        break;
    case 7:
        Write(c, msg, i, f);
        break;
    case 33: {
        // The level is the connection's own: no client changes another's.
        const uint8_t v = f.selector;
        c.priv = v == 255 ? SRTP_PRIV_MAX : v < SRTP_PRIV_DEFAULT || v > SRTP_PRIV_MAX ? SRTP_PRIV_DEFAULT : v;
        SendAck(c, e);
        break;
    }
    case 67:
        SendModel(c, e, 40, 10);
        break;
    case 79:
        if (msg[42] != 79) {
            SendError(c, e.seq);
            break;
        }
        c.logon = msg[43] == 1 ? 2 : 1;
        SendAck(c, e);
        break;
    case 97: {
        const uint8_t d[10] = {10, 2};
        SendData(c, e, d, sizeof d);
        break;
    }
    default:
        break;
    }
}

void Message(SrtpConn& c, std::span<const uint8_t> msg, int i)
{
    switch (msg[kType]) {
    case SRTP_CONNECT:
        c.logon = 1;
        if (!SendShort(c, SRTP_CONNECT_REPLY, GetLe16(&msg[kSeq])))
            SendError(c, GetLe16(&msg[kSeq]));
        break;
    case SRTP_LOGON_REQUEST:
        if (msg[42] == 79) {
            c.logon = msg[43] == 1 ? 2 : 1;
            SendAck(c, EchoOf(msg));
        } else {
            c.logon = 1;
            SendError(c, GetLe16(&msg[kSeq]));
        }
        break;
    case SRTP_SERVICE:
        // Service requests come after the connection request that opens every session.
        if (c.logon == 0)
            SendError(c, GetLe16(&msg[kSeq]));
        else
            Service(c, msg, i);
        break;
    default:
        break;
    }
}

void AnswerReads(SrtpInterface& m, SrtpConn& c, int i)
{
    if (!c.rd_pending || !Established(c) || Dpr_Chk_Rd_Pending() != 0)
        return;
    // A reply beyond one window needs a text buffer; while long writes hold them all it waits.
    if (Bytes(c.block) > SRTP_MAX_DATA && FirstFreeText(m) < 0) {
        c.not_sent = 1;
        return;
    }
    const uint32_t n = SrtpReadReply(i, static_cast<int>(&c - m.conn), {g_tx, sizeof g_tx});
    if (n && !Send(c, n)) {
        c.not_sent = 1;
        return;
    }
    c.rd_pending = 0;
    c.not_sent = 0;
}

void Serve(SrtpInterface& m, SrtpConn& c, int i)
{
    // Asked only after the socket poll saw input: an idle connection costs no receive.
    NX_PACKET* p = nullptr;
    if (!c.sock.nx_tcp_socket_data_pending || _nx_tcp_socket_receive(&c.sock, &p, 0) != NX_SUCCESS)
        return;
    const uint32_t n = std::min<uint32_t>(p->nx_packet_length, SRTP_RX_BYTES);
    std::memcpy(g_rx, NxPacketRead(p), n);
    _nx_packet_release(p);
    SrtpSegment(i, static_cast<int>(&c - m.conn), {g_rx, n});
}

}  // namespace

void SrtpSegment(int i, int k, std::span<const uint8_t> seg)
{
    SrtpInterface* m = Iface(i);
    if (!m || k < 0 || k >= SRTP_CONNECTIONS || seg.empty())
        return;
    SrtpConn& c = m->conn[k];
    // A segment that starts no message and is shorter than a header is refused at once.
    if (c.rx_len == 0 && c.lw_buffer < 0 && c.rx_skip == 0 && seg.size() < SRTP_HEADER) {
        SendError(c, seg.size() >= kSeq + 2 ? GetLe16(&seg[kSeq]) : uint16_t {0});
        return;
    }
    if (seg.size() > SRTP_RX_BYTES - c.rx_len) {
        SendError(c, c.rx_len >= kSeq + 2 ? GetLe16(&c.rx[kSeq]) : uint16_t {0});
        c.rx_len = 0;
        return;
    }
    std::memcpy(c.rx + c.rx_len, seg.data(), seg.size());
    c.rx_len += static_cast<uint32_t>(seg.size());
    size_t at = 0;
    while (at < c.rx_len) {
        const std::span<const uint8_t> rest(c.rx + at, c.rx_len - at);
        if (c.rx_skip) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(rest.size(), c.rx_skip));
            c.rx_skip -= n;
            at += n;
            if (!c.rx_skip)
                c.activity = _tx_time_get();
            continue;
        }
        if (c.lw_buffer >= 0) {
            at += ContinueLongWrite(*m, c, rest);
            if (c.lw_buffer < 0)
                c.activity = _tx_time_get();
            continue;
        }
        if (rest.size() < SRTP_HEADER)
            break;
        const uint32_t length = GetLe32(&rest[kLength]);
        if (length <= rest.size() - SRTP_HEADER) {
            c.activity = _tx_time_get();
            Message(c, rest.first(SRTP_HEADER + length), i);
            at += SRTP_HEADER + length;
        } else if (IsLongWrite(rest)) {
            // The first window of a long write: its header and 1,388 data bytes.
            if (rest.size() < SRTP_WINDOW)
                break;
            StartLongWrite(*m, c, rest.first(SRTP_WINDOW), i);
            at += SRTP_WINDOW;
        } else if (SRTP_HEADER + uint64_t {length} > SRTP_WINDOW) {
            // Longer than any message but a long write: nothing of it can be used.
            SendError(c, GetLe16(&rest[kSeq]));
            at = c.rx_len;
        } else {
            break;
        }
    }
    c.rx_len -= static_cast<uint32_t>(at);
    std::memmove(c.rx, c.rx + at, c.rx_len);
}

uint32_t SrtpReadReply(int i, int k, std::span<uint8_t> out)
{
    SrtpInterface* m = Iface(i);
    if (!m || k < 0 || k >= SRTP_CONNECTIONS || out.size() < SRTP_HEADER + SRTP_TEXT_BYTES)
        return 0;
    const SrtpConn& c = m->conn[k];
    if (!c.rd_pending)
        return 0;
    const uint32_t n = Bytes(c.block);
    if (n > SRTP_TEXT_BYTES)
        return 0;
    uint8_t* data = n <= kShortMax ? out.data() + kShortData : out.data() + SRTP_HEADER;
    ReplyHeader(out.data(), EchoOf(c), n <= kShortMax ? SRTP_ACK : SRTP_ACK_DATA, n <= kShortMax ? 0 : n, c.priv);
    std::memset(data, 0, n);
    Dpr_Data_Block(c.block.ref, c.block.size, data, 0, 1);
    return n <= kShortMax ? SRTP_HEADER : SRTP_HEADER + n;
}

void SrtpConnect(NX_TCP_SOCKET* socket, unsigned)
{
    SrtpInterface* m = nullptr;
    SrtpConn* c = nullptr;
    if (_nx_tcp_server_socket_accept(socket, 0) != NX_IN_PROGRESS) {
        _nx_tcp_server_socket_unaccept(socket);
        return;
    }
    if (Owner(socket, m, c)) {
        Reset(*m, *c);
        c->activity = _tx_time_get();
    }
}

void SrtpDisconnect(NX_TCP_SOCKET* socket)
{
    _nx_tcp_socket_disconnect(socket, 0);
    _nx_tcp_server_socket_unaccept(socket);
    SrtpInterface* m = nullptr;
    SrtpConn* c = nullptr;
    // A long write cut off by the hang-up gives its text buffer back at once.
    if (Owner(socket, m, c))
        Reset(*m, *c);
}

unsigned Srtp_Init(NX_IP* ip, NX_PACKET_POOL* pool)
{
    if (!ip || ip->nx_ip_index >= NX_IP_COUNT)
        return 1;
    SrtpInterface& m = SrtpConnEth[ip->nx_ip_index];
    for (SrtpConn& c : m.conn)
        if (Created(c.sock))
            _nx_tcp_socket_delete(&c.sock);
    m.ip = ip;
    m.listened = 0;
    g_pool = pool ? pool : ip->nx_ip_default_packet_pool;
    for (SrtpText& t : m.text)
        t.in_use = 0;
    for (SrtpConn& c : m.conn) {
        c = SrtpConn {};
        c.sock.nx_tcp_socket_fd = -1;
        c.lw_buffer = -1;
        c.priv = SrtpPlcPriv;
        _nx_tcp_socket_create(ip, &c.sock, "srtp client", 0, 0, kTtl, SRTP_WINDOW, nullptr, SrtpDisconnect);
        c.sock.nx_tcp_room_callback = SrtpRoom;
    }
    return NxListenOne(ip, SRTP_PORT, m.conn, &SrtpConn::sock, m.listened, SrtpConnect) == NX_SUCCESS ? 0 : 1;
}

void Srtp_Scan(int index)
{
    SrtpInterface* m = Iface(index);
    if (!m)
        return;
    if (!Enabled(index)) {
        NX_PACKET* p = nullptr;
        for (SrtpConn& c : m->conn)
            for (int n = 0; Established(c) && n < kDrainMax && _nx_tcp_socket_receive(&c.sock, &p, 0) == NX_SUCCESS;
                 ++n)
                _nx_packet_release(p);
        return;
    }
    NxListenOne(m->ip, SRTP_PORT, m->conn, &SrtpConn::sock, m->listened, SrtpConnect);
    for (SrtpConn& c : m->conn)
        AnswerReads(*m, c, index);
    for (SrtpConn& c : m->conn)
        if (Established(c))
            Serve(*m, c, index);
    NxDropIdle(m->conn, &SrtpConn::sock, &SrtpConn::activity, _tx_time_get(), SRTP_IDLE_MS, SrtpDisconnect);
}

unsigned Srtp_Conn_Cnt(int index)
{
    const SrtpInterface* m = Iface(index);
    if (!m)
        return 0;
    return static_cast<unsigned>(
        std::count_if(std::begin(m->conn), std::end(m->conn), [](const SrtpConn& c) { return Established(c); }));
}

void Srtp_DeInit(NX_IP* ip)
{
    if (!ip || ip->nx_ip_index == 0 || ip->nx_ip_index >= NX_IP_COUNT)
        return;
    for (SrtpConn& c : SrtpConnEth[ip->nx_ip_index].conn)
        if (Created(c.sock))
            SrtpDisconnect(&c.sock);
}
