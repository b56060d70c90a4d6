// Ethernet remote I/O scanner of each IP interface.
#pragma once

#include "net/nx_api.h"

unsigned EtnIo_Init(NX_IP* ip, NX_PACKET_POOL* pool);
void EtnIo_Scan(int iface);
unsigned EtnIo_Conn_Cnt(int iface);
void EtnIo_DeInit(NX_IP* ip);
