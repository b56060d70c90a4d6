#include "drivers/iodriver.h"

#include <algorithm>
#include <cstring>

#include "core/hdisk.h"
#include "net/dpr.h"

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

int IoCfg(IoSlotConfig* slot_record, int slot)
{
    if (slot >= 2) {
        // The Ethernet option's entry: its record is the Ethernet configuration, which the
        // Ethernet side parses; the bytes up to the block's end bound every read of it.
        EtnConfp = slot_record->config;
        EtnConfSize = 0;
        if (EtnConfp) {
            const uint8_t* end = io_config_bl.data + std::min<uint32_t>(io_config_bl.size, sizeof io_config_bl.data);
            EtnConfSize = EtnConfp < end ? static_cast<uint32_t>(end - EtnConfp) : 0;
        }
    }
    return IoQuery(slot_record, slot);
}

int IoQuery(IoSlotConfig* slot_record, int slot)
{
    if (slot >= 2)
        std::memcpy(slot_record->name, "     RJM520", 11);
    slot_record->di = slot_record->dq = slot_record->ai = slot_record->aq = 0;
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
