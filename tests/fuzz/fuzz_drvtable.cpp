// Downloaded protocol-driver tables that say anything: each entry is checked as the start checks
// it, and every entry it accepts is bound (devices, messages, buffers, registers) and run through
// the scan's machines and the transfer walk with a driver that has no entry points. Nothing may
// be read or written outside the table, the message buffers or the register image.
// Input: one byte of format version, then the table.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/plc_regs.h"
#include "core/timer.h"
#include "core/util.h"
#include "serial/promgr.h"
#include "serial/promgr_internal.h"

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_drvtable: %s\n", what);
        std::abort();
    }
}

// Read independently of the parser: a record walk of count records from offset.
bool Inside(const uint8_t* t, uint32_t size, uint32_t offset, uint32_t count, uint32_t length_at, uint32_t min)
{
    uint64_t at = offset;
    for (uint32_t k = 0; k < count; ++k) {
        if (at + min > size)
            return false;
        const uint32_t len = t[at + length_at] | t[at + length_at + 1] << 8;
        if (len < min || at + len > size)
            return false;
        at += len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size - 1 > 1 << 16)
        return 0;
    const uint32_t format = data[0];
    const auto n = static_cast<uint32_t>(size - 1);
    std::memcpy(PmgrRunTable, data + 1, n);
    PmgrRunSize = n;
    PmgrFormat = format;
    PmgrRunCount = PMGR_DRIVERS;
    SR_Put(5, 2);
    for (int i = 0; i < PMGR_DRIVERS; ++i) {
        dcb[i] = DrvControlBlock {};
        pmgr_host[i] = PmgrHost {};
        PmgrEntry e;
        if (!PMGR_ParseEntry(PmgrRunTable, n, format, i, e))
            continue;
        Check(e.image_start < e.image_end && e.image_end + uint64_t {drvdef::PC_BYTES} <= n, "port configuration outside");
        Check(Inside(PmgrRunTable, n, e.device_offset, e.device_count, drvdef::DD_LENGTH, drvdef::DD_MIN), "device outside");
        Check(Inside(PmgrRunTable, n, e.message_offset, e.message_count, drvdef::MD_LENGTH, drvdef::MD_MIN), "message outside");
        Check(e.split <= e.message_count && e.device_count >= 1 && e.device_count <= PMGR_DEVICES, "counts");
        pmgr_host[i].e = e;
        dcb[i].state = 1;
        pmgr_host[i].bound = PmgrBind(i);
        if (!pmgr_host[i].bound)
            dcb[i].state = 0;
    }
    for (int pass = 0; pass < 4; ++pass) {
        for (int i = 0; i < PMGR_DRIVERS; ++i)
            PMGR_TheLoop(i);
        PMGR_Scan();
        sysDTic += 50;
    }
    PmgrRunSize = PmgrRunCount = 0;
    return 0;
}
