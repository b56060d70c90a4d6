// IP interfaces over the Linux devices: addresses, routes, link state, ARP entries and the
// step-wise ping.
#include "board/rtos/nx_api.h"

#include "board/board_net.h"
#include "board/board_time.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

uint32_t EnetLinkUpTime;

namespace {

constexpr uint32_t kTicksPerMs = 10;                // of the 100-microsecond counter
constexpr uint32_t kSpeedRereadTicks = 100000;      // 10 s: a link reports its final speed late
constexpr uint32_t kPingBytes = 28;                 // IPv4 header and ICMP echo, no data
constexpr uint32_t kFullDuplex = 0x100;
constexpr const char* kMacName[2] = {"eth0", "eth1"};
constexpr size_t kMacAt = 8;                        // tinyImage: eth0 bytes 8-13, eth1 14-19
constexpr size_t kMacTextAt = 32;                   // texts at 32 and 50, 18 bytes each
constexpr size_t kMacTextBytes = 18;

NX_PACKET_POOL* PoolOf(const NX_IP* ip)
{
    return ip->nx_ip_default_packet_pool ? ip->nx_ip_default_packet_pool : &EnetPacketPoolCtrl;
}

NX_PACKET* TakePacket(const NX_IP* ip)
{
    NX_PACKET* p = nullptr;
    return _nx_packet_allocate(PoolOf(ip), &p, 0, 0) == NX_SUCCESS ? p : nullptr;
}

// Speed code of the record: 0 10 Mbit/s, 1 100, 2 1000, plus 0x100 for full duplex. A device
// that cannot tell leaves the code as it was.
void ReadSpeed(NX_IP* ip)
{
    const BoardNetSocket s(BoardNetUse::Read);
    uint32_t mbps = 0;
    bool full = false;
    if (!s || s.LinkSettings(ip->nx_ip_name, &mbps, &full) != 0)
        return;
    const uint32_t code = mbps == 100 ? 1 : mbps == 1000 ? 2 : 0;
    ip->nx_ip_speed = code | (full ? kFullDuplex : 0);
}

// Flags of an interface's device as last read, kept while the kernel announces no change.
struct KeptFlags {
    const NX_IP* ip;
    const char* name;
    uint32_t epoch;  // Board_NetLinkEpoch when read
    int error;       // 0, or why the device could not be read
    uint32_t flags;
};
KeptFlags g_kept[NX_IP_COUNT];

// 0, -1 when the flags cannot be read, -2 when there is no descriptor to ask the device with.
int LinkFlags(const NX_IP* ip, uint32_t* flags)
{
    const uint32_t epoch = Board_NetLinkEpoch();
    KeptFlags& k = g_kept[ip->nx_ip_index % NX_IP_COUNT];
    if (epoch != 0 && k.epoch == epoch && k.ip == ip && k.name == ip->nx_ip_name) {
        *flags = k.flags;
        return k.error ? -1 : 0;
    }
    const BoardNetSocket s(BoardNetUse::Read);
    if (!s)
        return -2;
    const int r = s.Flags(ip->nx_ip_name, flags);
    k = {ip, ip->nx_ip_name, epoch, r == 0 ? 0 : errno, r == 0 ? *flags : 0};
    return r == 0 ? 0 : -1;
}

// The device's flags come from memory while the kernel's link notifications are watched (the
// socket poll does), so the several queries of every pass ask the device only after a change.
// False when there is no descriptor to ask the device with.
bool RefreshLink(NX_IP* ip)
{
    uint32_t flags = 0;
    if (const int r = LinkFlags(ip, &flags); r != 0)
        return r != -2;
    if (!(flags & BOARD_IF_RUNNING)) {
        ip->nx_ip_link_up = 0;
        return true;
    }
    // The clock is read only while it matters: a link that comes up, and the 10 s after one did.
    if (!ip->nx_ip_link_up) {
        const uint32_t now = FPGA_GetFrt();
        // 0 stands for "no link came up", so a link seen at count 0 is taken one tick later.
        EnetLinkUpTime = now ? now : 1;
        ip->nx_ip_link_up = 1;
        ReadSpeed(ip);
    } else if (EnetLinkUpTime != 0 && FPGA_GetFrt() - EnetLinkUpTime > kSpeedRereadTicks) {
        ReadSpeed(ip);
        EnetLinkUpTime = 0;
    }
    return true;
}

uint16_t InternetChecksum(const uint8_t* data, size_t length)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (length & 1)
        sum += static_cast<uint32_t>(data[length - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void PutBe16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void PutBe32(uint8_t* p, uint32_t v)
{
    PutBe16(p, v >> 16);
    PutBe16(p + 2, v);
}

// The echo request: IPv4 header (no options, not fragmented, time to live 64, ICMP) and an ICMP
// echo with a random identifier and sequence 0.
void BuildEchoRequest(uint8_t* b, uint32_t source, uint32_t target)
{
    std::memset(b, 0, kPingBytes);
    b[0] = 0x45;
    PutBe16(b + 2, kPingBytes);
    b[8] = 64;
    b[9] = IPPROTO_ICMP;
    PutBe32(b + 12, source);
    PutBe32(b + 16, target);
    PutBe16(b + 10, InternetChecksum(b, 20));
    uint8_t* icmp = b + 20;
    icmp[0] = 8;
    PutBe16(icmp + 4, static_cast<uint32_t>(std::rand()));
    PutBe16(icmp + 2, InternetChecksum(icmp, kPingBytes - 20));
}

unsigned SendEchoRequest(NX_IP* ip, uint32_t target, uint32_t now)
{
    NX_PACKET* p = TakePacket(ip);
    if (!p)
        return NX_NOT_SUCCESSFUL;
    BuildEchoRequest(NxPacketRead(p), ip->nx_ip_address, target);
    p->nx_packet_length = kPingBytes;
    p->nx_packet_append_offset = p->nx_packet_prepend_offset + kPingBytes;
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(target);
    const ssize_t n = ip->nx_ip_ping_fd < 0 ? -1
                                             : sendto(ip->nx_ip_ping_fd, NxPacketRead(p), kPingBytes, 0,
                                                      reinterpret_cast<const sockaddr*>(&to), sizeof to);
    _nx_packet_release(p);
    ip->nx_ip_ping_time = now;
    if (n != static_cast<ssize_t>(kPingBytes))
        return NX_NOT_SUCCESSFUL;
    ++ip->nx_ip_total_packets_sent;
    ip->nx_ip_ping_outstanding = 1;
    ip->nx_ip_ping_target = target;
    return NX_IN_PROGRESS;
}

// The reply, when the next datagram waiting comes from the target; the caller releases it.
NX_PACKET* ReceiveEchoReply(NX_IP* ip, uint32_t target)
{
    NX_PACKET* p = TakePacket(ip);
    if (!p)
        return nullptr;
    sockaddr_in from {};
    socklen_t from_len = sizeof from;
    const ssize_t n = ip->nx_ip_ping_fd < 0 ? -1
                                             : recvfrom(ip->nx_ip_ping_fd, NxPacketRead(p), kPingBytes, 0,
                                                        reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0 || from.sin_family != AF_INET || ntohl(from.sin_addr.s_addr) != target) {
        _nx_packet_release(p);
        return nullptr;
    }
    p->nx_packet_length = static_cast<uint32_t>(n);
    p->nx_packet_append_offset = p->nx_packet_prepend_offset + static_cast<uint32_t>(n);
    return p;
}

void WriteMacText(int n)
{
    const uint8_t* mac = tinyImage + kMacAt + 6 * n;
    char* text = reinterpret_cast<char*>(tinyImage + kMacTextAt + kMacTextBytes * n);
    std::snprintf(text, kMacTextBytes, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
}

}  // namespace

void _nx_system_initialize()
{
    PortDisable("eth1");
}

void PortDisable(const char* name)
{
    const BoardNetSocket s(BoardNetUse::Change);
    if (!s)
        return;
    s.DeleteAddress(name);
    // Without an address the mask has nothing to sit on; its refusal changes nothing.
    s.SetMask(name, 0);
    uint32_t flags = 0;
    if (s.Flags(name, &flags) == 0)
        s.SetFlags(name, flags & ~BOARD_IF_UP);
}

unsigned _nx_ip_create(NX_IP* ip, const char* name, uint32_t address, uint32_t mask, NX_PACKET_POOL* pool,
                       void (*)())
{
    if (!ip || !name)
        return NX_NOT_SUCCESSFUL;
    if (ip->nx_ip_ping_fd > 0)
        close(ip->nx_ip_ping_fd);
    *ip = NX_IP {};
    ip->nx_ip_ping_fd = -1;
    ip->nx_ip_name = name;
    ip->nx_ip_address = address;
    ip->nx_ip_network_mask = mask;
    ip->nx_ip_network = address & mask;
    ip->nx_ip_default_packet_pool = pool;
    // The Wi-Fi interfaces get their addresses from the Wi-Fi manager.
    if (std::strcmp(name, "mlan0") == 0) {
        ip->nx_ip_index = 2;
        return NX_SUCCESS;
    }
    if (std::strcmp(name, "uap0") == 0) {
        ip->nx_ip_index = 3;
        return NX_SUCCESS;
    }
    if (std::strlen(name) >= 4 && name[3] >= '0' && name[3] <= '9')
        ip->nx_ip_index = static_cast<uint32_t>(name[3] - '0');
    return _nx_ip_address_set(ip, address, mask) == NX_SUCCESS ? NX_SUCCESS : NX_NOT_SUCCESSFUL;
}

unsigned _nx_ip_address_set(NX_IP* ip, uint32_t address, uint32_t mask)
{
    if (!ip)
        return NX_NOT_SUCCESSFUL;
    if (address == 0) {
        if (ip->nx_ip_zero_keeps_up) {
            ip->nx_ip_zero_keeps_up = 0;
        } else if (ip->nx_ip_zero_disables) {
            ip->nx_ip_zero_disables = 0;
            PortDisable(ip->nx_ip_name);
            ip->nx_ip_address = 0;
            ip->nx_ip_network_mask = mask;
            return NX_SUCCESS;
        }
    }
    const BoardNetSocket s(BoardNetUse::Change);
    int index = 0;
    uint32_t flags = 0;
    if (!s || s.Index(ip->nx_ip_name, &index) != 0 || s.Flags(ip->nx_ip_name, &flags) != 0)
        return NX_NOT_SUCCESSFUL;
    if (s.DeleteAddress(ip->nx_ip_name) != 0)
        return NX_NOT_SUCCESSFUL;
    // Address 0 leaves the interface without an address, so there is no mask to set.
    if (address != 0 && (s.SetAddress(ip->nx_ip_name, address) != 0 || s.SetMask(ip->nx_ip_name, mask) != 0))
        return NX_NOT_SUCCESSFUL;
    // Up before the gateway: a route through a device that is down is refused.
    if (s.SetFlags(ip->nx_ip_name, flags | BOARD_IF_UP) != 0)
        return NX_NOT_SUCCESSFUL;
    if (ip->nx_ip_gateway_address != 0)
        _nx_ip_gateway_address_set(ip, ip->nx_ip_gateway_address);
    ip->nx_ip_address = address;
    ip->nx_ip_network_mask = mask;
    return NX_SUCCESS;
}

unsigned _nx_ip_address_get(NX_IP* ip)
{
    if (!ip)
        return NX_NOT_SUCCESSFUL;
    const BoardNetSocket s(BoardNetUse::Read);
    uint32_t address = 0, mask = 0;
    if (!s || s.Address(ip->nx_ip_name, &address) != 0 || s.Mask(ip->nx_ip_name, &mask) != 0)
        return NX_NOT_SUCCESSFUL;
    ip->nx_ip_address = address;
    ip->nx_ip_network_mask = mask;
    return NX_SUCCESS;
}

unsigned _nx_ip_gateway_address_set(NX_IP* ip, uint32_t gateway)
{
    if (!ip)
        return NX_NOT_SUCCESSFUL;
    const BoardNetSocket s(BoardNetUse::Change);
    if (!s)
        return NX_NOT_SUCCESSFUL;
    s.DeleteDefaultRoute(ip->nx_ip_name);  // there may be none
    if (s.AddDefaultRoute(ip->nx_ip_name, gateway) != 0)
        return NX_NOT_SUCCESSFUL;
    ip->nx_ip_gateway_address = gateway;
    return NX_SUCCESS;
}

unsigned _nx_ip_driver_direct_command(NX_IP* ip, unsigned command, uint32_t* value)
{
    if (!value)
        return NX_SUCCESS;
    *value = 0;
    if (!ip || ip->nx_ip_address == 0)
        return NX_SUCCESS;
    if (!RefreshLink(ip))
        return NX_SUCCESS;
    switch (command) {
    case NX_LINK_GET_SPEED: *value = ip->nx_ip_speed & 0xFF; break;
    case NX_LINK_GET_DUPLEX_TYPE: *value = (ip->nx_ip_speed & kFullDuplex) ? 1 : 0; break;
    case NX_LINK_GET_RX_COUNT: *value = ip->nx_ip_link_up ? ip->nx_ip_total_packets_received : 0; break;
    case NX_LINK_GET_TX_COUNT: *value = ip->nx_ip_link_up ? ip->nx_ip_total_packets_sent : 0; break;
    default: break;
    }
    return NX_SUCCESS;
}

unsigned _nx_arp_dynamic_entry_set(NX_IP* ip, uint32_t address, uint32_t mac_msw, uint32_t mac_lsw)
{
    if (!ip)
        return NX_NOT_SUCCESSFUL;
    const uint8_t mac[6] = {static_cast<uint8_t>(mac_msw >> 8), static_cast<uint8_t>(mac_msw),
                            static_cast<uint8_t>(mac_lsw >> 24), static_cast<uint8_t>(mac_lsw >> 16),
                            static_cast<uint8_t>(mac_lsw >> 8), static_cast<uint8_t>(mac_lsw)};
    const BoardNetSocket s(BoardNetUse::Change);
    return s && s.SetArpEntry(ip->nx_ip_name, address, mac) == 0 ? NX_SUCCESS : NX_NOT_SUCCESSFUL;
}

unsigned _nx_icmp_enable(NX_IP* ip)
{
    if (!ip)
        return NX_NOT_SUCCESSFUL;
    // Services of an interface are started again after a Wi-Fi mode change: the earlier
    // descriptor goes first.
    if (ip->nx_ip_ping_fd > 0)
        close(ip->nx_ip_ping_fd);
    ip->nx_ip_ping_fd = Board_NetIcmpOpen(ip->nx_ip_name);
    return ip->nx_ip_ping_fd >= 0 ? NX_SUCCESS : NX_NOT_SUCCESSFUL;
}

unsigned _nx_icmp_ping(NX_IP* ip, uint32_t target, const void*, uint32_t, NX_PACKET** out, uint32_t wait_ms)
{
    if (out)
        *out = nullptr;
    if (!ip)
        return NX_NOT_SUCCESSFUL;
    const uint32_t now = FPGA_GetFrt();
    ip->nx_ip_ping_elapsed = now - ip->nx_ip_ping_time;
    const bool waited = ip->nx_ip_ping_elapsed >= static_cast<uint64_t>(wait_ms) * kTicksPerMs;
    if (ip->nx_ip_ping_outstanding && waited) {
        ip->nx_ip_ping_outstanding = 0;
        ip->nx_ip_ping_time = now;
        return NX_NO_RESPONSE;
    }
    if (!ip->nx_ip_ping_outstanding || target != ip->nx_ip_ping_target) {
        ip->nx_ip_ping_outstanding = 0;
        return SendEchoRequest(ip, target, now);
    }
    NX_PACKET* reply = ReceiveEchoReply(ip, target);
    if (!reply)
        return NX_NOT_SUCCESSFUL;
    ++ip->nx_ip_total_packets_received;
    if (waited)
        ip->nx_ip_ping_outstanding = 0;
    if (out)
        *out = reply;
    else
        _nx_packet_release(reply);
    return NX_SUCCESS;
}

unsigned _nx_arp_enable(NX_IP*) { return NX_SUCCESS; }
unsigned _nx_igmp_enable(NX_IP*) { return NX_SUCCESS; }
unsigned _nx_udp_enable(NX_IP*) { return NX_SUCCESS; }
unsigned _nx_tcp_enable(NX_IP*) { return NX_SUCCESS; }
void Etn_Driver() {}
void Etn_IrqInit() {}

void Etn_SetMacId(const uint8_t* mac, int n)
{
    if (!mac || n < 0 || n > 1)
        return;
    const BoardNetSocket s(BoardNetUse::Change);
    if (!s || s.SetHwAddress(kMacName[n], mac) != 0)
        std::fprintf(stderr, "ioctl(SIOCSIFHWADDR): %s\n", std::strerror(errno));
    WriteMacText(n);
}

void Etn_GetMacId()
{
    const BoardNetSocket s(BoardNetUse::Read);
    for (int n = 0; n < 2; ++n) {
        uint8_t mac[6];
        if (s && s.HwAddress(kMacName[n], mac) == 0)
            std::memcpy(tinyImage + kMacAt + 6 * n, mac, sizeof mac);
        WriteMacText(n);
    }
}

void NxIp_PowerUp()
{
    EnetLinkUpTime = 0;
    std::fill(std::begin(g_kept), std::end(g_kept), KeptFlags {});
}
