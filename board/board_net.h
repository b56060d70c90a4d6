// Interface requests of the IP interfaces: addresses, flags, default routes, ARP entries,
// hardware addresses, link settings and the ping's raw socket.
//
// The real board hands every request to the device. The simulated board serves reads anywhere,
// but refuses every change (errno EPERM) and the raw ping socket while the program finds itself
// in the machine's initial network namespace: there the interfaces are this machine's own, and
// the program's interfaces exist only in a namespace made for it. The first refusal is recorded
// in the action log.
//
// Addresses are IPv4 in host byte order; every request answers 0, or -1 with errno set.
#pragma once

#include <cstddef>
#include <cstdint>

// The board's identity image, filled at start-up: MAC of eth0 at bytes 8-13, eth1 at 14-19, their
// texts at 32 and 50.
extern uint8_t tinyImage[124];

struct ifreq;

// Interface flags as the device reports them.
constexpr uint32_t BOARD_IF_UP = 0x1;
constexpr uint32_t BOARD_IF_RUNNING = 0x40;

// True when the calling thread is in the machine's initial network namespace, or when that
// cannot be told.
bool Board_NetInHostNamespace();

enum class BoardNetUse { Read, Change };

// The temporary datagram descriptor that carries interface requests; closed with the object.
// One opened for changes on the simulated board in the initial namespace is refused: it holds no
// descriptor and errno is EPERM, so nothing reaches a device. Change requests fail with EPERM on
// a descriptor opened for reading.
class BoardNetSocket {
public:
    explicit BoardNetSocket(BoardNetUse use);
    ~BoardNetSocket();
    BoardNetSocket(const BoardNetSocket&) = delete;
    BoardNetSocket& operator=(const BoardNetSocket&) = delete;

    explicit operator bool() const { return fd_ >= 0; }

    int Index(const char* name, int* index) const;
    int Flags(const char* name, uint32_t* flags) const;
    int Address(const char* name, uint32_t* address) const;
    int Mask(const char* name, uint32_t* mask) const;
    int HwAddress(const char* name, uint8_t mac[6]) const;
    // Speed in Mbit/s and duplex as the device's driver tells them.
    int LinkSettings(const char* name, uint32_t* mbps, bool* full_duplex) const;

    int SetFlags(const char* name, uint32_t flags) const;
    // Removes every IPv4 address the interface holds (none is not a failure).
    int DeleteAddress(const char* name) const;
    int SetAddress(const char* name, uint32_t address) const;
    int SetMask(const char* name, uint32_t mask) const;
    int DeleteDefaultRoute(const char* name) const;
    int AddDefaultRoute(const char* name, uint32_t gateway) const;
    int SetArpEntry(const char* name, uint32_t address, const uint8_t mac[6]) const;  // permanent
    int SetHwAddress(const char* name, const uint8_t mac[6]) const;

private:
    int Request(unsigned long request, void* arg) const;
    int Change(unsigned long request, void* arg) const;
    // A request on the named device: a read, or a change.
    int Ask(const char* name, unsigned long request, ifreq& req) const;
    int Tell(const char* name, unsigned long request, ifreq& req) const;

    int fd_ = -1;
    BoardNetUse use_;
};

// A raw ICMP descriptor bound to the device, non-blocking, the IP header supplied by the sender;
// -1 (errno set) when none can be had.
int Board_NetIcmpOpen(const char* name);

// A non-blocking link-layer datagram descriptor for IPv4 frames of the device, bound to it, that
// takes in only UDP datagrams to the DHCP client port 68 (the rest of the device's traffic never
// queues on it). The device's index goes to *index. -1 (errno set) when none can be had; refused
// like the changes on the simulated board in the machine's initial namespace.
int Board_NetPacketOpen(const char* name, int* index);
// Receives one IPv4 packet without waiting: its length, or -1 with errno set. *sum_unset tells
// that the sender's stack left the transport checksum to the link (a frame of this machine over
// a virtual link), so it cannot be checked.
long Board_NetPacketReceive(int fd, void* buffer, size_t size, bool* sum_unset);
// Sends one IPv4 packet (header included) on the device of `index` to the link-layer broadcast
// address; bytes sent, or -1 with errno set. Never waits.
long Board_NetPacketBroadcast(int fd, int index, const void* packet, size_t length);

// Fills dst with bytes of the kernel's random pool without waiting; false when the pool cannot
// give them (not yet seeded), and then dst holds nothing to rely on.
bool Board_Random(void* dst, size_t length);

// ---- The kernel's link notifications ----
//
// The flags of a device change only when the kernel says so: a device that comes or goes, is
// taken up or down, or gains or loses its carrier is announced on a notification descriptor. A
// readiness loop that watches that descriptor lets a caller keep the flags it read, and read
// them again only after an announcement, instead of making a request per question.

// The notification descriptor (non-blocking, close-on-exec), opened on the first call; -1 when
// the kernel's notifications cannot be had.
int Board_NetLinkEvents();
// The caller has the notification descriptor in the readiness set it asks in every pass, and
// calls Board_NetLinkNotified whenever it is found readable.
void Board_NetLinkWatched();
// The notification descriptor was found readable: its messages are read, and the epoch moves on.
void Board_NetLinkNotified();

// Power-up state: no notification or shared read descriptor, nobody watching.
void Board_NetPowerUp();

namespace board_net_detail {
extern uint32_t link_epoch;
}
// 0 while nobody watches the notifications: flags must be read for every question. Otherwise
// flags read in the same epoch are still the device's.
inline uint32_t Board_NetLinkEpoch() { return board_net_detail::link_epoch; }

// ---- Wireless statistics ----
//
// The link quality and signal level of a wireless device as its driver reports them (the level
// byte in dBm + 256). The real board asks the driver (SIOCGIWSTATS) on a datagram descriptor of
// Board_NetWirelessOpen. The simulated board has no radio: it reads the device's line of
// "PLC_ROOT/proc/net/wireless", written in the kernel's own layout of that file
// ("mlan0: 0000   70.  -45.  -256 ..."; status, link quality, level in dBm, noise), which the
// simulated Wi-Fi script keeps and a test or user may rewrite; no file or no line for the device
// fails as a device without statistics does.
// The descriptor (non-blocking, close-on-exec), or -1 with errno set.
int Board_NetWirelessOpen();
// 0 with quality and level, or -1 with errno set.
int Board_NetWirelessStats(int fd, const char* name, uint8_t* quality, uint8_t* level);
