// Ladder programs as any downloaded image may be: whatever the words, a few scans of it end
// (at the end word or at a stop inside the program), read nothing past the program and write
// nothing outside the register image.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "ladder/logic.h"
#include "ladder/logic_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // First byte: reference mode (bit 0), number of scans (bits 1-2).
    const uint8_t mode = data[0];
    const int scans = 1 + ((mode >> 1) & 3);
    // Exactly sized, so a read past the program is caught.
    std::vector<uint8_t> program(data + 1, data + size);
    const uint8_t* image = program.empty() ? nullptr : program.data();
    const auto words = static_cast<int32_t>(program.size() / 2);

    // Loops count against a bound far below the firmware's, so every input stays quick.
    logic_step_limit = 20000;
    NV_EditorFeatures = (mode & 1) ? 0x8000 : 0;
    S_Put(1, true);
    Logic_ProgramChanged();  // the buffer may sit where the last input was
    for (int i = 0; i < scans; ++i) {
        const int32_t at = LogicUpdate(image, static_cast<uint32_t>(program.size()));
        if (at < -1 || at > words || l_stack_index > L_STACK_SIZE || w_stack_index > W_STACK_SIZE ||
            call_stack_index > CALL_STACK_SIZE)
            __builtin_trap();
        if (at >= 0)
            break;
    }
    return 0;
}
