// The I2C0 bus of the I/O slots. The board offers two roads to it: the board kernel's own system
// call (number 366) with a request record, and the SoC's I2C0 register block driven by hand in
// programmed-I/O mode. The simulated board answers both from its module set (board_modules.h).
#pragma once

#include <cstdint>

// The system call's request record. On the board (32-bit ARM) it is the 24 bytes the kernel
// reads: the data pointer is the kernel's own field, so it stays a real pointer here.
struct BoardI2cRequest {
    uint32_t address;    // address byte: 7-bit address shifted left, bit 0 = 1 for reading
    uint8_t* data;
    uint32_t count;      // 0: address probe only
    uint32_t speed;      // 1 standard (100 kHz), 2 fast (400 kHz)
    uint32_t direction;  // 0 write or probe, 1 read
    uint32_t result;     // written by the kernel: a probe acknowledged gives non-zero, a transfer done 0
};
static_assert(sizeof(void*) != 4 || sizeof(BoardI2cRequest) == 24);

// The board kernel's I2C system call with the record; the call's own result (0 when it ran).
int Board_I2cSystemCall(BoardI2cRequest* request);

// The register road (all return 1 for success, 0 for failure). Init maps the pin-control and
// I2C0 blocks, routes the pins and resets the block; timing 1 = 100 kHz, 2 = 400 kHz, anything
// else leaves the timing as it is. Query sends a start and the address byte (with a stop, or
// holding the bus when stop is 0): 1 when a device acknowledged. Read and write address the
// device and move count bytes (count 0 fails), ending with a stop.
int Board_I2cRegInit();
void Board_I2cRegTiming(int speed);
int Board_I2cRegQuery(uint8_t address, int stop);
int Board_I2cRegRead(uint8_t address, uint8_t* buffer, uint32_t count);
int Board_I2cRegWrite(uint8_t address, const uint8_t* data, uint32_t count);
void Board_I2cRegClose();

// Busy pause of the bus code (EEPROM write cycles); a real sleep on both boards.
void Board_DelayUs(uint32_t microseconds);
