// The 16-bit CRC (polynomial 0xA001 reflected, start 0xFFFF) of stored blocks, downloads and the
// serial and Modbus frames: a base every layer may use, it depends on nothing.
#pragma once

#include <cstddef>
#include <cstdint>

uint16_t crc16(const void* data, size_t len);
uint16_t crc16_next(const void* data, size_t len, uint16_t crc);
