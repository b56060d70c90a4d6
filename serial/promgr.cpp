#include "serial/promgr.h"

const uint8_t* promgr_table = nullptr;
uint32_t promgr_table_size = 0;

void PMGR_TheLoop(int) {}
void PMGR_Start() {}
void PMGR_Stop() {}
void PMGR_Scan() {}
