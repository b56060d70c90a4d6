// SRTP server of each IP interface (TCP 18245).
#pragma once

#include "net/nx_api.h"

unsigned Srtp_Init(NX_IP* ip, NX_PACKET_POOL* pool);
void Srtp_Scan(int index);
unsigned Srtp_Conn_Cnt(int index);
void Srtp_DeInit(NX_IP* ip);
