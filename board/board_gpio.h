// GPIO shift chains on the SSP2 pins: the output latches and input registers of the board and
// the I/O modules, shifted by hand. The board kernel keeps the three chains' output images in
// "/proc/Ssp2_Out_Data" (three u32, little-endian) and shifts the chains too, so every exchange
// reads that image before it shifts and writes it back after.
#pragma once

#include <cstdint>

constexpr int BOARD_SHIFT_CHAINS = 3;

// One exchange on chain 0-2 while its strobe is active: the kernel's images are read over image
// (which stays as it is when the file does not open, and is then not written back), the chain's
// word becomes (word | set) & ~clear and is shifted out (chains 0 and 1: 16 bits, most
// significant first; chain 2: 12 bits, least significant first), and the images are written
// back. Returns the 16 input bits chains 0 and 1 shift in; 0 for chain 2. Another chain number
// returns 0 and touches nothing.
//
// The simulated board keeps the kernel's file below its root (made at the first exchange; a
// path that cannot hold it stands for a kernel without one), records every change of a chain's
// word in the action log, and its data-in line, pulled up with nothing driving it, reads ones.
uint16_t Board_ShiftChainExchange(int chain, uint32_t set, uint32_t clear, uint32_t image[BOARD_SHIFT_CHAINS]);

// 1 while a chain's strobe line is in its active state, else 0 (also before the first exchange).
int Board_ShiftChainBusy();
