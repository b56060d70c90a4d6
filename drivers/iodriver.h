// Local I/O driver and module identification.
#pragma once

#include <cstdint>

struct IoSlotConfig {
    const uint8_t* config;  // the slot's configuration data, null when none
    uint8_t status;         // query status, then the display character
    char name[11];          // five fill characters, then the six-character module name
    uint16_t di, dq, ai, aq;
    uint8_t ok;             // configured flag
};

constexpr uint16_t IO_EMPTY = 0xFF;

int get_io_info(uint16_t* ids, int a, int b);
int IoInit(const uint16_t* ids, int count);
int IoCfg(IoSlotConfig* slot_record, int slot);
// The query half of IoCfg alone: the name, counts and status of the module found in the slot,
// without configuring it (for a module that does not match the configuration).
int IoQuery(IoSlotConfig* slot_record, int slot);
void IoGetIs(uint8_t* address, int slot, int flags, int bits);
void IoGetAIs(uint8_t* address, int slot, int offset, int count);
void IoPutQs(const uint8_t* address, int slot, int flags, int bits);
void IoPutAQs(const uint8_t* address, int slot, int offset, int count);
void IoService(int slot);
int IoStop();
int io_driver(int request, int slot);
// True when the slot holds a remote-I/O bus module (its I/O is placed by its configuration).
bool IoIsBusModule(const IoSlotConfig& slot);
void write_io_eeprom(int slot, uint16_t node_count);
// Line-termination control of the serial ports on the I/O module; the last value written stays
// in IoTermValue.
void IoTermSet(uint8_t control);
extern uint8_t IoTermValue;

// Calibration pass-through: buffer = length byte and packet data; the answer replaces it.
int IoCal(uint8_t* buffer);
