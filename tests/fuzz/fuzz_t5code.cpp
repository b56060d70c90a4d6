// Compiled IEC codes as a download may bring them: the code check, the sizing and the build of
// the database with its variable map and retain slices, look-ups and paths through the map, a
// few cycles and a hot build with the same code, and the shutdown, whatever the bytes. The first input byte chooses the form: even, the rest is the code itself; odd, the
// rest patches a valid template code, three bytes a patch (offset low, offset high, value).
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"
#include "iec/vm/t5vmmap.h"
#include "iec/vm/t5vmtic.h"

namespace {

// Databases above this are sized but not built: the fuzzer looks for faults, not for memory.
constexpr uint32_t MAX_DB = 4u << 20;

std::vector<uint8_t> g_seed;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::ifstream f(FUZZ_T5CODE_SEED, std::ios::binary);
    g_seed.assign(std::istreambuf_iterator<char>(f), {});
    T5VMTic_StepLimit = 2000;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    std::vector<uint8_t> bytes;
    if ((data[0] & 1) && !g_seed.empty()) {
        bytes = g_seed;
        for (size_t i = 1; i + 3 <= size; i += 3)
            bytes[(data[i] | data[i + 1] << 8) % bytes.size()] = data[i + 2];
    } else {
        bytes.assign(data + 1, data + size);
    }
    // Exactly sized, so a read past the code is caught.
    std::vector<uint8_t> exact(bytes);
    const T5Code code{exact.empty() ? nullptr : exact.data(), static_cast<uint32_t>(exact.size())};
    if (T5VMCode_CheckCode(&code))
        return 0;
    T5DbTable dir[T5SEG_COUNT];
    if (T5VM_GetDBSize(&code, dir))
        return 0;
    const uint32_t total = T5VM_GetTotalDBSize(dir);
    if (total > MAX_DB)
        return 0;
    std::vector<uint64_t> mem((total + 7) / 8, 0);
    auto* db = reinterpret_cast<T5VmDb*>(mem.data());
    std::memcpy(db->table, dir, sizeof dir);
    T5VM_BuildDBMainLinks(db);
    if (T5VM_Build(&code, db))
        return 0;
    uint32_t pos;
    for (T5MapItem* item = T5Map_GetFirst(db, &pos); item; item = T5Map_GetNext(db, &pos)) {
        uint8_t desc[300];
        T5Map_GetDesc(db, pos, desc);
        T5Map_GetTypeName(db, item);
        T5Map_GetProfileName(db, item);
        T5Map_GetVSI(db, item);
    }
    uint16_t type;
    for (const char* path : {"a", "ARR[3]", "str", "grid[1,2].X", "grid[1,2].Y", "grid[0,0]", "none.x"})
        T5VmSyb_ParseSingle(db, path, &type);
    for (uint32_t tick = 1000; tick < 1003; ++tick)
        T5VM_Cycle(db, tick);
    if (T5VM_CanHOTStart(&code, db) == 0 && T5VM_BuildHOT(&code, db, 2000) == 0)
        T5VM_Cycle(db, 2001);
    T5VM_ShutDown(db, nullptr);
    return 0;
}
