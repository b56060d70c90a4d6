// Start-up shared by the tests that drive the programming command protocol.
#pragma once

#include "board/board.h"
#include "core/command.h"
#include "core/plc_regs.h"
#include "core/system.h"
#include "core/timer.h"
#include "drivers/sci.h"
#include "test_root.h"

namespace commandtest {

// The command protocol started on a FakeClock time base, with node id 1, product 55 and
// version 1552 in the system registers, and the serial and USB programming ports in intercept
// mode so a test puts packets into them and takes the replies out. The test puts the clock back
// (Board_SetClock(nullptr)) in its TearDown.
inline void StartCommandProtocol()
{
    Board_SetClock(FakeClock::Now);
    FPGA_GetFrt();
    GPIOInit();
    SCI0_Init(0);
    SCI4_Init(2);
    Timer_Init(&fpga_port, 100);
    Cmd_Init();
    SR_Put(29, 1);
    SR_Put(37, 55);
    SR_Put(38, 1552);
    Vcomm_Drv[0].SetIntrcpt(1);
    SCI4_SetIntrcpt(1);
}

}  // namespace commandtest
