#include "board/board_time.h"

#include "board/board.h"

uint32_t fpga_port;
uint32_t tchTic;

namespace {

constexpr uint32_t kTicksPerSecond = 10000;  // 100-us time base
constexpr uint64_t kNsPerTick = 1000000000ull / kTicksPerSecond;

bool g_frt_started;
uint64_t g_frt_first_ns;

}  // namespace

void BoardTime_PowerUp()
{
    fpga_port = 0;
    tchTic = 0;
    // The counter restarts at zero: it counts from its first read after power-up.
    g_frt_started = false;
    g_frt_first_ns = 0;
}

uint32_t FPGA_GetFrt()
{
    const uint64_t ns = Board_MonotonicNs();
    if (!g_frt_started) {
        g_frt_started = true;
        g_frt_first_ns = ns / 1000000000ull * 1000000000ull;
    }
    // Counted from the whole second of the first read; a second holds whole ticks, so one
    // division by a constant gives what seconds and their remainder would.
    fpga_port = static_cast<uint32_t>((ns - g_frt_first_ns) / kNsPerTick);
    return fpga_port;
}
