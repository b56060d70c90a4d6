// Answers to the application's Modbus client: the first byte picks the request (its low two
// bits), the transport (bits 2-3: TCP, serial RTU, serial ASCII, UDP) and a server error (bit 4);
// the rest is what arrived in the server's frame buffer. The serial and ASCII receivers also
// read the bytes from a pipe as if from the port. Each answer is followed by an exchange.
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <vector>

#include "fuzz_t5mb.h"
#include "iec/comm/t5mb.h"
#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

namespace {

T5VmDb* g_db = nullptr;
int g_pipe[2] = {-1, -1};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_db = fuzzmb::Load();
    if (pipe2(g_pipe, O_NONBLOCK) != 0)
        g_pipe[0] = g_pipe[1] = -1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_db || size < 1 || g_pipe[0] < 0)
        return 0;
    fuzzmb::Restore();
    T5ModbusServer* s = T5MB_Server(g_db, 1);
    T5ModbusRequest* r = T5MB_Request(g_db, 4u + (data[0] & 3));
    if (!s || !r)
        return 0;
    static constexpr uint16_t TRANSPORT[] = {T5MBT_TCP, T5MBT_SERIAL, T5MBT_SERIAL, T5MBT_UDP};
    const uint16_t transport = TRANSPORT[(data[0] >> 2) & 3];
    s->ascii = ((data[0] >> 2) & 3) == 2 ? T5MBA_ASCII : 0;
    const size_t n = size - 1 < T5MB_FRAME ? size - 1 : T5MB_FRAME;
    if (transport == T5MBT_SERIAL) {
        // The receiver takes what the port holds, within the frame buffer.
        if (write(g_pipe[1], data + 1, n) < 0)
            return 0;
        T5SerialPort port {g_pipe[0]};
        s->serial = port;
        s->transport = 1;
        s->timeout = 1000;
        s->sentAt = 0;
        s->done = 0;
        s->state = T5MBS_WAITING;
        T5MBComm_Receive(g_db, s, 1);
        uint8_t junk[512];
        while (read(g_pipe[0], junk, sizeof junk) > 0) {
        }
        if (s->done > T5MB_FRAME)
            __builtin_trap();
        s->serial.fd = -1;
    } else {
        std::memcpy(s->frame, data + 1, n);
        s->done = static_cast<uint16_t>(n);
    }
    s->error = (data[0] & 0x10) ? T5MBE_TIMEOUT : 0;
    s->asciiAnswer = s->ascii ? 1 : 0;
    T5MBFram_Extract(s, transport, 1, g_db, r);
    T5MB_Exchange(g_db);
    return 0;
}
