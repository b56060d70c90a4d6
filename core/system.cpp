#include "core/system.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "board/board.h"
#include "core/main.h"

uint8_t tinyImage[124];
volatile uint32_t* pinctrl_regs = nullptr;
const char kFirmwareVersion[] = "01.00";

namespace {
// Scratch GPIO block so that LED and button code never sees a null block when mapping failed.
uint32_t g_scratch_gpio[BOARD_PINCTRL_SIZE / 4];
}

void SYS_HardwareCheck() {}

// Maps the GPIO block and registers for the power-fail signal: the board kernel sends signal 44
// to the process whose id was written to "/proc/powerdown".
void GPIOInit()
{
    pinctrl_regs = Board_MapRegs(BOARD_PINCTRL_BASE, BOARD_PINCTRL_SIZE);
    if (!pinctrl_regs) {
        std::printf("GPIO map failed\n");
        g_scratch_gpio[BOARD_GPIO_DIN0 / 4] = 0xFFFFFFFF;
        g_scratch_gpio[BOARD_GPIO_DIN1 / 4] = 0xFFFFFFFF;
        pinctrl_regs = g_scratch_gpio;
    }
    struct sigaction sa {};
    sa.sa_handler = PowerDownSignaled;
    sigemptyset(&sa.sa_mask);
    sigaction(44, &sa, nullptr);
    int fd = open(Board_Path("/proc/powerdown").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char pid[16];
        int n = std::snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
        ssize_t w = write(fd, pid, static_cast<size_t>(n));
        (void)w;
        close(fd);
    }
}

void PowerDownSignaled(int) { PowerdownSignal = 1; }

void StartWatchdog() {}
int TickleWatchdogReal() { return -1; }
int SYS_WatchdogTimeLeft() { return -1; }

int SYS_Init(const char** product)
{
    static const char kSignon[] = "*Unknown*";
    if (product)
        *product = kSignon;
    return 0;
}

int SYS_BattTest() { return 1; }
void SYS_MenuOption(int, int) {}
void Oem_GetSignon(const char**, uint16_t, uint16_t) {}
void Oem_GetModel(uint8_t*, uint16_t, uint16_t) {}
void SYS_ResetRCBs(int) {}
void SYS_LoadRCBs() {}
void SYS_Update() {}

void SYS_VDG()
{
    Board_Record("device: factory wipe and reboot");
    Board_PowerOff();
}

void InstallBoot()
{
    std::printf("Installer mode\n");
    std::fflush(stdout);
    Board_Record("device: installer");
    for (;;)
        pause();
}

// No update medium is read yet: answer "files missing".
int UpdateKernFirmApplic() { return 0x20; }
