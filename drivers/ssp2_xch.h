// GPIO shift chains of the SSP2 pins: output images and the inputs read while shifting.
#pragma once

#include <cstdint>

// Chain's image = (image | set) & ~clear, then shifted out; chains 0 and 1 return the 16 input
// bits read during the shift.
uint16_t Ssp2_Xch(uint32_t set, uint32_t clear, int chain);
