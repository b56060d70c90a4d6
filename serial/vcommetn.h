// Virtual serial ports over Ethernet: protocol-driver ports carried by TCP or UDP connections.
#pragma once

#include "net/nx_api.h"

unsigned EtnVComm_Init(NX_IP* ip, NX_PACKET_POOL* pool);
void EtnVComm_DeInit(NX_IP* ip);
void EtnVComm_Scan(int iface);
unsigned EtnVComm_Conn_Cnt(int iface);
