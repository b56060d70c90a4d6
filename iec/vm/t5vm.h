// Host side of the IEC runtime as the controller core sees it: the runtime's life inside the
// main thread (start-up, one VM cycle per scan, the tool server's steps, shutdown), the token
// form of register references that name IEC variables, and the exchange of mapped registers
// with the application's variables.
#pragma once

#include <cstdint>

#include "core/iec_access.h"
#include "iec/comm/t5cs.h"
#include "iec/vm/t5mm.h"
#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

// --- runtime host ---

extern T5VmDb* pDB;          // database of the loaded application, null when none
extern const T5Code* pCode;  // its code, null when none
extern T5MemoryManager mmData;
extern T5CommServer csData;
extern char T5FILE_PATH[255];
extern void* pEvData;        // event server block, null without
extern uint16_t iVmAlive;    // 0 none running, 1 running, 2 stopped, 3 controller left the running modes
extern uint8_t ValtrixS9;
extern uint8_t ValtrixFirstRun;
extern uint8_t T5_init;
extern uint8_t bNewRegParams;
extern uint8_t eth_conn;     // the tool server listens on TCP port 1100
extern uint32_t timer_T5;    // time base at the last IEC tool frame

// Starts the runtime on the stored code (cold start, warm). Returns 0.
int Valtrix_init();
// The tool server's steps, once per main-loop pass while an application is stored. Paced (the
// main loop's pass): the readiness call over its sockets is made at a pacer's rate (see
// PollPacer), else in every call.
void Valtrix_Comm_service(bool paced = false);
void __Exit();
// True while a VM cycle is on the stack (a pass nested in a block's wait runs inside it).
bool T5_CycleRunning();
// 1 when "/mnt/cfg/t5.ret" was removed, else 0.
int DelValtrixRetentiveFile();
// 1 when "/mnt/cfg/t5.cod" was removed or did not exist, else 0.
int DeleteValtrixProgram();
// The IEC tool server takes over the programming link (programming command 38). Over serial it
// is refused (0) while a TCP client of the tool server holds the serial link's place.
int T5_CanConnectSerial();
int T5_Connect_Serial();
void T5_Connect_Ethernet();
// buf := T5FILE_PATH followed by name; null for a null buffer, an empty name or a result of more
// than 254 characters.
char* T5_GetFullPath(const char* name, char* buf);
uint16_t T5EVSPORT();
void T5_SignalRegChange();
uint32_t T5_Sleep(uint32_t n);
// Milliseconds of the wall clock, kept in 32 bits.
uint32_t _GetTickCount();

// A trace line of the IEC runtime (at most 512 characters): to the event server when there is
// one, to standard output and to the runtime log.
constexpr unsigned T5TRACE_MAX = 512;
void T5EVSTRACE(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --- tokens and the register exchange ---

extern uint32_t valtrix_total_variables_enumerated;
// Moves on whenever the application's database goes, comes or changes: tokens and variable names
// resolved before belong to another application (its readers resolve them again by name).
extern volatile uint32_t valtrix_application_generation;
void ValtrixApplicationChanged();
extern uint8_t FistScanRegFlag;  // bit 0: first system-word sync pending, bit 1: first system-bit sync
// The variable-location table of the stored program: one little-endian u32 token per register
// position (0: not mapped), and how many of them the program holds.
constexpr uint32_t VALTRIX_VARLOC_COUNT = 6464;
extern const uint8_t* ValtrixI0_VarLoc;
extern uint32_t ValtrixI0_VarLocCount;

int EnumValtrixVars();
void ClearValtrixFlags();

// Exchange entries. Register sides are byte offsets into the register image, VM sides offsets
// into the database; a table is cleared before its database goes.
constexpr uint8_t VMDB_TWOWAY = 0x10;       // VmDbBitEntry::bit: a two-way system bit
constexpr uint8_t VMDB_TWOWAY_WORD = 0x01;  // VmDbWordSREntry::flags
struct VmDbBitEntry {
    uint32_t ref;
    uint32_t reg;
    uint32_t vm;
    uint8_t on;
    uint8_t off;
    uint8_t last;  // the variable's value at the last sync
    uint8_t bit;   // bit number in the low 4 bits, VMDB_TWOWAY
};
struct VmDbWordEntry {
    uint32_t ref;
    uint32_t reg;
    uint32_t vm;
    uint16_t last;  // the register's value at the last sync
};
struct VmDbWordSREntry {
    uint32_t ref;
    uint32_t reg;
    uint32_t vm;
    uint16_t last;
    uint16_t min;
    uint16_t max;
    uint8_t flags;
};
constexpr uint32_t VMDB_BIT_IO_MAX = 2304;
constexpr uint32_t VMDB_BIT_SYS_MAX = 512;
constexpr uint32_t VMDB_WORD_IO_MAX = 544;
constexpr uint32_t VMDB_WORD_SR_MAX = 256;
extern VmDbBitEntry VmDbBitInput_ptr[VMDB_BIT_IO_MAX];
extern VmDbBitEntry VmDbBitOutput_ptr[VMDB_BIT_IO_MAX];
extern VmDbBitEntry VmDbBitSys_ptr[VMDB_BIT_SYS_MAX];
extern VmDbWordEntry VmDbWordInput_ptr[VMDB_WORD_IO_MAX];
extern VmDbWordEntry VmDbWordOutput_ptr[VMDB_WORD_IO_MAX];
extern VmDbWordSREntry VmDbWordSR_ptr[VMDB_WORD_SR_MAX];
extern uint32_t BoolInputEntries, BoolOutputEntries, BoolSysEntries;
extern uint32_t WordInputEntries, WordOutputEntries, WordSREntries;

// Builds the six tables from the variable-location table (FistScanRegFlag := 3); clears them.
void ValtrixBuildExchange();
void ValtrixClearExchange();
void ValtrixUpdateWordSRRegs();
void ValtrixUpdateBitSysRegs();
void ValtrixUpdateBitInputRegs();
void ValtrixUpdateWordInputRegs();
void ValtrixUpdateBitOutputRegs();
void ValtrixUpdateWordOutputRegs();
// The first cycle with S9 set forces the variable mapped to S9 to TRUE.
void ValtrixForceS9();
