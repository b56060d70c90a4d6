// The simulated module set's files as users write them: the configuration (up to the first NUL)
// and the inputs (the rest), read and then used by a few bus transfers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "board/board.h"
#include "board/board_modules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const size_t split = std::find(data, data + size, 0) - data;
    std::ofstream(Board_Path("/sim/modules.conf"), std::ios::trunc).write(text, static_cast<std::streamsize>(split));
    std::ofstream(Board_Path("/sim/modules.in"), std::ios::trunc)
        .write(text + std::min(split + 1, size), static_cast<std::streamsize>(size - std::min(split + 1, size)));
    Board_ModulesReset();
    uint8_t b[4] = {};
    for (uint8_t address : {0x40, 0x4C, 0x4E, 0x1E, 0x50}) {
        Sim_I2c(address, false, nullptr, 0, 100, "reg");
        Sim_I2c(address, true, b, sizeof b, 400, "reg");
    }
    Board_ModuleOutputs();
    return 0;
}
