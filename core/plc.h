// Controller scan and modes.
#pragma once

#include <cstdint>

#include "core/plc_state.h"
#include "drivers/ioapi.h"

constexpr int IO_SLOTS = 3;

extern uint8_t io_force[256];
extern IoSlotConfig io_cfg[IO_SLOTS];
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
