#include "drivers/etnio.h"

// No remote node is scanned yet: the interfaces carry no I/O connections.
unsigned EtnIo_Init(NX_IP*, NX_PACKET_POOL*) { return 0; }
void EtnIo_Scan(int) {}
unsigned EtnIo_Conn_Cnt(int) { return 0; }
void EtnIo_DeInit(NX_IP*) {}
