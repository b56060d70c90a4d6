// The controller's own protocol on the CAN bus between controllers, panels and remote I/O: node
// table, global data, heartbeats, outputs to remote I/O, the programming command channel, the
// network status and the duplicate-id test.
#pragma once

#include <cstdint>

#include "drivers/candrv.h"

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
static_assert(sizeof(CanChannelConfig) == 12);

struct NetNodeData {
    uint32_t hb_time;    // counter when this station last sent an I/O heartbeat for the id
    uint32_t gd_time;    // counter of the last global data from the id (own id: heartbeat sent)
    uint32_t dig_valid;  // foreign id: word received since requested; own id: word to send
    uint16_t dig[4];
    uint32_t ana_valid;
    uint16_t ana[32];
};
static_assert(sizeof(NetNodeData) == 88);

constexpr int NET_NODES = 254;
extern NetNodeData Net_Data[NET_NODES];
extern NetParams NetInit;

// Frame types: the low 3 bits of the identifier, above them the sender's node id.
constexpr uint32_t NET_DIGITAL = 0, NET_REQUEST = 1, NET_RESPONSE = 2, NET_ANALOG = 3, NET_OUT_DIGITAL = 4,
                   NET_OUT_ANALOG = 7;

// Network status bits.
constexpr uint8_t NET_ST_TX_PROBLEM = 0x02, NET_ST_DUPLICATE = 0x04, NET_ST_BUS_OFF = 0x08, NET_ST_TESTING = 0x80;
extern uint8_t NetStatus;

// Count flags: check only (nothing is sent or stored), and offset-code frames of the outputs.
constexpr int NET_CHECK_ONLY = 0x8000;
constexpr int NET_OFFSET_CODES = 0x4000;

// Frames received that could not be used (a sender id beyond the table, a command frame of no
// or too many bytes); they are dropped.
extern uint32_t NetBadFrames;

extern const uint32_t Net_WordCountMask[33];

// A payload's words as a length code carries them: count words from word offset.
struct NetPayload {
    uint32_t offset;
    uint32_t count;
};
NetPayload Net_Decode(const CanFrame& f);

int Net_Init(const NetParams* params);
// The layer not yet started: no parameters, node table and status clear, the scheduler at its
// start, the command channel's queue empty.
void Net_PowerUp();
void Net_Restart();
int Net_Test(int code);
uint8_t Net_Status();
void Net_Wait(uint32_t ms);
void Net_RxHandler();
void Net_TxHandler();
void Net_ErrorHandler();
int Net_SendPackets(int maximum);
int Net_SendQG(int node, int packet);
int Net_SendAQG(int node, int packet);

// Programming channel over the network.
extern uint8_t NetBusy[8];
extern uint8_t NetBusyCount;
int Net_CheckRx();
int Net_GetRx();
void Net_FlushRx();
int Net_PutTx(int byte);
void Net_PutnTx(const uint8_t* data, uint32_t length);
int Net_ChkBusy();

// Global data. Words given as data are the register image's byte layout: count little-endian
// words. Bit 15 of a count asks for a check only; bit 14 of a PutIG/PutAIG count selects
// offset-code frames.
int Net_PutQG(int node, int index, const uint16_t* values, int count);
int Net_PutAQG(int node, int index, const uint16_t* values, int count);
int Net_PutIG(int node, int index, const uint8_t* data, int count);
int Net_PutAIG(int node, int index, const uint8_t* data, int count);
int Net_QueQG(int node, int index, const uint8_t* data, int count);
int Net_QueAQG(int node, int index, const uint8_t* data, int count);
int Net_GetQG(int node, int index, uint8_t* data, int count);
int Net_GetAQG(int node, int index, uint8_t* data, int count);
int Net_ReqQG(int node);
int Net_ReqAQG(int node);
int Net_GetIG(int node, int index, uint8_t* data, int count);
int Net_GetAIG(int node, int index, uint8_t* data, int count);
int Net_ReqIG(int node);
int Net_ReqAIG(int node);

// Heartbeats: non-zero when sent (PutIHB: or not yet due), or for the checks when the id's
// stamp lies within the time.
int Net_PutQHB(int node, uint16_t period_ms);
int Net_PutIHB(int node, uint16_t period_ms);
int Net_GetQHB(int node, uint16_t timeout_ms);
int Net_GetIHB(int node, uint16_t timeout_ms);

// The same operations for the controller's IEC blocks.
int T5Net_QueQG(int node, int index, const uint8_t* data, int count);
int T5Net_QueAQG(int node, int index, const uint8_t* data, int count);
int T5Net_GetQG(int node, int index, uint8_t* data, int count);
int T5Net_GetAQG(int node, int index, uint8_t* data, int count);
int T5Net_ReqQG(int node);
int T5Net_ReqAQG(int node);
int T5Net_PutIG(int node, int index, const uint8_t* data, int count);
int T5Net_PutAIG(int node, int index, const uint8_t* data, int count);
int T5Net_PutQHB(int node, uint16_t period_ms);
int T5Net_PutIHB(int node, uint16_t period_ms);
int T5Net_GetQHB(int node, uint16_t timeout_ms);
