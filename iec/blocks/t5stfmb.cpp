// The Modbus server's device identification set by the application.
#include <cstring>
#include <initializer_list>

#include "iec/blocks/t5fbargs.h"
#include "iec/blocks/t5stfarg.h"
#include "iec/blocks/t5stfslots.h"
#include "iec/comm/t5mb.h"
#include "iec/vm/t5tools.h"

using namespace t5stf;

namespace {

// The most identification words passed on, whatever the size of the array.
constexpr uint32_t IDENT_WORDS = 8;

// Words of the DATA array, no more than its segment holds after its first element.
uint32_t Words(T5VmDb* db, const uint8_t* p)
{
    if (!p)
        return 0;
    // The array is looked for in the constant segment and then in DATA16; a pointer in neither
    // yields 0 words. With 6 bytes left in its segment, 3 words are copied.
    for (const unsigned seg : {T5SEG_CTSEG, T5SEG_DATA16}) {
        const uint8_t* start = T5_Seg(db, seg);
        const uint8_t* end = start + T5_SegBytes(db->table[seg]);
        if (p >= start && p < end) {
            const uint32_t n = static_cast<uint32_t>(end - p) / 2;
            return n < IDENT_WORDS ? n : IDENT_WORDS;
        }
    }
    return 0;
}

}  // namespace

// When the result slot is locked, nothing happens. The three texts go into local buffers and up to
// eight words are copied byte by byte, since the array may not be 2-byte aligned; unused words
// stay zero. The server's answer is written as the result byte.
int _STFS_MBSLAVEIDENT(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (Locked(db, Arg(args, 0), T5LOCK_DATA8))
        return 1;
    char vendor[256], product[256], revision[256];
    t5fb::CopyText(db, Arg(args, 1), vendor);
    t5fb::CopyText(db, Arg(args, 2), product);
    t5fb::CopyText(db, Arg(args, 3), revision);
    const auto* data = static_cast<const uint8_t*>(T5Tools_GetD16Array(db, Arg(args, 4)));
    const uint32_t n = Words(db, data);
    uint16_t words[IDENT_WORDS] = {};
    for (uint32_t k = 0; k < n; ++k)
        std::memcpy(&words[k], data + 2 * k, 2);
    Put<uint8_t>(db, T5SEG_DATA8, Arg(args, 0),
                 static_cast<uint8_t>(T5MBSrv_SetDevIdent(vendor, product, revision, words, n)));
    return 1;
}
