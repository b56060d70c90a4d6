#include "net/eip.h"

// Not served yet: no session or I/O connection is ever opened.
unsigned Eip_Init(NX_IP*, NX_PACKET_POOL*) { return NX_SUCCESS; }
void Eip_Scan(int) {}
unsigned Eip_Conn_Cnt(int) { return 0; }
void Eip_DeInit(NX_IP*) {}
