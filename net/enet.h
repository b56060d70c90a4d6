// Ethernet supervisor: brings the interfaces up from their configuration and runs every
// interface's services once per main-loop pass. Also declares what the core calls of the
// Ethernet side.
#pragma once

#include <cstdint>

#include "net/nx_api.h"
#include "net/tvcan.h"

extern uint8_t TarviHttp;

void EnetMain(int sliced);
void EtnEmailScan(int mode);
void watchdogStModeStatus();
