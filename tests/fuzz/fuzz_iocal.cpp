// Calibration requests of the programming link through IoCal: length byte, node id, slot and the
// request, held exactly in a buffer of the input's size (padded to the 65 bytes IoCal may write).
// Saves to the module EEPROMs (sub-commands 4-6) pause 1 ms per byte and are left out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_io_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        fuzzio::Start("slot0 ZPM500\nslot1 ZAO400\n");
        return true;
    }();
    (void)ready;
    std::vector<uint8_t> buf(std::max<size_t>(size, 65));
    std::memcpy(buf.data(), data, size);
    if (size > 0)
        buf[0] = static_cast<uint8_t>(std::min<size_t>(buf[0], size - 1));
    if (size > 3 && buf[3] >= 4 && buf[3] <= 6)
        buf[3] = 0;
    IoCal(buf.data());
    if (buf[0] > 64)
        __builtin_trap();  // a reply longer than the calibration buffer
    return 0;
}
