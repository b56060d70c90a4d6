#include "drivers/ssp2_xch.h"

// The chains are not driven yet: nothing is shifted and no input is read.
uint16_t Ssp2_Xch(uint32_t, uint32_t, int) { return 0; }
