// Stored Ethernet configuration records: every interface's parse over arbitrary bytes, held
// exactly in a buffer of the input's size so any read beyond it is caught; every register the
// parse keeps must fit its area at the width it is used at.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "net/dpr.h"

namespace {

// A register the parse kept must hold the width it is used at inside its own area.
void CheckRegisters(const DprEnetConfig& c)
{
    const std::pair<uint32_t, uint32_t> regs[] = {
        {c.version_reg, DPR_WORD_REG_BITS},      {c.status_reg, DPR_WORD_REG_BITS},
        {c.ping_target_reg, DPR_DWORD_REG_BITS}, {c.ping_result_reg, DPR_DWORD_REG_BITS},
        {c.ip_reg, DPR_DWORD_REG_BITS},          {c.mask_reg, DPR_DWORD_REG_BITS},
        {c.gateway_reg, DPR_DWORD_REG_BITS},     {c.dns_reg, DPR_DWORD_REG_BITS},
    };
    for (const auto& [ref, bits] : regs) {
        const DprRegBlock b {ref, bits};
        if (ref != 0 && EtnValidateReq(&b) != 0)
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        Dpr_Init();
        return true;
    }();
    (void)ready;
    std::vector<uint8_t> copy(data, data + size);
    EtnConfp = copy.empty() ? nullptr : copy.data();
    EtnConfSize = static_cast<uint32_t>(copy.size());
    Dpr_EgdStatusCount = 0;
    std::memset(Dpr_Map_Ptr->raw + dpr::EGD_STATUS_COUNT, 0, 2);
    std::memset(Dpr_Map_Ptr->raw + dpr::STATUS_AT, 0, dpr::FIFO_RX_AT - dpr::STATUS_AT);
    for (int i = 0; i < 4; ++i) {
        DprParseConfig(i);
        CheckRegisters(Dpr_Configuration[i]);
    }
    EtnConfp = nullptr;
    return 0;
}
