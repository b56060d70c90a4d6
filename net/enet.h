// Ethernet supervisor and the register-access mailbox side the core calls.
#pragma once

#include <cstdint>

extern uint8_t TarviHttp;

void EnetMain(int sliced);
void Etn_UpdateStatus();
void EtnEmailScan(int mode);
void watchdogStModeStatus();
