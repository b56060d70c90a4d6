// Master side of the programming protocol: the controller plays the programming tool against its
// own serial programming port, whose line is set aside (intercept mode) while it does. Short
// length form only; packets of at most 128 data bytes. Every wait runs the slave side, and
// blocks the main loop until the answer or its time-out.
#pragma once

#include <cstdint>

constexpr uint16_t MCMD_TIMEOUT = 0x8000;  // no answer in time
constexpr uint16_t MCMD_BAD_SUM = 0x8001;  // a reply packet whose checksum was wrong
constexpr uint32_t MCMD_DATA_MAX = 128;

// 0 when the port was granted, 2004 or 2005 when it was refused.
int MCMD_Init(uint8_t node);
// Sends a command packet and waits for its reply: one byte, or for the read commands a reply
// packet into data (0xFF). data holds at least MCMD_DATA_MAX bytes for the read commands.
uint16_t MCMD_SendCmd(uint8_t command, uint8_t length, uint8_t* data);
// Sends a data packet and waits for the byte that answers it (30 s for the empty packet).
uint16_t MCMD_SendData(uint8_t length, const uint8_t* data);
// Waits for a data packet of an upload: 0xFF with its length and data (buffer of
// MCMD_DATA_MAX bytes), a single reply byte, or a time-out.
uint16_t MCMD_GetData(uint8_t* length, uint8_t* buffer);
// One byte to the slave (the acknowledgement of an uploaded packet).
void MCMD_SendCntl(uint8_t byte);
void MCMD_Close();
