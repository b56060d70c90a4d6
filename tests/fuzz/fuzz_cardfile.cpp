// Program files and register clone files as a card may hold them: whatever the bytes, the
// readers stay inside the download image and the clone buffer, and a file is either taken whole
// or refused.
#include <cstdint>

#include "core/cfmgr.h"
#include "core/plc_regs.h"
#include "fuzz_card.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] & 1) {
        fuzzcard::Put("F.PGM", data + 1, size - 1);
        PgmFileHeader header {};
        uint8_t info[80];
        const int32_t r = PgmReadFile("A:\\F.PGM", &header, info);
        if (r != 0 && r != CFM_MALFORMED && r != CFM_TOO_LARGE)
            __builtin_trap();
    } else {
        fuzzcard::Put("F.DAT", data + 1, size - 1);
        static uint8_t image[PLC_REG_SIZE];
        const int32_t r = CloneReadFile("A:\\F.DAT", image);
        if (r == 0 && size - 1 < PLC_REG_SIZE + 2)
            __builtin_trap();
    }
    return 0;
}
