// Programming link over TCP: connections on port 18501 of each interface, the challenge, and the
// mailbox FIFO through which the programming command protocol reads and writes.
#pragma once

#include <cstdint>

#include "net/nx_api.h"

unsigned Tvcan_Init(NX_IP* ip, NX_PACKET_POOL* pool);
void Tvcan_DeInit(NX_IP* ip);
void Tvcan_Scan(int i);
unsigned Tvcan_ConnCnt(int i);

// The command protocol's Ethernet host.
int Etn_CheckRx();
int Etn_GetRx();
void Etn_FlushRx();
int Etn_PutTx(int byte);
void Etn_PutnTx(const uint8_t* data, uint32_t length);
void Etn_UpdateSecurity();
void Etn_UpdateStatus();
