// A block library for the tests, loaded by the runtime as its optional block library. Every
// command a handler receives is recorded in tb_events for the test to read.
#include <cstdint>
#include <cstring>

#include "iec/vm/t5vmdb.h"

namespace {

constexpr uint16_t EXECUTE = 0, CLASSSIZE = 2, INSTSIZE = 3, INITINSTANCE = 6, CANANYTYPE = 9, KEEPALIVE = 10,
                   NEEDKEEPALIVE = 11, SETNAME = 12;

int32_t* Dint(T5VmDb* db, uint16_t index) { return T5_Seg<int32_t>(db, T5SEG_DATA32) + index; }

}  // namespace

extern "C" {

struct TbEvent {
    char block[12];
    uint16_t command;
    char name[16];
};
TbEvent tb_events[1024];
int tb_nevents = 0;

static void Record(const char* block, uint16_t command, const char* name = "")
{
    if (tb_nevents >= 1024)
        return;
    TbEvent& e = tb_events[tb_nevents++];
    std::memset(&e, 0, sizeof e);
    std::strncpy(e.block, block, sizeof e.block - 1);
    e.command = command;
    std::strncpy(e.name, name, sizeof e.name - 1);
}

int T5Blocks_IsValid()
{
#ifdef TESTBLOCKS_INVALID
    return 0;
#else
    return 1;
#endif
}

const char* T5Blocks_GetBlockName(int id)
{
#ifdef TESTBLOCKS_NESTED
    static const char* const names[] = {nullptr, "TCOUNT", "TADD", "TNOANY", "TSIZE13", "TNEST"};
#else
    static const char* const names[] = {nullptr, "TCOUNT", "TADD", "TNOANY", "TSIZE13"};
#endif
    return id >= 1 && id < static_cast<int>(sizeof names / sizeof names[0]) ? names[id] : nullptr;
}

// TCOUNT (enable, count): counts its calls while enable is TRUE; instance data {count, keep-alives}.
int32_t TCOUNT(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    auto* data = static_cast<int32_t*>(inst);
    if (cmd == SETNAME)
        Record("TCOUNT", cmd, *reinterpret_cast<const char* const*>(args));
    else if (cmd != EXECUTE)
        Record("TCOUNT", cmd);
    switch (cmd) {
    case INSTSIZE: return 8;
    case INITINSTANCE: data[0] = data[1] = 0; return 0;
    case NEEDKEEPALIVE: return 1;
    case KEEPALIVE: ++data[1]; return 0;
    case CANANYTYPE: return 1;
    case EXECUTE:
        if (T5_Seg(db, T5SEG_DATA8)[args[0]])
            ++data[0];
        *Dint(db, args[1]) = data[0];
        return 0;
    default: return 0;
    }
}

// TADD (a, b) -> result, a custom function over DINT.
int32_t TADD(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    if (cmd == CANANYTYPE)
        return 1;
    if (cmd == EXECUTE)
        *Dint(db, args[2]) = *Dint(db, args[0]) + *Dint(db, args[1]);
    return 0;
}

int32_t TNOANY(uint16_t cmd, T5VmDb*, void*, void*, const uint16_t*)
{
    Record("TNOANY", cmd);
    return 0;
}

int32_t TSIZE13(uint16_t cmd, T5VmDb*, void*, void*, const uint16_t*)
{
    Record("TSIZE13", cmd);
    return cmd == CLASSSIZE ? 13 : cmd == INSTSIZE ? 4 : 0;
}

#ifdef TESTBLOCKS_NESTED
// Set by the test: what a block's wait does inside the cycle (main-loop passes).
void (*tb_nested)() = nullptr;

// TNEST (calls): counts its calls, running the test's wait between reading and writing its
// variable, as a block that waits for a serial answer would.
int32_t TNEST(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    if (cmd == CANANYTYPE)
        return 1;
    if (cmd != EXECUTE)
        return 0;
    const int32_t calls = *Dint(db, args[0]);
    if (tb_nested)
        tb_nested();
    *Dint(db, args[0]) = calls + 1;
    return 0;
}
#endif

}  // extern "C"
