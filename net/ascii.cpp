/*
 * Serves one raw-byte TCP client per network interface and moves its data between the socket and
 * register blocks. Ascii_Init must run first for an interface: it creates the socket, records the
 * interface and picks the packet pool that all transmits share. Each Ascii_Scan pass then does one
 * of four things: discard traffic while the ASCII option is off, close everything outside run
 * mode, keep the port listening, or send on a trigger and store one received segment. The connect
 * and disconnect callbacks find their record through the socket's address.
 */
#include "net/ascii.h"

#include <algorithm>
#include <cstring>

#include "core/timer.h"
#include "core/util.h"
#include "net/dpr.h"

// Indexed by nx_ip_index; Conn treats a record whose ip is null as an interface never initialised.
AsciiConn AsciiTCPConnEth[NX_IP_COUNT];

namespace {

constexpr uint32_t kTtl = 128;
// Equal to ASCII_SEGMENT, so each transmitted piece fits one advertised window.
constexpr uint32_t kWindow = ASCII_SEGMENT;
// A client flooding a disabled server must not hold a pass that only discards.
constexpr int kDrainMax = 64;

// Set by each Ascii_Init, so the pool of the latest call serves every interface.
NX_PACKET_POOL* g_pool;

bool Created(const NX_TCP_SOCKET& s) { return s.nx_tcp_socket_name != nullptr; }
bool Established(const AsciiConn& c) { return Created(c.sock) && c.sock.nx_tcp_socket_state == NX_TCP_ESTABLISHED; }

AsciiConn* Owner(const NX_TCP_SOCKET* s)
{
    for (AsciiConn& c : AsciiTCPConnEth)
        if (&c.sock == s)
            return &c;
    return nullptr;
}

// Null for an index out of range or an interface without Ascii_Init.
AsciiConn* Conn(int i) { return i >= 0 && i < NX_IP_COUNT && AsciiTCPConnEth[i].ip ? &AsciiTCPConnEth[i] : nullptr; }

void DropRest(AsciiConn& c)
{
    if (c.rest)
        _nx_packet_release(c.rest);
    c.rest = nullptr;
}

bool IsToken(uint32_t ref) { return Dpr_IecMode() && (ref & 0xC0000000u) == 0xC0000000u; }

// Register k of a block: registers step by 16 bits, IEC variables by one token.
uint32_t Reg(uint32_t base, uint32_t k) { return IsToken(base) ? base + k : base + 16 * k; }

// Data bytes (from register 2 on) of a block at base that stay inside its register area, at
// most `want`: a length or a count from outside never carries a copy into the next area.
uint32_t DataRoom(uint32_t base, uint32_t want)
{
    if (IsToken(base))
        return want;
    // Registers 0 and 1 hold the length and the terminator. For example, want 5 asks for (2 + 3) *
    // 16 = 80 bits; if only 48 bits lie in the area, regs is 3 and the room is 2 bytes.
    const uint32_t regs = Dpr_BitsInArea(base, (2 + (want + 1) / 2) * 16) / 16;
    return regs <= 2 ? 0 : std::min(want, (regs - 2) * 2);
}

uint16_t PortOf(const DprAscii& a)
{
    return static_cast<uint16_t>(a.port_from_reg ? Dpr_Get_W_Data(a.port) : a.port & 0xFFFF);
}

void Listen(AsciiConn& c, const DprAscii& a)
{
    if (c.sock.nx_tcp_socket_state == NX_TCP_LISTEN_STATE)
        return;
    if (!c.listening) {
        const uint16_t port = PortOf(a);
        // Port 0 would make the system pick a port no client knows.
        if (port == 0)
            return;
        // No queue: a second client finds the port busy while the first is served.
        if (_nx_tcp_server_socket_listen(c.ip, port, &c.sock, 0, AsciiConnect) == NX_SUCCESS) {
            c.listening = 1;
            c.port = port;
        } else {
            _nx_tcp_socket_delete(&c.sock);
        }
        return;
    }
    // Listening was set up but the socket left the listen state; when relisten reports it still
    // bound, it is unaccepted and a later pass retries.
    if (_nx_tcp_server_socket_relisten(c.ip, c.port, &c.sock) == NX_ALREADY_BOUND)
        _nx_tcp_server_socket_unaccept(&c.sock);
}

// True when the whole text went out (or there was none).
bool Transmit(AsciiConn& c, const DprAscii& a)
{
    uint32_t length = Dpr_Get_W_Data(a.tx_block);
    // Register 0 holds the byte count; the cut flag tracks only this cap, and DataRoom may shorten
    // the text further.
    if (length > ASCII_TX_MAX) {
        length = ASCII_TX_MAX;
        c.status |= ASCII_ST_TX_CUT;
    } else {
        c.status &= static_cast<uint8_t>(~ASCII_ST_TX_CUT);
    }
    length = DataRoom(a.tx_block, length);
    uint8_t text[ASCII_TX_MAX + 1];
    // Each register gives two bytes, low byte first, so an odd length reads one word too many; the
    // extra byte of text absorbs that overrun.
    for (uint32_t k = 0; 2 * k < length; ++k)
        PutLe16(text + 2 * k, Dpr_Get_W_Data(Reg(a.tx_block, 2 + k)));
    // A 2,000-byte text goes out as 1,380 and 620 bytes, the split Receive rejoins.
    for (uint32_t at = 0; at < length; at += kWindow) {
        const uint32_t piece = std::min(kWindow, length - at);
        NX_PACKET* p = nullptr;
        // A false result leaves the trigger at 1, so the send is tried again next pass.
        if (_nx_packet_allocate(g_pool, &p, 0, 0) != NX_SUCCESS)
            return false;
        if (_nx_packet_data_append(p, text + at, piece, g_pool, 0) != NX_SUCCESS) {
            _nx_packet_release(p);
            return false;
        }
        if (_nx_tcp_socket_send(&c.sock, p, 0) != NX_SUCCESS)
            return false;
    }
    return true;
}

// The next segment: what one receive brought, at most one window of it; the rest waits.
uint32_t NextSegment(AsciiConn& c, uint8_t* buf)
{
    NX_PACKET* p = c.rest;
    c.rest = nullptr;
    if (!p && _nx_tcp_socket_receive(&c.sock, &p, 0) != NX_SUCCESS)
        return 0;
    const uint32_t n = std::min(p->nx_packet_length, ASCII_SEGMENT);
    std::memcpy(buf, NxPacketRead(p), n);
    // The consumed bytes are skipped, and the packet is kept as rest for the next pass.
    if (p->nx_packet_length > n) {
        p->nx_packet_prepend_offset += n;
        p->nx_packet_length -= n;
        c.rest = p;
    } else {
        _nx_packet_release(p);
    }
    return n;
}

void Receive(AsciiConn& c, const DprAscii& a)
{
    uint8_t seg[ASCII_SEGMENT];
    uint32_t n = NextSegment(c, seg);
    if (n == 0)
        return;
    // Bit 7 is only ever set here; it reaches the high byte of the status word.
    c.received |= 0x80;
    const uint32_t now = FPGA_GetFrt();
    uint32_t offset = 0;
    bool cut = false;
    // A full 1,380-byte segment opens a pair; its time is stored as 1 when the counter reads 0,
    // since 0 means none. The next segment lands at byte 1,380 only if it comes within 500 ticks;
    // otherwise it is stored from byte 0.
    if (c.first_at == 0) {
        if (n >= ASCII_SEGMENT)
            c.first_at = now ? now : 1;
    } else {
        c.check_at = now;
        if (now - c.first_at <= ASCII_CONTINUATION_TICKS)
            offset = ASCII_SEGMENT;
        c.first_at = 0;
        if (n > ASCII_CONTINUATION) {
            n = ASCII_CONTINUATION;
            cut = true;
        }
    }
    const uint32_t room = DataRoom(a.rx_block, offset + n);
    if (room < offset + n) {
        cut = true;
        // For example, with a room of 1,500, an offset of 1,380 and n of 620, only 120 bytes are
        // stored and the cut flag is set.
        n = room > offset ? room - offset : 0;
    }
    const uint16_t t = Dpr_Get_W_Data(Reg(a.rx_block, 1)) & 0xFF;
    const bool term = t != ASCII_NO_TERMINATOR;
    uint32_t stored = 0;
    // Bytes are stored in pairs, and the terminator ends the copy without being stored: with the
    // text ABC and a terminator of C, only AB is written and stored is 2.
    for (uint32_t j = 0; j < n; j += 2) {
        const uint32_t reg = Reg(a.rx_block, 2 + (offset + j) / 2);
        if (term && seg[j] == t)
            break;
        if (j + 1 == n || (term && seg[j + 1] == t)) {
            Dpr_Set_Char_Data(reg, seg[j]);
            ++stored;
            break;
        }
        Dpr_Set_W_Data(reg, GetLe16(seg + j));
        stored += 2;
    }
    c.status = cut ? c.status | ASCII_ST_RX_CUT : c.status & static_cast<uint8_t>(~ASCII_ST_RX_CUT);
    // The length counts the first segment's bytes when this one continues it.
    Dpr_Set_W_Data(a.rx_block, static_cast<uint16_t>(stored + offset));
    Dpr_Set_W_Data(a.status, static_cast<uint16_t>(c.status | c.received << 8));
}

void StatusBits(const AsciiConn& c, const DprAscii& a)
{
    uint8_t w[2];
    PutLe16(w, static_cast<uint16_t>(c.status | c.received << 8));
    Dpr_Data_Block(a.status, 15, w, 1, 1);
}

}  // namespace

unsigned Ascii_Init(NX_IP* ip, NX_PACKET_POOL* pool)
{
    if (!ip || ip->nx_ip_index >= NX_IP_COUNT)
        return 1;
    AsciiConn& c = AsciiTCPConnEth[ip->nx_ip_index];
    // Descriptors of an earlier start go before the record is made again.
    if (Created(c.sock))
        _nx_tcp_socket_delete(&c.sock);
    DropRest(c);
    c = AsciiConn {};
    c.sock.nx_tcp_socket_fd = -1;
    c.ip = ip;
    g_pool = pool ? pool : ip->nx_ip_default_packet_pool;
    if (_nx_tcp_socket_create(ip, &c.sock, "ascii sockt", 0, 0, kTtl, kWindow, nullptr, AsciiDisconnect) !=
        NX_SUCCESS) {
        // Ascii_Scan skips the interface until a new Ascii_Init clears this flag.
        c.status |= ASCII_ST_NO_SOCKET;
        return 1;
    }
    return 0;
}

void AsciiConnect(NX_TCP_SOCKET* socket, unsigned)
{
    // Any result other than NX_IN_PROGRESS refuses the client. An accepted client starts with no
    // pending pair, so its first segment is never taken as a continuation.
    if (_nx_tcp_server_socket_accept(socket, 0) != NX_IN_PROGRESS)
        _nx_tcp_server_socket_unaccept(socket);
    else if (AsciiConn* c = Owner(socket))
        c->first_at = 0;
}

void AsciiDisconnect(NX_TCP_SOCKET* socket)
{
    AsciiConn* c = Owner(socket);
    if (c) {
        // With listening cleared, the next Listen sets up a fresh listen on the port currently
        // configured.
        c->listening = 0;
        DropRest(*c);
    }
    _nx_tcp_socket_disconnect(socket, 0);
    _nx_tcp_server_socket_unaccept(socket);
}

void Ascii_DeInit(NX_IP* ip)
{
    if (!ip || ip->nx_ip_index == 0 || ip->nx_ip_index >= NX_IP_COUNT)
        return;
    AsciiConn& c = AsciiTCPConnEth[ip->nx_ip_index];
    if (Created(c.sock))
        AsciiDisconnect(&c.sock);
}

unsigned Ascii_cnn_cnt(int i)
{
    const AsciiConn* c = Conn(i);
    return c && Established(*c) ? 1 : 0;
}

void Ascii_Scan(int i)
{
    AsciiConn* c = Conn(i);
    if (!c || !Created(c->sock))
        return;
    const DprEnetConfig& cfg = Dpr_Configuration[i];
    if (!(cfg.addr_options & DPR_ASCII)) {
        NX_PACKET* p = nullptr;
        DropRest(*c);
        // At most 64 packets are discarded per pass.
        for (int n = 0; Established(*c) && n < kDrainMax && _nx_tcp_socket_receive(&c->sock, &p, 0) == NX_SUCCESS; ++n)
            _nx_packet_release(p);
        return;
    }
    if (!Dpr_RunFlag()) {
        if (Established(*c))
            AsciiDisconnect(&c->sock);
        if (c->listening || c->sock.nx_tcp_socket_state == NX_TCP_LISTEN_STATE) {
            _nx_tcp_server_socket_unlisten(c->ip, c->port);
            c->listening = 0;
        }
        return;
    }
    if (c->status & ASCII_ST_NO_SOCKET)
        return;
    const DprAscii& a = cfg.ascii;
    if (!Established(*c)) {
        Listen(*c, a);
    } else {
        // The trigger is cleared only after the whole text went out; a reception is tried on every
        // pass.
        if (Dpr_Get_W_Data(a.tx_trigger) == 1 && Transmit(*c, a))
            Dpr_Set_W_Data(a.tx_trigger, 0);
        Receive(*c, a);
    }
    StatusBits(*c, a);
}
