/*
 * Sends one register read or write to the board logic over the SPI port held in spi_usage_s: a
 * 4-byte header, then up to four value bytes, least significant first.
 */
#include "drivers/fpga.h"

#include <algorithm>

#include "drivers/spi_imx28_drv.h"

uint8_t spi_usage_s[2] = {0, 0};

namespace {
uint32_t g_fpga_id = 0;
}

uint32_t spi_data_RD_nWR(uint32_t value, uint16_t address, uint8_t count, int read)
{
    // The count is held to 1-4; 0 becomes 1 and 7 becomes 4.
    count = std::min<uint8_t>(std::max<uint8_t>(count, 1), 4);
    uint8_t header[4] = {static_cast<uint8_t>(read ? 1 : 2), count, static_cast<uint8_t>(address >> 8),
                         static_cast<uint8_t>(address)};
    uint8_t data[4];
    for (int i = 0; i < 4; ++i)
        data[i] = static_cast<uint8_t>(value >> (8 * i));
    spi_enable_cs(spi_usage_s);
    spi_data_trans(spi_usage_s[0], header, 4, 0);
    spi_data_trans(spi_usage_s[0], data, count, read);
    spi_disable_cs(spi_usage_s);
    if (!read)
        return value;
    // All four bytes are reassembled; bytes past count keep the given value's bytes.
    uint32_t out = 0;
    for (int i = 0; i < 4; ++i)
        out |= static_cast<uint32_t>(data[i]) << (8 * i);
    return out;
}

void Fpga_Init() { g_fpga_id = 0; }

void Fpga_Close()
{
    const uint8_t config[4] = {spi_usage_s[0], 0, 0, 0};
    spi_close(config);
}
