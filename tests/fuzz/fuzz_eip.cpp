// EtherNet/IP encapsulation and CIP requests: arbitrary messages through the encapsulation
// handling, the unconnected and connected message paths and the connection manager, without
// sockets (the interface names no device, so no I/O socket can be made). The message is held
// exactly in a buffer of its size and the reply lies between guard bytes; its length must
// agree with its header. Then the class 1 datagram path takes the same bytes.
// Input: one byte of settings (bit 0: the header's session handle is replaced by the
// connection's; bit 1: the message goes to eth1; bits 2-7: where the stream is cut), then the
// message as received.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/util.h"
#include "net/dpr.h"
#include "net/eip.h"

namespace {

constexpr size_t kGuard = 32;
constexpr uint8_t kFill = 0x5A;

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_eip: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::vector<uint8_t> out(2 * kGuard + EIP_BUFFER);
    static bool ready = [] {
        _nx_packet_pool_create(&EnetPacketPoolCtrl, "Packet Pool", ENET_PACKET_PAYLOAD, EnetPacketPool,
                               sizeof EnetPacketPool);
        Dpr_Init();
        for (int i = 0; i < 2; ++i) {
            DprEnetConfig& c = Dpr_Configuration[i];
            c.options = DPR_EIP;
            c.eip_produced = {0x8000, 8};
            c.eip_consumed = {0x8100, 6};
            Enet_IpInstance[i].nx_ip_name = "no-such-dev";
            Enet_IpInstance[i].nx_ip_address = 0x0A000001 + static_cast<uint32_t>(i);
            EipConnEth[i].ip = &Enet_IpInstance[i];
            CipInit(i);
            for (EipSlot& s : EipConnEth[i].slot) {
                s.config = s.conn = -1;
                s.udp.nx_udp_socket_fd = -1;
            }
            EipConnEth[i].tcp[0].session = 0x12345678;
            // The stream's record has no socket: a reply or a close finds none to act on.
            EipConnEth[i].tcp[1].sock.nx_tcp_socket_fd = -1;
            EipConnEth[i].tcp[1].sock.nx_tcp_socket_accepted_fd = -1;
        }
        return true;
    }();
    (void)ready;
    if (size == 0)
        return 0;
    const int i = (data[0] >> 1) & 1;
    // Every input starts without the connections an earlier one opened.
    for (int k = 0; k < CIP_CONNECTIONS; ++k)
        CipCloseConfig(i, k);
    std::vector<uint8_t> msg(data + 1, data + size);
    if ((data[0] & 1) && msg.size() >= 8)
        PutLe32(&msg[4], EipConnEth[i].tcp[0].session);
    std::fill(out.begin(), out.end(), kFill);
    uint8_t flags = 0;
    const uint32_t n = EipMessage(i, 0, msg, {out.data() + kGuard, EIP_BUFFER}, flags);
    for (size_t k = 0; k < kGuard; ++k)
        Check(out[k] == kFill && out[out.size() - 1 - k] == kFill, "reply outside its buffer");
    Check(n <= EIP_BUFFER, "reply longer than its buffer");
    if (n)
        Check(n >= EIP_HEADER && n == EIP_HEADER + GetLe16(&out[kGuard + 2]), "reply length disagrees with its header");
    if (EipConnEth[i].tcp[0].session == 0)
        EipConnEth[i].tcp[0].session = 0x12345678;
    EipConsume(i, msg, 0x0A000063);
    // The same bytes as a TCP stream on the other record, cut in two where the settings say:
    // kept bytes never outgrow the buffer.
    const size_t cut = msg.empty() ? 0 : (data[0] >> 2) * msg.size() / 64;
    EipTcp& t = EipConnEth[i].tcp[1];
    EipSegment(i, 1, {msg.data(), cut});
    EipSegment(i, 1, {msg.data() + cut, msg.size() - cut});
    Check(t.rx_len <= EIP_BUFFER, "stream bytes kept beyond the buffer");
    t.rx_len = t.rx_skip = 0;
    return 0;
}
