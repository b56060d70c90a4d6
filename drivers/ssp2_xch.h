// GPIO shift chains of the SSP2 pins: output images and the inputs read while shifting.
#pragma once

#include <cstdint>

// The three chains' output images, kept in step with the board kernel's copy around every
// exchange.
extern uint32_t Ssp2OutData[3];
// The images cleared, as before the first exchange.
void Ssp2_PowerUp();

// Chain's image = (image | set) & ~clear, then shifted out; chains 0 and 1 return the 16 input
// bits read during the shift, chain 2 returns 0. A chain above 2 returns 0 and does nothing.
uint16_t Ssp2_Xch(uint32_t set, uint32_t clear, int chain);

// 1 while a chain's strobe line is in its active state.
int Ssp2_Busy();
