/*
 * Passes each SPI call to the board layer with its arguments unchanged, turning the read flag into
 * a bool; spi_close returns 0 whatever the board's close does.
 */
#include "drivers/spi_imx28_drv.h"

#include "board/board_spi.h"

int spi_init(const uint8_t config[4]) { return Board_SpiInit(config); }
int spi_enable_cs(const uint8_t config[2]) { return Board_SpiChipSelect(config, true); }
int spi_disable_cs(const uint8_t config[2]) { return Board_SpiChipSelect(config, false); }
int spi_data_trans(uint8_t ssp, uint8_t* data, uint32_t count, int read) { return Board_SpiTransfer(ssp, data, count, read != 0); }
int spi_close(const uint8_t config[4])
{
    Board_SpiClose(config);
    return 0;
}
