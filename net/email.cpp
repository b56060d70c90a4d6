#include "net/email.h"

// No message is sent yet: the client never connects, so a disconnect is done at once.
unsigned EtnEmailInit(NX_IP*, NX_PACKET_POOL*) { return NX_SUCCESS; }
int EtnEmailScan(int) { return 0; }
unsigned EtnEmailConnCnt() { return 0; }
int EtnEmailDiscnt() { return 1; }
