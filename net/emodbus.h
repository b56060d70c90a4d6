// Modbus TCP/UDP server of each IP interface.
#pragma once

#include <cstdint>

#include "net/nx_api.h"

unsigned Modbus_Init(NX_IP* ip, NX_PACKET_POOL* pool);
void Modbus_Scan(int i);
void Modbus_Stop(int i);
void Modbus_DeInit(NX_IP* ip);
unsigned Modbus_Conn_Cnt(int i);
