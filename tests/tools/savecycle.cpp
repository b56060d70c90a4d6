// Test tool: the controller's register load, then register saves in a loop, so that a test can
// cut the power (SIGKILL) at any point of a save. Prints "loaded SR52=<n> R1=<v>" once, then
// "saved <v>" after each save. R1 counts the saves; R2..R64 hold R1 + their index, so a torn
// image shows as a broken pattern.
#include <cstdio>

#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/system.h"

namespace {
constexpr uint32_t kRWord = 3968 / 2;  // R1
}

int main()
{
    GPIOInit();
    for (int i = 0; i < 10 && !AutoLoadRegisters(); ++i) {}
    std::printf("loaded SR52=%u R1=%u\n", SR(52), Reg_Word(kRWord));
    std::fflush(stdout);
    for (uint16_t v = Reg_Word(kRWord);;) {
        ++v;
        Reg_SetWord(kRWord, v);
        for (uint32_t i = 1; i < 64; ++i)
            Reg_SetWord(kRWord + i, static_cast<uint16_t>(v + i));
        if (!AutoSaveRegisters())
            return 1;
        std::printf("saved %u\n", v);
        std::fflush(stdout);
    }
}
