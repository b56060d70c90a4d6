/*
 * Serves EtherNet/IP on up to two interfaces. Encapsulation messages arrive on TCP and are
 * reassembled by EipSegment, then answered by EipMessage. EipMessage registers sessions and passes
 * unconnected requests to Ucmm_Msg and class 3 connected messages to Conn_Put_Data. EipOpen takes
 * slots and CipConnections records for class 3 connections or class 1 pairs; class 1 halves get
 * their own UDP sockets, whose addresses SendRRData reports. Eip_Scan copies EipTxData and
 * EipRxData to and from registers in run mode. It then serves the identity socket, the TCP sockets
 * and every slot, producing class 1 data at its interval and consuming it through EipConsume, and
 * drops idle TCP sessions.
 */
#include "net/eip.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>

#include "board/rtos/tx_api.h"
#include "core/util.h"
#include "net/dpr.h"

// Indexed by nx_ip_index; Iface accepts only 0 and 1.
EipInterface EipConnEth[NX_IP_COUNT];
// Shared by both interfaces: the produced and consumed I/O images that Eip_Scan exchanges with
// registers and the slots send and fill.
uint8_t EipTxData[EIP_DATA_BYTES];
uint8_t EipRxData[EIP_DATA_BYTES];

namespace {

constexpr uint32_t kTtl = 128;
constexpr uint32_t kUdpQueue = 5;
constexpr int kDrainMax = 64;
constexpr uint32_t kClass3MinTimeoutMs = 10000;
// Watchdog actions that Timeout reads; any other value, such as the 1 that EipOpen and OpenHalf
// set, closes the connection.
constexpr uint8_t kWatchdogTimeout = 0, kWatchdogAutoReset = 2;
constexpr uint32_t kMulticastFirst = 0xEFC00100;  // 239.192.1.0
constexpr uint16_t kAddressFamily = 2;
// A class 1 datagram: item count, sequenced address item (8), connected data item header, CIP
// sequence count, run/idle header.
constexpr uint32_t kIoHeader = 2 + 4 + 8 + 4 + 2;
// The 32-bit run/idle header that a consumed datagram carries before its data. It is counted in
// EipConsume's length check but not written by Produce.
constexpr uint32_t kRunIdle = 4;

NX_PACKET_POOL* g_pool;
// Scratch buffers shared by every interface, used for one message at a time: g_rx holds a datagram
// copied out of its packet, g_tx the reply being built.
uint8_t g_rx[EIP_BUFFER];
uint8_t g_tx[EIP_BUFFER];

bool Created(const NX_TCP_SOCKET& s) { return s.nx_tcp_socket_name != nullptr; }
bool Established(const EipTcp& t) { return Created(t.sock) && t.sock.nx_tcp_socket_state == NX_TCP_ESTABLISHED; }
bool UdpOpen(const NX_UDP_SOCKET& s) { return s.nx_udp_socket_name && s.nx_udp_socket_fd != -1; }
EipInterface* Iface(int i) { return i >= 0 && i < 2 && EipConnEth[i].ip ? &EipConnEth[i] : nullptr; }
bool Enabled(int i) { return (Dpr_Configuration[i].options & DPR_EIP) != 0; }

// Searches every interface for the record whose socket is s, since the socket callbacks receive
// only the socket.
EipTcp* Owner(const NX_TCP_SOCKET* s)
{
    for (EipInterface& e : EipConnEth)
        for (EipTcp& t : e.tcp)
            if (&t.sock == s)
                return &t;
    return nullptr;
}

// Both sockets taken and a newcomer waiting: the connection idle longest makes room.
bool EipRoom(NX_TCP_SOCKET* sock)
{
    // Passes the records of the socket's own interface to NxGiveWay with the current time; returns
    // false when no record owns the socket.
    for (EipInterface& e : EipConnEth)
        for (EipTcp& t : e.tcp)
            if (&t.sock == sock)
                return NxGiveWay(e.tcp, &EipTcp::sock, &EipTcp::activity, _tx_time_get(), EipDisconnect);
    return false;
}

// Clamps a configured size to the I/O image buffers.
uint32_t Bounded(uint32_t size) { return std::min(size, EIP_DATA_BYTES); }

// Session handles are not to be guessed: another client's commands must not pass for its own.
uint32_t NewSession()
{
    static std::random_device source;
    uint32_t h = 0;
    // Session 0 means no session in EipMessage, so a zero draw is retried.
    while (h == 0)
        h = source();
    return h;
}

// The O->T id of a connection the originator leaves to the target: unique and never 0, so that
// a class 3 message finds its own connection.
uint32_t NewConnectionId()
{
    // Seeded once from a random value, then counts up, skipping 0 and any id that an in-use
    // configuration holds.
    static uint32_t next = NewSession();
    for (;;) {
        const uint32_t id = next++;
        if (id == 0)
            continue;
        bool used = false;
        for (const CipConnConfig& c : CipConnConfigs)
            used |= c.in_use && c.ot_id == id;
        if (!used)
            return id;
    }
}

uint32_t MulticastOf(const NX_IP* ip)
{
    const uint32_t mask = ip->nx_ip_network_mask ? ip->nx_ip_network_mask : 0xFF;
    const uint32_t host = ip->nx_ip_address & ~mask;
    return kMulticastFirst + (((host - 1) & 0x3FF) * 32);
}

// ---- common packet format ------------------------------------------------------------------

struct Item {
    uint16_t type;
    std::span<const uint8_t> data;
};

// Keeps the first four items in order; sockaddr_to is taken from a 16-byte T->O socket address
// item wherever it appears, even past the fourth.
struct Items {
    Item item[4];
    int count = 0;
    std::span<const uint8_t> sockaddr_to;  // a 0x8001 item of the request
};

bool KnownItem(uint16_t t)
{
    return t == CPF_NULL || t == CPF_CONNECTED_ADDRESS || t == CPF_SEQUENCED_ADDRESS || t == CPF_CONNECTED_DATA ||
           t == CPF_UNCONNECTED_DATA || t == CPF_SOCKADDR_OT || t == CPF_SOCKADDR_TO;
}

// Every item inside the bytes given; fewer than two, or an item of another type, is malformed.
bool ParseItems(std::span<const uint8_t> d, Items& out)
{
    if (d.size() < 2)
        return false;
    const uint32_t n = GetLe16(d.data());
    size_t at = 2;
    if (n < 2)
        return false;
    // Each item needs a 4-byte header and data that fits in what is left. Example: count 2, a null
    // item of length 0 and a data item of length 6 need 2 + 4 + 4 + 6 = 16 bytes.
    for (uint32_t k = 0; k < n; ++k) {
        if (d.size() - at < 4)
            return false;
        const uint16_t type = GetLe16(&d[at]), len = GetLe16(&d[at + 2]);
        at += 4;
        if (!KnownItem(type) || len > d.size() - at)
            return false;
        const auto data = d.subspan(at, len);
        at += len;
        if (type == CPF_SOCKADDR_TO && len == 16)
            out.sockaddr_to = data;
        if (out.count < static_cast<int>(std::size(out.item)))
            out.item[out.count++] = {type, data};
    }
    return true;
}

using Writer = CipWriter;

// Writes a 16-byte socket address item: family, port and address in big-endian order, then eight
// zero bytes.
void SockAddr(Writer& w, uint16_t type, uint32_t address, uint16_t port)
{
    w.U16(type);
    w.U16(16);
    w.Be16(kAddressFamily);
    w.Be16(port);
    w.Be32(address);
    w.U32(0);
    w.U32(0);
}

// The encapsulation header of a reply to `msg`, for `length` bytes after it.
void ReplyHeader(std::span<uint8_t> reply, std::span<const uint8_t> msg, uint16_t length, uint32_t session,
                 uint32_t status)
{
    PutLe16(&reply[0], GetLe16(&msg[0]));
    PutLe16(&reply[2], length);
    PutLe32(&reply[4], session);
    PutLe32(&reply[8], status);
    std::memcpy(&reply[12], &msg[12], 8);
    PutLe32(&reply[20], 0);
}

// An error reply with no data after the header, echoing the request's session.
uint32_t StatusOnly(std::span<uint8_t> reply, std::span<const uint8_t> msg, uint32_t status, uint8_t& flags)
{
    ReplyHeader(reply, msg, 0, GetLe32(&msg[4]), status);
    flags |= EIP_REPLY;
    return EIP_HEADER;
}

// ---- encapsulation commands ----------------------------------------------------------------

uint32_t ListServices(std::span<const uint8_t> msg, std::span<uint8_t> reply, uint8_t& flags)
{
    // Item count 1, then one services item of 20 bytes: version 1, capability flags 0x0020, and a
    // 16-byte name padded with zeros.
    Writer w {reply.subspan(EIP_HEADER)};
    w.U16(1);
    w.U16(CPF_SERVICES);
    w.U16(20);
    w.U16(1);
    w.U16(0x0020);
    char name[16] = "Communications";
    w.Bytes(name, sizeof name);
    ReplyHeader(reply, msg, static_cast<uint16_t>(w.n), GetLe32(&msg[4]), 0);
    flags |= EIP_REPLY;
    return EIP_HEADER + static_cast<uint32_t>(w.n);
}

uint32_t ListIdentity(int i, std::span<const uint8_t> msg, std::span<uint8_t> reply, uint8_t& flags)
{
    const EipInterface& e = EipConnEth[i];
    // No reply at all when the interface has no identity instance.
    const CipIdentity* id = e.inst.identity >= 0 ? &CipIdentities[e.inst.identity] : nullptr;
    if (!id)
        return 0;
    constexpr char kName[] = "RJM520";
    Writer w {reply.subspan(EIP_HEADER)};
    w.U16(1);
    w.U16(CPF_IDENTITY);
    // Item length: version, socket address, vendor, device type, product code, revision, status,
    // serial, name length, name, state.
    w.U16(static_cast<uint16_t>(2 + 16 + 2 + 2 + 2 + 2 + 2 + 4 + 1 + (sizeof kName - 1) + 1));
    w.U16(1);
    w.Be16(kAddressFamily);
    w.Be16(EIP_TCP_PORT);
    w.Be32(e.ip->nx_ip_address);
    w.U32(0);
    w.U32(0);
    w.U16(id->vendor_id);
    w.U16(id->device_type);
    w.U16(id->product_code);
    w.U8(id->major);
    w.U8(id->minor);
    w.U16(id->status);
    w.U32(id->serial);
    w.U8(sizeof kName - 1);
    w.Bytes(kName, sizeof kName - 1);
    w.U8(0xFF);  // state: not reported
    ReplyHeader(reply, msg, static_cast<uint16_t>(w.n), GetLe32(&msg[4]), 0);
    flags |= EIP_REPLY;
    return EIP_HEADER + static_cast<uint32_t>(w.n);
}

// The socket address items owed by class 1 halves whose destination is not yet set.
void SocketItems(EipInterface& e, const Items& req, Writer& w, uint16_t& count)
{
    // A slot is owed items only while its dest is 0; setting dest marks it done, so each half is
    // reported once.
    for (EipSlot& s : e.slot) {
        if (s.config < 0 || s.dest != 0)
            continue;
        const CipConnection& c = CipConnections[s.conn];
        if (c.type != 1)
            continue;
        // Consumer half: reports the interface's own address and port as the O->T address, and the
        // interface's multicast address as T->O.
        if (c.transport & 0x80) {
            s.dest = e.ip->nx_ip_address;
            SockAddr(w, CPF_SOCKADDR_OT, e.ip->nx_ip_address, s.port);
            SockAddr(w, CPF_SOCKADDR_TO, MulticastOf(e.ip), s.port);
            count = static_cast<uint16_t>(count + 2);
            continue;
        }
        const CipConnConfig& cfg = CipConnConfigs[s.config];
        // Producer half: a T->O socket address in the request with a nonzero port and address
        // chooses the destination. Otherwise point-to-point (connection type 2 in bits 13 and 14)
        // sends to the peer of the last TCP message, and any other type goes to the interface's
        // multicast address.
        if (req.sockaddr_to.size() == 16 && GetBe16(&req.sockaddr_to[2]) != 0 &&
            (GetBe16(&req.sockaddr_to[4]) << 16 | GetBe16(&req.sockaddr_to[6])) != 0) {
            s.dest = static_cast<uint32_t>(GetBe16(&req.sockaddr_to[4])) << 16 | GetBe16(&req.sockaddr_to[6]);
            s.port = GetBe16(&req.sockaddr_to[2]);
        } else if (((cfg.to_params >> 13) & 3) == 2) {
            s.dest = e.peer;
            s.port = EIP_UDP_PORT;
        } else {
            s.dest = MulticastOf(e.ip);
        }
    }
}

uint32_t SendRRData(int i, std::span<const uint8_t> msg, std::span<const uint8_t> d, std::span<uint8_t> reply,
                    uint8_t& flags)
{
    Items items;
    // The interface handle must be 0; six bytes of handle and time-out come before the item list,
    // which must start with a null item and an unconnected data item.
    if (d.size() < 6 || GetLe32(d.data()) != 0 || !ParseItems(d.subspan(6), items) || items.count < 2 ||
        items.item[0].type != CPF_NULL || items.item[1].type != CPF_UNCONNECTED_DATA)
        return StatusOnly(reply, msg, EIP_ST_MALFORMED, flags);
    EipInterface& e = EipConnEth[i];
    std::span<const uint8_t> request = items.item[1].data;
    // On eth1 a request for instance 1 is answered by eth1's objects, instance 2.
    uint8_t copy[EIP_BUFFER];
    if (i == 1 && request.size() >= 6 && request[2] == 0x20 && request[4] == 0x24 && request[5] == 1) {
        std::memcpy(copy, request.data(), request.size());
        copy[5] = 2;
        request = {copy, request.size()};
    }
    Writer w {reply.subspan(EIP_HEADER)};
    // Reply layout: handle, time-out, item count at offset 6, the null item, then the unconnected
    // data item, whose length is filled in once Ucmm_Msg has written its answer.
    w.U32(0);
    w.U16(0);
    w.U16(2);
    w.U16(CPF_NULL);
    w.U16(0);
    w.U16(CPF_UNCONNECTED_DATA);
    const size_t length_at = w.n;
    w.U16(0);
    // w.ok false means the reply buffer ran out, and no reply is sent.
    if (!w.ok)
        return 0;
    const uint32_t n = Ucmm_Msg(i, request, w.buf.subspan(w.n));
    PutLe16(&w.buf[length_at], static_cast<uint16_t>(n));
    w.n += n;
    uint16_t count = 2;
    SocketItems(e, items, w, count);
    // The count is written last because SocketItems may add two items for each consumer half.
    PutLe16(&w.buf[6], count);
    if (!w.ok)
        return 0;
    ReplyHeader(reply, msg, static_cast<uint16_t>(w.n), GetLe32(&msg[4]), 0);
    flags |= EIP_REPLY;
    return EIP_HEADER + static_cast<uint32_t>(w.n);
}

uint32_t SendUnitData(int i, std::span<const uint8_t> msg, std::span<const uint8_t> d, std::span<uint8_t> reply,
                      uint8_t& flags)
{
    Items items;
    if (d.size() < 6 || GetLe32(d.data()) != 0 || !ParseItems(d.subspan(6), items) || items.count < 2 ||
        items.item[0].type != CPF_CONNECTED_ADDRESS || items.item[0].data.size() != 4 ||
        items.item[1].type != CPF_CONNECTED_DATA || items.item[1].data.size() < 2)
        return StatusOnly(reply, msg, EIP_ST_MALFORMED, flags);
    EipInterface& e = EipConnEth[i];
    const uint32_t id = GetLe32(items.item[0].data.data());
    EipSlot* slot = nullptr;
    // With several matches, the last slot holding a class 3 connection with this O->T id is used.
    for (EipSlot& s : e.slot)
        if (s.config >= 0 && CipConnections[s.conn].type == 0 && CipConnConfigs[s.config].ot_id == id)
            slot = &s;
    if (!slot)
        return StatusOnly(reply, msg, EIP_ST_MALFORMED, flags);
    CipConnection& c = CipConnections[slot->conn];
    const auto data = items.item[1].data;
    const uint16_t count = GetLe16(data.data());
    // The first message of a connection sets the count; after it a repeated count is a
    // duplicate and gets no reply.
    if (c.seq_started && count != c.seq_count)
        return 0;
    c.seq_started = 1;
    // Example: a first message with count 5 makes 6 the expected count. A repeat of 5 then gets no
    // reply, while 6 is answered and makes 7 expected.
    c.seq_count = static_cast<uint16_t>(count + 1);
    // Restarts the inactivity timer that ServeSlots checks for class 3.
    slot->last = _tx_time_get();
    Writer w {reply.subspan(EIP_HEADER)};
    w.U32(0);
    w.U16(0);
    w.U16(2);
    w.U16(CPF_CONNECTED_ADDRESS);
    w.U16(4);
    w.U32(CipConnConfigs[slot->config].to_id);
    w.U16(CPF_CONNECTED_DATA);
    const size_t length_at = w.n;
    w.U16(0);
    // The reply echoes the request's sequence count, which is why the item length below adds 2.
    w.U16(count);
    if (!w.ok)
        return 0;
    const uint32_t n = Conn_Put_Data(i, slot->conn, data.subspan(2), w.buf.subspan(w.n));
    PutLe16(&w.buf[length_at], static_cast<uint16_t>(n + 2));
    w.n += n;
    ReplyHeader(reply, msg, static_cast<uint16_t>(w.n), GetLe32(&msg[4]), 0);
    flags |= EIP_REPLY;
    return EIP_HEADER + static_cast<uint32_t>(w.n);
}

// ---- connections ---------------------------------------------------------------------------

int FreeSlot(const EipInterface& e)
{
    for (int k = 0; k < EIP_SLOTS; ++k)
        if (e.slot[k].config < 0)
            return k;
    return -1;
}

int FreeConnection()
{
    for (int k = 0; k < CIP_CONNECTIONS; ++k)
        if (!CipConnections[k].in_use)
            return k;
    return -1;
}

// A slot and a connection instance for a half of the connection of record `config`.
EipSlot* TakeHalf(EipInterface& e, int config)
{
    const int s = FreeSlot(e), c = FreeConnection();
    if (s < 0 || c < 0)
        return nullptr;
    // The connection record is cleared and given instance c + 1; the caller fills in type, sizes
    // and ids.
    CipConnections[c] = CipConnection {};
    CipConnections[c].in_use = 1;
    CipConnections[c].instance = static_cast<uint16_t>(c + 1);
    EipSlot& slot = e.slot[s];
    slot.config = static_cast<int8_t>(config);
    slot.conn = static_cast<int8_t>(c);
    slot.seq = 0;
    slot.seq_seen = 0;
    slot.dest = 0;
    slot.port = EIP_UDP_PORT;
    slot.last = _tx_time_get();
    return &slot;
}

// The application path entries of a class 1 connection: consumption (O->T) and production
// (T->O), in the order the connection path gives them (configuration, consumption, production).
bool AppPaths(const EipPathInfo& p, const EipPathEntry*& consume, const EipPathEntry*& produce)
{
    switch (p.entries) {
    case 1: consume = produce = &p.entry[0]; return true;
    case 2: consume = &p.entry[0]; produce = &p.entry[1]; return true;
    case 3: consume = &p.entry[1]; produce = &p.entry[2]; return true;
    default: return false;
    }
}

// True only for an assembly class entry whose instance or connection point is the given assembly.
bool Names(const EipPathEntry* e, uint16_t assembly)
{
    return e && e->cls == CIP_CLASS_ASSEMBLY &&
           ((e->has_instance && e->instance == assembly) || (e->has_point && e->point == assembly));
}

// The RPI arrives in microseconds and is truncated, so 2500 becomes 2.
uint32_t RpiMs(uint32_t rpi_us) { return rpi_us / 1000; }

void SetPath(uint8_t* dst, uint16_t& len, const uint8_t (&src)[6])
{
    std::memcpy(dst, src, sizeof src);
    len = sizeof src;
}

// One half of a class 1 pair: the producer of input assembly 101 (T->O) or the consumer of
// output assembly 100 (O->T). CIP_OK, or the general status with `ext` set.
uint8_t OpenHalf(int i, EipInterface& e, const CipConnConfig& cfg, int config, bool producer,
                 const EipPathEntry* entry, uint16_t& ext)
{
    EipSlot* s = TakeHalf(e, config);
    if (!s) {
        ext = CM_NO_RESOURCE;
        return CIP_CONNECTION_FAILURE;
    }
    // Counted before any check; on failure OpenClass1 calls EipClose, which takes the count back.
    e.class1++;
    CipConnection& c = CipConnections[s->conn];
    c.type = 1;
    // Bit 7 of the transport byte marks the consumer half; SocketItems, ServeSlots and EipConsume
    // test it.
    c.transport = producer ? cfg.transport & 0x7F : static_cast<uint8_t>(cfg.transport | 0x80);
    c.produced_size = cfg.to_params & 0x1FF;
    c.consumed_size = cfg.ot_params & 0x1FF;
    c.produced_cid = cfg.to_id;
    c.consumed_cid = cfg.ot_id;
    const uint32_t rpi = RpiMs(producer ? cfg.to_rpi : cfg.ot_rpi);
    c.expected_rate = static_cast<uint16_t>(rpi);
    // A scanner that stops sending closes its connection, halves and slots with it.
    c.watchdog = 1;
    // The expected sizes include the 2-byte sequence count, and for the consumer also the 4-byte
    // run/idle header. Example: 8 produced bytes need a T->O size of 10, and 8 consumed bytes an
    // O->T size of 14.
    const bool sized = producer ? c.produced_size == EipProducedBytes(i) + 2 : c.consumed_size == EipConsumedBytes(i) + 6;
    if (!sized) {
        ext = CM_BAD_SIZE;
        return CIP_CONNECTION_FAILURE;
    }
    if (!Names(entry, producer ? EIP_INPUT_ASSEMBLY : EIP_OUTPUT_ASSEMBLY)) {
        ext = CM_BAD_PATH;
        return CIP_CONNECTION_FAILURE;
    }
    if (producer)
        SetPath(c.produced_path, c.produced_path_len, Eip_Production_Path);
    else
        SetPath(c.consumed_path, c.consumed_path_len, Eip_Consumption_Path);
    c.ready = 1;
    c.state = CONN_CONFIGURING;
    const char* name = producer ? "E/IP Transmit" : "E/IP Recieve";
    // The consumer binds the I/O port; the producer takes any free port.
    if (_nx_udp_socket_create(e.ip, &s->udp, name, 0, 0, kTtl, kUdpQueue) != NX_SUCCESS ||
        _nx_udp_socket_bind(&s->udp, producer ? 0 : EIP_UDP_PORT, 0) != NX_SUCCESS) {
        ext = CM_NO_RESOURCE;
        return CIP_RESOURCE_UNAVAILABLE;
    }
    // Example: an RPI of 10 ms with multiplier 2 gives a consumer time-out of 10 * (4 << 2) = 160
    // ms; multipliers above 7 count as 7.
    if (producer)
        s->interval_ms = rpi;
    else
        s->timeout_ms = rpi * (4u << std::min<uint8_t>(cfg.multiplier, 7));
    return CIP_OK;
}

uint8_t OpenClass1(int i, EipInterface& e, const CipConnConfig& cfg, int config, const EipPathInfo& path,
                   uint16_t& ext)
{
    const EipPathEntry* consume = nullptr;
    const EipPathEntry* produce = nullptr;
    // A path with any other entry count leaves both entries null, so a half that needs one fails
    // with CM_BAD_PATH.
    AppPaths(path, consume, produce);
    uint8_t general = CIP_OK;
    // Each half is opened only when its network parameters name a connection type, that is, bits
    // 13 and 14 are nonzero.
    if ((cfg.to_params >> 13) & 3)
        general = OpenHalf(i, e, cfg, config, true, produce, ext);
    if (general == CIP_OK && ((cfg.ot_params >> 13) & 3))
        general = OpenHalf(i, e, cfg, config, false, consume, ext);
    // On failure every half of this configuration is released, including one that opened
    // successfully.
    if (general != CIP_OK)
        EipClose(i, config);
    return general;
}

// Auto-reset only restarts the slot's timer. The default action marks the configuration closed by
// time-out and closes all of it through CipCloseConfig.
void Timeout(int i, EipSlot& s, uint32_t now)
{
    CipConnection& c = CipConnections[s.conn];
    if (c.watchdog == kWatchdogTimeout) {
        c.state = CONN_TIMED_OUT;
    } else if (c.watchdog == kWatchdogAutoReset) {
        s.last = now;
    } else {
        CipConnConfigs[s.config].flags |= CIP_CLOSED_BY_TIMEOUT;
        CipCloseConfig(i, s.config);
    }
}

// I/O traffic keeps the TCP connections of the scanner that opened it, which need say nothing
// while it flows; a connection of another peer beside them gains nothing from it.
// `originator`: its address (host order), 0 when not known.
void TouchTcp(EipInterface& e, uint32_t originator, uint32_t now)
{
    for (EipTcp& t : e.tcp)
        if (Established(t) && (originator == 0 || t.sock.nx_tcp_socket_connect_ip == originator))
            t.activity = now;
}

void Produce(int i, EipInterface& e, EipSlot& s, uint32_t now)
{
    CipConnection& c = CipConnections[s.conn];
    NX_PACKET* p = nullptr;
    // With no destination yet or no packet, nothing is sent and the timer is not restarted, so the
    // slot tries again next pass.
    if (s.dest == 0 || _nx_packet_allocate(g_pool, &p, 0, 0) != NX_SUCCESS)
        return;
    const uint32_t bytes = EipProducedBytes(i);
    uint8_t d[kIoHeader + EIP_DATA_BYTES];
    // Item count 2, a sequenced address item with the T->O id and sequence number, then the
    // connected data item, whose length includes the 2-byte CIP sequence count.
    PutLe16(d, 2);
    PutLe16(d + 2, CPF_SEQUENCED_ADDRESS);
    PutLe16(d + 4, 8);
    PutLe32(d + 6, CipConnConfigs[s.config].to_id);
    PutLe32(d + 10, s.seq);
    PutLe16(d + 14, CPF_CONNECTED_DATA);
    PutLe16(d + 16, static_cast<uint16_t>(bytes + 2));
    PutLe16(d + 18, c.seq_count++);
    std::memcpy(d + kIoHeader, EipTxData, bytes);
    if (_nx_packet_data_append(p, d, kIoHeader + bytes, g_pool, 0) != NX_SUCCESS) {
        _nx_packet_release(p);
        return;
    }
    _nx_udp_socket_send(&s.udp, p, s.dest, s.port);
    s.seq++;
    s.last = now;
    // Keeps alive the TCP sessions of the peer that opened the connection.
    TouchTcp(e, CipConnConfigs[s.config].peer, now);
}

void ServeSlots(int i, EipInterface& e)
{
    for (EipSlot& s : e.slot) {
        if (s.config < 0)
            continue;
        // Read for each slot: every consuming slot listens on the one I/O port, so a datagram
        // taken on an earlier slot's socket may restart this slot's timer after the pass began,
        // and a time read before that would make the time since it wrap to a time-out.
        const uint32_t now = _tx_time_get();
        const CipConnection& c = CipConnections[s.conn];
        // Class 3 slots only watch for inactivity; their messages arrive through SendUnitData.
        if (c.type == 0) {
            if (now - s.last > s.timeout_ms)
                Timeout(i, s, now);
        } else if (c.transport & 0x80) {
            NX_PACKET* p = nullptr;
            uint32_t source = 0;
            if (_nx_udp_socket_receive_port_detail(&s.udp, &p, &source, nullptr) != NX_SUCCESS) {
                if (now - s.last > s.timeout_ms)
                    Timeout(i, s, now);
                continue;
            }
            // Truncated to the size of g_rx before copying.
            const uint32_t n = std::min<uint32_t>(p->nx_packet_length, EIP_BUFFER);
            std::memcpy(g_rx, NxPacketRead(p), n);
            _nx_packet_release(p);
            if (EipConsume(i, {g_rx, n}, source))
                TouchTcp(e, source, now);
        } else if (now - s.last >= s.interval_ms) {
            // Producer half: sends once its interval has passed since the last send.
            Produce(i, e, s, now);
        }
    }
}

void ServeTcp(int i, EipInterface& e)
{
    for (int k = 0; k < EIP_TCP_SOCKETS; ++k) {
        EipTcp& t = e.tcp[k];
        // Asked only after the socket poll saw input: an idle session costs no receive.
        NX_PACKET* p = nullptr;
        if (!Established(t) || !t.sock.nx_tcp_socket_data_pending ||
            _nx_tcp_socket_receive(&t.sock, &p, 0) != NX_SUCCESS)
            continue;
        // The peer of the last message is what EipOpen records as a connection's peer and what
        // SocketItems uses for point-to-point.
        e.peer = t.sock.nx_tcp_socket_connect_ip;
        EipSegment(i, k, {NxPacketRead(p), p->nx_packet_length});
        _nx_packet_release(p);
    }
}

// Handles one message of TCP record k; false when the connection was closed.
bool HandleTcpMessage(int i, EipTcp& t, int k, std::span<const uint8_t> msg)
{
    uint8_t flags = 0;
    const uint32_t len = EipMessage(i, k, msg, {g_tx, sizeof g_tx}, flags);
    // A reply is sent only when one was built; a failed allocation or append drops it without
    // closing the connection.
    if ((flags & EIP_REPLY) && len) {
        NX_PACKET* out = nullptr;
        if (_nx_packet_allocate(g_pool, &out, 0, 0) == NX_SUCCESS) {
            if (_nx_packet_data_append(out, g_tx, len, g_pool, 0) == NX_SUCCESS)
                _nx_tcp_socket_send(&t.sock, out, 0);
            else
                _nx_packet_release(out);
        }
    }
    if (flags & EIP_CLOSE) {
        EipDisconnect(&t.sock);
        return false;
    }
    return true;
}

// List Identity and List Services by datagram, answered to their sender.
void ServeIdentity(int i, EipInterface& e)
{
    NX_PACKET* p = nullptr;
    uint32_t source = 0;
    unsigned port = 0;
    if (!UdpOpen(e.identity_udp) ||
        _nx_udp_socket_receive_port_detail(&e.identity_udp, &p, &source, &port) != NX_SUCCESS)
        return;
    const uint32_t n = std::min<uint32_t>(p->nx_packet_length, EIP_BUFFER);
    std::memcpy(g_rx, NxPacketRead(p), n);
    _nx_packet_release(p);
    uint8_t flags = 0;
    // k of -1 marks a datagram, which EipMessage answers only for the two list commands.
    const uint32_t len = EipMessage(i, -1, {g_rx, n}, {g_tx, sizeof g_tx}, flags);
    if (!(flags & EIP_REPLY) || !len || _nx_packet_allocate(g_pool, &p, 0, 0) != NX_SUCCESS)
        return;
    if (_nx_packet_data_append(p, g_tx, len, g_pool, 0) != NX_SUCCESS) {
        _nx_packet_release(p);
        return;
    }
    // Answered to the sender's own address and port.
    _nx_udp_socket_send(&e.identity_udp, p, source, port);
}

// For a disabled interface: discards up to kDrainMax waiting segments per TCP socket each pass
// without answering them.
void Drain(EipInterface& e)
{
    NX_PACKET* p = nullptr;
    for (EipTcp& t : e.tcp)
        for (int n = 0; Established(t) && n < kDrainMax && _nx_tcp_socket_receive(&t.sock, &p, 0) == NX_SUCCESS; ++n)
            _nx_packet_release(p);
}

}  // namespace

// ---- configuration -------------------------------------------------------------------------

uint32_t EipProducedBytes(int i) { return Bounded(Dpr_Configuration[i].eip_produced.size); }
uint32_t EipConsumedBytes(int i) { return Bounded(Dpr_Configuration[i].eip_consumed.size); }

// ---- messages ------------------------------------------------------------------------------

uint32_t EipMessage(int i, int k, std::span<const uint8_t> msg, std::span<uint8_t> reply, uint8_t& flags)
{
    flags = 0;
    EipInterface* e = Iface(i);
    // k is -1 for UDP or a TCP record index. A bad interface, a message shorter than a header or a
    // reply buffer too small gets no reply.
    if (!e || msg.size() < EIP_HEADER || reply.size() < EIP_HEADER || k >= EIP_TCP_SOCKETS)
        return 0;
    const uint16_t command = GetLe16(&msg[0]);
    const uint32_t length = GetLe16(&msg[2]);
    const uint32_t session = GetLe32(&msg[4]);
    // whole means the header's length fits in what was received; otherwise the data is cut to the
    // bytes present.
    const bool whole = length <= msg.size() - EIP_HEADER;
    const auto data = msg.subspan(EIP_HEADER, whole ? length : msg.size() - EIP_HEADER);
    // Over UDP only the identity and services lists are answered.
    if (k < 0 && command != EIP_LIST_IDENTITY && command != EIP_LIST_SERVICES)
        return 0;
    EipTcp* t = k >= 0 ? &e->tcp[k] : nullptr;
    switch (command) {
    case EIP_LIST_SERVICES:
        return ListServices(msg, reply, flags);
    case EIP_LIST_IDENTITY:
        return ListIdentity(i, msg, reply, flags);
    case EIP_REGISTER_SESSION: {
        if (!whole || data.size() < 4)
            return 0;
        // A new random session replaces any earlier one on this TCP record.
        t->session = NewSession();
        ReplyHeader(reply, msg, 4, t->session, 0);
        if (reply.size() < EIP_HEADER + 4)
            return 0;
        // The reply carries protocol version 1 and options 0.
        PutLe16(&reply[EIP_HEADER], 1);
        PutLe16(&reply[EIP_HEADER + 2], 0);
        flags |= EIP_REPLY;
        return EIP_HEADER + 4;
    }
    case EIP_UNREGISTER_SESSION:
        // Unregister with the current session clears it and closes the TCP connection; no reply is
        // sent in either case.
        if (t->session != 0 && session == t->session) {
            t->session = 0;
            flags |= EIP_CLOSE;
        }
        return 0;
    case EIP_SEND_RR_DATA:
    case EIP_SEND_UNIT_DATA:
        // Only the connection's own session may send; a request cut short is malformed.
        if (t->session == 0 || session != t->session)
            return StatusOnly(reply, msg, EIP_ST_BAD_SESSION, flags);
        if (!whole)
            return StatusOnly(reply, msg, EIP_ST_MALFORMED, flags);
        return command == EIP_SEND_RR_DATA ? SendRRData(i, msg, data, reply, flags)
                                           : SendUnitData(i, msg, data, reply, flags);
    default:
        return 0;
    }
}

void EipSegment(int i, int k, std::span<const uint8_t> bytes)
{
    EipInterface* e = Iface(i);
    if (!e || k < 0 || k >= EIP_TCP_SOCKETS)
        return;
    EipTcp& t = e->tcp[k];
    // Reassembles messages across segments in t.rx, where rx_len bytes are buffered and rx_skip
    // bytes of an oversize message remain to be thrown away.
    while (!bytes.empty()) {
        if (t.rx_skip) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(bytes.size(), t.rx_skip));
            t.rx_skip -= n;
            bytes = bytes.subspan(n);
            continue;
        }
        // Copies as much as fits; the rest of the segment is taken on the next turn of the outer
        // loop, after handled messages have been removed.
        const size_t n = std::min<size_t>(bytes.size(), EIP_BUFFER - t.rx_len);
        std::memcpy(t.rx + t.rx_len, bytes.data(), n);
        t.rx_len += static_cast<uint32_t>(n);
        bytes = bytes.subspan(n);
        uint32_t at = 0;
        while (t.rx_len - at >= EIP_HEADER) {
            // Example: if a header announcing 10 data bytes has EIP_HEADER + 10 bytes behind it,
            // the message is handled and at moves past it. With fewer bytes the loop stops, and
            // the partial message is kept at the start of rx.
            const uint32_t whole = EIP_HEADER + GetLe16(&t.rx[at + 2]);
            const uint32_t have = t.rx_len - at;
            std::span<const uint8_t> msg(t.rx + at, std::min(whole, have));
            if (whole <= have) {
                at += whole;
            } else if (have == EIP_BUFFER) {
                // Longer than the buffer: answered as a message cut short, its rest skipped.
                t.rx_skip = whole - have;
                at += have;
            } else {
                break;
            }
            t.activity = _tx_time_get();
            if (!HandleTcpMessage(i, t, k, msg)) {
                // A closed connection discards everything buffered.
                t.rx_len = t.rx_skip = 0;
                return;
            }
        }
        // Moves unhandled bytes to the front of rx.
        t.rx_len -= at;
        std::memmove(t.rx, t.rx + at, t.rx_len);
    }
}

bool EipConsume(int i, std::span<const uint8_t> d, uint32_t source)
{
    EipInterface* e = Iface(i);
    if (!e)
        return false;
    const uint32_t bytes = EipConsumedBytes(i);
    // The size must match exactly: header, run/idle and the configured consumed bytes, with a data
    // item length of bytes + 6. Example: 8 consumed bytes need a datagram of 20 + 4 + 8 = 32
    // bytes.
    if (d.size() != kIoHeader + kRunIdle + bytes || GetLe16(&d[0]) != 2 || GetLe16(&d[2]) != CPF_SEQUENCED_ADDRESS ||
        GetLe16(&d[4]) != 8 || GetLe16(&d[14]) != CPF_CONNECTED_DATA || GetLe16(&d[16]) != bytes + 6)
        return false;
    const uint32_t id = GetLe32(&d[6]), seq = GetLe32(&d[10]);
    for (EipSlot& s : e->slot) {
        if (s.config < 0)
            continue;
        const CipConnection& c = CipConnections[s.conn];
        const CipConnConfig& cfg = CipConnConfigs[s.config];
        // Only the connection's originator, on its own connection id, drives the outputs.
        if (c.type != 1 || !(c.transport & 0x80) || cfg.ot_id != id || (cfg.peer && cfg.peer != source))
            continue;
        s.last = _tx_time_get();
        // The first datagram after the connection opens sets the expected sequence number.
        if (!s.seq_seen) {
            s.seq = seq;
            s.seq_seen = 1;
        }
        // An older sequence number is rejected after the timer restarts, so a late duplicate keeps
        // the connection alive but changes no outputs.
        if (seq < s.seq)
            return false;
        s.seq++;
        // Data starts after the run/idle header, whose value is not examined.
        std::memcpy(EipRxData, &d[kIoHeader + kRunIdle], bytes);
        return true;
    }
    return false;
}

uint8_t EipOpen(int i, int config, uint16_t& ext)
{
    EipInterface* e = Iface(i);
    if (!e || config < 0 || config >= CIP_CONNECTIONS) {
        ext = CM_NO_RESOURCE;
        return CIP_CONNECTION_FAILURE;
    }
    CipConnConfig& cfg = CipConnConfigs[config];
    // The peer is taken from the last TCP message on this interface.
    cfg.peer = e->peer;
    EipPathInfo path {};
    if (Epath_Parse({cfg.path, 2u * cfg.path_words}, path) != 0) {
        ext = CM_BAD_PATH;
        return CIP_CONNECTION_FAILURE;
    }
    // An O->T id of 0 leaves the choice to the target.
    if (cfg.ot_id == 0)
        cfg.ot_id = NewConnectionId();
    // The transport class is in the low four bits: 3 opens a connected messaging connection, 1 an
    // I/O pair.
    switch (cfg.transport & 0x0F) {
    case 3: {
        EipSlot* s = TakeHalf(*e, config);
        if (!s) {
            EipClose(i, config);
            ext = CM_NO_RESOURCE;
            return CIP_CONNECTION_FAILURE;
        }
        e->class3++;
        CipConnection& c = CipConnections[s->conn];
        c.state = CONN_ESTABLISHED;
        c.type = 0;
        c.transport = cfg.transport;
        c.produced_size = cfg.to_params & 0x1FF;
        c.consumed_size = cfg.ot_params & 0x1FF;
        c.expected_rate = static_cast<uint16_t>(RpiMs(cfg.ot_rpi));
        c.produced_cid = cfg.to_id;
        c.consumed_cid = cfg.ot_id;
        c.watchdog = 1;
        // Example: an RPI of 100 ms with multiplier 0 gives 100 * 4 = 400 ms, which is raised to
        // the 10000 ms minimum.
        s->timeout_ms = std::max(RpiMs(cfg.ot_rpi) * (4u << std::min<uint8_t>(cfg.multiplier, 7)), kClass3MinTimeoutMs);
        return CIP_OK;
    }
    case 1:
        return OpenClass1(i, *e, cfg, config, path, ext);
    default:
        ext = CM_BAD_CLASS;
        return CIP_CONNECTION_FAILURE;
    }
}

void EipClose(int i, int config)
{
    EipInterface* e = Iface(i);
    if (!e)
        return;
    // Releases every slot of the configuration, both halves of a class 1 pair included: deletes
    // each UDP socket and decrements the counter matching the connection type.
    for (EipSlot& s : e->slot) {
        if (s.config != config)
            continue;
        if (UdpOpen(s.udp))
            _nx_udp_socket_delete(&s.udp);
        CipConnection& c = CipConnections[s.conn];
        uint8_t& count = c.type == 0 ? e->class3 : e->class1;
        if (count)
            --count;
        c = CipConnection {};
        s.config = s.conn = -1;
        s.dest = 0;
    }
}

// ---- supervisor entries --------------------------------------------------------------------

unsigned Eip_Init(NX_IP* ip, NX_PACKET_POOL* pool)
{
    // Returns 0 on success and 1 otherwise; only interfaces 0 and 1 are served.
    if (!ip || ip->nx_ip_index > 1)
        return 1;
    const int i = static_cast<int>(ip->nx_ip_index);
    EipInterface& e = EipConnEth[i];
    // Sockets and connections of an earlier start are released before the record is cleared.
    for (EipTcp& t : e.tcp)
        if (Created(t.sock))
            _nx_tcp_socket_delete(&t.sock);
    for (EipSlot& s : e.slot)
        if (s.config >= 0)
            CipCloseConfig(i, s.config);
    if (UdpOpen(e.identity_udp))
        _nx_udp_socket_delete(&e.identity_udp);
    // The instances of an earlier start are given back by CipInit, so they are kept here.
    const EipInstances held = e.inst;
    e = EipInterface {};
    e.ip = ip;
    e.inst = held;
    g_pool = pool ? pool : ip->nx_ip_default_packet_pool;
    CipInit(i);
    for (EipSlot& s : e.slot) {
        s.config = s.conn = -1;
        // -1 marks each slot free and its UDP socket unopened.
        s.udp.nx_udp_socket_fd = -1;
    }
    e.identity_udp.nx_udp_socket_fd = -1;
    // Identity datagrams are received on the encapsulation port. A failed bind deletes the socket,
    // and the interface runs without it.
    if (_nx_udp_socket_create(ip, &e.identity_udp, "eip identity", 0, 0, kTtl, kUdpQueue) == NX_SUCCESS &&
        _nx_udp_socket_bind(&e.identity_udp, EIP_TCP_PORT, 0) != NX_SUCCESS)
        _nx_udp_socket_delete(&e.identity_udp);
    for (EipTcp& t : e.tcp) {
        t.sock.nx_tcp_socket_fd = -1;
        if (_nx_tcp_socket_create(ip, &t.sock, "eip server", 0, 0, kTtl, EIP_BUFFER, nullptr, EipDisconnect) !=
            NX_SUCCESS)
            return 1;
        // Set after creation, so that EipRoom can free a socket when a newcomer waits.
        t.sock.nx_tcp_room_callback = EipRoom;
    }
    return NxListenOne(ip, EIP_TCP_PORT, e.tcp, &EipTcp::sock, e.listened, EipConnect) == NX_SUCCESS ? 0 : 1;
}

void EipConnect(NX_TCP_SOCKET* socket, unsigned)
{
    // Any accept result other than in progress is undone, returning the socket to listening.
    if (_nx_tcp_server_socket_accept(socket, 0) != NX_IN_PROGRESS) {
        _nx_tcp_server_socket_unaccept(socket);
        return;
    }
    if (EipTcp* t = Owner(socket)) {
        // A new connection starts with no session, an empty reassembly buffer and a fresh idle
        // timer.
        t->activity = _tx_time_get();
        t->session = 0;
        t->rx_len = t->rx_skip = 0;
    }
}

void EipDisconnect(NX_TCP_SOCKET* socket)
{
    // The session and the buffered bytes are cleared before the socket is disconnected and
    // unaccepted.
    if (EipTcp* t = Owner(socket)) {
        t->session = 0;
        t->rx_len = t->rx_skip = 0;
    }
    _nx_tcp_socket_disconnect(socket, 0);
    _nx_tcp_server_socket_unaccept(socket);
}

void Eip_Scan(int index)
{
    EipInterface* e = Iface(index);
    if (!e)
        return;
    if (!Enabled(index)) {
        Drain(*e);
        return;
    }
    // Listening is re-armed on every pass.
    NxListenOne(e->ip, EIP_TCP_PORT, e->tcp, &EipTcp::sock, e->listened, EipConnect);
    // The class 3 count goes in the high byte and the class 1 count in the low byte; 1 and 2 give
    // 0x0102.
    e->status_word = static_cast<uint16_t>(e->class3 << 8 | e->class1);
    const DprEnetConfig& c = Dpr_Configuration[index];
    // In run mode the produced image is read from registers before serving and the consumed image
    // is written back, so consumed data reaches the registers one pass after it arrives.
    if (Dpr_RunFlag()) {
        Dpr_Data_Block(c.eip_produced.ref, 8 * EipProducedBytes(index), EipTxData, 0, 1);
        Dpr_Data_Block(c.eip_consumed.ref, 8 * EipConsumedBytes(index), EipRxData, 1, 1);
        uint8_t w[2];
        PutLe16(w, e->status_word);
        // At most 16 bits of the status word are written, and only when a status register is
        // configured.
        if (c.eip_status.ref)
            Dpr_Data_Block(c.eip_status.ref, std::min<uint32_t>(8 * c.eip_status.size, 16), w, 1, 1);
    } else {
        // Out of run mode produced data is zeroed, and the consumed image is not written to
        // registers.
        std::memset(EipTxData, 0, sizeof EipTxData);
    }
    ServeIdentity(index, *e);
    ServeTcp(index, *e);
    ServeSlots(index, *e);
    // Drops TCP sessions idle longer than EIP_IDLE_MS; I/O traffic through TouchTcp counts as
    // activity.
    NxDropIdle(e->tcp, &EipTcp::sock, &EipTcp::activity, _tx_time_get(), EIP_IDLE_MS, EipDisconnect);
}

unsigned Eip_Conn_Cnt(int index)
{
    const EipInterface* e = Iface(index);
    if (!e)
        return 0;
    // Counts established TCP sessions only; I/O connections are not included.
    return static_cast<unsigned>(
        std::count_if(std::begin(e->tcp), std::end(e->tcp), [](const EipTcp& t) { return Established(t); }));
}

void Eip_DeInit(NX_IP* ip)
{
    // Only interface 1 is handled; each created TCP socket is closed through EipDisconnect.
    if (!ip || ip->nx_ip_index == 0 || ip->nx_ip_index > 1)
        return;
    for (EipTcp& t : EipConnEth[ip->nx_ip_index].tcp)
        if (Created(t.sock))
            EipDisconnect(&t.sock);
}
