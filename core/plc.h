// Controller scan and modes.
#pragma once

#include <cstdint>

#include "drivers/ioapi.h"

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

constexpr int IO_SLOTS = 3;

extern uint8_t io_force[256];
extern IoSlotConfig io_cfg[IO_SLOTS];
extern uint16_t io_init[4];
extern uint8_t slot_status[IO_SLOTS];
extern uint8_t net_cfg[12];       // options, own id count, then the CAN parameters
extern uint8_t NetStatsClear;
extern uint8_t dup_id_test;
extern uint32_t scan_total;
// No module identified nor configured, no force, the scan clock not started: as at power-up.
void Plc_PowerUp();
extern uint8_t Cmd_SS_Info[98];  // slot summary, mirrored in SR64-SR112
extern uint32_t PlcIoNormal[8][4];

void PlcScan();
void SetPlcMode(int mode);
void PlcInit(int all);
void IoStart();
int IoConfig(int ignored);
void NetConfig();
void Plc_NetInit();
void NetStatusDecode();
void Plc_StopRxHandler();
void Plc_ResumeRxHandler();
