// Shared by the local I/O fuzz targets: a time base that moves on by a millisecond at every
// reading (so the driver's bounded waits end at once) and the modules identified once.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "board/board.h"
#include "drivers/ioapi.h"

namespace fuzzio {

inline uint64_t Clock()
{
    static uint64_t now = 1'000'000'000;
    return now += 1'000'000;
}

// Names the modules (sim/modules.conf lines) and identifies them, once per process.
inline void Start(const std::string& modules)
{
    Board_SetClock(Clock);
    std::ofstream(Board_Path("/sim/modules.conf")) << "log off\n" << modules;
    uint16_t ids[3];
    get_io_info(ids);
    IoInit(ids, 3);
}

}  // namespace fuzzio
