// Programming-link messages over TCP from a client that says anything: every input is a fresh
// connection carrying a sequence of messages ({u8 length, bytes}); the command protocol's side
// of the mailbox FIFO is drained, and answered with bytes of the input. The link must never read
// or write outside its buffers, and when the client has gone every pool packet is free again.
#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/dpr.h"
#include "board/rtos/nx_api.h"
#include "net/tvcan.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint16_t kPort = 18501;

bool BringLoopbackUp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req {};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

void Pass(const uint8_t*& reply, size_t& left)
{
    Tvcan_Scan(0);
    while (Etn_CheckRx())
        Etn_GetRx();
    if (left > 0) {
        // The command protocol answers with a packet of up to 68 bytes (more is refused).
        const uint32_t n = std::min<size_t>(left, reply[0] % 72);
        Etn_PutnTx(reply + 1, std::min<uint32_t>(n, static_cast<uint32_t>(left - 1)));
        const size_t used = 1 + std::min<size_t>(n, left - 1);
        reply += used;
        left -= used;
    }
    EnetThread(0);
}

void Discard(int fd)
{
    uint8_t buf[4096];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The link listens on a real socket: only ever in a namespace of this process's own.
    if (unshare(CLONE_NEWNET) != 0 || !BringLoopbackUp()) {
        std::perror("fuzz_tvcan: network namespace (run as root)");
        std::exit(1);
    }
    Dpr_Init();
    Enet_IpInstance[0].nx_ip_name = "lo";
    Enet_IpInstance[0].nx_ip_address = kLoopback;
    _nx_packet_pool_create(&EnetPacketPoolCtrl, "Packet Pool", ENET_PACKET_PAYLOAD, EnetPacketPool,
                           sizeof EnetPacketPool);
    if (Tvcan_Init(&Enet_IpInstance[0], &EnetPacketPoolCtrl) != NX_SUCCESS) {
        std::fprintf(stderr, "fuzz_tvcan: the link did not start\n");
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(kLoopback);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return 0;
    }
    // The second half of the input answers for the command protocol.
    const size_t half = size / 2;
    const uint8_t* reply = data + half;
    size_t reply_left = size - half;
    for (int i = 0; i < 3; ++i)
        Pass(reply, reply_left);

    size_t at = 0;
    while (at < half) {
        const size_t n = std::min<size_t>(data[at], half - at - 1);
        if (n > 0)
            send(fd, data + at + 1, n, MSG_NOSIGNAL);
        at += 1 + n;
        for (int i = 0; i < 3; ++i)
            Pass(reply, reply_left);
        Discard(fd);
    }
    close(fd);
    for (int i = 0; i < 8 && Tvcan_ConnCnt(0) > 0; ++i) {
        size_t none = 0;
        Pass(reply, none);
    }
    if (Tvcan_ConnCnt(0) == 0) {
        // Whatever the client sent, nothing of it may stay held once it is gone.
        NX_PACKET* p = nullptr;
        uint32_t free_packets = 0;
        NX_PACKET* taken[256];
        while (free_packets < 256 && _nx_packet_allocate(&EnetPacketPoolCtrl, &p, 0, 0) == NX_SUCCESS)
            taken[free_packets++] = p;
        for (uint32_t k = 0; k < free_packets; ++k)
            _nx_packet_release(taken[k]);
        if (free_packets != EnetPacketPoolCtrl.nx_packet_pool_total) {
            std::fprintf(stderr, "fuzz_tvcan: %u of %u packets free after the client left\n", free_packets,
                         EnetPacketPoolCtrl.nx_packet_pool_total);
            std::abort();
        }
    }
    return 0;
}
