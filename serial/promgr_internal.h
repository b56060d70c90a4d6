// What the protocol manager's files share: the running copy of the table and the host's view of
// each driver.
#pragma once

#include <cstdint>

#include "serial/promgr.h"

// Every driver runs on a private copy of the table taken at start: the stored block is never
// written by the host (the device-table link, the stations refreshed in message bodies) and a
// download while drivers run cannot move the records under them.
extern uint8_t PmgrRunTable[];
extern uint32_t PmgrRunSize;    // bytes of the copy, 0 when no table runs
extern uint32_t PmgrRunCount;   // drivers in it
extern uint32_t PmgrFormat;     // its format version

struct PmgrHost {
    PmgrEntry e;
    bool bound;               // header loaded, blocks bound, services filled
    uint16_t yield_message;   // the message a driver has kept yielding on, and since when
    uint32_t yield_since;
};
extern PmgrHost pmgr_host[PMGR_DRIVERS];

// A string value of a message: 43 words in the registers and in each buffer, whatever unit the
// message's value count is read in, so that no copy of one passes its block.
constexpr uint32_t kPmgrStringWords = 43;

// Binding of driver i's devices and messages to their blocks (false skips the driver).
bool PmgrBind(int i);

// The bit of a bit reference (the port-switch register, a disable register): 0 when it does not
// resolve.
uint8_t PmgrBit(uint32_t ref);
// A device's disable bit (format above 5, low flag nibble 2); 0 without one.
uint8_t PmgrDisabled(const DrvDeviceBlock& device);
// The port-switch bit of driver i.
uint8_t PmgrSwitchBit(int i);

// A message's kind, from its block.
bool PmgrIecRef(uint32_t ref);
