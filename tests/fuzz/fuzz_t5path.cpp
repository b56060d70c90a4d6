// Variable paths as the web HMI takes them from its clients: the published variable a dotted
// name starts with, and the member and element path after it, against an application with
// arrays and nested structures.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"
#include "iec/vm/t5vmmap.h"

namespace {

std::vector<uint8_t> g_code;
std::vector<uint64_t> g_mem;
T5Code g_t5code;
T5VmDb* g_db = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::ifstream f(FUZZ_T5PATH_SEED, std::ios::binary);
    g_code.assign(std::istreambuf_iterator<char>(f), {});
    g_t5code = {g_code.data(), static_cast<uint32_t>(g_code.size())};
    T5DbTable dir[T5SEG_COUNT];
    if (g_code.empty() || T5VM_GetDBSize(&g_t5code, dir))
        return 0;
    g_mem.assign((T5VM_GetTotalDBSize(dir) + 7) / 8, 0);
    g_db = reinterpret_cast<T5VmDb*>(g_mem.data());
    std::memcpy(g_db->table, dir, sizeof dir);
    T5VM_BuildDBMainLinks(g_db);
    if (T5VM_Build(&g_t5code, g_db))
        g_db = nullptr;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_db)
        return 0;
    const std::string path(reinterpret_cast<const char*>(data), size);
    uint16_t type;
    T5VmSyb_ParseSingle(g_db, path.c_str(), &type);
    const char* cursor = path.c_str();
    Zelmar_T5VmSyb_GetMapItem(g_db, &cursor);
    return 0;
}
