#include "drivers/sci.h"

const uint8_t tvcan_mode[6] = {5, 0, 3, 0, 0, 1};

namespace {
int NoOpen(int, const uint8_t*) { return 1; }
int NoCheckRx(int) { return 0; }
int NoGetRx(int) { return 0; }
void NoFlushRx(int) {}
int NoPutTx(int, int byte) { return byte; }
}  // namespace

// Ports are not opened on this build; the table answers as idle lines.
VcommDriver Vcomm_Drv[2] = {
    {NoOpen, NoCheckRx, NoGetRx, NoFlushRx, NoPutTx},
    {NoOpen, NoCheckRx, NoGetRx, NoFlushRx, NoPutTx},
};

int SCI0_Init(int) { return 1; }
int SCI1_Init(int) { return 1; }
int SCI4_Init(int) { return 1; }
void RCT_Init() {}
void RctISR(int) {}
void USBPortMon() {}
