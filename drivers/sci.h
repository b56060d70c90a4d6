// Serial ports: port 0, port 1 and the USB device port, behind the driver table.
#pragma once

#include <cstdint>

struct VcommDriver {
    int (*Open)(int port, const uint8_t* mode);
    int (*CheckRx)(int port);
    int (*GetRx)(int port);
    void (*FlushRx)(int port);
    int (*PutTx)(int port, int byte);
};
extern VcommDriver Vcomm_Drv[2];
extern const uint8_t tvcan_mode[6];

int SCI0_Init(int port);
int SCI1_Init(int port);
int SCI4_Init(int port);
void RCT_Init();
void RctISR(int arg);
void USBPortMon();
