// The SoC's SSP ports as SPI masters, driven at register level. On this system nothing assigns
// a port to the FPGA link, so they stay idle; the simulated board records what reaches it.
#pragma once

#include <cstdint>

// config = {SSP number (1 = SSP1, 2 or 3 = SSP2 with two pin variants), SPI mode 0-3, clock
// divider index 1-12, pin option}.
int Board_SpiInit(const uint8_t config[4]);
// Chip select of the SSP number in config[0] and the select number in config[1], driven active
// (low) or released; 0 for an SSP number without a port.
int Board_SpiChipSelect(const uint8_t config[2], bool active);
// Moves count bytes one by one (writing: the first four bytes of data; reading: into data);
// 1 done, 0 for another SSP number or a time-out.
int Board_SpiTransfer(uint8_t ssp, uint8_t* data, uint32_t count, bool read);
void Board_SpiClose(const uint8_t config[4]);
