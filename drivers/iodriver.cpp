#include "drivers/iodriver.h"

// No I/O modules are fitted on this build: every slot reads empty and the point exchanges move
// nothing.
int get_io_info(uint16_t* ids, int, int)
{
    ids[0] = IO_EMPTY;
    ids[1] = IO_EMPTY;
    ids[2] = 64000;
    return 3;
}

int IoInit(const uint16_t*, int) { return 0; }

int IoCfg(IoSlotConfig* slot_record, int)
{
    slot_record->status = 0;
    slot_record->ok = 1;
    return 0;
}

void IoGetIs(uint8_t*, int, int, int) {}
void IoGetAIs(uint8_t*, int, int, int) {}
void IoPutQs(const uint8_t*, int, int, int) {}
void IoPutAQs(const uint8_t*, int, int, int) {}
void IoService(int) {}
int IoStop() { return 0; }
int io_driver(int, int) { return 0; }
bool IoIsBusModule(const IoSlotConfig&) { return false; }
void write_io_eeprom(int, uint16_t) {}

uint8_t IoTermValue = 0;

// No module carries the termination relays yet; the value is only kept.
void IoTermSet(uint8_t control) { IoTermValue = control; }

// No module is fitted: every slot answers as empty.
int IoCal(uint8_t* buffer)
{
    buffer[0] = 1;
    buffer[1] = 0x40;
    return 0;
}
