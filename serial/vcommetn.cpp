/*
 * Serves a protocol driver's serial-port calls over TCP or UDP. EtnVComm_Map turns a port number
 * into one of 96 connections on one of four interfaces held in VCommConnEth. EtnVComm_Open fills
 * that connection from the driver's record and makes its sockets, and each later transmit or
 * receive check runs Establish, which binds, connects and retries. Bytes to send gather in one
 * packet per connection until it is full or the driver calls DoTx, and received packets are read
 * byte by byte until used up. Init must run for an interface before its ports work, since it
 * records the IP instance and the packet pool.
 */
#include "serial/vcommetn.h"

#include <algorithm>
#include <cstring>

#include "core/plc_regs.h"
#include "board/rtos/tx_api.h"
#include "core/util.h"
#include "core/dpr_map.h"
#include "net/enet.h"
#include "net/wifi.h"
#include "serial/promgr.h"

// One slot per IP instance, indexed by nx_ip_index; per WifiIface, slot 2 is the Wi-Fi station and
// slot 3 the access point.
VCommInterface VCommConnEth[VCOMM_INTERFACES];

namespace {

// Transmit packets are allocated from this pool; each Init overwrites it, so all interfaces use
// the pool of the latest Init.
NX_PACKET_POOL* g_pool = nullptr;

constexpr uint32_t kRetryMs = 9999;           // a TCP connect is retried at most this often
// Returned to the driver in place of a byte or count: the link is down, or the connection is not
// made yet.
constexpr int kLinkDown = 40, kNoConnection = 45;
// Bind results that leave the connection unbound, so the next call tries the bind again; any other
// result, success included, marks it bound.
constexpr unsigned kBindRefusals[] = {7, 17, 20};
// Drivers at this version or later send the longer open record that Fill's first branch reads.
constexpr uint16_t kNewRecordVersion = 313;

// Null for an index outside 0..3, so callers can pass an nx_ip_index unchecked.
VCommInterface* IfaceOf(int i) { return i >= 0 && i < VCOMM_INTERFACES ? &VCommConnEth[i] : nullptr; }

// The Wi-Fi interface of the mode: the access point in access-point mode, else the station.
int WifiIface() { return wifiCntFlw.mode == WIFI_ACCESS_POINT ? 3 : 2; }

// A port number resolved to its interface and connection; the pointers stay null and the indexes
// -1 when the port selects none.
struct Port {
    VCommInterface* f = nullptr;
    VCommConnection* c = nullptr;
    int iface = -1;
    int index = -1;
};

Port Find(int port)
{
    Port p;
    // The range check comes before the narrowing to 16 bits, so 0x10005 is refused rather than
    // taken as port 5.
    if (port < 0 || port > 0xFFFF || !EtnVComm_Map(static_cast<uint16_t>(port), p.iface, p.index))
        return {};
    p.f = IfaceOf(p.iface);
    p.c = &p.f->conn[p.index];
    return p;
}

// The link counts as down while Init has not yet given the interface an IP instance.
bool Up(const VCommInterface& f) { return f.ip && f.ip->nx_ip_link_up; }
bool Open(const VCommConnection& c) { return c.flags & VCOMM_OPEN; }
bool Connected(const VCommConnection& c) { return c.flags & VCOMM_CONNECTED; }

// The sockets of a connection are made the first time a driver opens it.
bool Create(VCommInterface& f, VCommConnection& c)
{
    if (c.created)
        return true;
    if (!f.ip)
        return false;
    // Both sockets are made together, and a UDP failure deletes the TCP socket, so created means
    // both exist. EtnVComm_Disconnect is the disconnect callback, so a remote close clears the
    // connection's flags.
    if (_nx_tcp_socket_create(f.ip, &c.tcp, "Virtual Serial Socket", 0, 0x4000, 128, 1380, nullptr,
                              EtnVComm_Disconnect) != NX_SUCCESS)
        return false;
    if (_nx_udp_socket_create(f.ip, &c.udp_socket, "modbus udp client", 0, 0, 128, 5) != NX_SUCCESS) {
        _nx_tcp_socket_delete(&c.tcp);
        return false;
    }
    c.created = 1;
    return true;
}

// Returns a connection to its unopened state: packets released, sockets deleted, every flag but
// OPEN cleared. Only Fill calls Create, so the connection gets sockets again only when it is
// opened again.
void Forget(VCommConnection& c)
{
    if (c.rx_packet)
        _nx_packet_release(c.rx_packet);
    if (c.tx_packet)
        _nx_packet_release(c.tx_packet);
    c.rx_packet = c.tx_packet = nullptr;
    c.rx_index = c.tx_count = 0;
    if (c.created) {
        _nx_tcp_socket_delete(&c.tcp);
        _nx_udp_socket_delete(&c.udp_socket);
    }
    c.created = 0;
    c.flags &= static_cast<uint8_t>(~(VCOMM_BOUND | VCOMM_STARTED | VCOMM_CONNECTED));
}

// EstablishConnection: 1 when the connection is up, 0 while it is not (yet).
int Establish(VCommInterface& f, int index)
{
    VCommConnection& c = f.conn[index];
    f.last_index = static_cast<uint8_t>(index);
    // A remote address held in a PLC register is reread on every call. A new non-zero value drops
    // the TCP connection, so the next attempt goes to the new address; a zero register keeps the
    // old one.
    if (c.address_register) {
        uint32_t a = 0;
        if (PlcReg_Get(&a, c.address_register, 32) && a != 0 && a != c.remote_address) {
            if (!c.udp && c.created)
                EtnVComm_Disconnect(&c.tcp);
            c.remote_address = a;
            c.flags &= static_cast<uint8_t>(~VCOMM_CONNECTED);
        }
    }
    if (!Up(f) || !c.created)
        return 0;
    if (!(c.flags & VCOMM_BOUND)) {
        // TCP binds to any free local port; UDP binds to the configured local port, which is 0
        // when the record gave none.
        const unsigned r = c.udp ? _nx_udp_socket_bind(&c.udp_socket, c.local_port, 0)
                                 : _nx_tcp_client_socket_bind(&c.tcp, 0, 0);
        if (std::find(std::begin(kBindRefusals), std::end(kBindRefusals), r) != std::end(kBindRefusals))
            return 0;
        c.flags |= VCOMM_BOUND;
        Enet_ClientPortShow(f.ip);
    }
    const uint32_t now = _tx_time_get();
    // A started attempt counts as connected once the TCP handshake is done; a started UDP
    // connection always counts.
    if (c.flags & VCOMM_STARTED) {
        if (c.udp || c.tcp.nx_tcp_socket_state == NX_TCP_ESTABLISHED) {
            c.flags |= VCOMM_CONNECTED;
            f.activity = 1;
            return 1;
        }
        // Unsigned subtraction stays right across the tick counter's wrap: now 5 after a last
        // attempt at 0xFFFFFFF0 gives 21.
        if (now - c.last_attempt <= kRetryMs)
            return 0;
        // After the retry time, a TCP handshake still waiting is abandoned. If the disconnect left
        // the socket unbound, this call gives up and the next one binds before trying; otherwise
        // it falls through to a fresh connect.
        if (c.tcp.nx_tcp_socket_state == NX_TCP_SYN_SENT) {
            EtnVComm_Disconnect(&c.tcp);
            c.flags &= static_cast<uint8_t>(~VCOMM_STARTED);
            f.activity = 1;
            if (!(c.flags & VCOMM_BOUND))
                return 0;  // the next use binds again, then tries
        }
    }
    c.last_attempt = now;
    f.activity = 1;
    // UDP has no handshake: it counts as connected as soon as it is bound.
    if (c.udp) {
        c.flags |= VCOMM_STARTED | VCOMM_CONNECTED;
        return 1;
    }
    // The connect does not wait. Success is taken at once, and in progress sets STARTED so later
    // calls poll the socket state. Any other failure clears BOUND so the next call binds afresh.
    const unsigned r = _nx_tcp_client_socket_connect(&c.tcp, c.remote_address, c.remote_port, 0);
    if (r == NX_SUCCESS) {
        c.flags |= VCOMM_CONNECTED;
        return 1;
    }
    if (r == NX_IN_PROGRESS) {
        c.flags |= VCOMM_STARTED;
        return 0;
    }
    c.flags &= static_cast<uint8_t>(~VCOMM_BOUND);
    return 0;
}

// Like Establish, but without binding or retry timing. A closed TCP socket gets one connect
// attempt and this call still answers false; only an established TCP socket or an open UDP
// connection is ready.
bool Ready(VCommInterface& f, VCommConnection& c)
{
    if (!Up(f) || !Open(c) || !c.created)
        return false;
    if (!c.udp) {
        if (c.tcp.nx_tcp_socket_state == NX_TCP_CLOSED) {
            _nx_tcp_client_socket_connect(&c.tcp, c.remote_address, c.remote_port, 0);
            return false;
        }
        if (c.tcp.nx_tcp_socket_state != NX_TCP_ESTABLISHED)
            return false;
    }
    c.flags |= VCOMM_CONNECTED;
    return true;
}

void Send(VCommInterface& f, VCommConnection& c)
{
    // The packet is detached first, so the connection starts a fresh packet afterwards, whether
    // this one is sent or, when not ready, released with its bytes lost.
    NX_PACKET* p = c.tx_packet;
    c.tx_packet = nullptr;
    c.tx_count = 0;
    if (!p)
        return;
    if (!Ready(f, c)) {
        _nx_packet_release(p);
        return;
    }
    // The socket layer keeps or releases the packet either way.
    if (c.udp)
        _nx_udp_socket_send(&c.udp_socket, p, c.remote_address, c.remote_port);
    else
        _nx_tcp_socket_send(&c.tcp, p, 0);
}

// The receive packet with a byte at its index, taking the next waiting packet when the last one
// is used up.
bool HaveByte(VCommConnection& c)
{
    // Receive packets are taken only here. A used-up packet is released, and the receive does not
    // wait, so an empty queue answers false at once. Zero-length packets are dropped, so a packet
    // kept here has at least one byte.
    if (c.rx_packet && c.rx_index < c.rx_packet->nx_packet_length)
        return true;
    if (c.rx_packet) {
        _nx_packet_release(c.rx_packet);
        c.rx_packet = nullptr;
    }
    c.rx_index = 0;
    NX_PACKET* p = nullptr;
    const unsigned r = c.udp ? _nx_udp_socket_receive(&c.udp_socket, &p, 0) : _nx_tcp_socket_receive(&c.tcp, &p, 0);
    if (r != NX_SUCCESS || !p)
        return false;
    if (p->nx_packet_length == 0) {
        _nx_packet_release(p);
        return false;
    }
    c.rx_packet = p;
    return true;
}

// Reads a field of the open record as little-endian 32 or 16 bits. When from_register is set, the
// field is a 32-bit register reference, and that register is read with the given width; with
// options bit 2, bytes 4..7 name the register whose 16-bit value becomes the remote port.
uint32_t RecordValue(const uint8_t* record, uint32_t at, bool from_register, uint32_t bits)
{
    const uint32_t v = bits == 32 || from_register ? GetLe32(record + at) : GetLe16(record + at);
    if (!from_register)
        return v;
    // got starts zeroed, so a read that writes nothing yields 0.
    uint8_t got[4] = {};
    PlcReg_Get(got, v, bits);
    return bits == 32 ? GetLe32(got) : GetLe16(got);
}

void Fill(VCommInterface& f, VCommConnection& c, const uint8_t* r, uint16_t version)
{
    // Sockets are made before the fields are set; if Create fails, created stays 0 and Establish
    // keeps returning 0 for this connection.
    Create(f, c);
    // Newer layout: an options word at 20, where bit 1 takes the address and bit 2 the remote port
    // from registers, bit 8 gives a local port at 8, and bit 4 takes that port from a register; a
    // non-zero word at 12 selects UDP. The older layout has options at 12, TCP only and no local
    // port.
    if (version >= kNewRecordVersion) {
        const uint16_t options = GetLe16(r + 20);
        c.remote_address = RecordValue(r, 0, options & 1, 32);
        // The reference is kept so that Establish can follow later changes of the register.
        c.address_register = options & 1 ? GetLe32(r) : 0;
        c.remote_port = static_cast<uint16_t>(RecordValue(r, 4, options & 2, 16));
        c.local_port = options & 8 ? static_cast<uint16_t>(RecordValue(r, 8, options & 4, 16)) : 0;
        c.udp = GetLe16(r + 12);
        c.option_a = GetLe16(r + 16);
        c.option_b = GetLe16(r + 18);
        c.option_c = GetLe16(r + 22);
    } else {
        const uint16_t options = GetLe16(r + 12);
        c.remote_address = RecordValue(r, 0, options & 1, 32);
        c.address_register = options & 1 ? GetLe32(r) : 0;
        c.remote_port = static_cast<uint16_t>(RecordValue(r, 4, options & 2, 16));
        c.local_port = 0;
        c.udp = 0;
        c.option_a = GetLe16(r + 8);
        c.option_b = GetLe16(r + 10);
        c.option_c = GetLe16(r + 14);
    }
    // Opening on a down link clears the progress flags, so the first use after the link returns
    // binds and connects from the start.
    c.flags |= VCOMM_OPEN;
    if (!Up(f))
        c.flags &= static_cast<uint8_t>(~(VCOMM_BOUND | VCOMM_STARTED | VCOMM_CONNECTED));
}

// The driver version that chooses the open record's layout: the driver whose port byte matches.
uint16_t RecordVersion(int port)
{
    // Ports above 35 use their high byte, so 0x2105 gives 0x21; ports up to 35 use byte 3.
    const uint8_t byte = port > 35 ? static_cast<uint8_t>(port >> 8) : (port & 0x800) ? 0 : 3;
    return PMGR_PortByteVersion(byte);
}

// While the run flag in the dual-port map is set, Scan does no dropping.
bool RunConfigured() { return Dpr_Map_Ptr && GetLe16(Dpr_Map_Ptr->raw + dpr::RUN_FLAG) != 0; }

}  // namespace

bool EtnVComm_Map(uint16_t port, int& iface, int& index)
{
    // Ports up to 98 belong to eth0 and are shifted down by 3: port 50 is index 47, while ports
    // 0..2 keep their own number.
    if (port <= 98) {
        iface = 0;
        index = port < 3 ? port : port - 3;
        return true;
    }
    const int low = port & 0xFF;
    // Bit 0x800 selects whichever Wi-Fi interface the current mode uses, with the low byte as the
    // index.
    if (port & 0x800) {
        iface = WifiIface();
        index = low;
    } else {
        // The flags are tested in this order, so 0x2000 wins when several are set. Bits 8..11 add
        // 32 each, so 0x2105 is eth0 with index 5 + 32 = 37.
        if (port & 0x2000)
            iface = 0;
        else if (port & 0x4000)
            iface = 1;
        else if (port & 0x8000)
            iface = WifiIface();
        else
            return false;
        index = low + 32 * ((port >> 8) & 0x0F);
    }
    // Indexes past the 96 connections select none.
    return index < VCOMM_CONNECTIONS;
}

unsigned EtnVComm_Init(NX_IP* ip, NX_PACKET_POOL* pool)
{
    if (!ip)
        return NX_NOT_SUCCESSFUL;
    g_pool = pool;
    VCommInterface* f = IfaceOf(static_cast<int>(ip->nx_ip_index));
    if (!f)
        return NX_NOT_SUCCESSFUL;
    // Any drop in progress is abandoned, and every connection is forgotten, releasing its packets
    // and deleting its sockets.
    f->reconnect = f->activity = f->drop_state = 0;
    f->ip = ip;
    for (VCommConnection& c : f->conn)
        Forget(c);
    Enet_ClientPortSync(ip);
    return NX_SUCCESS;
}

void EtnVComm_DeInit(NX_IP* ip)
{
    // The connections of eth0 outlive a stop of the Ethernet protocols, as its other services'.
    if (!ip || ip->nx_ip_index == 0)
        return;
    VCommInterface* f = IfaceOf(static_cast<int>(ip->nx_ip_index));
    if (!f)
        return;
    // The TCP socket is disconnected and the UDP socket deleted; packets and flags are left for
    // Init's Forget.
    for (VCommConnection& c : f->conn)
        if (c.created) {
            EtnVComm_Disconnect(&c.tcp);
            _nx_udp_socket_delete(&c.udp_socket);
        }
}

void EtnVComm_Scan(int iface)
{
    VCommInterface* f = IfaceOf(iface);
    if (!f || !f->ip)
        return;
    // While running, a drop in progress is abandoned, but reconnect stays set, so dropping resumes
    // once the run flag clears.
    if (RunConfigured()) {
        f->drop_state = 0;
        return;
    }
    if (f->reconnect && f->drop_state == 0) {
        // The first active connection is dropped: an established or connecting TCP socket, or a
        // bound UDP one (which the drop unbinds, so it is not taken again).
        for (int k = 0; k < VCOMM_CONNECTIONS; ++k) {
            VCommConnection& c = f->conn[k];
            if (!c.created)
                continue;
            const uint32_t s = c.tcp.nx_tcp_socket_state;
            const bool tcp = !c.udp && (s == NX_TCP_ESTABLISHED || s == NX_TCP_SYN_SENT);
            const bool udp = c.udp && (c.flags & VCOMM_BOUND);
            if (!tcp && !udp)
                continue;
            // BOUND is cleared so that the connection's next use binds again.
            c.flags &= static_cast<uint8_t>(~VCOMM_BOUND);
            if (udp)
                _nx_udp_socket_unbind(&c.udp_socket);
            EtnVComm_Disconnect(&c.tcp);
            f->dropping = static_cast<uint8_t>(k);
            f->drop_time = _tx_time_get();
            f->drop_state = 2;
            return;
        }
        // No live connection is left on the interface, so the request is done.
        f->reconnect = 0;
        return;
    }
    // The modulo keeps an out-of-range dropping value inside the array.
    VCommConnection& c = f->conn[f->dropping % VCOMM_CONNECTIONS];
    // State 1 repeats the disconnect. In state 2, a socket still established after more than 9999
    // ms goes back to state 1; any other state unbinds the TCP socket and returns to 0, so the
    // next call can take the next connection.
    if (f->drop_state == 1) {
        EtnVComm_Disconnect(&c.tcp);
        f->drop_time = _tx_time_get();
        f->drop_state = 2;
    } else if (f->drop_state == 2) {
        if (c.tcp.nx_tcp_socket_state == NX_TCP_ESTABLISHED) {
            if (_tx_time_get() - f->drop_time > kRetryMs)
                f->drop_state = 1;
            return;
        }
        _nx_tcp_client_socket_unbind(&c.tcp);
        f->drop_state = 0;
    }
}

unsigned EtnVComm_Conn_Cnt(int iface)
{
    const VCommInterface* f = IfaceOf(iface);
    if (!f)
        return 0;
    // Counts the CONNECTED flag that Establish, Ready and the disconnect path keep, not live
    // socket states.
    return static_cast<unsigned>(std::count_if(std::begin(f->conn), std::end(f->conn), Connected));
}

int EtnVComm_Open(int port, const uint8_t* record)
{
    Port p = Find(port);
    if (!p.c || !record)
        return 0;
    // Returns 1 even when Fill could not make sockets; that failure shows later as kNoConnection.
    Fill(*p.f, *p.c, record, RecordVersion(port));
    // A Wi-Fi port is set up on the other Wi-Fi interface as well.
    if (port & 0x8000) {
        // Both Wi-Fi interfaces get the same index, so the port works whichever one WifiIface
        // picks later.
        const int other = p.iface == 2 ? 3 : 2;
        VCommInterface& f = VCommConnEth[other];
        Fill(f, f.conn[p.index], record, RecordVersion(port));
    }
    return 1;
}

int EtnVComm_Close1(int port)
{
    // Disconnects but leaves the port open, so the next transmit or receive check connects again.
    Port p = Find(port);
    if (!p.c || !Open(*p.c))
        return 0;
    if (p.c->created)
        EtnVComm_Disconnect(&p.c->tcp);
    return 1;
}

int EtnVComm_Close(int port)
{
    Port p = Find(port);
    if (!p.c)
        return 0;
    const int was = Open(*p.c);
    if (was) {
        // Clearing OPEN stops further use while the sockets stay. reconnect asks Scan to drop the
        // interface's live connections, and the return value tells whether the port was open, so a
        // second close returns 0.
        p.c->flags &= static_cast<uint8_t>(~(VCOMM_OPEN | VCOMM_STARTED | VCOMM_CONNECTED));
        p.f->reconnect = 1;
    }
    return was;
}

int EtnPutTx(int port, int byte) { return EtnVComm_PutTx(port, byte); }

int EtnVComm_PutTx(int port, int byte)
{
    Port p = Find(port);
    // Returns 0 for an unknown, unopened or link-down port. While the connection is being made it
    // returns kNoConnection, and the byte is not kept.
    if (!p.c || !p.f->ip || !Open(*p.c) || !Up(*p.f))
        return 0;
    if (!Establish(*p.f, p.index))
        return kNoConnection;
    VCommConnection& c = *p.c;
    if (!c.tx_packet && _nx_packet_allocate(g_pool, &c.tx_packet, 0, 0) != NX_SUCCESS) {
        c.tx_packet = nullptr;
        return byte & 0xFF;  // no packet: the byte is lost, as on a line without room
    }
    const uint8_t b = static_cast<uint8_t>(byte);
    // tx_count rises only when the append succeeds, so a byte the pool cannot hold is dropped but
    // still returned.
    if (_nx_packet_data_append(c.tx_packet, &b, 1, g_pool, 0) == NX_SUCCESS)
        ++c.tx_count;
    // A full packet, 1460 bytes on TCP or 512 on UDP, goes at once; a shorter one waits for DoTx.
    if (c.tx_count >= (c.udp ? VCOMM_UDP_PACKET : VCOMM_TCP_PACKET))
        Send(*p.f, c);
    return b;
}

int EtnVComm_DoTx(int port)
{
    Port p = Find(port);
    if (!p.c)
        return 0;
    // Returns 1 for any known port, even with nothing to send.
    Send(*p.f, *p.c);
    return 1;
}

void EtnVComm_FlushTx(int port)
{
    Port p = Find(port);
    if (!p.c || !Open(*p.c) || !Connected(*p.c))
        return;
    p.c->tx_count = 0;
    if (NX_PACKET* t = p.c->tx_packet) {
        // The packet is kept for reuse and emptied in place by moving its append offset back to
        // where its data starts.
        t->nx_packet_length = 0;
        t->nx_packet_append_offset = t->nx_packet_prepend_offset;
    }
}

void EtnVComm_FlushRx(int port)
{
    Port p = Find(port);
    if (!p.c || !Open(*p.c) || !Connected(*p.c))
        return;
    VCommConnection& c = *p.c;
    if (c.rx_packet)
        _nx_packet_release(c.rx_packet);
    c.rx_packet = nullptr;
    c.rx_index = 0;
    // Every packet already waiting goes too.
    for (int k = 0; k < 64 && HaveByte(c); ++k) {
        _nx_packet_release(c.rx_packet);
        c.rx_packet = nullptr;
    }
    c.rx_index = 0;
}

int EtnVComm_CheckRx(int port)
{
    Port p = Find(port);
    // Returns 0 for an unknown or closed port and when no byte waits, kLinkDown or kNoConnection
    // while those hold, and 1 when a byte waits.
    if (!p.c || !p.f->ip || !Open(*p.c))
        return 0;
    if (!Up(*p.f))
        return kLinkDown;
    if (!Establish(*p.f, p.index))
        return kNoConnection;
    return HaveByte(*p.c) ? 1 : 0;
}

int EtnVComm_GetRx(int port)
{
    Port p = Find(port);
    if (!p.c || !p.f->ip)
        return 0;
    VCommConnection& c = *p.c;
    // Unlike CheckRx, this never connects. It returns -1 when no byte waits, otherwise the next
    // byte as 0..255, with the index moved past it.
    if (!Up(*p.f) || !Open(c) || !Connected(c) || !HaveByte(c))
        return -1;
    return NxPacketRead(c.rx_packet)[c.rx_index++];
}

void EtnVComm_InitWait(int, uint32_t, int) {}
int EtnVComm_WaitRx(int, uint8_t*) { return 0; }
int EtnVComm_IoCtl(int, int, int32_t*) { return 0; }

void EtnVComm_Disconnect(NX_TCP_SOCKET* sock)
{
    if (!sock)
        return;
    // Serves both the driver's close and the disconnect callback given to the TCP socket; the
    // connection is found by comparing socket addresses on the socket's own interface.
    _nx_tcp_socket_disconnect(sock, 0);
    NX_IP* ip = sock->nx_tcp_socket_ip_ptr;
    VCommInterface* f = ip ? IfaceOf(static_cast<int>(ip->nx_ip_index)) : nullptr;
    if (!f)
        return;
    for (VCommConnection& c : f->conn)
        if (&c.tcp == sock) {
            c.flags &= static_cast<uint8_t>(~VCOMM_CONNECTED);
            // These sockets lose their binding with the connection; the next use binds again.
            if (!sock->nx_tcp_socket_bound)
                c.flags &= static_cast<uint8_t>(~VCOMM_BOUND);
        }
}

int EtnVComm_Test(int) { return 0; }
int EtnVComm_StatusRx(int) { return 0; }
int EtnVComm_EmptyTx(int) { return 1; }
int EtnVComm_CheckTx(int) { return 0; }

int EtnVComm_GetRts(int port)
{
    Port p = Find(port);
    // Reports whether the port is open.
    return p.c && p.f->ip ? Open(*p.c) : 0;
}

void EtnVComm_SetCts(int, int) {}
void EtnVComm_SetDsr(int, int) {}

int EtnVComm_CountTx(int port)
{
    Port p = Find(port);
    // Bytes gathered but not yet sent.
    return p.c && Open(*p.c) && Connected(*p.c) ? p.c->tx_count : 0;
}

int EtnVComm_CountRx(int port)
{
    Port p = Find(port);
    if (!p.c || !p.f->ip || !Open(*p.c))
        return 0;
    // Like CheckRx, but a down link also gives kNoConnection, because Establish fails.
    if (!Establish(*p.f, p.index))
        return kNoConnection;
    return HaveByte(*p.c) ? 1 : 0;
}

int EtnVComm_GetNRx(int port, uint8_t* dest, int n)
{
    Port p = Find(port);
    if (!p.c || !dest || n <= 0 || !Open(*p.c) || !HaveByte(*p.c))
        return 0;
    VCommConnection& c = *p.c;
    // Copies only from the current packet, so it can return fewer than n while more packets wait;
    // the rest come on later calls.
    const int k = std::min<int>(n, static_cast<int>(c.rx_packet->nx_packet_length - c.rx_index));
    std::memcpy(dest, NxPacketRead(c.rx_packet) + c.rx_index, static_cast<size_t>(k));
    c.rx_index = static_cast<uint16_t>(c.rx_index + k);
    return k;
}

int EtnVComm_PutnTx(int port, const uint8_t* data, int n)
{
    if (!data)
        return 0;
    // Returns n whatever each byte's result was; a negative n sends nothing and returns n.
    for (int k = 0; k < n; ++k)
        EtnVComm_PutTx(port, data[k]);
    return n;
}

int EtnVComm_PutsTx(int port, const char* text)
{
    return text ? EtnVComm_PutnTx(port, reinterpret_cast<const uint8_t*>(text), static_cast<int>(std::strlen(text))) : 0;
}

int EtnVComm_GetDtr(int port)
{
    Port p = Find(port);
    // Because this goes through Ready, asking can start a TCP connect on a closed socket.
    return p.c && Ready(*p.f, *p.c) ? 1 : 0;
}
