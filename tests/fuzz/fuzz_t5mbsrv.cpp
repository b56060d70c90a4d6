// Modbus requests to the application's local server, as the tool port, the slave blocks and
// the UDP server hand them over: the first byte picks TCP framing (bit 0) and a named server
// (bit 1); the rest is the frame, in a buffer of its exact size. With bit 2 the bytes arrive
// instead on the serial line of an RTU slave block, which cuts them into frames itself. Each
// input is followed by an exchange that carries what was written into the variables.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "drivers/sci.h"
#include "iec/blocks/t5vmstfb.h"
#include "iec/vm/t5vmfbl.h"

#include "fuzz_t5mb.h"
#include "iec/comm/t5mb.h"
#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

namespace {

T5VmDb* g_db = nullptr;
int g_line[2] = {-1, -1};
uint64_t g_rtu[556 / 8 + 1];
// run, settings, station, open (indexes from the seed's symbols, in declaration order).
uint16_t g_args[4];

// The RTU slave block reads the line's bytes, as many calls as it needs.
void OverTheLine(const uint8_t* data, size_t n)
{
    if (g_line[0] < 0)
        return;
    T5stfb_MBSLAVERTU(T5FBCMD_INITINSTANCE, g_db, nullptr, g_rtu, g_args);
    for (size_t at = 0; at < n;) {
        const ssize_t k = write(g_line[1], data + at, n - at);
        if (k <= 0)
            break;
        at += static_cast<size_t>(k);
        for (int i = 0; i < 4; ++i)
            T5stfb_MBSLAVERTU(T5FBCMD_EXECUTE, g_db, nullptr, g_rtu, g_args);
    }
    for (int i = 0; i < 4; ++i)
        T5stfb_MBSLAVERTU(T5FBCMD_EXECUTE, g_db, nullptr, g_rtu, g_args);
    uint8_t junk[512];
    while (read(g_line[1], junk, sizeof junk) > 0) {
    }
    T5stfb_MBSLAVERTU(T5FBCMD_EXITINSTANCE, g_db, nullptr, g_rtu, g_args);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_db = fuzzmb::Load();
    if (!g_db)
        return 0;
    // The seed's indexes: run 3 and open 4 among the 8-bit variables (after c0 and d3),
    // settings 2 among the STRINGs (after text), station 3 among the 32-bit ones.
    g_args[0] = 3;
    g_args[1] = 2;
    g_args[2] = 3;
    g_args[3] = 4;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, g_line) == 0)
        sci0_state.FileDes = g_line[0];
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_db || size < 1)
        return 0;
    fuzzmb::Restore();
    if (data[0] & 4) {
        OverTheLine(data + 1, size - 1);
        T5MB_Exchange(g_db);
        return 0;
    }
    const int tcp = data[0] & 1;
    const char* name = (data[0] & 2) ? "plant" : nullptr;
    const size_t n = size - 1;
    std::unique_ptr<uint8_t[]> frame(new uint8_t[n ? n : 1]);
    std::memcpy(frame.get(), data + 1, n);
    std::unique_ptr<uint8_t[]> answer(new uint8_t[T5MB_ANSWER_MAX]);
    const int got = T5MB_ServeExID(g_db, frame.get(), static_cast<uint32_t>(n), answer.get(), tcp, 0, name);
    if (got < 0 || got > static_cast<int>(T5MB_ANSWER_MAX))
        __builtin_trap();
    T5MB_Exchange(g_db);
    return 0;
}
