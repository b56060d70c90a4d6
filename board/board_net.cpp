#include "board/board_net.h"

#include "board/board.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(BOARD_IF_UP == IFF_UP && BOARD_IF_RUNNING == IFF_RUNNING);

uint8_t tinyImage[124];

namespace {

// Kernels that number the initial network namespace's inode fixed use this value; dynamic
// numbers start above it, so no other namespace can carry it.
constexpr ino_t kInitialNetInode = 0xEFFFFFF9u;

// Bounds the removal of addresses, so a device that keeps reporting one cannot hold the loop.
constexpr int kMaxAddresses = 16;

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Kernel threads live in the initial namespace; their parent thread is process 2 unless we are
// inside a process namespace, where process 2 is somebody else.
bool Process2IsKernelThreads()
{
    char comm[32] = {};
    FILE* f = std::fopen("/proc/2/comm", "re");
    if (!f)
        return false;
    const bool read = std::fgets(comm, sizeof comm, f) != nullptr;
    std::fclose(f);
    return read && std::strcmp(comm, "kthreadd\n") == 0;
}

// The descriptor all reads share; it asks the devices of the namespace it was opened in.
int g_shared_read = -1;

bool Refused()
{
    return Board_IsSimulated() && Board_NetInHostNamespace();
}

void RecordRefusal()
{
    static bool recorded = false;
    if (!recorded) {
        recorded = true;
        Board_Record("net: interface changes refused in the machine's own network namespace");
    }
    errno = EPERM;
}

// Interface names longer than the request's field would be cut to another device's name.
bool PutName(char (&field)[IFNAMSIZ], const char* name)
{
    if (!name || std::strlen(name) >= IFNAMSIZ) {
        errno = ENODEV;
        return false;
    }
    std::memset(field, 0, IFNAMSIZ);
    std::strcpy(field, name);
    return true;
}

sockaddr Inet(uint32_t address)
{
    sockaddr_in in {};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(address);
    sockaddr out {};
    std::memcpy(&out, &in, sizeof in);
    return out;
}

uint32_t HostAddress(const sockaddr& a)
{
    sockaddr_in in {};
    std::memcpy(&in, &a, sizeof in);
    return ntohl(in.sin_addr.s_addr);
}

// No descriptor of the program may be 0: records read 0 as "none".
int AvoidZero(int fd)
{
    if (fd != 0)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    return moved;
}

}  // namespace

bool Board_NetInHostNamespace()
{
    struct stat own {};
    if (stat("/proc/thread-self/ns/net", &own) != 0 && stat("/proc/self/ns/net", &own) != 0)
        return true;
    if (own.st_ino == kInitialNetInode)
        return true;
    struct stat initial {};
    if (stat("/proc/1/ns/net", &initial) == 0)
        return SameFile(own, initial);
    if (Process2IsKernelThreads() && stat("/proc/2/ns/net", &initial) == 0)
        return SameFile(own, initial);
    return true;
}

BoardNetSocket::BoardNetSocket(BoardNetUse use) : use_(use)
{
    if (use == BoardNetUse::Change && Refused()) {
        RecordRefusal();
        return;
    }
    if (use == BoardNetUse::Read) {
        // Link queries run several times per interface in every main-loop pass: reads share one
        // descriptor that stays open, instead of a socket and a close around every question.
        if (g_shared_read < 0)
            g_shared_read = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        fd_ = g_shared_read;
        return;
    }
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

BoardNetSocket::~BoardNetSocket()
{
    if (fd_ >= 0 && use_ == BoardNetUse::Change)
        close(fd_);
}

int BoardNetSocket::Request(unsigned long request, void* arg) const
{
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return ioctl(fd_, request, arg) == 0 ? 0 : -1;
}

int BoardNetSocket::Change(unsigned long request, void* arg) const
{
    if (use_ != BoardNetUse::Change) {
        errno = EPERM;
        return -1;
    }
    return Request(request, arg);
}

int BoardNetSocket::Ask(const char* name, unsigned long request, ifreq& req) const
{
    return PutName(req.ifr_name, name) ? Request(request, &req) : -1;
}

int BoardNetSocket::Tell(const char* name, unsigned long request, ifreq& req) const
{
    return PutName(req.ifr_name, name) ? Change(request, &req) : -1;
}

int BoardNetSocket::Index(const char* name, int* index) const
{
    ifreq req {};
    if (Ask(name, SIOCGIFINDEX, req) != 0)
        return -1;
    *index = req.ifr_ifindex;
    return 0;
}

int BoardNetSocket::Flags(const char* name, uint32_t* flags) const
{
    ifreq req {};
    if (Ask(name, SIOCGIFFLAGS, req) != 0)
        return -1;
    *flags = static_cast<uint16_t>(req.ifr_flags);
    return 0;
}

int BoardNetSocket::Address(const char* name, uint32_t* address) const
{
    ifreq req {};
    if (Ask(name, SIOCGIFADDR, req) != 0)
        return -1;
    *address = HostAddress(req.ifr_addr);
    return 0;
}

int BoardNetSocket::Mask(const char* name, uint32_t* mask) const
{
    ifreq req {};
    if (Ask(name, SIOCGIFNETMASK, req) != 0)
        return -1;
    *mask = HostAddress(req.ifr_netmask);
    return 0;
}

int BoardNetSocket::HwAddress(const char* name, uint8_t mac[6]) const
{
    ifreq req {};
    if (Ask(name, SIOCGIFHWADDR, req) != 0)
        return -1;
    std::memcpy(mac, req.ifr_hwaddr.sa_data, 6);
    return 0;
}

int BoardNetSocket::LinkSettings(const char* name, uint32_t* mbps, bool* full_duplex) const
{
    // The old settings request: the board's kernel predates the newer link-mode one, and today's
    // kernels still answer it.
    ethtool_cmd cmd {};
    cmd.cmd = ETHTOOL_GSET;
    ifreq req {};
    req.ifr_data = reinterpret_cast<char*>(&cmd);
    if (Ask(name, SIOCETHTOOL, req) != 0)
        return -1;
    *mbps = ethtool_cmd_speed(&cmd);
    *full_duplex = cmd.duplex == DUPLEX_FULL;
    return 0;
}

int BoardNetSocket::SetFlags(const char* name, uint32_t flags) const
{
    ifreq req {};
    req.ifr_flags = static_cast<short>(flags);
    return Tell(name, SIOCSIFFLAGS, req);
}

int BoardNetSocket::DeleteAddress(const char* name) const
{
    // Setting 0.0.0.0 removes the address the request names; a secondary one may take its place.
    for (int i = 0; i < kMaxAddresses; ++i) {
        uint32_t held = 0;
        if (Address(name, &held) != 0)
            return errno == EADDRNOTAVAIL ? 0 : -1;
        if (SetAddress(name, 0) != 0)
            return -1;
    }
    return 0;
}

int BoardNetSocket::SetAddress(const char* name, uint32_t address) const
{
    ifreq req {};
    req.ifr_addr = Inet(address);
    return Tell(name, SIOCSIFADDR, req);
}

int BoardNetSocket::SetMask(const char* name, uint32_t mask) const
{
    ifreq req {};
    req.ifr_netmask = Inet(mask);
    return Tell(name, SIOCSIFNETMASK, req);
}

namespace {

// Default route (destination and mask 0.0.0.0) through the device; gateway 0 matches any.
rtentry DefaultRoute(char* device, uint32_t gateway)
{
    rtentry rt {};
    rt.rt_dst = Inet(0);
    rt.rt_genmask = Inet(0);
    rt.rt_gateway = Inet(gateway);
    rt.rt_flags = RTF_UP | (gateway ? RTF_GATEWAY : 0);
    rt.rt_dev = device;
    return rt;
}

}  // namespace

int BoardNetSocket::DeleteDefaultRoute(const char* name) const
{
    char device[IFNAMSIZ];
    if (!PutName(device, name))
        return -1;
    rtentry rt = DefaultRoute(device, 0);
    return Change(SIOCDELRT, &rt);
}

int BoardNetSocket::AddDefaultRoute(const char* name, uint32_t gateway) const
{
    char device[IFNAMSIZ];
    if (!PutName(device, name))
        return -1;
    rtentry rt = DefaultRoute(device, gateway);
    return Change(SIOCADDRT, &rt);
}

int BoardNetSocket::SetArpEntry(const char* name, uint32_t address, const uint8_t mac[6]) const
{
    arpreq req {};
    char device[IFNAMSIZ];
    if (!PutName(device, name))
        return -1;
    std::memcpy(req.arp_dev, device, sizeof req.arp_dev);
    req.arp_pa = Inet(address);
    req.arp_ha.sa_family = ARPHRD_ETHER;
    std::memcpy(req.arp_ha.sa_data, mac, 6);
    req.arp_flags = ATF_PERM | ATF_COM;
    return Change(SIOCSARP, &req);
}

int BoardNetSocket::SetHwAddress(const char* name, const uint8_t mac[6]) const
{
    ifreq req {};
    req.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(req.ifr_hwaddr.sa_data, mac, 6);
    return Tell(name, SIOCSIFHWADDR, req);
}

int Board_NetIcmpOpen(const char* name)
{
    // Echo requests from the machine's own namespace could leave the machine.
    if (Refused()) {
        RecordRefusal();
        return -1;
    }
    if (!name) {
        errno = ENODEV;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return -1;
    fd = AvoidZero(fd);
    if (fd < 0)
        return -1;
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int Board_NetPacketOpen(const char* name, int* index)
{
    // Frames sent from the machine's own namespace would leave the machine.
    if (Refused()) {
        RecordRefusal();
        return -1;
    }
    ifreq req {};
    if (!index || !PutName(req.ifr_name, name))
        return -1;
    int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0)
        return -1;
    fd = AvoidZero(fd);
    if (fd < 0)
        return -1;
    // IPv4 without options or fragments, UDP, destination port 68: what a DHCP reply is.
    static sock_filter code[] = {
        {BPF_LD | BPF_B | BPF_ABS, 0, 0, 0},   {BPF_JMP | BPF_JEQ | BPF_K, 0, 6, 0x45},
        {BPF_LD | BPF_B | BPF_ABS, 0, 0, 9},   {BPF_JMP | BPF_JEQ | BPF_K, 0, 4, 17},
        {BPF_LD | BPF_H | BPF_ABS, 0, 0, 6},   {BPF_JMP | BPF_JSET | BPF_K, 2, 0, 0x3FFF},
        {BPF_LD | BPF_H | BPF_ABS, 0, 0, 22},  {BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 68},
        {BPF_RET | BPF_K, 0, 0, 0},            {BPF_RET | BPF_K, 0, 0, 0xFFFF},
    };
    const sock_fprog prog {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    sockaddr_ll ll {};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_IP);
    bool ok = ioctl(fd, SIOCGIFINDEX, &req) == 0;
    if (ok) {
        ll.sll_ifindex = req.ifr_ifindex;
        // The kernel tells through the auxiliary data which frames carry a checksum still to be
        // filled in (sent by a local stack over a virtual link).
        // A stack that cannot give it (a user-mode emulator) leaves every checksum to be checked.
        const int on = 1;
        setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on);
        ok = setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0 &&
             bind(fd, reinterpret_cast<const sockaddr*>(&ll), sizeof ll) == 0;
    }
    if (!ok) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    // Frames queued before the filter was attached may be anything: they are dropped.
    char scrap[64];
    for (int n = 0; n < 64 && recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) >= 0; ++n) {}
    *index = req.ifr_ifindex;
    return fd;
}

long Board_NetPacketReceive(int fd, void* buffer, size_t size, bool* sum_unset)
{
    iovec iov {buffer, size};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(tpacket_auxdata))];
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    *sum_unset = false;
    if (n < 0)
        return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
            tpacket_auxdata aux;
            std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
            *sum_unset = (aux.tp_status & TP_STATUS_CSUMNOTREADY) != 0;
        }
    }
    return n;
}

long Board_NetPacketBroadcast(int fd, int index, const void* packet, size_t length)
{
    sockaddr_ll ll {};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_IP);
    ll.sll_ifindex = index;
    ll.sll_halen = 6;
    std::memset(ll.sll_addr, 0xFF, 6);
    return sendto(fd, packet, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&ll), sizeof ll);
}

bool Board_Random(void* dst, size_t length)
{
    auto* p = static_cast<uint8_t*>(dst);
    while (length > 0) {
        const ssize_t n = getrandom(p, length, GRND_NONBLOCK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// ---- The kernel's link notifications ----

uint32_t board_net_detail::link_epoch = 0;

namespace {

// Messages read per announcement; what is left is read in the next pass, and the epoch moves
// on either way.
constexpr int kDrainReads = 32;

int g_link_events = -2;  // -2 not opened yet, -1 not to be had

void NextEpoch()
{
    // 0 means "not watched", so the count skips it when it wraps.
    if (++board_net_detail::link_epoch == 0)
        board_net_detail::link_epoch = 1;
}

}  // namespace

int Board_NetLinkEvents()
{
    if (g_link_events != -2)
        return g_link_events;
    g_link_events = -1;
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    fd = AvoidZero(fd);
    if (fd < 0)
        return -1;
    sockaddr_nl local {};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    g_link_events = fd;
    return fd;
}

void Board_NetLinkWatched()
{
    if (g_link_events >= 0 && board_net_detail::link_epoch == 0)
        NextEpoch();
}

void Board_NetPowerUp()
{
    // Descriptors hear the namespace they were opened in; their next users open them afresh.
    if (g_link_events >= 0)
        close(g_link_events);
    g_link_events = -2;
    if (g_shared_read >= 0)
        close(g_shared_read);
    g_shared_read = -1;
    board_net_detail::link_epoch = 0;
}

void Board_NetLinkNotified()
{
    // The messages only say that something changed; the device is asked what.
    static char buf[8192];
    for (int i = 0; i < kDrainReads && g_link_events >= 0; ++i) {
        const ssize_t n = recv(g_link_events, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno != ENOBUFS && errno != EINTR)
            break;  // drained (ENOBUFS: messages were lost, which a new epoch covers too)
    }
    if (board_net_detail::link_epoch != 0)
        NextEpoch();
}
