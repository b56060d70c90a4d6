// System services: hardware check and register mapping, sign-on, watchdog, battery, options,
// crash handling, factory wipe and the firmware installer's entry points.
#pragma once

#include <cstdint>

extern uint8_t tinyImage[124];            // identity image: MAC of eth0 at bytes 8-13
extern volatile uint32_t* pinctrl_regs;   // pin control and GPIO register block
extern const char kFirmwareVersion[];

void SYS_HardwareCheck();
void GPIOInit();
void PowerDownSignaled(int sig);
void StartWatchdog();
int TickleWatchdogReal();
// Time left of the hardware watchdog in its driver's units, -1 while it is closed.
int SYS_WatchdogTimeLeft();
int SYS_Init(const char** product);
// 1 when the battery is good.
int SYS_BattTest();
void SYS_MenuOption(int option, int on);
void Oem_GetSignon(const char** product, uint16_t product_code, uint16_t module_id);
void Oem_GetModel(uint8_t* dst, uint16_t product_code, uint16_t module_id);
void SYS_ResetRCBs(int which);
void SYS_LoadRCBs();
void SYS_Update();
[[noreturn]] void SYS_VDG();
[[noreturn]] void InstallBoot();
int UpdateKernFirmApplic();
