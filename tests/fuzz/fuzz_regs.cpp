// Register access with references, widths and data as a peer or a stored file would give them:
// no access may reach outside the image, whatever the input.
#include <csetjmp>
#include <cstdint>
#include <cstring>

#include "board/board.h"
#include "core/main.h"
#include "core/plc_regs.h"

namespace {
std::jmp_buf g_reboot;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        // A write of SR34 = 0 warm-resets the controller: here that ends the input, not the fuzzer.
        Board_SetRebootHandler([] { std::longjmp(g_reboot, 1); });
        WatchDogDisable = 1;
        return true;
    }();
    (void)ready;
    if (size < 7)
        return 0;
    if (setjmp(g_reboot))
        return 0;
    uint32_t ref;
    std::memcpy(&ref, data, 4);
    uint32_t bits = (data[4] | data[5] << 8) % 2049;  // the widest access any caller asks for
    bool write = data[6] & 1;
    uint8_t buf[256] = {};
    std::memcpy(buf, data + 7, std::min<size_t>(size - 7, sizeof buf));
    if (write)
        PlcReg_Set(ref, buf, bits);
    else
        PlcReg_Get(buf, ref, bits);
    if (uint8_t* p = PlcReg_Ptr(ref, bits))
        if (bits > 0 && p + (bits <= 8 ? 1 : bits / 8) > plc_reg + PLC_REG_SIZE)
            __builtin_trap();
    return 0;
}
