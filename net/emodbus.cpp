#include "net/emodbus.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "board/rtos/tx_api.h"
#include "core/util.h"
#include "iec/vm/t5vm.h"
#include "net/dpr.h"

ModbusInterface ModbusConnEth[NX_IP_COUNT];
NX_PACKET_POOL* ModbusPool;
uint8_t ModbusRequestBuf[MODBUS_REQUEST_BYTES];
uint8_t ModbusReplyBuf[MODBUS_REPLY_BYTES];

namespace {

constexpr uint32_t kTtl = 128;
constexpr uint32_t kTcpWindow = 1024;
constexpr uint32_t kUdpWindow = 512;
constexpr uint32_t kUdpQueue = 5;
// Whole header of a reply: MBAP, unit id and function code.
constexpr uint32_t kReplyHeader = 8;
constexpr uint32_t kWriteReply = 12;
// A flooding peer must not hold a pass that only discards.
constexpr int kDrainMax = 64;

// Every reply the protocol's limits allow fits the reply buffer; the handlers still check.
static_assert(kReplyHeader + 1 + MODBUS_READ_BITS_LIMIT / 8 <= MODBUS_REPLY_BYTES);
static_assert(kReplyHeader + 1 + 2 * MODBUS_READ_REGS_LIMIT <= MODBUS_REPLY_BYTES);
static_assert(NX_RECEIVE_MAX <= MODBUS_REQUEST_BYTES);
static_assert((MODBUS_WRITE_BITS_LIMIT + 7) / 8 == 2 * MODBUS_WRITE_REGS_LIMIT);

bool IecMode() { return ValtrixRuntime && valtrix_variables_enumerateded; }
// 0xFFFFFFFF has both top bits set but names no variable: it means "none".
bool IsToken(uint32_t ref) { return (ref & 0xC0000000u) == 0xC0000000u && ref != 0xFFFFFFFFu; }
bool RunMode() { return GetLe16(Dpr_Map_Ptr->raw + dpr::RUN_FLAG) != 0; }

struct Settings {
    bool enabled;
    bool udp;
    uint16_t port;
    uint32_t inhibit;  // reference of the write-inhibit bit
};

// While an IEC application is loaded the configuration was parsed into the IEC copy.
Settings SettingsOf(int i)
{
    const DprEnetConfig& c = Dpr_Configuration[i];
    const bool iec = IecMode();
    const uint16_t transport = iec ? c.modbus_iec.transport : c.modbus.transport;
    const uint16_t port = iec ? c.modbus_iec.port : c.modbus.port;
    const uint32_t inhibit = iec && IsToken(c.modbus_iec.write_inhibit) ? c.modbus_iec.write_inhibit
                                                                         : c.modbus.write_inhibit;
    // Port 0 would make the system pick a port no client knows.
    return {(c.options & DPR_MODBUS) != 0, transport != 0, port ? port : MODBUS_DEFAULT_PORT, inhibit};
}

ModbusInterface* Iface(int i)
{
    return i >= 0 && i < NX_IP_COUNT && ModbusConnEth[i].ip ? &ModbusConnEth[i] : nullptr;
}

// A record never made holds descriptor 0 of a zeroed global, which no operation may close.
bool Created(const NX_TCP_SOCKET& s) { return s.nx_tcp_socket_name != nullptr; }
bool Established(const NX_TCP_SOCKET& s) { return Created(s) && s.nx_tcp_socket_state == NX_TCP_ESTABLISHED; }
bool UdpCreated(const NX_UDP_SOCKET& s) { return s.nx_udp_socket_name != nullptr; }

ModbusConnection* Owner(const NX_TCP_SOCKET* s)
{
    for (ModbusInterface& m : ModbusConnEth)
        for (ModbusConnection& c : m.conn)
            if (&c.sock == s)
                return &c;
    return nullptr;
}

// A full server gives way to a newcomer: the connection silent longest makes room.
bool ModbusRoom(NX_TCP_SOCKET* sock)
{
    for (ModbusInterface& m : ModbusConnEth)
        for (ModbusConnection& c : m.conn)
            if (&c.sock == sock)
                return NxGiveWay(m.conn, &ModbusConnection::sock, &ModbusConnection::last_request_ms, tchTic,
                                 ModbusDisconnect);
    return false;
}

// The records share one listening descriptor, closed with the last record that holds it.
bool HoldsPort(const ModbusInterface& m)
{
    return std::any_of(std::begin(m.conn), std::end(m.conn), [](const ModbusConnection& c) {
        return Created(c.sock) && c.sock.nx_tcp_socket_state != NX_TCP_CLOSED && c.sock.nx_tcp_socket_fd != -1;
    });
}

// The connection's stream starts again with its next bytes.
void ForgetStream(ModbusConnection& c)
{
    c.rx_len = 0;
    c.rx_skip = 0;
}

void ForgetReads(ModbusInterface& m)
{
    for (ModbusConnection& c : m.conn) {
        c.rd_pending = 0;
        ForgetStream(c);
    }
}

void Drain(ModbusInterface& m)
{
    NX_PACKET* p = nullptr;
    if (UdpCreated(m.udp))
        for (int n = 0; n < kDrainMax && _nx_udp_socket_receive(&m.udp, &p, 0) == NX_SUCCESS; ++n)
            _nx_packet_release(p);
    for (ModbusConnection& c : m.conn) {
        ForgetStream(c);
        if (Established(c.sock))
            for (int n = 0; n < kDrainMax && _nx_tcp_socket_receive(&c.sock, &p, 0) == NX_SUCCESS; ++n)
                _nx_packet_release(p);
    }
}

void StopUdp(ModbusInterface& m)
{
    if (!UdpCreated(m.udp))
        return;
    _nx_udp_socket_unbind(&m.udp);
    _nx_udp_socket_delete(&m.udp);
}

void StartUdp(ModbusInterface& m, uint16_t port)
{
    if (_nx_udp_socket_create(m.ip, &m.udp, "modbus udp server", 0, 0, kTtl, kUdpQueue) != NX_SUCCESS)
        return;
    if (_nx_udp_socket_bind(&m.udp, port, 0) != NX_SUCCESS) {
        _nx_udp_socket_delete(&m.udp);
        return;
    }
    m.serving = 1;
    m.port = port;
}

// ---- address maps --------------------------------------------------------------------------

// Areas in the order of the IEC mapping words (base tokens, then counts).
enum Area : int { kHolding, kInputRegs, kCoils, kInputs, kNoArea };

Area AreaOf(uint8_t f)
{
    switch (f) {
    case 1: case 5: case 15: return kCoils;
    case 2: return kInputs;
    case 3: case 6: case 16: return kHolding;
    case 4: return kInputRegs;
    default: return kNoArea;
    }
}

enum class Base : uint8_t { Fixed, T, M };
enum class Check : uint8_t { None, BelowT, BelowM, EndsInRow };

// reference = base + scale * a + offset, for a in [lo, hi].
struct MapRow {
    Area area;
    uint32_t lo, hi;
    Base base;
    int32_t offset;
    uint32_t scale;
    Check check;
};

constexpr MapRow kMap[] = {
    {kCoils, 0, 2999, Base::Fixed, 0x2800, 1, Check::BelowT},     // %Q, on into %T
    {kCoils, 3000, 5999, Base::M, -3000, 1, Check::None},         // extended bit window
    {kCoils, 6000, 8999, Base::T, -6000, 1, Check::BelowM},       // extended timer window
    {kCoils, 9000, 9255, Base::Fixed, -7720, 1, Check::None},     // %QG1-%QG256
    {kInputs, 0, 2047, Base::Fixed, 0x2000, 1, Check::None},      // %I
    {kInputs, 3000, 3255, Base::Fixed, -1976, 1, Check::None},    // %IG1-%IG256
    {kInputs, 4000, 4255, Base::Fixed, -2464, 1, Check::None},    // %S1-%S256
    {kInputs, 5000, 5255, Base::Fixed, -3208, 1, Check::None},    // %K1-%K256
    {kHolding, 0, 511, Base::Fixed, 0x6000, 16, Check::None},     // %AQ1-%AQ512
    {kHolding, 512, 2999, Base::Fixed, 0x6000, 16, Check::EndsInRow},  // %R1-%R2488
    {kHolding, 3000, 5999, Base::Fixed, -15232, 16, Check::None},      // %R1-%R3000
    {kHolding, 6000, 6031, Base::Fixed, -93440, 16, Check::None},      // %AQG1-%AQG32
    // %R1-%R10240; the serial slave's window from 10000 on is 4,096 registers, its map its own.
    {kHolding, 10000, 20239, Base::Fixed, -127232, 16, Check::None},
    {kInputRegs, 0, 511, Base::Fixed, 0x4000, 16, Check::None},        // %AI1-%AI512
    {kInputRegs, 3000, 3031, Base::Fixed, -45952, 16, Check::None},    // %AIG1-%AIG32
    {kInputRegs, 4000, 4191, Base::Fixed, -60928, 16, Check::None},    // %SR1-%SR192
};

uint32_t Map(uint8_t f, int i, uint32_t a, uint32_t n)
{
    return IecMode() ? T5_ModbusMap(f, i, a, n) : ModbusMapToken(f, a, n);
}

// Inside one register area and present in the image: a write that would land nowhere must not
// be answered as done, nor a read answered with bytes that were never read.
bool Usable(uint32_t ref, uint32_t bits)
{
    const DprRegBlock block {ref, bits};
    return ref >= REF_ORDINARY_FIRST && EtnValidateReq(&block) == 0 && PlcReg_Ptr(ref, bits) != nullptr;
}

bool Inhibited(int i)
{
    uint8_t bit = 0;
    PlcReg_Get(&bit, SettingsOf(i).inhibit, 1);
    return bit != 0;
}

// ---- requests ------------------------------------------------------------------------------

void PutHeader(std::span<uint8_t> reply, uint16_t tid, uint8_t unit, uint8_t f, uint16_t length)
{
    mb::PutMbapHead(&reply[0], tid, length);
    reply[6] = unit;
    reply[7] = f;
}

// The server's address map as the protocol core reaches it: a read is taken now and answered in
// the next pass (ModbusReadResponse), a write goes through the mailbox's block write at once.
struct Server {
    int i, k;
    uint16_t tid;
    uint8_t unit;
};

uint32_t SizeInBits(uint8_t f, uint32_t n) { return mb::TableOf(f) <= mb::INPUTS ? n : 16 * n; }

uint8_t ServerRead(void* self, uint8_t f, uint16_t a, uint16_t n, uint8_t*)
{
    const Server& s = *static_cast<const Server*>(self);
    const uint32_t ref = Map(f, s.i, a, n);
    const uint32_t size = SizeInBits(f, n);
    if (!Usable(ref, size))
        return mb::ILLEGAL_ADDRESS;
    ModbusConnection& c = ModbusConnEth[s.i].conn[s.k];
    c.rd_ref = ref;
    c.rd_bits = size;
    c.rd_tid = s.tid;
    c.rd_unit = s.unit;
    c.rd_func = f;
    c.rd_pending = 1;
    return mb::LATER;
}

uint8_t ServerWrite(void* self, uint8_t f, uint16_t a, uint16_t n, const uint8_t* values)
{
    const Server& s = *static_cast<const Server*>(self);
    // Register words in the image's order (low byte first), coils packed from bit 0.
    uint8_t data[2 * MODBUS_WRITE_REGS_LIMIT] {};
    const uint32_t size = SizeInBits(f, n);
    const uint32_t bytes = (size + 7) / 8;
    if (bytes > sizeof data)
        return mb::ILLEGAL_VALUE;
    std::memcpy(data, values, bytes);
    if (size == 1)
        data[0] &= 1;
    if (mb::TableOf(f) == mb::HOLDING)
        for (uint32_t j = 0; j + 1 < bytes; j += 2)
            std::swap(data[j], data[j + 1]);
    const uint32_t ref = Map(f, s.i, a, n);
    if (!Usable(ref, size))
        return mb::ILLEGAL_ADDRESS;
    // The peers' door refuses what the program's own writes may not change now (an IEC variable
    // during an on-line change): refused like an inhibited write, nothing written.
    if (!Dpr_Data_Block(ref, size, data, 1, 1))
        return mb::ILLEGAL_FUNCTION;
    return 0;
}

void Respond(int i, int k, std::span<const uint8_t> frame)
{
    if (const uint32_t n = ModbusHandleRequest(i, k, frame, ModbusReplyBuf))
        ModbusSendResponse(k, n, i);
}

// Copies a received packet into the request buffer and gives the packet back.
std::span<const uint8_t> Take(NX_PACKET* p)
{
    const uint32_t n = std::min(p->nx_packet_length, MODBUS_REQUEST_BYTES);
    std::memcpy(ModbusRequestBuf, NxPacketRead(p), n);
    _nx_packet_release(p);
    return {ModbusRequestBuf, n};
}

// The connections whose read was answered, one bit each.
uint32_t AnswerReads(int i, bool udp)
{
    static_assert(MODBUS_CONNECTIONS <= 32);
    uint32_t answered = 0;
    ModbusInterface& m = ModbusConnEth[i];
    for (int k = 0; k < (udp ? 1 : MODBUS_CONNECTIONS); ++k) {
        ModbusConnection& c = m.conn[k];
        if (!c.rd_pending || (!udp && !Established(c.sock)) || Dpr_Chk_Rd_Pending() != 0)
            continue;
        const uint32_t n = ModbusReadResponse(i, k, ModbusReplyBuf);
        if (n == 0 || ModbusSendResponse(k, n, i) == 0) {
            c.rd_pending = 0;
            answered |= 1u << k;
        }
    }
    return answered;
}

// ---- the TCP byte stream ----
//
// TCP hands a peer's bytes over as it likes: several requests in one segment, or one cut
// anywhere, the rest a segment (and any time) later. What a connection sent is kept until it
// makes a whole request by its MBAP length, and requests are taken one per pass, as if each had
// come alone. The shared framing cuts them (mb::ETHERNET_SERVER_FRAMING): a frame the server does
// not take goes to the end its head announced, however many segments that takes.

std::span<const uint8_t> Held(const ModbusConnection& c) { return {c.rx, c.rx_len}; }

void Forget(ModbusConnection& c, uint32_t n)
{
    if (n == 0)
        return;
    std::memmove(c.rx, c.rx + n, c.rx_len - n);
    c.rx_len = static_cast<uint16_t>(c.rx_len - n);
}

// Bytes of the request at the start of the kept bytes once all of it is there, else 0; kept
// bytes that cannot start a request are dropped here.
uint32_t NextRequest(ModbusConnection& c)
{
    static_assert(mb::MBAP_HEAD + mb::ETHERNET_SERVER_FRAMING.max_length == MODBUS_REQUEST_BYTES);
    const mb::Cut cut = mb::MbapCut(mb::ETHERNET_SERVER_FRAMING, c.rx_skip, Held(c));
    Forget(c, cut.drop);
    return cut.frame;
}

// Adds one received segment to the kept bytes; false when nothing came.
bool Receive(ModbusConnection& c)
{
    NX_PACKET* p = nullptr;
    if (_nx_tcp_socket_receive(&c.sock, &p, 0) != NX_SUCCESS)
        return false;
    // A receive follows only when no whole request is kept, so what is kept is shorter than one.
    const uint32_t kept = c.rx_len < MODBUS_REQUEST_BYTES ? c.rx_len : 0;
    const uint32_t n = std::min<uint32_t>(p->nx_packet_length, NX_RECEIVE_MAX);
    std::memcpy(c.rx + kept, NxPacketRead(p), n);
    _nx_packet_release(p);
    c.rx_len = static_cast<uint16_t>(kept + n);
    return true;
}

void ServeTcp(int i, uint32_t answered)
{
    static_assert(MODBUS_REQUEST_BYTES + NX_RECEIVE_MAX <= MODBUS_HELD_BYTES);
    static_assert(MODBUS_HELD_BYTES <= 0xFFFF);
    // The loop's millisecond count, which its timer step keeps: no clock read of its own.
    const uint32_t now = tchTic;
    for (int k = 0; k < MODBUS_CONNECTIONS; ++k) {
        ModbusConnection& c = ModbusConnEth[i].conn[k];
        if (!Established(c.sock))
            continue;
        // A read whose reply could not go out yet keeps the next request waiting, so neither
        // reply is lost. A client answered in this very pass has had no time to send its next
        // request: it is not asked unless the last poll found more input waiting. A request
        // kept whole from an earlier segment needs no receive.
        uint32_t n = c.rd_pending ? 0 : NextRequest(c);
        if (!n && !c.rd_pending && !(answered >> k & 1 && !c.sock.nx_tcp_socket_data_pending) && Receive(c))
            n = NextRequest(c);
        // The start of a request is no request: a peer that never completes one is idle.
        if (n == 0) {
            if (NxIdleFor(now, c.last_request_ms, MODBUS_IDLE_MS))
                ModbusDisconnect(&c.sock);
            continue;
        }
        c.last_request_ms = now;
        Respond(i, k, Held(c).first(n));
        Forget(c, n);
    }
}

void ServeUdp(int i)
{
    ModbusInterface& m = ModbusConnEth[i];
    // The pending reply goes to the last sender; a new datagram must not take its place first.
    if (!m.udp.nx_udp_socket_bound || m.conn[0].rd_pending)
        return;
    NX_PACKET* p = nullptr;
    uint32_t address = 0;
    unsigned port = 0;
    if (_nx_udp_socket_receive_port_detail(&m.udp, &p, &address, &port) != NX_SUCCESS)
        return;
    m.udp_peer_ip = address;
    m.udp_peer_port = static_cast<uint16_t>(port);
    m.conn[0].last_request_ms = tchTic;
    Respond(i, 0, Take(p));
}

}  // namespace

// ---- address maps --------------------------------------------------------------------------

uint32_t ModbusMapToken(uint8_t function, uint32_t a, uint32_t n)
{
    const Area area = AreaOf(function);
    for (const MapRow& r : kMap) {
        if (r.area != area || a < r.lo || a > r.hi)
            continue;
        const uint32_t base = r.base == Base::T ? T_token : r.base == Base::M ? M_token : 0;
        const uint32_t ref = base + r.scale * a + static_cast<uint32_t>(r.offset);
        switch (r.check) {
        case Check::BelowT: return ref < T_token ? ref : 0;
        case Check::BelowM: return ref < M_token ? ref : 0;
        case Check::EndsInRow: return a + n <= r.hi + 1 ? ref : 0;
        case Check::None: return ref;
        }
    }
    return 0;
}

uint32_t T5_ModbusMap(uint8_t function, int i, uint32_t a, uint32_t n)
{
    // Without a loaded application whose variables are enumerated no address names a variable.
    if (!IecMode() || i < 0 || i >= NX_IP_COUNT)
        return 0;
    const Area area = AreaOf(function);
    if (area == kNoArea)
        return 0;
    const uint32_t* map = Dpr_Configuration[i].modbus_iec.map;
    const uint32_t base = map[area], count = map[4 + area];
    if (a >= count || n > count - a)
        return 0;
    if (area == kHolding || area == kInputRegs) {
        // Registers map onto 16- or 32-bit variables, or onto members of a complex variable
        // (a segment-offset token, bit 29).
        const uint32_t width_class = (base >> 26) & 7;
        if (width_class != 1 && width_class != 2 && !(base & (1u << 29)))
            return 0;
    }
    return base + a;
}

// ---- requests and replies ------------------------------------------------------------------

uint32_t ModbusException(std::span<const uint8_t> request, uint8_t code, std::span<uint8_t> reply)
{
    if (request.size() < kReplyHeader || reply.size() < kReplyHeader + 1)
        return 0;
    PutHeader(reply, GetBe16(&request[0]), request[6], request[7], 3);
    return kReplyHeader - 1 + mb::ExceptionPdu(request[7], code, &reply[kReplyHeader - 1]);
}

uint32_t ModbusHandleRequest(int i, int k, std::span<const uint8_t> frame, std::span<uint8_t> reply)
{
    if (i < 0 || i >= NX_IP_COUNT || k < 0 || k >= MODBUS_CONNECTIONS || reply.size() < kWriteReply)
        return 0;
    // The MBAP length counts the unit id and the PDU; a frame without a function code inside
    // that length, or one that says more arrived than did, has nothing that can be answered.
    if (frame.size() < kReplyHeader)
        return 0;
    const uint32_t length = GetBe16(&frame[4]);
    if (length < 2 || length > frame.size() - mb::MBAP_HEAD)
        return 0;
    const auto req = frame.first(mb::MBAP_HEAD + length);
    const uint8_t f = req[7];
    if (f == 7) {
        PutHeader(reply, GetBe16(&req[0]), req[6], 7, 3);
        reply[kReplyHeader] = 0;
        return kReplyHeader + 1;
    }
    if (mb::Writes(f) && Inhibited(i))
        return ModbusException(req, MODBUS_ILLEGAL_FUNCTION, reply);
    mb::Request r;
    const uint8_t code = mb::Parse(mb::TCP_SERVER, req.subspan(kReplyHeader - 1), r);
    if (code)
        return ModbusException(req, code == mb::SHORT ? MODBUS_ILLEGAL_VALUE : code, reply);
    // Only writes and exceptions are answered now: at most an echo, which the reply always holds.
    Server server {i, k, GetBe16(&req[0]), req[6]};
    uint8_t pdu[mb::ANSWER_MAX];
    const uint32_t n = mb::Execute(mb::TCP_SERVER, {&server, ServerRead, ServerWrite, nullptr}, r, pdu);
    if (n == 0)
        return 0;
    PutHeader(reply, server.tid, server.unit, pdu[0], static_cast<uint16_t>(n + 1));
    std::copy_n(pdu + 1, n - 1, &reply[kReplyHeader]);
    return kReplyHeader - 1 + n;
}

uint32_t ModbusReadResponse(int i, int k, std::span<uint8_t> reply)
{
    if (i < 0 || i >= NX_IP_COUNT || k < 0 || k >= MODBUS_CONNECTIONS)
        return 0;
    const ModbusConnection& c = ModbusConnEth[i].conn[k];
    if (!c.rd_pending)
        return 0;
    const bool bits = mb::TableOf(c.rd_func) <= mb::INPUTS;
    const uint32_t count = (c.rd_bits + 7) / 8;
    if (count > 0xFF || kReplyHeader + 1 + count > reply.size())
        return 0;
    PutHeader(reply, c.rd_tid, c.rd_unit, c.rd_func, static_cast<uint16_t>(count + 3));
    reply[kReplyHeader] = static_cast<uint8_t>(count);
    uint8_t* data = &reply[kReplyHeader + 1];
    std::memset(data, 0, count);
    Dpr_Data_Block(c.rd_ref, c.rd_bits, data, 0, 1);
    if (!bits)
        for (uint32_t j = 0; j + 1 < count; j += 2)
            std::swap(data[j], data[j + 1]);
    return kReplyHeader + 1 + count;
}

unsigned ModbusSendResponse(int k, uint32_t length, int i)
{
    ModbusInterface* m = Iface(i);
    if (!m || k < 0 || k >= MODBUS_CONNECTIONS || length > MODBUS_REPLY_BYTES)
        return 1;
    const bool udp = SettingsOf(i).udp;
    NX_TCP_SOCKET& sock = m->conn[k].sock;
    const uint32_t window = udp ? kUdpWindow : sock.nx_tcp_socket_rx_window_default ? sock.nx_tcp_socket_rx_window_default
                                                                                     : kTcpWindow;
    for (uint32_t at = 0; at < length; at += window) {
        const uint32_t piece = std::min(window, length - at);
        NX_PACKET* p = nullptr;
        if (_nx_packet_allocate(ModbusPool, &p, 0, 0) != NX_SUCCESS)
            return 1;
        if (_nx_packet_data_append(p, ModbusReplyBuf + at, piece, ModbusPool, 0) != NX_SUCCESS) {
            _nx_packet_release(p);
            return 1;
        }
        const unsigned r = udp ? _nx_udp_socket_send(&m->udp, p, m->udp_peer_ip, m->udp_peer_port)
                               : _nx_tcp_socket_send(&sock, p, 0);
        if (r != NX_SUCCESS)
            return 1;
    }
    return 0;
}

// ---- connections ---------------------------------------------------------------------------

void ModbusConnect(NX_TCP_SOCKET* sock, unsigned)
{
    if (_nx_tcp_server_socket_accept(sock, 0) != NX_IN_PROGRESS) {
        _nx_tcp_server_socket_unaccept(sock);
        return;
    }
    if (ModbusConnection* c = Owner(sock)) {
        c->last_request_ms = tchTic;
        c->rd_pending = 0;
        ForgetStream(*c);
    }
}

void ModbusDisconnect(NX_TCP_SOCKET* sock)
{
    _nx_tcp_socket_disconnect(sock, 0);
    _nx_tcp_server_socket_unaccept(sock);
    if (ModbusConnection* c = Owner(sock)) {
        c->rd_pending = 0;
        ForgetStream(*c);
    }
}

unsigned ModbusSocketListen(int i)
{
    ModbusInterface* m = Iface(i);
    if (!m)
        return 1;
    if (m->serving && !HoldsPort(*m))
        m->serving = 0;
    for (ModbusConnection& c : m->conn) {
        NX_TCP_SOCKET& s = c.sock;
        if (!Created(s) || s.nx_tcp_socket_state != NX_TCP_CLOSED)
            continue;
        if (!m->serving) {
            const uint16_t port = SettingsOf(i).port;
            if (_nx_tcp_server_socket_listen(m->ip, port, &s, MODBUS_CONNECTIONS, ModbusConnect) != NX_SUCCESS) {
                // A listen that failed half way must not leave the record bound for the next try.
                _nx_tcp_socket_delete(&s);
                return 1;
            }
            m->serving = 1;
            m->port = port;
            return 0;
        }
        const unsigned r = _nx_tcp_server_socket_relisten(m->ip, m->port, &s);
        if (r == NX_ALREADY_BOUND) {
            _nx_tcp_server_socket_unaccept(&s);
            continue;
        }
        return r == NX_SUCCESS ? 0 : 1;
    }
    // No closed record: fine while the others hold the port, a failure when none could be made.
    return HoldsPort(*m) ? 0 : 1;
}

void Modbus_PowerUp()
{
    for (ModbusInterface& m : ModbusConnEth) {
        for (ModbusConnection& c : m.conn)
            if (Created(c.sock))
                _nx_tcp_socket_delete(&c.sock);
        StopUdp(m);
        m = ModbusInterface {};
    }
    ModbusPool = nullptr;
}

unsigned Modbus_Init(NX_IP* ip, NX_PACKET_POOL* pool)
{
    if (!ip || ip->nx_ip_index >= NX_IP_COUNT)
        return 1;
    const int i = static_cast<int>(ip->nx_ip_index);
    ModbusInterface& m = ModbusConnEth[i];
    ModbusPool = pool ? pool : ip->nx_ip_default_packet_pool;
    for (ModbusConnection& c : m.conn) {
        // Descriptors of an earlier start go before the record is made again.
        if (Created(c.sock))
            _nx_tcp_socket_delete(&c.sock);
        c = ModbusConnection {};
        c.sock.nx_tcp_socket_fd = -1;
        _nx_tcp_socket_create(ip, &c.sock, "modbus server", 0, 0, kTtl, kTcpWindow, nullptr, ModbusDisconnect);
        c.sock.nx_tcp_room_callback = ModbusRoom;
    }
    m.ip = ip;
    m.serving = 0;
    if (SettingsOf(i).udp)
        return 0;
    return ModbusSocketListen(i);
}

void Modbus_Stop(int i)
{
    ModbusInterface* m = Iface(i);
    if (!m)
        return;
    Drain(*m);
    for (ModbusConnection& c : m->conn)
        if (Created(c.sock)) {
            _nx_tcp_socket_disconnect(&c.sock, 0);
            _nx_tcp_server_socket_unaccept(&c.sock);
        }
    ForgetReads(*m);
    StopUdp(*m);
    if (m->port)
        _nx_tcp_server_socket_unlisten(m->ip, m->port);
    m->serving = 0;
}

void Modbus_DeInit(NX_IP* ip)
{
    if (!ip || ip->nx_ip_index == 0 || ip->nx_ip_index >= NX_IP_COUNT)
        return;
    ModbusInterface& m = ModbusConnEth[ip->nx_ip_index];
    if (m.ip != ip)
        return;
    for (ModbusConnection& c : m.conn)
        if (Created(c.sock))
            _nx_tcp_socket_disconnect(&c.sock, 0);
    ForgetReads(m);
}

unsigned Modbus_Conn_Cnt(int i)
{
    const ModbusInterface* m = Iface(i);
    if (!m)
        return 0;
    if (SettingsOf(i).udp)
        return 1;
    return static_cast<unsigned>(std::count_if(std::begin(m->conn), std::end(m->conn),
                                               [](const ModbusConnection& c) { return Established(c.sock); }));
}

void Modbus_Scan(int i)
{
    ModbusInterface* m = Iface(i);
    if (!m)
        return;
    const Settings s = SettingsOf(i);
    if (!RunMode()) {
        // Out of run mode no register moves: the port closes and owed reads are dropped.
        if (m->serving) {
            if (s.udp)
                StopUdp(*m);
            else
                Modbus_Stop(i);
        }
        m->serving = 0;
        ForgetReads(*m);
        return;
    }
    if (s.udp && !m->serving)
        StartUdp(*m, s.port);
    if (!s.enabled) {
        Drain(*m);
        return;
    }
    if (!s.udp)
        ModbusSocketListen(i);
    const uint32_t answered = AnswerReads(i, s.udp);
    if (s.udp)
        ServeUdp(i);
    else
        ServeTcp(i, answered);
}
