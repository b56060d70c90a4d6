// Programming command packets as any host could send them: arbitrary bytes into the serial
// programming port, passes of the protocol, replies drained. Nothing may read or write outside
// its buffers, whatever the packets ask for.
#include <csetjmp>
#include <cstdint>
#include <cstdlib>

#include "board/board.h"
#include "core/command.h"
#include "core/hdisk.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "core/system.h"
#include "core/timer.h"
#include "drivers/sci.h"

namespace {

uint64_t g_now = 1'000'000'000ull;
// Every reading moves the clock on a microsecond: a command that waits for time to pass (the CAN
// network's duplicate test waits 100 ms for answers) would otherwise wait for ever.
uint64_t Now() { return g_now += 1000; }
std::jmp_buf g_reboot;

void Setup()
{
    Board_SetClock(Now);
    // A command may warm-reset the controller: here that ends the input, not the fuzzer.
    Board_SetRebootHandler([] { std::longjmp(g_reboot, 1); });
    WatchDogDisable = 1;
    GPIOInit();
    SCI0_Init(0);
    SCI4_Init(2);
    Timer_Init(&fpga_port, 100);
    Cmd_Init();
    SR_Put(29, 1);
    SR_Put(5, 2);  // run mode: downloads are not written to the medium on every input
    Vcomm_Drv[0].SetIntrcpt(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        Setup();
        return true;
    }();
    (void)ready;
    if (setjmp(g_reboot))
        return 0;
    // Chunks of the input arrive between passes, as bytes do on a line.
    size_t pos = 0;
    while (pos < size) {
        size_t chunk = 1 + data[pos] % 64;
        for (size_t i = 1; i <= chunk && pos + i < size; ++i)
            Vcomm_Drv[0].StuffRx(data[pos + i]);
        pos += chunk + 1;
        g_now += 3'000'000;  // 3 ms per pass
        TimerISR();
        Cmd_Check();
        uint8_t b;
        while (Vcomm_Drv[0].DrainTx(&b)) {
        }
    }
    return 0;
}
