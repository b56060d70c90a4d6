#include "net/enet.h"

#include "core/plc_regs.h"

// No interface enables the controller's own HTTP server until the Ethernet configuration says so.
uint8_t TarviHttp = 1;

void EnetMain(int) {}
void Etn_UpdateStatus() {}
void EtnEmailScan(int) {}
void watchdogStModeStatus() {}
void Etn_SetMacId(const uint8_t*, int) {}

// No Ethernet programming link is served yet: nothing arrives, replies go nowhere.
int Etn_CheckRx() { return 0; }
int Etn_GetRx() { return 0; }
void Etn_FlushRx() {}
int Etn_PutTx(int byte) { return byte; }
void Etn_PutnTx(const uint8_t*, uint32_t) {}
void Etn_UpdateSecurity() {}
