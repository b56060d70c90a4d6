#include "ladder/logic.h"

#include "core/plc_regs.h"

// Only the end of a program is run yet: every program ends at once, as the empty program does,
// so the first-scan and resume bits are seen by exactly one scan.
int32_t LogicUpdate(const uint8_t*, uint32_t)
{
    SR_Put(2, 0);
    S_Put(1, false);
    S_Put(10, false);
    return -1;
}
