// The AS-i configuration of a downloaded code: sizing, build and link of the master blocks and
// items, exchanges, profiles and close, whatever the configuration's bytes. The input patches a
// template application from its configuration on (three bytes a patch: offset low, offset high,
// value); what follows the first 0xFF 0xFF pair fills the masters' images.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "iec/comm/t5asi.h"
#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

namespace {

constexpr uint32_t MAX_DB = 4u << 20;
std::vector<uint8_t> g_seed;
uint32_t g_at = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::ifstream f(FUZZ_T5ASI_SEED, std::ios::binary);
    g_seed.assign(std::istreambuf_iterator<char>(f), {});
    const T5Code code{g_seed.data(), static_cast<uint32_t>(g_seed.size())};
    if (const uint8_t* p = g_seed.empty() ? nullptr : T5VMCode_AsiConfig(&code))
        g_at = static_cast<uint32_t>(p - g_seed.data());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_at)
        return 0;
    std::vector<uint8_t> bytes = g_seed;
    const uint32_t span = static_cast<uint32_t>(bytes.size()) - g_at;
    size_t i = 0;
    for (; i + 3 <= size && !(data[i] == 0xFF && data[i + 1] == 0xFF); i += 3)
        bytes[g_at + (data[i] | data[i + 1] << 8) % span] = data[i + 2];
    const uint8_t* fill = i + 2 < size ? data + i + 2 : nullptr;
    const size_t fillLen = fill ? size - i - 2 : 0;
    const T5Code code{bytes.data(), static_cast<uint32_t>(bytes.size())};
    T5DbTable dir[T5SEG_COUNT];
    if (T5VM_GetDBSize(&code, dir) || T5VM_GetTotalDBSize(dir) > MAX_DB)
        return 0;
    std::vector<uint64_t> mem((T5VM_GetTotalDBSize(dir) + 7) / 8, 0);
    auto* db = reinterpret_cast<T5VmDb*>(mem.data());
    std::memcpy(db->table, dir, sizeof dir);
    T5VM_BuildDBMainLinks(db);
    if (T5VM_Build(&code, db) == 0) {
        for (int cycle = 0; cycle < 2; ++cycle) {
            for (uint16_t m = 0; m < T5VMAsi_MasterCount(db); ++m) {
                T5AsiMaster* ms = T5VMAsi_Master(db, m);
                if (ms && fillLen) {
                    auto* raw = reinterpret_cast<uint8_t*>(ms) + 8;
                    for (size_t k = 0; k < sizeof(T5AsiMaster) - 8; ++k)
                        raw[k] = fill[(k + cycle) % fillLen];
                }
            }
            T5VMAsi_Exchange(db);
        }
        uint8_t profiles[256];
        T5VMAsi_GetMasterProfiles(db, fillLen ? fill[0] : 1, profiles);
        T5VMAsi_HotStart(&code, db);
        T5VM_ShutDown(db, nullptr);
    }
    return 0;
}
