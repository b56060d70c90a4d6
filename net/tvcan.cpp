#include "net/tvcan.h"

unsigned Tvcan_Init(NX_IP*, NX_PACKET_POOL*) { return 0; }
void Tvcan_DeInit(NX_IP*) {}
void Tvcan_Scan(int) {}
unsigned Tvcan_ConnCnt(int) { return 0; }

// No Ethernet programming link is served yet: nothing arrives, replies go nowhere.
int Etn_CheckRx() { return 0; }
int Etn_GetRx() { return 0; }
void Etn_FlushRx() {}
int Etn_PutTx(int byte) { return byte; }
void Etn_PutnTx(const uint8_t*, uint32_t) {}
void Etn_UpdateSecurity() {}
void Etn_UpdateStatus() {}
