// What a remote event server sends a link: the input is the byte stream of the connection,
// written into a socket pair that stands in for it and taken by the link's receive and
// acknowledge steps (frame heads, lengths, events and change records of any shape), with the
// tick moving on between steps. The first byte chooses the link (one of a partner pair) and the
// size of the writes. The same bytes are also decoded once as a whole frame.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "iec/comm/t5ea.h"
#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

namespace {

std::vector<uint8_t> g_code;
std::vector<uint64_t> g_mem, g_pristine;
T5Code g_t5code;
T5VmDb* g_db = nullptr;
bool g_ownNet = false;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A link in error connects anew: its attempts stay in a network namespace of the target's own.
    g_ownNet = unshare(CLONE_NEWNET) == 0;
    std::ifstream f(FUZZ_T5EAX_SEED, std::ios::binary);
    g_code.assign(std::istreambuf_iterator<char>(f), {});
    g_t5code = {g_code.data(), static_cast<uint32_t>(g_code.size())};
    T5DbTable dir[T5SEG_COUNT];
    if (g_code.empty() || T5VM_GetDBSize(&g_t5code, dir))
        return 0;
    g_mem.assign((T5VM_GetTotalDBSize(dir) + 7) / 8, 0);
    g_db = reinterpret_cast<T5VmDb*>(g_mem.data());
    std::memcpy(g_db->table, dir, sizeof dir);
    T5VM_BuildDBMainLinks(g_db);
    if (T5VM_Build(&g_t5code, g_db) || g_db->table[T5SEG_EAXLINKS].used != 2) {
        g_db = nullptr;
        return 0;
    }
    g_pristine = g_mem;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_db || size < 1)
        return 0;
    g_mem = g_pristine;
    const uint32_t link = data[0] & 1;
    const size_t chunk = (data[0] >> 1) + 1u;
    ++data, --size;
    T5EAX_ProcessFrame(g_db, link, data, static_cast<uint32_t>(size));
    if (!g_ownNet)
        return 0;

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends) != 0)
        return 0;
    auto* l = T5_Seg<T5EaxLink>(g_db, T5SEG_EAXLINKS) + link;
    l->socket = ends[0];
    l->state = T5EAX_RECEIVING;
    uint32_t tick = 1000;
    uint8_t sink[256];
    for (size_t at = 0; at < size && l->socket == ends[0];) {
        const size_t n = chunk < size - at ? chunk : size - at;
        if (write(ends[1], data + at, n) != static_cast<ssize_t>(n))
            break;
        at += n;
        for (int k = 0; k < 3 && l->socket == ends[0]; ++k) {
            T5EAX_Activate(g_db, tick);
            tick += 700;
            while (read(ends[1], sink, sizeof sink) > 0) {
            }
            if (l->received > l->expected && l->expected >= 4)
                __builtin_trap();
        }
    }
    // A link in error closed the socket itself; otherwise it is closed here. A link that
    // reopened holds a connection of its own (to a port nothing listens on).
    if (l->socket == ends[0])
        close(ends[0]);
    T5EAX_Close(g_db);
    close(ends[1]);
    return 0;
}
