// Host side of the IEC runtime as the controller core sees it.
#pragma once

#include <cstdint>

extern uint8_t valtrix_variables_enumerateded;
extern uint8_t OLPMode;          // an on-line change of the IEC application is running
extern int iVmAlive;
extern uint8_t ValtrixS9;
extern uint8_t ValtrixFirstRun;

uint8_t* ValtrixCalculateVmDbAddress(uint32_t token, uint32_t bits);
int ValtrixTokenGet(void* dst, uint32_t token, uint32_t bits);
int ValtrixTokenSet(uint32_t token, const void* src, uint32_t bits);
void Valtrix_Comm_service();
// One VM cycle per controller scan, run by the ladder engine in place of the ladder program.
void _VMThread();
// Runtime host: build the database of the stored IEC code, end the runtime, forget its files.
int Valtrix_init();
void __Exit();
void ClearValtrixFlags();
void DeleteValtrixProgram();
void DelValtrixRetentiveFile();
extern uint8_t T5_init;
extern const uint8_t* ValtrixI0_VarLoc;  // variable-location table inside the program image
void ValtrixUpdateWordSRRegs();
void ValtrixUpdateBitSysRegs();
void ValtrixUpdateBitInputRegs();
void ValtrixUpdateWordInputRegs();
void ValtrixUpdateBitOutputRegs();
void ValtrixUpdateWordOutputRegs();

// The IEC runtime's tool server takes over the programming link.
void T5_Connect_Serial();
void T5_Connect_Ethernet();

// A trace line of the IEC runtime (at most 512 characters), on standard output.
constexpr unsigned T5TRACE_MAX = 512;
void T5EVSTRACE(const char* format, ...) __attribute__((format(printf, 1, 2)));
