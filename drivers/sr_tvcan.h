// The second family of remote I/O nodes on the CAN network: up to 16 nodes of up to eight I/O
// groups each, all data through the nodes' analog global data.
#pragma once

#include <cstdint>

constexpr int SR_NODES = 16;

struct TvcanNodeState {
    uint8_t mode;   // 0-6
    uint8_t group;  // next group of the running step
    uint8_t resend;
    uint32_t stamp;
    uint32_t di, ai, dq, aq;  // the next word of each area
};

extern const uint8_t* SrTvcanCfg;
extern uint32_t SrTvcanSize;
extern uint16_t SrPlcMode;
extern TvcanNodeState SrNodeMode[SR_NODES];

// One byte value and its unit code (0 10 ms, 1 100 ms, 2 1 s) for a time in ms.
uint8_t SrTimeEncode(uint32_t ms, uint8_t* value);

int Sr_TvcanInit(const uint8_t* config);
int Sr_TvcanIo();
