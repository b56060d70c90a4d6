#include "net/emodbus.h"

unsigned Modbus_Init(NX_IP*, NX_PACKET_POOL*) { return 0; }
void Modbus_Scan(int) {}
void Modbus_Stop(int) {}
void Modbus_DeInit(NX_IP*) {}
unsigned Modbus_Conn_Cnt(int) { return 0; }
