#include "iec/vm/t5vm.h"

uint8_t valtrix_variables_enumerateded = 0;
uint8_t OLPMode = 0;
int iVmAlive = 0;
uint8_t ValtrixS9 = 0;
uint8_t ValtrixFirstRun = 0;

// No IEC database exists yet: tokens name no storage.
uint8_t* ValtrixCalculateVmDbAddress(uint32_t, uint32_t) { return nullptr; }
int ValtrixTokenGet(void*, uint32_t, uint32_t) { return 1; }
int ValtrixTokenSet(uint32_t, const void*, uint32_t) { return 1; }
void Valtrix_Comm_service() {}
// The bytecode interpreter is not here yet: a cycle runs nothing.
void _VMThread() {}

uint8_t T5_init = 0;
const uint8_t* ValtrixI0_VarLoc = nullptr;
int Valtrix_init() { return 0; }
void __Exit() {}

void ClearValtrixFlags()
{
    valtrix_variables_enumerateded = 0;
}

void DeleteValtrixProgram() {}
void DelValtrixRetentiveFile() {}
void ValtrixUpdateWordSRRegs() {}
void ValtrixUpdateBitSysRegs() {}
void ValtrixUpdateBitInputRegs() {}
void ValtrixUpdateWordInputRegs() {}
void ValtrixUpdateBitOutputRegs() {}
void ValtrixUpdateWordOutputRegs() {}

void T5_Connect_Serial() {}
void T5_Connect_Ethernet() {}
