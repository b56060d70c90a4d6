// Every test starts from power-up state, whether the binary runs one test (as ctest runs it) or
// all of them in one process: the board forgets its root and handlers, the register image is
// clear, the process limits a test may have lowered are back, and the process is in the network
// namespace it started in.
#include "power_up.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "board/board.h"
#include "board/board_net.h"
#include "board/rtos/nx_api.h"
#include "board/rtos/tx_api.h"
#include "core/cfmgr.h"
#include "core/command.h"
#include "core/fx_api.h"
#include "core/hdisk.h"
#include "core/main.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/rtc.h"
#include "core/system.h"
#include "core/timer.h"
#include "drivers/candrv.h"
#include "drivers/ioapi.h"
#include "drivers/network.h"
#include "drivers/rct.h"
#include "drivers/sci.h"
#include "drivers/ssp2_xch.h"
#include "ladder/file.h"
#include "ladder/pid.h"
#include "net/dpr.h"
#include "net/email.h"
#include "net/emodbus.h"
#include "net/enet.h"
#include "net/http.h"
#include "serial/atcmd.h"
#include "serial/cellular.h"
#include "serial/gsm.h"
#include "serial/modbus.h"
#include "serial/modem.h"
#include "serial/promgr.h"
#include "serial/talk.h"
#include "web/tarvi_comm_dispatcher.h"
#include "test_root.h"

namespace {

// What the process started with, taken before the first test changes it.
struct AtStart {
    rlimit file_size {};
    int network = -1;  // the network namespace: a test may move the process into one of its own
    AtStart()
    {
        getrlimit(RLIMIT_FSIZE, &file_size);
        network = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }
};

const AtStart& Start()
{
    static const AtStart start;
    return start;
}

}  // namespace

void ResetToPowerUp()
{
    Board_PowerUp();
    // The hand-driven clock a test may install reads as it did when the process started.
    FakeClock::ns = FakeClock::kPowerUpNs;
    Timer_PowerUp();
    Tx_PowerUp();
    Sys_PowerUp();
    Fx_PowerUp();
    DLOG_PowerUp();
    CFM_PowerUp();
    Cmd_PowerUp();
    Rtc_PowerUp();
    Plc_PowerUp();
    Pid_PowerUp();
    File_PowerUp();
    AtEngine_PowerUp();
    Cellular_PowerUp();
    Talk_PowerUp();
    ModbusPort_PowerUp();
    Dpr_PowerUp();
    Main_QueuesPowerUp();
    Main_PowerUp();
    Io_PowerUp();
    Can_PowerUp();
    Net_PowerUp();
    RCT_Init();
    Sci_PowerUp();
    Ssp2_PowerUp();
    tarvi_config_power_up();
    // The services let go of their records while the IP layer still knows them, so that a
    // listener several records share closes once; then the process goes back to the network
    // namespace it started in, and the IP layer and the board's network descriptors start afresh
    // there (or in the namespace the test makes).
    EtnEmail_PowerUp();
    Modbus_PowerUp();
    Enet_PowerUp();
    Http_PowerUp();
    Nx_PowerUp();
    if (Start().network >= 0)
        setns(Start().network, CLONE_NEWNET);
    Board_NetPowerUp();
    Gsm_PowerUp();
    Modem_PowerUp();
    PMGR_PowerUp();
    std::memset(plc_reg, 0, sizeof plc_reg);
    std::memset(old_reg, 0, sizeof old_reg);
    // A fresh root holds no stored messaging table, as at the start of a process.
    std::memset(&sms_table_bl, 0, sizeof sms_table_bl);
    setrlimit(RLIMIT_FSIZE, &Start().file_size);
    std::signal(SIGXFSZ, SIG_DFL);
}

namespace {

class PowerUp : public ::testing::EmptyTestEventListener {
public:
    PowerUp() { Start(); }
    void OnTestStart(const ::testing::TestInfo&) override { ResetToPowerUp(); }
};

// Registered before main runs, so gtest_main's tests see it from the first one on.
const bool kRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new PowerUp);
    return true;
}();

}  // namespace
