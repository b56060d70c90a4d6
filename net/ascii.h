// ASCII over TCP: one client per interface exchanges raw bytes with register blocks.
#pragma once

#include "net/nx_api.h"

unsigned Ascii_Init(NX_IP* ip, NX_PACKET_POOL* pool);
void Ascii_DeInit(NX_IP* ip);
unsigned Ascii_cnn_cnt(int i);
void Ascii_Scan(int i);
