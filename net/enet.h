// Ethernet supervisor and the register-access mailbox side the core calls.
#pragma once

#include <cstdint>

extern uint8_t TarviHttp;

void EnetMain(int sliced);
void Etn_UpdateStatus();
void EtnEmailScan(int mode);
void watchdogStModeStatus();
// Sets the hardware address of interface n (0 eth0, 1 eth1).
void Etn_SetMacId(const uint8_t* mac, int n);

// Programming link bytes through the register-access mailbox.
int Etn_CheckRx();
int Etn_GetRx();
void Etn_FlushRx();
int Etn_PutTx(int byte);
void Etn_PutnTx(const uint8_t* data, uint32_t length);
void Etn_UpdateSecurity();
