// Data-log tables as a download may bring them: whatever the bytes, starting the logger and
// passes of sampling and of writing rows as CSV lines stay inside the table, the rings, the line
// and the register image.
#include <cstdint>
#include <cstring>

#include "core/cfmgr.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > datalog_table.capacity)
        return 0;
    std::memcpy(datalog_table.data, data, size);
    datalog_table.size = static_cast<uint32_t>(size);
    // Most inputs get the tag and their own size as the table length, so that the runs are spent
    // on the groups and items behind the header; one in eight keeps its header as it came.
    if (size >= 8 && (data[0] & 7) != 0) {
        PutLe32(datalog_table.data, static_cast<uint32_t>(size));
        PutLe32(datalog_table.data + 4, 0x444C4F47);
    }
    // A new check word every input, so every table is started.
    static uint32_t generation = 0;
    datalog_table.check = ++generation;
    LOG_Start();
    LogEnable = 1;
    for (int i = 0; i < 40; ++i) {
        SR_Put(44, static_cast<uint16_t>(SR(44) + 7));  // the clock moves on
        LOG_Update();
        // Every line written is whole: it ends with its CR LF inside the line buffer.
        const DpramChannel& c = dpram.logger;
        if (c.request != c.ack && c.operation == CFDL_WRITE &&
            (c.args[2] < 2 || c.args[2] >= sizeof LogFileWriteBuf || std::memcmp(LogFileWriteBuf + c.args[2] - 2, "\r\n", 2) != 0))
            __builtin_trap();
        // The data-logger channel answers every request at once, so the writer formats rows.
        dpram.logger.result = 0;
        dpram.logger.ack = dpram.logger.request;
    }
    for (const LogRunRecord& r : LogRun)
        if (r.rows > r.capacity || uint32_t {r.ring_start} + r.ring_size > LOG_RAW_SIZE)
            __builtin_trap();
    return 0;
}
