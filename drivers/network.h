// CAN network protocol between controllers and remote I/O.
#pragma once

#include <cstdint>

struct NetParams {
    uint32_t counter;   // handle of the 100-us counter (the board's time base)
    uint16_t tick_us;   // 100
    uint8_t baud;       // bit-rate index
    uint8_t fixed2;     // 2
    uint8_t fixed3;     // 3
    uint8_t mode;       // network mode (the configuration's enable flag)
    uint8_t spare[2];
    uint8_t first_id;
    uint8_t id_count;
    uint8_t compact;
    uint8_t spare2;
};
static_assert(sizeof(NetParams) == 16);

struct NetNodeData {
    uint32_t hb_time;
    uint32_t gd_time;
    uint32_t dig_valid;
    uint16_t dig[4];
    uint32_t ana_valid;
    uint16_t ana[32];
};
static_assert(sizeof(NetNodeData) == 88);

constexpr int NET_NODES = 254;
extern NetNodeData Net_Data[NET_NODES];

int Net_Init(const NetParams* params);
void Net_Restart();
int Net_Test(int code);
uint8_t Net_Status();
void Net_RxHandler();
void Net_SendPackets(int n);

// Programming channel over the network.
int Net_CheckRx();
int Net_GetRx();
void Net_FlushRx();
int Net_PutTx(int byte);
void Net_PutnTx(const uint8_t* data, uint32_t length);
int Net_ChkBusy();
int Net_PutQG(int node, int index, const uint16_t* values, int count);
int Net_PutAQG(int node, int index, const uint16_t* values, int count);

// Global data of the ladder instructions. data is the register image's byte layout: count
// little-endian words, so the callers hand over image positions without an aliasing cast.
// Bit 15 of a put or queue count asks for a check only (an unchanged block is not sent again).
int Net_PutIG(int node, int index, const uint8_t* data, int count);
int Net_PutAIG(int node, int index, const uint8_t* data, int count);
int Net_QueQG(int node, int index, const uint8_t* data, int count);
int Net_QueAQG(int node, int index, const uint8_t* data, int count);
int Net_GetQG(int node, int index, uint8_t* data, int count);
int Net_GetAQG(int node, int index, uint8_t* data, int count);
int Net_ReqQG(int node);
int Net_ReqAQG(int node);

// Heartbeats of the ladder instructions: interval 0 starts over. Non-zero when taken, or for
// the check when the node's heartbeat is current.
int Net_PutQHB(int node, uint16_t interval);
int Net_PutIHB(int node, uint16_t interval);
int Net_GetQHB(int node, uint16_t interval);
