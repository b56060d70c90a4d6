// System services: hardware check and register mapping, sign-on, crash handling, warm reset and
// factory wipe, watchdog, battery, board options, register control blocks and pseudo-registers,
// the battery-backed block, the mailbox server and the firmware installer's entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "board/board_net.h"  // tinyImage

extern volatile uint32_t* GPIOPtr;   // register mapping from pin control (0x80018000) on
extern char KernelRev[20];           // kernel revision text; its first 10 bytes are SR201-SR205
extern uint32_t InitRdVer;           // boot image version (SR200)
extern char productId[32];           // sign-on text

// Hardware register at a physical address inside the mapping.
inline volatile uint32_t& HwReg(uint32_t phys) { return GPIOPtr[(phys - 0x80018000u) / 4]; }
constexpr uint32_t RTC_PERSIST0 = 0x80056060;
constexpr uint32_t RTC_PERSIST3 = 0x80056090;  // failure bits kept across resets
constexpr uint32_t RTC_PERSIST4 = 0x800560A0;  // resets without an orderly shutdown
constexpr uint32_t POWER_RESET = 0x80044100;

// Persistent status bits (clock register 3).
constexpr uint32_t PS_REG_SAVE_FAILED = 0x0001;
constexpr uint32_t PS_IEC_RETAIN = 0x0002;  // the IEC retained variables could not be written
constexpr uint32_t PS_REG_FILE_SHORT = 0x0004;
constexpr uint32_t PS_AUTOREG_CREATE = 0x0008;
constexpr uint32_t PS_TRUSTED_BAD = 0x0010;
constexpr uint32_t PS_PGM_WRITE = 0x0020;
constexpr uint32_t PS_PGM_READ = 0x0040;
constexpr uint32_t PS_CFG_WRITE = 0x0080;
constexpr uint32_t PS_CFG_INCOMPLETE = 0x0100;
constexpr uint32_t PS_ORDERLY = 0x8000;
extern const char kFirmwareVersion[];

// Moves one register value for the media manager.
struct RegControlBlock {
    uint32_t base;   // base reference
    uint32_t ref;    // reference, or pseudo-register number 992-1023
    uint16_t width;  // bits
    uint8_t bytes;   // bits 0-6 byte count, bit 7 sign-extend
    uint8_t flag;
};
static_assert(sizeof(RegControlBlock) == 12);
constexpr uint8_t RCB_SIGN_EXTEND = 0x80;

// Start-up.
// Identity image, watchdog, line termination and register blocks as they are after power-up.
void Sys_PowerUp();
void SYS_HardwareCheck();
void GPIOInit();
void PowerDownSignaled(int sig);
int SYS_Init(const char** product);
int Oem_GetSignon(const char** product, uint16_t product_code, uint16_t module_id);
void Oem_GetModel(uint8_t* dst, uint16_t product_code, uint16_t module_id);

// Crash handling and resets.
void ExceptionISR(int sig);
int GenLogFile();
[[noreturn]] void SYS_WarmReset();
[[noreturn]] void SYS_VDG();

// Hardware watchdog.
void StartWatchdog();
void StopWatchdog();
int TickleWatchdogReal();
void set_watchdog_time(int seconds);
// Power-down opens the watchdog as start-up does and gives its saves 60 s.
void Watchdog_RearmForPowerDown();
// Time left of the hardware watchdog in its driver's units, -1 while it is closed.
int SYS_WatchdogTimeLeft();

// 1 when the battery is good.
int SYS_BattTest();
void SYS_MenuOption(int option, int on);

// Register control blocks and pseudo-registers.
void SYS_ResetRCBs(int mode);
RegControlBlock* SYS_LinkReg(uint32_t ref, uint16_t size);
RegControlBlock* SYS_32LinkReg(uint32_t ref, uint16_t size);
void SYS_ChgLink(RegControlBlock* rcb, uint32_t ref, uint16_t size);
void SYS_ModLink(RegControlBlock* rcb, uint32_t offset);
void SYS_InitRogueRCB(RegControlBlock* rcb, uint32_t base);
void SYS_WriteRogueRCB(const RegControlBlock* rcb, uint32_t offset, uint32_t bits, const void* src);
void SYS_ReadReg(void* dst, const RegControlBlock* rcb, uint32_t len);
void SYS_WriteReg(const RegControlBlock* rcb, const void* src, uint32_t len);
void SYS_LoadRCBs();

// Battery-backed block and stored-block memory.
void SYS_ReadCmd(void* dst, uint32_t offset, uint32_t len);
void SYS_WriteCmd(const void* src, uint32_t offset, uint32_t len);
void SYS_BlockErase(void* block, uint32_t len);
void SYS_FlashWrite(const void* src, void* dst, uint32_t words);
void SYS_GetMACID(uint8_t* dst);

// Mailbox server and the serial ports' line termination, once per main-loop pass.
void SYS_Update();
void SYS_ExtendedOption();
void SYS_Wait(uint32_t n);

// Older entry points that nothing in the controller calls.
int SYS_Test(int n);
void SYS_Contrast(int value);
void LogicTickleWatchdog();
int SYS_GetModel();
uint16_t SYS_RunMode();
int SYS_PackRegs(int pack);
uint16_t SYS_ReadSys(uint32_t n);
void SYS_WriteSys(uint32_t n, uint16_t value);
uint16_t SYS_ReadSeg(uint32_t index);
void SYS_WriteSeg(uint32_t index, uint16_t value);
void SYS_InitBBR();
uint32_t SYS_AllocBBR(uint32_t size);
uint32_t SYS_ExpandBBR(uint32_t size);
void SYS_LoadAlarmRcb(uint32_t block, uint32_t len);
RegControlBlock* SYS_InitRTC();
void SYS_ClearCmd();
int SYS_ValidateParmTbl(const uint8_t* table);

// Firmware installer. InstallWork does the installer mode's work and answers the flags of what
// was needed and done (bit 0 boot stream, 1 UBI volumes, 2 firmware file, 4 MAC addresses, 5
// medium) and the last address result; InstallBoot shows its end for ever or warm-resets.
[[noreturn]] void InstallBoot();
int InstallWork(uint32_t* needed, uint32_t* done, int* last_mac);
int UpdateKernFirmApplic();
extern uint16_t InstallMode;  // LOAD-button update: 4 look, 5 install, 6 finish
int SaveMACID(uint8_t* image, int n);
int convert_MACSTR_MACINT(const char* text, uint8_t* bytes);
void convert_BYTE_ASCIIHEX(char* text, uint8_t value);
// The update package's script ("path.info"): every line checked before any runs. true with the
// command lines to run (names quoted); false with the reason when a line is not an allowed form.
bool InstallScriptCheck(const char* text, size_t size, std::vector<std::string>& lines, std::string& why);

// Firmware update from the card, requested through SR154: the version folders under "UPDATE"
// listed for the manager's opcode 27 (listing: a record {pattern handle, flag}); the check of a
// firmware file (1 present and not empty) and its installation (no return on success).
// Paths are relative to the card's root.
int32_t GetFirmwareDir(int drive, uint32_t listing);
int SD_check_fw_file(const char* path);
int Load_fw_file_from_mSD(const char* path);
extern uint8_t controller_mode;  // SR5 while a firmware file is looked at and installed
extern uint8_t auto_loading_fw;  // an update from a version folder runs
