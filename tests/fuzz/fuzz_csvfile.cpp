// CSV register files as a card may hold them, read with every kind of request: no value may be
// stored outside the requester's buffer, whatever the file and the request.
#include <cstdint>
#include <cstring>

#include "core/hdisk_cf.h"
#include "core/util.h"
#include "fuzz_card.h"

namespace {
constexpr size_t kHead = 16;  // request fields taken from the input
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kHead || !fuzzcard::Put("F.CSV", data + kHead, size - kHead))
        return 0;

    static char name[] = "A:\\F.CSV";
    static uint8_t buffer[2400 + 8];
    static uint8_t table[32];
    static int32_t count;
    std::memcpy(table, data + 8, 8);  // two typed-table entries from the input
    std::memset(table + 8, 0, sizeof table - 8);
    CfFileRequest r {};
    r.format = 1;
    r.name = CF_Area(name, sizeof name);
    r.data = CF_Area(buffer, 2400);  // the guard bytes after it must stay untouched
    r.type = data[0] % 11;
    r.count = GetLe32(data + 1) & 0x03FF03FF;
    r.count_out = CF_Area(&count, sizeof count);
    r.selector = static_cast<int32_t>(GetLe32(data + 4));
    r.w8 = data[5] & 1 ? (CF_SUBTYPE_READ_TABLE | 64u << 16) : 0;
    r.w9 = CF_Area(table, sizeof table);
    std::memset(buffer + 2400, 0xA5, 8);
    CF_ReadFile(0, &r);
    for (int i = 0; i < 8; ++i)
        if (buffer[2400 + i] != 0xA5)
            __builtin_trap();
    return 0;
}
