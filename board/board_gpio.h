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

// Registers of the mapped block from BOARD_PINCTRL_BASE on (pin control and GPIO banks; the
// low-resolution ADC lies 0x38000 above its start), by physical address. A write to a
// register's set (+4), clear (+8) or toggle (+0xC) address acts on the register as the SoC
// does; every write reaches the block before the call returns. The simulated board keeps the
// block in its register file and shows the lines and the converter to its module set.
uint32_t Board_RegRead(uint32_t phys);
void Board_RegWrite(uint32_t phys, uint32_t value);

constexpr uint32_t BOARD_PIN_SET = 4, BOARD_PIN_CLEAR = 8;
constexpr uint32_t BOARD_MUXSEL1 = 0x80018110;  // bank 0 pins 16-31, two bits each
constexpr uint32_t BOARD_DOUT0 = 0x80018700;
constexpr uint32_t BOARD_DOUT4 = 0x80018740;
constexpr uint32_t BOARD_DOE0 = 0x80018B00;
constexpr uint32_t BOARD_LRADC_CTRL0 = 0x80050000;  // bits 0-7: channels scheduled, cleared when done
constexpr uint32_t BOARD_LRADC_CH0 = 0x80050050;    // result of channel 0 in bits 0-17
