// The block library of bench_iec_vm: BCOUNT (enable, count) counts its calls while enabled.
#include <cstdint>

#include "iec/vm/t5vmdb.h"

extern "C" {

int T5Blocks_IsValid() { return 1; }

const char* T5Blocks_GetBlockName(int id) { return id == 1 ? "BCOUNT" : nullptr; }

int32_t BCOUNT(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    if (cmd == 3)  // instance-data size
        return 4;
    if (cmd != 0)
        return 0;
    auto* count = static_cast<int32_t*>(inst);
    if (T5_Seg(db, T5SEG_DATA8)[args[0]])
        ++*count;
    T5_Seg<int32_t>(db, T5SEG_DATA32)[args[1]] = *count;
    return 0;
}

}  // extern "C"
