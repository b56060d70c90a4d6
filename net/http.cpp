#include "net/http.h"

// Not served yet: no interface runs the register pages.
unsigned Http_Init(NX_IP*, NX_PACKET_POOL*) { return NX_SUCCESS; }
void Http_Scan(int) {}
unsigned Http_ConnCnt(int) { return 0; }
void Http_DeInit(NX_IP*) {}
