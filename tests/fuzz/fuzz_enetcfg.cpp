// Stored Ethernet configuration records: every interface's parse over arbitrary bytes, held
// exactly in a buffer of the input's size so any read beyond it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/dpr.h"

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
    for (int i = 0; i < 4; ++i)
        DprParseConfig(i);
    EtnConfp = nullptr;
    return 0;
}
