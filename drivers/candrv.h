// CAN controller driver: the FlexCAN port through a raw CAN socket, polled once per main-loop
// pass. Fixed receive and transmit rings, a software identifier filter, three callbacks, error
// flags and counters, and bus-load statistics. The record exists once; every channel argument is 0.
#pragma once

#include <cstdint>

// One slot of either ring. Length codes 9-15 travel to and from the bus as they are.
struct CanFrame {
    uint8_t len;     // length code 0-15
    uint8_t remote;  // remote-request flag
    uint8_t spare[2];
    uint32_t id;     // 11-bit, or 29-bit in network mode 5
    uint8_t data[8];
};
static_assert(sizeof(CanFrame) == 16);

// The first 12 bytes of the network layer's parameters.
struct CanChannelConfig {
    uint32_t counter;  // handle of the 100-microsecond counter
    uint16_t tick_us;  // 100
    uint8_t baud;      // bit-rate index: 0 125, 1 250, 2 500, 3 1000, 4 50 kbit/s
    uint8_t fixed2;
    uint8_t fixed3;
    uint8_t mode;      // 5 = 29-bit identifiers; 3 = socket send buffer 0; else 11-bit
    uint8_t spare[2];
};
static_assert(sizeof(CanChannelConfig) == 12);

// Snapshot returned by _Can_Data: loads in 0.1 % of the bus capacity, then saturating counters.
struct CanBusStats {
    uint16_t tx_load;
    uint16_t rx_load;
    uint16_t counters[6];  // tx warning/passive, rx warning/passive, ring overflow, controller
                           // rx overflow, (unused), bus off
};
static_assert(sizeof(CanBusStats) == 16);

constexpr int CAN_RING = 200;
// Error flags (_Can_Status adds 0x10 while the receive ring lost a frame).
constexpr uint8_t CAN_TX_WARNING = 0x04, CAN_RX_WARNING = 0x08, CAN_RING_FULL = 0x10, CAN_RX_OVERFLOW = 0x20,
                  CAN_BUS_OFF = 0x80;

using CanEventFn = void (*)();
using CanFilterFn = int (*)(uint32_t id);

struct CanRing {
    CanFrame frames[CAN_RING];
    uint16_t in, out, count;
};

struct CanInfo {
    CanChannelConfig config;
    CanRing rx;
    CanRing tx;
    uint8_t rx_full;
    uint8_t flags;
    uint16_t last_activity;  // low 16 bits of the counter at the last frame
    uint8_t opened;
    int fd;                  // 0 = no socket
    uint16_t tx_load, rx_load;
    uint16_t counters[6];
    uint8_t window_started;
    uint16_t window_start;
    uint32_t tx_bits, rx_bits;
    CanEventFn events[3];    // receive, transmit done, error
    CanFilterFn filter;
};
extern CanInfo can_info;

int CanIdFilterDefault(uint32_t id);

void _Can_Init(int ch, const CanChannelConfig* config);
// The bus socket closed and the record cleared, with no events or filter installed: as before
// the first _Can_Init.
void Can_PowerUp();
void _Can_SetEvent(int ch, int event, CanEventFn fn);
CanEventFn _Can_GetEvent(int ch, int event);
void _Can_SetSWFilter(int ch, CanFilterFn filter);
int _Can_CheckRx(int ch);
int _Can_CountRx(int ch);
CanFrame* _Can_GetRx(int ch);
void _Can_NextRx(int ch);
void _Can_FlushRx(int ch);
int _Can_CheckTx(int ch);
int _Can_CountTx(int ch);
CanFrame* _Can_NextTx(int ch);
// Commits the slot filled after _Can_NextTx; 0 (nothing queued) for a length code above 15.
int _Can_PutTx(int ch, CanFrame* slot);
void _Can_FlushTx(int ch);
uint8_t _Can_Status(int ch);
// The statistics as 8 words (CanBusStats); clear non-zero sets the counters to 0 afterwards.
uint16_t* _Can_Data(int ch, int clear);
void Can_Isr(int ignored = 0);
int _Can_SentTx(int ch);
int _Can_Lockup();
void _Can_AbortTx(int ch);
void _Can_BusOn(int ch);
void _Can_BusOff(int ch);
