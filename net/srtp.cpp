#include "net/srtp.h"

// Not served yet: no connection is ever taken.
unsigned Srtp_Init(NX_IP*, NX_PACKET_POOL*) { return NX_SUCCESS; }
void Srtp_Scan(int) {}
unsigned Srtp_Conn_Cnt(int) { return 0; }
void Srtp_DeInit(NX_IP*) {}
