// Register-access mailbox of the Ethernet protocols, and the parsed Ethernet configuration of
// each IP interface: the service and the parser. The records they fill are in core/dpr_map.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/dpr_map.h"

// ---- operations ----------------------------------------------------------------------------

void Dpr_Init();
void DprInitReq();
// The dual-port memory cleared and no configuration parsed, as at power-up.
void Dpr_PowerUp();
void Dpr_Config();
int DprParseConfig(int i);
int Dpr_Io_Service();
// Copies a block between the registers (or IEC variables) and a caller's buffer; a write passes
// the peers' door (PlcReg_PeerWritable). 1 copied, 0 refused or nothing there.
int Dpr_Data_Block(uint32_t ref, uint32_t bits, uint8_t* buffer, int to_registers, int mode);
void Dpr_Set_Dw_Data(uint32_t ref, uint32_t value);
uint32_t Dpr_Get_Dw_Data(uint32_t ref);
void Dpr_Set_W_Data(uint32_t ref, uint16_t value);
uint16_t Dpr_Get_W_Data(uint32_t ref);
void Dpr_Set_Char_Data(uint32_t ref, uint8_t value);
uint8_t Dpr_Get_Char_Data(uint32_t ref);
int EtnValidateReq(const DprRegBlock* block);
// The mailbox's run flag: set while the controller is in run mode and its configuration parsed.
bool Dpr_RunFlag();
// An IEC application is loaded and its variables enumerated: references may be variable tokens.
bool Dpr_IecMode();
// How many of `bits` bits from `ref` on lie inside the register area of ref (all of them for an
// IEC variable token); 0 when ref names no register.
uint32_t Dpr_BitsInArea(uint32_t ref, uint32_t bits);
// Registers a request with the mailbox, which accepts every one and records nothing.
int Dpr_Add_Req(const void* request);
int Dpr_Chk_Rd_Pending();
int Dpr_Chk_Wr_Pending();
void Dpr_Set_Egd_Status(uint16_t value, uint32_t index);
void DprSetSemaphore();
void DprClearSemaphore();
void Dpr_Ask_Config();
// Registers one status-table entry; false when the table is full.
bool Dpr_Add_Egd_Status_Req(uint32_t ref, uint16_t bits);
// Unscrambles n stored bytes into dst (cap bytes, NUL included); false when they do not fit.
bool Dpr_StrCrypt(char* dst, size_t cap, const uint8_t* src, size_t n);
