#include "iec/blocks/t5vmstf.h"

#include "core/util.h"
#include "iec/vm/t5vmlog.h"

// The slot functions come with their families; until a slot is filled, a call of it stops the
// application as an unknown function does.
const T5StfFunction _STFS[T5STF_SLOTS] = {};

int T5VMStf_Execute(T5VmDb* db, const uint8_t* words)
{
    const uint16_t n = GetLe16(words);
    if (n < T5STF_SLOTS && _STFS[n]) {
        if (const int rc = _STFS[n](db, words + 4, n))
            return rc;
        if (n == T5STF_FATALSTOP)
            return 0;
    }
    T5VMLog_Push(db, 17, n, 0);
    return 0;
}
