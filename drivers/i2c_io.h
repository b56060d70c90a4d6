// I2C access of the local I/O layer: bus clock per transfer kind, device and memory addressing,
// byte orders of particular devices, EEPROM write cycles. Unlike the bus driver beneath, these
// return 0 for success and non-zero for failure.
#pragma once

#include <cstdint>

extern uint8_t i2cbytemap0[3];  // {0, 1, 2} unchanged
extern uint8_t i2cbytemap1[3];  // {1, 0, 2} first two swapped
extern uint8_t i2cbytemap2[3];  // {2, 1, 0} reversed

// 400 kHz timing for rate 400000, 100 kHz for any other; the first call initialises the bus.
// 0 when the bus cannot be initialised, else 1.
int I2C_init(uint32_t rate);
// The bus not yet initialised and the temperature sensor not yet set up, down to the bus driver.
void I2C_PowerUp();
// 0 when a device acknowledges the address (100 kHz), 1 when none does.
int I2C_query(uint8_t device);
// Expander transfers by type (low byte: the kind; type 5 carries its length in bits 8-15).
int I2C_write_io(uint8_t device, const uint8_t* data, uint32_t type, uint32_t n);
int I2C_read_io(uint8_t device, uint8_t* buffer, uint32_t type, uint32_t n);
// Memory transfers; address types 0-4 (bits 8-11 of type 4: the rate index). Write: 0 done,
// 1 a block write failed, 2 time-out. Read: 1 when an address write fails.
int I2C_write_mem(const uint8_t* data, uint32_t address, uint32_t count, uint32_t type);
int I2C_read_mem(uint8_t* buffer, uint32_t address, uint32_t count, uint32_t type);
// Temperature register of a sensor in 1/16 °C.
int I2C_read_LM92(uint8_t device, int16_t* value);
