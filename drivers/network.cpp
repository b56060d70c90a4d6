#include "drivers/network.h"

// The CAN network is not running on this build: no frames, status "normal".
NetNodeData Net_Data[NET_NODES];

namespace {
NetParams g_params {};
uint8_t g_status = 0;
}

int Net_Init(const NetParams* params)
{
    if (params)
        g_params = *params;
    return 1;
}

void Net_Restart() { Net_Init(&g_params); }

int Net_Test(int code)
{
    switch (code) {
    case 2: return g_status;
    case 3: g_status = 0x80; return g_status;
    case 4: g_status = 0x04; return g_status;
    case 5: g_status = 0x01; return g_status;
    case 6: g_status = 0x00; return g_status;
    default: return g_status;
    }
}

uint8_t Net_Status() { return g_status; }
void Net_RxHandler() {}
void Net_SendPackets(int) {}

int Net_CheckRx() { return 0; }
int Net_GetRx() { return 0; }
void Net_FlushRx() {}
// Nothing is sent while the network is not running.
int Net_PutTx(int) { return 0; }
void Net_PutnTx(const uint8_t*, uint32_t) {}
int Net_ChkBusy() { return 0; }
int Net_PutQG(int, int, const uint16_t*, int) { return 0; }
int Net_PutAQG(int, int, const uint16_t*, int) { return 0; }
// Global data is refused until the network runs: the instructions report a false power flow.
int Net_PutIG(int, int, const uint8_t*, int) { return 0; }
int Net_PutAIG(int, int, const uint8_t*, int) { return 0; }
int Net_QueQG(int, int, const uint8_t*, int) { return 0; }
int Net_QueAQG(int, int, const uint8_t*, int) { return 0; }
int Net_GetQG(int, int, uint8_t*, int) { return 0; }
int Net_GetAQG(int, int, uint8_t*, int) { return 0; }
int Net_ReqQG(int) { return 0; }
int Net_ReqAQG(int) { return 0; }
// No peers send or expect heartbeats until the network runs: the instructions see a refusal.
int Net_PutQHB(int, uint16_t) { return 0; }
int Net_PutIHB(int, uint16_t) { return 0; }
int Net_GetQHB(int, uint16_t) { return 0; }
