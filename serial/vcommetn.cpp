#include "serial/vcommetn.h"

// No virtual port is opened yet: the interfaces carry no connections.
unsigned EtnVComm_Init(NX_IP*, NX_PACKET_POOL*) { return NX_SUCCESS; }
void EtnVComm_DeInit(NX_IP*) {}
void EtnVComm_Scan(int) {}
unsigned EtnVComm_Conn_Cnt(int) { return 0; }
