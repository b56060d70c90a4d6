// Register link to the base board's counter and pulse logic over SPI. No SPI port is assigned
// to it in this system, so its accesses carry no bus traffic and return the value given.
#pragma once

#include <cstdint>

// SSP number (1-3) and chip-select number of the link; {0, 0} = no port.
extern uint8_t spi_usage_s[2];

// Header [1 reading / 2 writing, count, address high, address low], then count bytes (1-4) of
// the value, framed by the chip select. Returns the value (as read, or as given).
uint32_t spi_data_RD_nWR(uint32_t value, uint16_t address, uint8_t count, int read);
void Fpga_Init();
void Fpga_Close();
