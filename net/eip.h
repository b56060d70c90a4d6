// EtherNet/IP adapter of each IP interface (TCP 44818, UDP 2222).
#pragma once

#include "net/nx_api.h"

unsigned Eip_Init(NX_IP* ip, NX_PACKET_POOL* pool);
void Eip_Scan(int index);
unsigned Eip_Conn_Cnt(int index);
void Eip_DeInit(NX_IP* ip);
