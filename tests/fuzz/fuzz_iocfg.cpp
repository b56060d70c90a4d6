// Slot configuration data of the stored I/O configuration, read by the local I/O driver for any
// module table row: configure from arbitrary bytes held exactly in a buffer of the input's size,
// then a scan's worth of messages. Register references from the data must stay inside the image.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drivers/iodriver.h"
#include "fuzz_io_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        fuzzio::Start("slot0 ZIO240\nslot1 ZGN700\n");
        return true;
    }();
    (void)ready;
    if (size < 2)
        return 0;
    const int slot = data[0] & 1;
    tbl[slot].row = (data[0] >> 1) < IO_ROWS ? data[0] >> 1 : ROW_NONE;
    tbl[slot].flags = 0;
    std::vector<uint8_t> config(data + 2, data + size);
    IoSlotConfig c {};
    c.config = config.empty() ? nullptr : config.data();
    c.config_size = static_cast<uint32_t>(config.size());
    IoCfg(&c, slot);
    std::vector<uint16_t> words(64);
    std::vector<uint8_t> bits(8);
    for (uint8_t opcode : {IO_GET_DI, IO_GET_AI, IO_PUT_DO, IO_PUT_AO, IO_SERVICE, IO_STOP, IO_START}) {
        if (!(data[1] & (1u << (opcode & 7))))
            continue;
        IoMessage m {};
        m.opcode = opcode;
        m.slot = static_cast<uint8_t>(slot);
        m.count = opcode == IO_GET_DI || opcode == IO_PUT_DO ? 4 : 14;
        m.buffer = opcode == IO_GET_DI || opcode == IO_PUT_DO ? bits.data() : reinterpret_cast<uint8_t*>(words.data());
        m.capacity = opcode == IO_GET_DI || opcode == IO_PUT_DO ? 8 : 128;
        io_driver(&m);
    }
    return 0;
}
