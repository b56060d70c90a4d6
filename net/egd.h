// EGD producer and consumer of each IP interface (UDP 18246).
#pragma once

#include "net/nx_api.h"

unsigned Egd_Init(NX_IP* ip, NX_PACKET_POOL* pool);
void Egd_Config(int index);
void Egd_Scan(int index);
void Egd_DeInit(NX_IP* ip);
unsigned Egd_ConnCnt();
