// SRTP messages: arbitrary segments through a connection record's message handling, then the
// owed read's reply, without sockets (replies are built and their sends fail). Each segment is
// held exactly in a buffer of its size; a connection below the write level that never asks for
// another level must leave the register image as it was; the read reply lies between guard bytes.
// Input: one byte of settings (bits 0-1 the privilege level 2-4, bit 2 the connection request
// already made, bit 3 run mode, bit 4 an IEC application stored, bit 5 16-bit register windows),
// then segments, each a u16 length (little-endian) and its bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/util.h"
#include "net/dpr.h"
#include "net/srtp.h"

namespace {

constexpr size_t kGuard = 32;
constexpr uint8_t kFill = 0x5A;

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_srtp: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::vector<uint8_t> before(PLC_REG_SIZE);
    static std::vector<uint8_t> out(2 * kGuard + SRTP_HEADER + SRTP_TEXT_BYTES);
    static bool ready = [] {
        _nx_packet_pool_create(&EnetPacketPoolCtrl, "Packet Pool", ENET_PACKET_PAYLOAD, EnetPacketPool,
                               sizeof EnetPacketPool);
        Dpr_Init();
        Dpr_Configuration[0].options = DPR_SRTP;
        Dpr_Configuration[0].srtp[0] = 64;
        Dpr_Configuration[0].srtp[1] = 0xC4000010u;
        SrtpConnEth[0].ip = &Enet_IpInstance[0];
        Enet_IpInstance[0].nx_ip_default_packet_pool = &EnetPacketPoolCtrl;
        return true;
    }();
    (void)ready;
    if (size == 0)
        return 0;
    const uint8_t opts = data[0];
    SrtpInterface& m = SrtpConnEth[0];
    SrtpConn& c = m.conn[0];
    for (SrtpText& t : m.text)
        t.in_use = 0;
    c = SrtpConn {};
    c.sock.nx_tcp_socket_fd = -1;
    c.lw_buffer = -1;
    c.priv = static_cast<uint8_t>(2 + (opts & 3) % 3);
    c.logon = (opts >> 2) & 1;
    PutLe16(Dpr_Map_Ptr->raw + dpr::RUN_FLAG, (opts >> 3) & 1);
    ValtrixRuntime = (opts >> 4) & 1;
    T_token = opts & 0x20 ? 0x3000 : 0x10008000;
    M_token = opts & 0x20 ? 0x3800 : 0x1001C000;
    std::memcpy(before.data(), plc_reg, PLC_REG_SIZE);

    size_t at = 1;
    while (size - at >= 2) {
        const size_t n = std::min<size_t>(GetLe16(data + at), size - at - 2);
        const std::vector<uint8_t> segment(data + at + 2, data + at + 2 + n);
        at += 2 + n;
        SrtpSegment(0, 0, segment);
        Check(c.priv >= 2 && c.priv <= 4, "privilege level outside 2-4");
        Check(c.lw_buffer < SRTP_TEXT_BUFFERS, "long write holds no text buffer");
        Check(c.lw_received <= SRTP_TEXT_BYTES, "long write beyond its text buffer");
    }
    // A connection that never reached the write level (no level request in the input) wrote nothing.
    if (c.priv < SRTP_PRIV_WRITE && std::find(data, data + size, 33) == data + size)
        Check(std::memcmp(before.data(), plc_reg, PLC_REG_SIZE) == 0, "a connection below the write level wrote");
    if (c.rd_pending) {
        std::fill(out.begin(), out.end(), kFill);
        const uint32_t n = SrtpReadReply(0, 0, {out.data() + kGuard, SRTP_HEADER + SRTP_TEXT_BYTES});
        for (size_t k = 0; k < kGuard; ++k)
            Check(out[k] == kFill && out[out.size() - 1 - k] == kFill, "read reply outside its buffer");
        Check(n == 0 || (n >= SRTP_HEADER && n == SRTP_HEADER + GetLe32(&out[kGuard + 4])),
              "read reply length disagrees with its header");
    }
    return 0;
}
