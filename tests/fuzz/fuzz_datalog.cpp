// Data-log tables as a download may bring them: whatever the bytes, starting the logger and a
// few passes of sampling and writing stay inside the table, the rings and the register image.
#include <cstdint>
#include <cstring>

#include "core/cfmgr.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > datalog_table.capacity)
        return 0;
    std::memcpy(datalog_table.data, data, size);
    datalog_table.size = static_cast<uint32_t>(size);
    // A new check word every input, so every table is started.
    static uint32_t generation = 0;
    datalog_table.check = ++generation;
    LOG_Start();
    LogEnable = 1;
    for (int i = 0; i < 4; ++i) {
        SR_Put(44, static_cast<uint16_t>(SR(44) + 7));  // the clock moves on
        LOG_Update();
    }
    for (const LogRunRecord& r : LogRun)
        if (r.rows > r.capacity || uint32_t {r.ring_start} + r.ring_size > LOG_RAW_SIZE)
            __builtin_trap();
    return 0;
}
