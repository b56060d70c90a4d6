// EGD datagrams: arbitrary datagrams against a consumed exchange whose data entries the input
// also chooses, without sockets. The datagram is held exactly in a buffer of its size; the
// register image may change only inside the blocks the entries name (each within its area).
// Input: one byte n (entries, 0-7), n entries of {u8 register choice, u16 kind and length},
// then the datagram as received (its producer id and exchange id are set to the exchange's
// when the input's first byte has bit 7 set, so most datagrams are taken).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/plc_regs.h"
#include "core/util.h"
#include "net/dpr.h"
#include "net/egd.h"

namespace {

constexpr uint32_t kProducer = 0x0A000002;
constexpr uint32_t kId = 7;
// References near area ends, unaligned bits and words, and one naming nothing.
constexpr uint32_t kRefs[] = {0x8000, 0x7FF0, 0x7FE0, 0x2003, 0x27FF, 0x4FF, 0x400, 0xCB4E0, 0x10008000, 0x1001FFF0,
                              0x6000, 0x300, 0x8008, 0x57F0, 0xC00, 0x2800};

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_egd: %s\n", what);
        std::abort();
    }
}

// Image bytes [first, end) that an entry may change: its block, inside its area.
bool Allowed(const DprEgdExchange& x, size_t k)
{
    for (const DprEgdEntry& e : x.data) {
        if (e.ref == 0)
            break;
        const uint32_t len = e.kind_len & EGD_LENGTH_MASK;
        const uint16_t kind = static_cast<uint16_t>(e.kind_len) & EGD_KIND_MASK;
        const uint32_t bits = kind == EGD_KIND_DATE ? 112 : kind == EGD_KIND_RAW_TIME ? 64
                              : kind == EGD_KIND_STATUS ? 16 : 8 * len;
        const DprRegBlock b {e.ref, bits};
        if (EtnValidateReq(&b) != 0)
            continue;
        if (const uint8_t* p = PlcReg_Ptr(e.ref, bits)) {
            const size_t first = static_cast<size_t>(p - plc_reg);
            if (k >= first && k < first + (e.ref % 8 + bits + 7) / 8)
                return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::vector<uint8_t> before(PLC_REG_SIZE);
    static bool ready = [] {
        Dpr_Init();
        Dpr_Configuration[0].options = DPR_EGD;
        EGDConnEth[0].ip = &Enet_IpInstance[0];
        return true;
    }();
    (void)ready;
    if (size == 0)
        return 0;
    const size_t n = data[0] & 7;
    if (size < 1 + 3 * n)
        return 0;
    DprEgdExchange& x = Dpr_Configuration[0].egd[0];
    x = DprEgdExchange {};
    x.flags = 0x80000000u | EGD_ACTIVE;
    x.id = kId;
    x.address = kProducer;
    for (size_t k = 0; k < n; ++k) {
        const uint8_t* e = data + 1 + 3 * k;
        x.data[k] = {kRefs[e[0] % std::size(kRefs)], GetLe16(e + 1)};
    }
    Dpr_Configuration[0].egd[1].flags = 0;
    std::vector<uint8_t> datagram(data + 1 + 3 * n, data + size);
    if ((data[0] & 0x80) && datagram.size() >= EGD_HEADER) {
        PutBe16(&datagram[4], static_cast<uint16_t>(kProducer >> 16));
        PutBe16(&datagram[6], static_cast<uint16_t>(kProducer));
        PutLe32(&datagram[8], kId);
    }
    std::memcpy(before.data(), plc_reg, PLC_REG_SIZE);
    const bool taken = EgdConsume(0, datagram, kProducer);
    Check(taken || std::memcmp(before.data(), plc_reg, PLC_REG_SIZE) == 0, "a datagram not taken changed the image");
    // Compared a block at a time: a byte-wise loop over the image would slow every run.
    constexpr size_t kBlock = 256;
    for (size_t at = 0; at < PLC_REG_SIZE; at += kBlock) {
        const size_t n = std::min<size_t>(kBlock, PLC_REG_SIZE - at);
        if (std::memcmp(before.data() + at, plc_reg + at, n) == 0)
            continue;
        for (size_t k = at; k < at + n; ++k)
            if (before[k] != plc_reg[k])
                Check(Allowed(x, k), "a datagram changed the image outside the exchange's blocks");
    }
    return 0;
}
