// The Modbus targets' database: the seed application built by the code builder, kept pristine
// so that each input starts from it.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

namespace fuzzmb {

inline std::vector<uint8_t> g_code;
inline std::vector<uint64_t> g_mem, g_pristine;
inline T5Code g_t5code;

// The built database, or null when the seed cannot be loaded.
inline T5VmDb* Load()
{
    std::ifstream f(FUZZ_T5MB_SEED, std::ios::binary);
    g_code.assign(std::istreambuf_iterator<char>(f), {});
    g_t5code = {g_code.data(), static_cast<uint32_t>(g_code.size())};
    T5DbTable dir[T5SEG_COUNT];
    if (g_code.empty() || T5VM_GetDBSize(&g_t5code, dir))
        return nullptr;
    g_mem.assign((T5VM_GetTotalDBSize(dir) + 7) / 8, 0);
    auto* db = reinterpret_cast<T5VmDb*>(g_mem.data());
    std::memcpy(db->table, dir, sizeof dir);
    T5VM_BuildDBMainLinks(db);
    if (T5VM_Build(&g_t5code, db))
        return nullptr;
    g_pristine = g_mem;
    return db;
}

inline void Restore() { g_mem = g_pristine; }

}  // namespace fuzzmb
