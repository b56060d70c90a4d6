#include "net/enet.h"

#include "core/plc_regs.h"

// No interface enables the controller's own HTTP server until the Ethernet configuration says so.
uint8_t TarviHttp = 1;

void EnetMain(int) {}
void Etn_UpdateStatus() {}
void EtnEmailScan(int) {}
void watchdogStModeStatus() {}
void Etn_SetMacId(const uint8_t*, int) {}
