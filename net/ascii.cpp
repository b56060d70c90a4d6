#include "net/ascii.h"

// Not served yet: no port is listened on.
unsigned Ascii_Init(NX_IP*, NX_PACKET_POOL*) { return NX_SUCCESS; }
void Ascii_DeInit(NX_IP*) {}
unsigned Ascii_cnn_cnt(int) { return 0; }
void Ascii_Scan(int) {}
