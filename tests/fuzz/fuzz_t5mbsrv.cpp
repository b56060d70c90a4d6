// Modbus requests to the application's local server, as the tool port, the slave blocks and
// the UDP server hand them over: the first byte picks TCP framing (bit 0) and a named server
// (bit 1); the rest is the frame, in a buffer of its exact size. Each input is followed by an
// exchange that carries what was written into the variables.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "iec/comm/t5mb.h"
#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

namespace {

std::vector<uint8_t> g_code;
std::vector<uint64_t> g_mem, g_pristine;
T5Code g_t5code;
T5VmDb* g_db = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::ifstream f(FUZZ_T5MB_SEED, std::ios::binary);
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
    else
        g_pristine = g_mem;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_db || size < 1)
        return 0;
    g_mem = g_pristine;
    const int tcp = data[0] & 1;
    const char* name = (data[0] & 2) ? "plant" : nullptr;
    const size_t n = size - 1;
    std::unique_ptr<uint8_t[]> frame(new uint8_t[n ? n : 1]);
    std::memcpy(frame.get(), data + 1, n);
    std::unique_ptr<uint8_t[]> answer(new uint8_t[T5MB_ANSWER_MAX]);
    const int got = T5MB_ServeExID(g_db, frame.get(), static_cast<uint32_t>(n), answer.get(), tcp, 0, name);
    if (got < 0 || got > static_cast<int>(T5MB_ANSWER_MAX))
        __builtin_trap();
    T5MB_Exchange(g_db);
    return 0;
}
