// I2C0 bus driver of the SoC: the bus of the I/O slots' identification devices, expanders,
// converters, temperature sensors and EEPROMs. Every operation returns 1 for success and 0 for
// failure. Address bytes are 7-bit addresses shifted left by one.
#pragma once

#include <cstdint>

// 1 when the board kernel's system call carries the transfers, 0 for the register road; chosen
// once, at the first i2c0_init, from the last two digits of the kernel build number (32 or more:
// the system call).
extern uint8_t i2c_syscall_path;

int i2c0_init();
// Neither road chosen yet and the transfer record cleared, as before the first i2c0_init.
void i2c0_PowerUp();
// 1 = standard (100 kHz), 2 = fast (400 kHz).
int i2c_timing(int speed);
// Start and address byte; with stop non-zero a stop follows, else the bus is held for a transfer.
int i2c0_query(uint8_t address, int stop);
int i2c_data_read(uint8_t address, uint8_t* buffer, uint32_t count);
int i2c_data_write(uint8_t address, const uint8_t* data, uint32_t count);
int i2c0_close();
