// The event server against what a client sends: acknowledgements of any length, head and mask,
// frame limits and garbage, over a stream socket pair standing in for the connection, mixed
// with events posted to the queues and the tick moving on.
// Input: records of one op byte and its bytes: op 0 (n, bytes) from the client; op 1 (k) the
// tick advances k x 50 ms; op 2 (kind, id, n, bytes) an event for every client; op 3 a server
// step; op 4 (n, bytes) a trace.
#include <cstdint>
#include <cstring>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "iec/comm/t5evs.h"

namespace {

std::vector<uint64_t> g_block;
bool g_ownNet = false;
const T5EvsSettings g_settings{{1024, 0, 8000, 16000}, {0, 0, 0, 0}, 0};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The server's listening socket stays in a network namespace of the target's own.
    g_ownNet = unshare(CLONE_NEWNET) == 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_ownNet)
        return 0;
    g_block.assign(T5Evs_GetMemorySize(&g_settings) / 8 + 1, 0);
    void* block = g_block.data();
    if (T5Evs_Open(block, &g_settings))
        return 0;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends) != 0) {
        T5Evs_Close(block);
        return 0;
    }
    T5Evs_Place(block, 0)->socket = ends[0];
    uint32_t now = 1000;
    size_t at = 0;
    uint8_t sink[4096];
    while (at < size) {
        const uint8_t op = data[at++] % 5;
        if (op == 0 && at < size) {
            const size_t n = data[at] < size - at - 1 ? data[at] : size - at - 1;
            if (send(ends[1], data + at + 1, n, MSG_NOSIGNAL) < 0) {
            }
            at += 1 + n;
        } else if (op == 1 && at < size) {
            now += 50u * data[at++];
        } else if (op == 2 && at + 3 <= size) {
            const size_t n = data[at + 2] < size - at - 3 ? data[at + 2] : size - at - 3;
            T5Evs_Event(block, data[at], data[at + 1], static_cast<uint8_t>(n), data + at + 3);
            at += 3 + n;
        } else if (op == 4 && at < size) {
            char text[256] = {};
            const size_t n = data[at] < size - at - 1 ? data[at] : size - at - 1;
            std::memcpy(text, data + at + 1, n < 255 ? n : 255);
            T5Evs_Trace(block, text);
            at += 1 + n;
        }
        T5Evs_Activate(block, now);
        while (read(ends[1], sink, sizeof sink) > 0) {
        }
    }
    T5Evs_Close(block);
    close(ends[1]);
    return 0;
}
