// The controller's mode, status bits and program reference mode as every subsystem reads them;
// the scan (core/plc.h) and the ladder engine set them.
#pragma once

#include <cstdint>

enum PlcMode : uint8_t { MODE_IDLE = 0, MODE_IO = 1, MODE_RUN = 2, MODE_RUN_CHANGE = 3, MODE_HOLD = 4 };

// SR4 bits.
constexpr uint16_t SR4_MODE_BLOCK = 0x090F;   // any of them forces a requested mode other than 3 to 0
constexpr uint16_t SR4_STORED_INVALID = 0x0004;
constexpr uint16_t SR4_NODE_RANGE = 0x0020;
constexpr uint16_t SR4_DUP_ID = 0x0010;
constexpr uint16_t SR4_IO_CONFIG = 0x0040;
constexpr uint16_t SR4_CAN_FAULT = 0x0080;
constexpr uint16_t SR4_PROGRAM_FAULT = 0x0100;
constexpr uint16_t SR4_CLOCK_INVALID = 0x0200;
constexpr uint16_t SR4_BATTERY = 0x1000;

extern uint16_t io_init[4];

// Reference mode of the whole program, latched on the first scan: 1 one-word (16-bit)
// references with the escape words, 0 two-word references with the ET, EM and ESR windows.
extern uint8_t RegTokLen_16b;
