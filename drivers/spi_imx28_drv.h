// SPI on the SoC's SSP ports (register level; reached only through the FPGA link).
#pragma once

#include <cstdint>

int spi_init(const uint8_t config[4]);
int spi_enable_cs(const uint8_t config[2]);
int spi_disable_cs(const uint8_t config[2]);
int spi_data_trans(uint8_t ssp, uint8_t* data, uint32_t count, int read);
int spi_close(const uint8_t config[4]);
