/*
 * Keeps the three chains' output images here and hands them to the board layer on every exchange;
 * Ssp2_PowerUp zeroes them.
 */
#include "drivers/ssp2_xch.h"

#include <algorithm>
#include <iterator>

#include "board/board_gpio.h"

static_assert(BOARD_SHIFT_CHAINS == 3);

uint32_t Ssp2OutData[3] = {};

void Ssp2_PowerUp() { std::fill(std::begin(Ssp2OutData), std::end(Ssp2OutData), 0); }

uint16_t Ssp2_Xch(uint32_t set, uint32_t clear, int chain)
{
    return Board_ShiftChainExchange(chain, set, clear, Ssp2OutData);
}

int Ssp2_Busy() { return Board_ShiftChainBusy(); }
