#include "net/tvcan.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "core/pgm_port.h"
#include "core/plc_regs.h"
#include "core/settings_files.h"
#include "core/timer.h"
#include "core/util.h"

TvcanLink TvcanConnState[NX_IP_COUNT];
TvcanWrongKey TvcanWrongKeys[TVCAN_WRONG_KEY_ADDRESSES];
uint8_t TvcanSharedMarks[TVCAN_SHARED_MARKS / 8];
uint8_t TvcanBusy;
uint32_t TvcanBusyTime;
uint32_t TvcanMultiplier = TVCAN_DEFAULT_MULTIPLIER;
uint32_t TvcanMixing = TVCAN_DEFAULT_MIXING;

namespace {

using namespace tvcan;

// Times are kept in the 100-microsecond counter, whose unsigned differences stay right across its
// wrap (the millisecond time base turns negative after 59 hours and would end every connection).
constexpr uint32_t kTicksPerMs = 10;
constexpr uint32_t kIdleTicks = 30000 * kTicksPerMs;  // more than 29,999 ms without a request
constexpr uint32_t kAuthTicks = 60000 * kTicksPerMs;  // more than 59,999 ms after the answer
constexpr uint32_t kBusyTicks = 30000 * kTicksPerMs;
// A gathered reply is closed at this size at the latest: one more message from the transmit area
// past it, with the header, 0xFF 0 and the checksum, still fits one pool packet.
constexpr uint32_t kGatherMax = 1408;
static_assert(HEADER + 2 + kGatherMax - 1 + TX_DATA_MAX + 1 <= ENET_PACKET_PAYLOAD);

constexpr const char* kSocketName = "Tvcan Socket";
constexpr const char* kSettings = TVCAN_SETTINGS;

NX_PACKET_POOL* g_pool = &EnetPacketPoolCtrl;
uint32_t g_rx_index;   // next byte of the receive packet
// The FIFO is one for all interfaces: the interface whose owner (or last owner) it serves, -1 none.
int g_link_if = -1;

uint8_t* Mbx() { return Dpr_Map_Ptr->raw; }
uint32_t Now() { return FPGA_GetFrt(); }
uint8_t OemSeed() { return crc_header[3] & 0x7F; }

// The writer of a FIFO flag makes its pair differ, the reader makes it equal again. The link
// writes the receive side (first byte = complement of the second), the command protocol the
// transmit side (first byte = 0/1 opposite of the second) and the link takes it (second = first).
bool Pending(uint32_t at) { return Mbx()[at] != Mbx()[at + 1]; }
void RxPost(uint32_t at) { Mbx()[at] = static_cast<uint8_t>(~Mbx()[at + 1]); }
void RxTake(uint32_t at) { Mbx()[at] = Mbx()[at + 1]; }
void TxPost(uint32_t at) { Mbx()[at] = static_cast<uint8_t>((Mbx()[at + 1] & 1) ^ 1); }
void TxTake(uint32_t at) { Mbx()[at + 1] = Mbx()[at]; }

bool Established(const TvcanConn& c)
{
    return c.sock.nx_tcp_socket_name && c.sock.nx_tcp_socket_state == NX_TCP_ESTABLISHED;
}

bool ValidChannel(int k) { return k >= 0 && k < TVCAN_CONNECTIONS; }

// ---- challenge and access --------------------------------------------------------------------

uint32_t ExpectedAnswer()
{
    const uint8_t* clock = Mbx() + dpr::CLOCK;
    uint32_t sum = 0;
    for (int w = 0; w < 6; ++w)
        sum += GetLe16(clock + 2 * w);
    if (const uint8_t seconds = clock[0])
        sum *= seconds;
    return sum * TvcanMultiplier;
}

uint32_t ChallengeOf(uint32_t answer) { return ((answer << 16) | (answer >> 16)) ^ TvcanMixing; }

// The access check is on: the first flag byte marks it and the first key is not 0.
bool KeysOn() { return (Mbx()[ACCESS_FLAGS] & ACCESS_VALID) && GetLe32(Mbx() + ACCESS_KEYS) != 0; }

bool AccessAllowed(uint32_t key)
{
    const uint8_t* keys = Mbx() + ACCESS_KEYS;
    const uint8_t* flags = Mbx() + ACCESS_FLAGS;
    if (!KeysOn())
        return true;
    for (int j = 0; j < 4; ++j)
        if ((flags[j] & ACCESS_VALID) && GetLe32(keys + 4 * j) == key)
            return true;
    return false;
}

// ---- wrong keys by address ------------------------------------------------------------------

constexpr uint32_t kFirstDelay = 10000;              // a second
constexpr uint32_t kForgetTicks = 3600u * 10000u;    // an hour without a wrong key

// Wrong keys of addresses that find every entry of their own taken are counted together on the
// table's last entry, so a peer that spreads its guesses over many addresses waits as though
// it sent them from one. The limited broadcast address is never a peer's.
constexpr uint32_t kOthers = 0xFFFFFFFFu;
constexpr int kOwnEntries = TVCAN_WRONG_KEY_ADDRESSES - 1;

TvcanWrongKey& Others() { return TvcanWrongKeys[kOwnEntries]; }

// The address's bit among the marks of the shared entry. The multiplier spreads neighbouring
// addresses (those of one subnet) far apart.
uint32_t MarkOf(uint32_t address) { return (address * 0x9E3779B1u) >> 20; }
static_assert(TVCAN_SHARED_MARKS == 1u << 12);
bool Marked(uint32_t address) { return TvcanSharedMarks[MarkOf(address) / 8] >> (MarkOf(address) % 8) & 1; }
void Mark(uint32_t address)
{
    TvcanSharedMarks[MarkOf(address) / 8] |= static_cast<uint8_t>(1u << (MarkOf(address) % 8));
}

// The entry the address's wrong keys count on: its own, else the shared one while in use and
// the address has counted there.
TvcanWrongKey* WrongKeysOf(uint32_t address, uint32_t now)
{
    TvcanWrongKey* found = nullptr;
    for (TvcanWrongKey& w : TvcanWrongKeys) {
        if (w.address && now - w.last >= kForgetTicks) {
            if (&w == &Others())
                std::fill(std::begin(TvcanSharedMarks), std::end(TvcanSharedMarks), 0);
            w = TvcanWrongKey {};
        }
        if (w.address == address && address && &w != &Others())
            found = &w;
    }
    if (found)
        return found;
    return Others().address && Marked(address) ? &Others() : nullptr;
}

// True while the address must wait before its next key is looked at.
bool KeyWaits(uint32_t address, uint32_t now)
{
    const TvcanWrongKey* w = WrongKeysOf(address, now);
    return w && now - w->last < w->delay;
}

// A right access key forgets the address's own wrong keys, never the shared count of the others.
void KeyRight(uint32_t address, uint32_t now)
{
    if (TvcanWrongKey* w = WrongKeysOf(address, now); w && w != &Others())
        *w = TvcanWrongKey {};
}

void KeyWrong(uint32_t address, uint32_t now)
{
    TvcanWrongKey* w = WrongKeysOf(address, now);
    if (!w || w == &Others()) {
        for (int e = 0; e < kOwnEntries; ++e)
            if (!TvcanWrongKeys[e].address) {
                w = &TvcanWrongKeys[e];
                *w = TvcanWrongKey {address, 0, now, 0};
                break;
            }
    }
    if (!w) {
        w = &Others();
        if (!w->address)
            *w = TvcanWrongKey {kOthers, 0, now, 0};
    }
    if (w == &Others())
        Mark(address);
    ++w->count;
    w->last = now;
    if (w->count <= TVCAN_FREE_WRONG_KEYS)
        return;
    const uint32_t doublings = std::min<uint32_t>(w->count - TVCAN_FREE_WRONG_KEYS - 1, 16);
    w->delay = std::min(kFirstDelay << doublings, TVCAN_WRONG_KEY_DELAY_MAX);
    std::fprintf(stderr, "programming link: %u wrong keys from %u.%u.%u.%u%s, its next key waits %u ms\n",
                 static_cast<unsigned>(w->count), address >> 24, address >> 16 & 0xFF, address >> 8 & 0xFF,
                 address & 0xFF, w == &Others() ? " and other addresses" : "",
                 static_cast<unsigned>(w->delay / 10));
}

// ---- bookkeeping ---------------------------------------------------------------------------

void EndTransfer(TvcanLink& st)
{
    if (st.split)
        _nx_packet_release(st.split);
    if (st.gather)
        _nx_packet_release(st.gather);
    st.split = st.gather = nullptr;
    st.split_pos = st.split_left = 0;
    st.gather_len = 0;
    st.gather_sum = 0;
    st.rx_state = 0;
    st.xfer_mode = 0;
    st.xfer_channel = TVCAN_NONE;
}

// The receive state and transfer mode belong to the one channel that started a transfer; every
// other channel is served as if they were 0, so a second client cannot disturb a download.
void StartTransfer(TvcanLink& st, int k)
{
    if (st.xfer_channel != k)
        EndTransfer(st);
    st.xfer_channel = static_cast<uint8_t>(k);
}

int IndexOf(const TvcanLink& st) { return static_cast<int>(&st - TvcanConnState); }

void ForgetLink(const TvcanLink& st)
{
    if (g_link_if == IndexOf(st) && st.owner == TVCAN_NONE && st.last_owner == TVCAN_NONE)
        g_link_if = -1;
}

// A channel that lost its connection: nothing of it may reach the next client on the record.
void DropChannel(TvcanLink& st, int k)
{
    TvcanConn& c = st.conn[k];
    c.auth = 0;
    c.challenged = 0;
    c.expected = 0;
    if (st.owner == k)
        st.owner = st.last_owner = TVCAN_NONE;
    if (st.last_owner == k)
        st.last_owner = TVCAN_NONE;
    if (st.xfer_channel == k)
        EndTransfer(st);
    ForgetLink(st);
}

bool FindRecord(const NX_TCP_SOCKET* s, TvcanLink*& st, int& k)
{
    for (TvcanLink& l : TvcanConnState)
        for (int j = 0; j < TVCAN_CONNECTIONS; ++j)
            if (&l.conn[j].sock == s) {
                st = &l;
                k = j;
                return true;
            }
    return false;
}

// One owner for the shared FIFO: channel k has it, or may take it while no interface has one and
// the link is not busy.
bool MayOwn(const TvcanLink& st, int k)
{
    if (TvcanBusy)
        return false;
    if (st.owner != TVCAN_NONE)
        return st.owner == k;
    for (const TvcanLink& other : TvcanConnState)
        if (&other != &st && other.owner != TVCAN_NONE)
            return false;
    return true;
}

// The last owner of any other interface is forgotten, so replies go to this link alone.
void TakeOwner(TvcanLink& st, int k)
{
    if (st.owner == k || !MayOwn(st, k))
        return;
    for (TvcanLink& other : TvcanConnState)
        if (&other != &st)
            other.last_owner = TVCAN_NONE;
    st.owner = st.last_owner = static_cast<uint8_t>(k);
    g_link_if = IndexOf(st);
}

void Shutdown(TvcanLink& st)
{
    for (int k = 0; k < TVCAN_CONNECTIONS; ++k) {
        NX_TCP_SOCKET& s = st.conn[k].sock;
        if (!s.nx_tcp_socket_name)
            continue;
        _nx_tcp_socket_disconnect(&s, 0);
        _nx_tcp_server_socket_unaccept(&s);
        DropChannel(st, k);
    }
    EndTransfer(st);
}

// ---- sending -------------------------------------------------------------------------------

// A connection found not writable at the last poll gets its message in a later pass; it is not
// given up for that.
bool CanSend(const TvcanConn& c)
{
    return Established(c) && c.sock.nx_tcp_socket_tx_ready && !c.sock.nx_tcp_socket_unsent;
}

void StampClock(uint8_t* msg)
{
    std::memcpy(msg + CLOCK, Mbx() + dpr::CLOCK, 12);
    PutLe16(msg + ZERO, 0);
}

// Sends a whole message now; 0 when it cannot go in this pass (it is then tried again later).
int SendNow(TvcanLink& st, int k, uint8_t* msg, uint32_t total)
{
    if (!ValidChannel(k) || !CanSend(st.conn[k]))
        return 0;
    NX_TCP_SOCKET& s = st.conn[k].sock;
    StampClock(msg);
    NX_PACKET* p = nullptr;
    if (_nx_packet_allocate(g_pool, &p, 0, 0) != NX_SUCCESS)
        return 0;
    if (_nx_packet_data_append(p, msg, total, g_pool, 0) != NX_SUCCESS) {
        _nx_packet_release(p);
        return 0;
    }
    if (_nx_tcp_socket_send(&s, p, 0) != NX_SUCCESS) {
        _nx_tcp_server_socket_unaccept(&s);
        DropChannel(st, k);
        return 0;
    }
    return 1;
}

uint32_t MessageSize(const uint8_t* msg) { return HEADER + std::min<uint32_t>(GetLe16(msg + LENGTH), DATA_MAX); }

// The link's own answer to a request: its key word, version and echo fields, a status and data.
void ReplyTo(TvcanLink& st, int k, const uint8_t* req, uint16_t status, uint32_t key, const uint8_t* data = nullptr,
             uint32_t n = 0)
{
    uint8_t msg[HEADER + 1] = {};
    n = std::min<uint32_t>(n, 1);
    PutLe32(msg + KEY, key);
    PutLe16(msg + VERSION, std::min<uint16_t>(GetLe16(req + VERSION), VERSION_MAX));
    std::memcpy(msg + ECHO1, req + ECHO1, 4);
    PutLe16(msg + KIND, status);
    PutLe16(msg + LENGTH, static_cast<uint16_t>(n));
    if (n)
        msg[DATA] = data[0];
    if (n == 1 && data[0] != CMD_ACK && k == st.xfer_channel)
        EndTransfer(st);
    SendNow(st, k, msg, HEADER + n);
}

// (SR155 - 71) rounded down to whole programming packets, within what one pool packet holds.
uint32_t GatherFull()
{
    const uint16_t full = static_cast<uint16_t>(static_cast<uint16_t>(SR(155) - 71) & 0xFFC0);
    return std::clamp<uint32_t>(full, PIECE, kGatherMax);
}

int Gather(TvcanLink& st, int k, uint8_t* msg)
{
    const uint32_t n = MessageSize(msg) - HEADER;
    // The message is a programming packet {0xFF, count, data, checksum}; its count is believed
    // only as far as the message reaches.
    const uint32_t count = n >= 3 ? std::min<uint32_t>(msg[DATA + 1], n - 3) : 0;
    const bool closing = !(st.gather_len + count < GatherFull() && count > 0);
    if (closing && !CanSend(st.conn[k]))
        return 0;  // nothing appended: the same message comes again in a later pass
    if (!st.gather) {
        if (_nx_packet_allocate(g_pool, &st.gather, 0, 0) != NX_SUCCESS) {
            st.gather = nullptr;
            return 0;
        }
        StampClock(msg);
        const uint8_t mark[2] = {CMD_DATA, 0};
        _nx_packet_data_append(st.gather, msg, HEADER, g_pool, 0);
        _nx_packet_data_append(st.gather, mark, 2, g_pool, 0);
        st.gather_len = 0;
        st.gather_sum = CMD_DATA;
    }
    _nx_packet_data_append(st.gather, msg + DATA + 2, count, g_pool, 0);
    for (uint32_t j = 0; j < count; ++j)
        st.gather_sum = static_cast<uint8_t>(st.gather_sum + msg[DATA + 2 + j]);
    st.gather_len = static_cast<uint16_t>(st.gather_len + count);
    if (!closing) {
        st.rx_state = 3;  // the link acknowledges the packet for the tool
        return 1;
    }
    const uint8_t check = static_cast<uint8_t>(-(st.gather_sum + OemSeed()));
    _nx_packet_data_append(st.gather, &check, 1, g_pool, 0);
    PutLe16(NxPacketRead(st.gather) + LENGTH, static_cast<uint16_t>(st.gather_len + 3));
    NX_PACKET* p = st.gather;
    st.gather = nullptr;
    st.gather_len = 0;
    NX_TCP_SOCKET& sock = st.conn[k].sock;
    if (_nx_tcp_socket_send(&sock, p, 0) != NX_SUCCESS) {
        _nx_tcp_server_socket_unaccept(&sock);
        DropChannel(st, k);
        return 0;
    }
    if (count == 0) {
        st.xfer_mode = 3;  // the empty packet waits for the tool's stop
        return 0;
    }
    return 1;
}

// ---- requests ------------------------------------------------------------------------------

bool IsData(uint16_t kind) { return kind != KIND_CHALLENGE && kind != KIND_ANSWER && kind != KIND_END; }

// Handles one request of n bytes on channel k; 1 when its data went into the FIFO.
int HandleRequest(TvcanLink& st, int k, const uint8_t* req, uint32_t n)
{
    if (n < HEADER)
        return 0;  // not even its echo fields can be trusted: no answer
    TvcanConn& c = st.conn[k];
    const uint32_t now = Now();
    c.activity = now;
    if (c.auth && now - c.auth_time >= kAuthTicks) {
        c.auth = 0;
        c.expected = 0;
    }
    const uint32_t key = GetLe32(req + KEY);
    const uint16_t version = GetLe16(req + VERSION);
    const uint16_t kind = GetLe16(req + KIND);
    const uint16_t len = GetLe16(req + LENGTH);
    switch (kind) {
    case KIND_CHALLENGE:
        c.expected = ExpectedAnswer();
        c.challenged = 1;
        ReplyTo(st, k, req, KIND_CHALLENGE, ChallengeOf(c.expected));
        return 0;
    case KIND_ANSWER: {
        // One answer per challenge, and none without one; none looked at while the address
        // waits. A wrong answer to a challenge counts as a wrong key, but a right one forgets
        // none: the challenge's constants are no secret.
        const uint32_t peer = c.sock.nx_tcp_socket_connect_ip;
        const bool waits = KeyWaits(peer, now);
        const bool right = !waits && c.challenged && key == c.expected;
        if (!right && !waits && c.challenged)
            KeyWrong(peer, now);
        c.challenged = 0;
        c.expected = 0;
        c.auth = right ? TVCAN_AUTHORISED : 0;
        c.auth_time = now;
        ReplyTo(st, k, req, right ? ST_OK : ST_REFUSED, key);
        return 0;
    }
    case KIND_END:
        c.auth = 0;
        c.challenged = 0;
        c.expected = 0;
        ReplyTo(st, k, req, ST_OK, key);
        return 0;
    default:
        break;
    }
    if (version > VERSION_MAX) {
        ReplyTo(st, k, req, ST_VERSION, key);
        return 0;
    }
    if (len > DATA_MAX || HEADER + len > n) {
        ReplyTo(st, k, req, ST_REFUSED, key);
        return 0;
    }
    if (Pending(RX) || Pending(RX_CHAR) || !MayOwn(st, k)) {
        ReplyTo(st, k, req, ST_BUSY, key, &CMD_BUSY, 1);
        return 0;
    }
    // The challenge's constants travel with every copy of the tool and can be worked out from
    // a few replies: an answered challenge identifies the tool, it stands in for no key.
    if (KeysOn()) {
        const uint32_t peer = c.sock.nx_tcp_socket_connect_ip;
        const bool waits = KeyWaits(peer, now);
        if (waits || !AccessAllowed(key)) {
            if (!waits)
                KeyWrong(peer, now);
            ReplyTo(st, k, req, ST_REFUSED, key);
            return 0;
        }
        KeyRight(peer, now);
    }
    // Only data that passed the check take the channel: a peer without a key that asks for the
    // challenge now and then would otherwise hold it against every tool that has one.
    TakeOwner(st, k);
    c.checked = now;
    const uint8_t* d = req + DATA;
    if (len == 1) {
        Mbx()[RX_CHAR + 2] = d[0];
        RxPost(RX_CHAR);
    } else if (len > 1) {
        PutLe16(Mbx() + RX + 2, len);
        std::memcpy(Mbx() + RX + 4, d, len);
        g_rx_index = 0;
        RxPost(RX);
    }
    if (len && (d[0] == 3 || d[0] == 4)) {
        StartTransfer(st, k);
        st.rx_state = 1;
    }
    if (len && (d[0] == 5 || d[0] == 11) && version == VERSION_MAX) {
        StartTransfer(st, k);
        st.xfer_mode = 2;
        st.gather_len = 0;
    }
    c.key = key;
    c.version = version;
    c.echo1 = GetLe16(req + ECHO1);
    c.echo2 = GetLe16(req + ECHO2);
    return 1;
}

// Next segment of channel k as a request of at most 96 bytes; false when none waits.
bool ReceiveRequest(TvcanLink& st, int k, uint32_t& n)
{
    NX_PACKET* p = nullptr;
    if (_nx_tcp_socket_receive(&st.conn[k].sock, &p, 0) != NX_SUCCESS || !p)
        return false;
    n = std::min<uint32_t>(p->nx_packet_length, REQUEST_MAX);
    std::memcpy(st.req, NxPacketRead(p), n);
    _nx_packet_release(p);
    return true;
}

void ScanNormal(TvcanLink& st, int k)
{
    uint32_t n = 0;
    if (!ReceiveRequest(st, k, n))
        return;
    if (k == st.xfer_channel && st.xfer_mode == 3 && n >= HEADER && IsData(GetLe16(st.req + KIND))) {
        // The gathered reply ended: the tool's stop (9) lets the command protocol finish; anything
        // else is its acknowledgement, which the empty packet answers once more.
        if (GetLe16(st.req + LENGTH) == 0 || n <= DATA || st.req[DATA] != CMD_REFUSED) {
            st.xfer_mode = 1;
            return;
        }
        st.xfer_mode = 0;
    }
    HandleRequest(st, k, st.req, n);
}

// A large request: {0xFF, x, data, checksum} with the length field counting the data plus 3,
// handed to the command protocol one programming packet of at most 64 data bytes at a time.
void ScanLarge(TvcanLink& st, int k)
{
    if (!st.split) {
        NX_PACKET* p = nullptr;
        if (_nx_tcp_socket_receive(&st.conn[k].sock, &p, 0) != NX_SUCCESS || !p)
            return;
        const uint8_t* d = NxPacketRead(p);
        const uint32_t n = p->nx_packet_length;
        if (n <= DATA || d[DATA] != CMD_DATA) {
            st.rx_state = 0;
            const uint32_t m = std::min<uint32_t>(n, REQUEST_MAX);
            std::memcpy(st.req, d, m);
            _nx_packet_release(p);
            HandleRequest(st, k, st.req, m);
            return;
        }
        const uint32_t len = GetLe16(d + LENGTH);
        if (len < 3 || HEADER + len > n) {
            // Its length reaches past what arrived: refused, never read beyond the bytes received.
            std::memcpy(st.req, d, HEADER);
            _nx_packet_release(p);
            EndTransfer(st);
            ReplyTo(st, k, st.req, ST_REFUSED, GetLe32(st.req + KEY));
            return;
        }
        st.split = p;
        st.split_pos = DATA + 2;
        st.split_left = len - 3;
    }
    const uint8_t* d = NxPacketRead(st.split);
    const uint32_t m = std::min(PIECE, st.split_left);
    uint8_t* piece = st.req + DATA;
    std::memcpy(st.req, d, HEADER);
    PutLe16(st.req + LENGTH, static_cast<uint16_t>(m + 3));
    piece[0] = CMD_DATA;
    piece[1] = static_cast<uint8_t>(m);
    std::memcpy(piece + 2, d + st.split_pos, m);
    uint8_t sum = OemSeed();
    for (uint32_t j = 0; j < m + 2; ++j)
        sum = static_cast<uint8_t>(sum + piece[j]);
    piece[m + 2] = static_cast<uint8_t>(-sum);
    st.split_pos += m;
    st.split_left -= m;
    const bool last = st.split_left == 0;
    if (last) {
        _nx_packet_release(st.split);
        st.split = nullptr;
    }
    // A piece the link could not hand over ends the request: nothing would ever acknowledge it.
    if (!HandleRequest(st, k, st.req, HEADER + m + 3)) {
        EndTransfer(st);
        return;
    }
    if (last) {
        st.rx_state = m ? 1 : 0;
    } else {
        st.rx_state = 2;
        st.xfer_mode = 4;
    }
}

void ScanChannel(TvcanLink& st, int k)
{
    switch (k == st.xfer_channel ? st.rx_state : 0) {
    case 0: ScanNormal(st, k); break;
    case 2:
        if (st.xfer_mode == 4)
            break;
        st.rx_state = 1;
        [[fallthrough]];
    case 1: ScanLarge(st, k); break;
    case 3: {
        const TvcanConn& c = st.conn[k];
        uint8_t* r = st.req;
        std::memset(r, 0, HEADER);
        PutLe32(r + KEY, c.key);
        PutLe16(r + VERSION, c.version);
        PutLe16(r + ECHO1, c.echo1);
        PutLe16(r + ECHO2, c.echo2);
        PutLe16(r + LENGTH, 1);
        r[DATA] = CMD_ACK;
        st.rx_state = 0;
        HandleRequest(st, k, r, HEADER + 1);
        break;
    }
    default: st.rx_state = 0; break;
    }
}

// ---- what the command protocol left in the FIFO ---------------------------------------------

void Transmit(TvcanLink& st)
{
    if (g_link_if != -1 && g_link_if != IndexOf(st))
        return;
    const int target = st.owner != TVCAN_NONE ? st.owner : st.last_owner;
    if (g_link_if == -1 || target == TVCAN_NONE) {
        // Nobody to answer: a reply meant for a client that is gone never reaches the next one.
        TxTake(TX);
        TxTake(TX_CHAR);
        return;
    }
    uint8_t msg[HEADER + DATA_MAX];
    if (Pending(TX_CHAR)) {
        const uint8_t b = Mbx()[TX_CHAR + 2];
        TvcanBuildPak(&b, 1, target, st, msg);
        if (TvcanSend(msg, target, st)) {
            TxTake(TX_CHAR);
            if (b == CMD_BUSY) {
                TvcanBusy = 1;
                TvcanBusyTime = Now();
                st.owner = st.last_owner = TVCAN_NONE;
                ForgetLink(st);
                return;
            }
        }
    }
    if (Pending(TX)) {
        const uint32_t len = std::min<uint32_t>(GetLe16(Mbx() + TX + 2), TX_DATA_MAX);
        TvcanBuildPak(Mbx() + TX + 4, len, target, st, msg);
        if (TvcanSend(msg, target, st))
            TxTake(TX);
    }
}

void Release(TvcanLink& st)
{
    if (!Pending(RELEASE) || (g_link_if != -1 && g_link_if != IndexOf(st)))
        return;
    const bool rx = Etn_CheckRx();
    const bool tx = Pending(TX) || Pending(TX_CHAR);
    if (!rx && !tx) {
        TvcanBusy = 0;
        if (st.owner != TVCAN_NONE) {
            st.last_owner = st.owner;
            st.owner = TVCAN_NONE;
        }
        // The command has ended: no transfer of it can still be under way.
        EndTransfer(st);
    }
    if (rx || !tx)
        TxTake(RELEASE);
}

// Two unsigned 32-bit numbers (decimal, 0x hex or 0 octal) separated by blanks or a comma.
bool ParseConstants(const char* text, uint32_t& mult, uint32_t& mix)
{
    uint32_t v[2];
    const char* p = text;
    for (int j = 0; j < 2; ++j) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || (j == 1 && *p == ','))
            ++p;
        if (*p < '0' || *p > '9')
            return false;
        char* end = nullptr;
        errno = 0;
        const unsigned long long x = std::strtoull(p, &end, 0);
        if (errno || end == p || x > 0xFFFFFFFFull)
            return false;
        v[j] = static_cast<uint32_t>(x);
        p = end;
        if (j == 0 && !(*p == ' ' || *p == '\t' || *p == ','))
            return false;
    }
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        ++p;
    if (*p || v[0] == 0)  // a multiplier of 0 would make every answer 0
        return false;
    mult = v[0];
    mix = v[1];
    return true;
}

}  // namespace

// ---- settings ------------------------------------------------------------------------------

uint32_t TvcanExpectedAnswer() { return ExpectedAnswer(); }
uint32_t TvcanChallengeOf(uint32_t answer) { return ChallengeOf(answer); }
void TvcanStampClock(uint8_t* msg) { StampClock(msg); }

void TvcanLoadConstants()
{
    TvcanMultiplier = TVCAN_DEFAULT_MULTIPLIER;
    TvcanMixing = TVCAN_DEFAULT_MIXING;
    char text[128] = {};
    const long n = Board_ReadFile(kSettings, text, sizeof text);
    if (n < 0)
        return;  // no file: the built-in constants
    uint32_t mult = 0, mix = 0;
    if (n >= static_cast<long>(sizeof text) || !ParseConstants(text, mult, mix)) {
        std::printf("%s: not two numbers (multiplier, mixing constant); using the built-in ones\n", kSettings);
        return;
    }
    TvcanMultiplier = mult;
    TvcanMixing = mix;
}

// ---- the link ------------------------------------------------------------------------------

namespace {

// A full link gives way to a client that waits for a place, as the other servers do: the record
// whose accept or last data that passed the access check lies furthest back, beyond the grace,
// makes room. Peers that trickle bytes or only ask for the challenge keep no place from a tool.
// The connection that holds the channel keeps its place: its command may take longer than the
// grace, and the command protocol ends the hold itself when it falls silent.
bool TvcanRoom(NX_TCP_SOCKET* socket)
{
    TvcanLink* st = nullptr;
    int k = 0;
    if (!FindRecord(socket, st, k))
        return false;
    const uint32_t now = Now();
    if (st->owner != TVCAN_NONE)
        st->conn[st->owner].checked = now;
    return NxGiveWay(st->conn, &TvcanConn::sock, &TvcanConn::checked, now, TvcanDisconnect,
                     NX_GIVE_WAY_MS * kTicksPerMs);
}

}  // namespace

unsigned Tvcan_Init(NX_IP* ip, NX_PACKET_POOL* pool)
{
    if (!ip || ip->nx_ip_index >= NX_IP_COUNT)
        return NX_NOT_SUCCESSFUL;
    const int i = static_cast<int>(ip->nx_ip_index);
    TvcanLink& st = TvcanConnState[i];
    Shutdown(st);
    st = TvcanLink {};
    for (TvcanConn& c : st.conn)
        c.sock.nx_tcp_socket_fd = c.sock.nx_tcp_socket_accepted_fd = -1;
    st.ip = ip;
    st.owner = st.last_owner = st.xfer_channel = TVCAN_NONE;
    if (g_link_if == i)
        g_link_if = -1;
    if (pool)
        g_pool = pool;
    if (i != 1)
        TvcanBusy = 0;
    TvcanLoadConstants();
    unsigned first = NX_SUCCESS;
    for (TvcanConn& c : st.conn) {
        const unsigned r = _nx_tcp_socket_create(ip, &c.sock, kSocketName, 0, 0, 128, 2048, nullptr, TvcanDisconnect);
        if (r != NX_SUCCESS && first == NX_SUCCESS)
            first = r;
        c.sock.nx_tcp_room_callback = TvcanRoom;
    }
    const unsigned r = TvcanRelisten(st);
    return first != NX_SUCCESS ? first : r;
}

void Tvcan_DeInit(NX_IP* ip)
{
    if (!ip || ip->nx_ip_index == 0 || ip->nx_ip_index >= NX_IP_COUNT)
        return;
    Shutdown(TvcanConnState[ip->nx_ip_index]);
}

unsigned Tvcan_ConnCnt(int i)
{
    if (i < 0 || i >= NX_IP_COUNT)
        return 0;
    unsigned n = 0;
    for (const TvcanConn& c : TvcanConnState[i].conn)
        n += Established(c) ? 1 : 0;
    return n;
}

unsigned TvcanRelisten(TvcanLink& st)
{
    if (!st.ip)
        return NX_NOT_SUCCESSFUL;
    for (const TvcanConn& c : st.conn)
        if (c.sock.nx_tcp_socket_name && c.sock.nx_tcp_socket_state == NX_TCP_LISTEN_STATE)
            return NX_SUCCESS;
    for (TvcanConn& c : st.conn) {
        NX_TCP_SOCKET& s = c.sock;
        if (!s.nx_tcp_socket_name || s.nx_tcp_socket_state != NX_TCP_CLOSED)
            continue;
        unsigned r;
        if (!st.listened) {
            r = _nx_tcp_server_socket_listen(st.ip, TVCAN_PORT, &s, TVCAN_CONNECTIONS, TvcanConnect);
            st.listened = r == NX_SUCCESS;
            return r;
        }
        r = _nx_tcp_server_socket_relisten(st.ip, TVCAN_PORT, &s);
        if (r == NX_ALREADY_BOUND) {
            _nx_tcp_server_socket_unaccept(&s);
        } else if (r != NX_SUCCESS && s.nx_tcp_socket_state == NX_TCP_LISTEN_STATE && !s.nx_tcp_listen_callback) {
            // It listens alone but has no callback of its own: listen again with the link's.
            _nx_tcp_socket_delete(&s);
            r = _nx_tcp_server_socket_listen(st.ip, TVCAN_PORT, &s, TVCAN_CONNECTIONS, TvcanConnect);
        }
        return r;
    }
    return NX_SUCCESS;
}

void TvcanConnect(NX_TCP_SOCKET* socket, unsigned)
{
    TvcanLink* st = nullptr;
    int k = 0;
    if (_nx_tcp_server_socket_accept(socket, 0) != NX_IN_PROGRESS) {
        _nx_tcp_server_socket_unaccept(socket);
        return;
    }
    if (!FindRecord(socket, st, k))
        return;
    TvcanConn& c = st->conn[k];
    DropChannel(*st, k);  // a new client starts with nothing of the record's last one
    c.key = 0;
    c.version = c.echo1 = c.echo2 = 0;
    c.activity = c.checked = Now();
}

void TvcanDisconnect(NX_TCP_SOCKET* socket)
{
    _nx_tcp_socket_disconnect(socket, 0);
    _nx_tcp_server_socket_unaccept(socket);
    TvcanLink* st = nullptr;
    int k = 0;
    if (FindRecord(socket, st, k))
        DropChannel(*st, k);
}

int TvcanSend(uint8_t* msg, int channel, TvcanLink& st)
{
    if (!ValidChannel(channel))
        return 0;
    const uint32_t total = MessageSize(msg);
    if (channel != st.xfer_channel)
        return SendNow(st, channel, msg, total);
    if (total == HEADER + 1 && msg[DATA] != CMD_ACK) {
        // A refusal or error byte of the command protocol ends whatever transfer was under way.
        EndTransfer(st);
        return SendNow(st, channel, msg, total);
    }
    switch (st.xfer_mode) {
    case 2:
        if (!SendNow(st, channel, msg, total))
            return 0;
        st.xfer_mode = 1;
        return 1;
    case 1: return Gather(st, channel, msg);
    case 3: return 0;
    case 4: st.xfer_mode = 0; return 1;  // the command protocol acknowledged a piece: not for the tool
    default: return SendNow(st, channel, msg, total);
    }
}

uint32_t TvcanBuildPak(const uint8_t* data, uint32_t length, int channel, const TvcanLink& st,
                       uint8_t (&msg)[HEADER + DATA_MAX])
{
    std::memset(msg, 0, HEADER);
    const uint32_t n = std::min<uint32_t>(length, DATA_MAX);
    if (ValidChannel(channel)) {
        const TvcanConn& c = st.conn[channel];
        PutLe32(msg + KEY, c.key);
        PutLe16(msg + VERSION, std::min<uint16_t>(c.version, VERSION_MAX));
        PutLe16(msg + ECHO1, c.echo1);
        PutLe16(msg + ECHO2, c.echo2);
    }
    PutLe16(msg + KIND, ST_OK);
    PutLe16(msg + LENGTH, static_cast<uint16_t>(n));
    if (n)
        std::memcpy(msg + DATA, data, n);
    return HEADER + n;
}

void Tvcan_Scan(int i)
{
    if (i < 0 || i >= NX_IP_COUNT)
        return;
    TvcanLink& st = TvcanConnState[i];
    if (!st.ip)
        return;
    TvcanRelisten(st);
    // The clock is read once per scan, and only when something is timed: an open connection or
    // the busy hold.
    uint32_t now = 0;
    bool read = false;
    auto clock = [&] {
        if (!read) {
            now = Now();
            read = true;
        }
        return now;
    };
    for (TvcanConn& c : st.conn)
        if (Established(c) && clock() - c.activity >= kIdleTicks)
            TvcanDisconnect(&c.sock);
    for (int k = 0; k < TVCAN_CONNECTIONS; ++k)
        if (Established(st.conn[k]))
            ScanChannel(st, k);
    for (int k = 0; k < TVCAN_CONNECTIONS; ++k)
        if ((st.owner == k || st.last_owner == k || st.xfer_channel == k) && !Established(st.conn[k]))
            DropChannel(st, k);
    if (TvcanBusy && clock() - TvcanBusyTime >= kBusyTicks)
        TvcanBusy = 0;
    Transmit(st);
    Release(st);
}

// ---- the command protocol's side of the FIFO -------------------------------------------------

int Etn_CheckRx() { return Pending(RX) || Pending(RX_CHAR) ? 1 : 0; }

int Etn_GetRx()
{
    if (Pending(RX_CHAR)) {
        const uint8_t b = Mbx()[RX_CHAR + 2];
        RxTake(RX_CHAR);
        return b;
    }
    // Nothing waiting breaks the caller's precondition; answer at once rather than wait for ever.
    if (!Pending(RX))
        return 0;
    const uint32_t len = std::min<uint32_t>(GetLe16(Mbx() + RX + 2), RX_DATA_MAX);
    const uint8_t b = g_rx_index < len ? Mbx()[RX + 4 + g_rx_index] : 0;
    if (++g_rx_index >= len) {
        RxTake(RX);
        g_rx_index = 0;
    }
    return b;
}

void Etn_FlushRx()
{
    RxTake(RX);
    RxTake(RX_CHAR);
    g_rx_index = 0;
}

int Etn_PutTx(int byte)
{
    if (byte == 0x70) {
        TxPost(RELEASE);
        return byte;
    }
    PutLe16(Mbx() + TX + 2, 1);
    Mbx()[TX + 4] = static_cast<uint8_t>(byte);
    TxPost(TX);
    return byte;
}

void Etn_PutnTx(const uint8_t* data, uint32_t length)
{
    // The transmit area holds one programming packet; a longer reply is not written past it.
    if (length > TX_DATA_MAX)
        return;
    PutLe16(Mbx() + TX + 2, static_cast<uint16_t>(length));
    if (length)
        std::memcpy(Mbx() + TX + 4, data, length);
    TxPost(TX);
}

void Etn_UpdateSecurity()
{
    // The security block: first flag byte and first key in its first two words, then three
    // entries of 24 bytes with the key at 0 and the flag byte at 20.
    const uint8_t* sec = plc_reg + PLC_SECURITY_OFFSET;
    uint8_t* keys = Mbx() + ACCESS_KEYS;
    uint8_t* flags = Mbx() + ACCESS_FLAGS;
    flags[0] = sec[0];
    std::memcpy(keys, sec + 4, 4);
    for (int j = 1; j < 4; ++j) {
        const uint8_t* entry = sec + 8 + 24 * (j - 1);
        std::memcpy(keys + 4 * j, entry, 4);
        flags[j] = entry[20];
    }
}

void Etn_UpdateStatus()
{
    uint8_t id[2] = {};
    if (PlcReg_Get(id, 0xDC0, 16))
        std::memcpy(Mbx() + dpr::NET_ID, id, 2);
}
