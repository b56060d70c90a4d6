// Downloaded protocol drivers.
#pragma once

#include <cstdint>

// Data of the stored protocol-driver table, null when none was downloaded.
extern const uint8_t* promgr_table;
extern uint32_t promgr_table_size;

void PMGR_TheLoop(int i);
void PMGR_Start();
void PMGR_Stop();
void PMGR_Scan();
