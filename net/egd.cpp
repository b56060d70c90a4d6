#include "net/egd.h"

// No exchange is produced or consumed yet: the interfaces come up without EGD.
unsigned Egd_Init(NX_IP*, NX_PACKET_POOL*) { return NX_SUCCESS; }
void Egd_Config(int) {}
void Egd_Scan(int) {}
void Egd_DeInit(NX_IP*) {}
// EGD adds no connections to an interface's status word.
unsigned Egd_ConnCnt() { return 0; }
