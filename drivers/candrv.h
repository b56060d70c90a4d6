// CAN controller driver.
#pragma once

#include <cstdint>

using CanEventFn = void (*)(int);

void Can_Isr(int ignored);
uint16_t* _Can_Data(int channel, int clear);
uint8_t _Can_Status(int channel);
CanEventFn _Can_GetEvent(int channel, int event);
void _Can_SetEvent(int channel, int event, CanEventFn fn);
int _Can_Lockup();
