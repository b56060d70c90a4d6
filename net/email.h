// E-mail client: the SMTP dialogue over Ethernet or the cellular modem.
#pragma once

#include "net/nx_api.h"

unsigned EtnEmailInit(NX_IP* ip, NX_PACKET_POOL* pool);
// One step; caller 1 is the Ethernet supervisor, 0 the controller scan.
int EtnEmailScan(int caller);
unsigned EtnEmailConnCnt();
// Drives the close to its end; 1 once it is done.
int EtnEmailDiscnt();
