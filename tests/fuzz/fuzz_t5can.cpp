// The CAN definition of a downloaded code: its check, the sizing and the build of the port,
// message and signal records, and exchanges that run every signal over message data taken from
// the input, whatever the definition's bytes. The input patches the definition of a template
// application (three bytes a patch: offset low, offset high within the definition's bytes, value);
// what follows the first 0xFF 0xFF pair is the data every message holds for the exchanges.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/util.h"
#include "iec/comm/t5can.h"
#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

namespace {

constexpr uint32_t MAX_DB = 4u << 20;

std::vector<uint8_t> g_seed;
uint32_t g_first = 0;  // the definition's bytes: from the first record to the header's end

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::ifstream f(FUZZ_T5CAN_SEED, std::ios::binary);
    g_seed.assign(std::istreambuf_iterator<char>(f), {});
    const T5Code code{g_seed.data(), static_cast<uint32_t>(g_seed.size())};
    if (const uint8_t* def = g_seed.empty() ? nullptr : T5VMCode_GetCanDef(&code))
        g_first = GetLe32(def + 12);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_seed.empty() || !g_first)
        return 0;
    std::vector<uint8_t> bytes = g_seed;
    const T5Code seed{g_seed.data(), static_cast<uint32_t>(g_seed.size())};
    const uint32_t head = static_cast<uint32_t>(T5VMCode_GetCanDef(&seed) - g_seed.data());
    const uint32_t span = head + 32 - g_first;
    size_t i = 0;
    for (; i + 3 <= size && !(data[i] == 0xFF && data[i + 1] == 0xFF); i += 3)
        bytes[g_first + (data[i] | data[i + 1] << 8) % span] = data[i + 2];
    const uint8_t* frame = i + 2 <= size ? data + i + 2 : nullptr;
    const size_t frameLen = frame ? size - i - 2 : 0;

    const T5Code code{bytes.data(), static_cast<uint32_t>(bytes.size())};
    const int checked = T5VMCan_CheckDef(&code);
    T5DbTable dir[T5SEG_COUNT];
    if (T5VM_GetDBSize(&code, dir)) {
        if (!checked)
            __builtin_trap();  // a sound definition must size
        return 0;
    }
    const uint32_t total = T5VM_GetTotalDBSize(dir);
    if (total > MAX_DB)
        return 0;
    std::vector<uint64_t> mem((total + 7) / 8, 0);
    auto* db = reinterpret_cast<T5VmDb*>(mem.data());
    std::memcpy(db->table, dir, sizeof dir);
    T5VM_BuildDBMainLinks(db);
    if (T5VM_Build(&code, db) == 0) {
        // No sockets: the records alone are exchanged, every message as if just received.
        T5VMCan_Close(db);
        for (uint32_t cycle = 0; cycle < 3; ++cycle) {
            T5CanMsg* m = T5_Seg<T5CanMsg>(db, T5SEG_CANMSGS);
            for (uint16_t k = 0; k < db->table[T5SEG_CANMSGS].used; ++k) {
                if (frame && frameLen)
                    std::memcpy(m[k].data, frame + (k % frameLen), std::min<size_t>(8, frameLen - k % frameLen));
                m[k].flags |= T5CANM_RECEIVED;
            }
            T5VMCan_Exchange(db, 86399990 + cycle * 7);
            uint8_t buf[8];
            uint32_t id, len;
            T5VMCan_RcvAppMsg(db, "", &id, &len, buf);
            T5VMCan_SendAppMsg(db, "2", 0x123, 8, buf, 1);
        }
    }
    T5VM_ShutDown(db, nullptr);
    return 0;
}
