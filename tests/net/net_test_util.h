// Helpers shared by the network tests: a network namespace of the test's own with its loopback
// up, the packet pool, passes run until a condition holds, and the stored configuration's
// building blocks as the programming tool writes them.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "board/board.h"
#include "core/plc_regs.h"
#include "core/util.h"
#include "net/dpr.h"
#include "board/rtos/nx_api.h"
#include "test_root.h"

namespace nettest {

// Moves this process into a new network namespace, so nothing it does reaches this machine's own
// interfaces; false (errno set) where the system refuses, for the caller to skip or fail on.
inline bool EnterFreshNetNamespace() { return unshare(CLONE_NEWNET) == 0; }

// Brings up the namespace's loopback; false (errno set) on failure.
inline bool LoopbackUp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq req {};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (ok) {
        req.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    const int err = errno;
    close(fd);
    errno = err;
    return ok;
}

// The controller's packet pool over its static area, as the Ethernet start-up makes it.
inline void CreatePacketPool()
{
    ASSERT_EQ(_nx_packet_pool_create(&EnetPacketPoolCtrl, "Packet Pool", ENET_PACKET_PAYLOAD, EnetPacketPool,
                                     sizeof EnetPacketPool),
              NX_SUCCESS);
}

// Takes every free packet, so a test can see how many were left.
inline std::vector<NX_PACKET*> Drain()
{
    std::vector<NX_PACKET*> all;
    NX_PACKET* p = nullptr;
    while (_nx_packet_allocate(&EnetPacketPoolCtrl, &p, 0, 0) == NX_SUCCESS)
        all.push_back(p);
    return all;
}

inline void ReleaseAll(const std::vector<NX_PACKET*>& packets)
{
    for (NX_PACKET* p : packets)
        _nx_packet_release(p);
}

inline size_t FreePackets()
{
    const auto all = Drain();
    ReleaseAll(all);
    return all.size();
}

// Runs `pass`, then asks `pred`, pausing `pause` between rounds: true once pred holds, false when
// `timeout` of real time has gone by first.
inline bool RunUntil(const std::function<void()>& pass, const std::function<bool()>& pred,
                     std::chrono::milliseconds timeout, std::chrono::milliseconds pause = std::chrono::milliseconds(1))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pass();
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        poll(nullptr, 0, static_cast<int>(pause.count()));
    }
}

// The start of a service test on loopback: a namespace of its own with loopback up as eth0's
// device, the hand-driven clock, the packet pool and a fresh mailbox. Empty, or why the test
// cannot run here (for the caller to skip on).
inline std::string StartOnLoopback()
{
    if (!EnterFreshNetNamespace())
        return std::string("no network namespace: ") + std::strerror(errno);
    if (!LoopbackUp())
        return std::string("loopback does not come up: ") + std::strerror(errno);
    Enet_IpInstance[0].nx_ip_name = "lo";
    Board_SetClock(FakeClock::Now);
    _nx_packet_pool_create(&EnetPacketPoolCtrl, "Packet Pool", ENET_PACKET_PAYLOAD, EnetPacketPool,
                           sizeof EnetPacketPool);
    Dpr_Init();
    return {};
}

// ---- registers and the mailbox -------------------------------------------------------------

// A 16-bit register straight from the image (0xDEAD when the reference names none).
inline uint16_t Word(uint32_t ref)
{
    const uint8_t* p = PlcReg_Ptr(ref, 16);
    return p ? GetLe16(p) : 0xDEAD;
}

// Straight into the image: input and system words are not writable through PlcReg_Set.
inline void SetWord(uint32_t ref, uint16_t v)
{
    uint8_t* p = PlcReg_Ptr(ref, 16);
    ASSERT_NE(p, nullptr);
    PutLe16(p, v);
}

inline void SetRun(bool on) { PutLe16(Dpr_Map_Ptr->raw + dpr::RUN_FLAG, on ? 1 : 0); }

// A TCP client of 127.0.0.1:port without Nagle's delay; -1 when the connection is refused. The
// descriptor is the caller's to close.
inline int ConnectLoopback(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The record of a server's pool that holds the client's connection (found by the client's own
// port); null when none does.
template <class Record, size_t N>
const Record* RecordOf(int fd, const Record (&records)[N], NX_TCP_SOCKET Record::*sock)
{
    sockaddr_in a {};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    for (const Record& r : records)
        if ((r.*sock).nx_tcp_socket_state == NX_TCP_ESTABLISHED && (r.*sock).nx_tcp_socket_connect_port == ntohs(a.sin_port))
            return &r;
    return nullptr;
}

// True once the server closed the client's connection, replies still unread skipped; `pass`
// steps the server meanwhile (bounded).
inline bool ClosedByServer(int fd, const std::function<void()>& pass)
{
    return RunUntil(pass,
                    [&] {
                        uint8_t b[256];
                        ssize_t n;
                        while ((n = recv(fd, b, sizeof b, MSG_DONTWAIT)) > 0) {
                        }
                        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                    },
                    std::chrono::seconds(3));
}

// ---- stored configuration ------------------------------------------------------------------

// Same key as the firmware's build setting: strings are scrambled as the programming tool does.
constexpr char kKey[] = "Zq7#mV2p!Lx9Rt4$Wc8Nb1@Hs6Fd3&Jk5Gy0*Ue%";

inline void AppendLe32(std::vector<uint8_t>& b, uint32_t v)
{
    uint8_t t[4];
    PutLe32(t, v);
    b.insert(b.end(), t, t + 4);
}

// A string field: its length byte, the scrambled characters, zeros up to a 4-byte boundary.
inline void AppendScrambled(std::vector<uint8_t>& b, const std::string& s)
{
    const size_t at = b.size();
    b.push_back(static_cast<uint8_t>(s.size()));
    for (size_t j = 0; j < s.size(); ++j)
        b.push_back(static_cast<uint8_t>(s[j] ^ kKey[j % 40]));
    while ((b.size() - at) % 4)
        b.push_back(0);
}

}  // namespace nettest
