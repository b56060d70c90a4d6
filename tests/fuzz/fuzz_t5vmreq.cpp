// VM requests as a tool client sends them in code-1 questions: each input is a run of requests
// (u16 size, then the request) served against a database built from an application by the code
// builder, with the place's connect state, followed by a change-event scan that turns what the
// requests subscribed into event records for a client place.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "iec/comm/t5cs.h"
#include "iec/comm/t5ea.h"
#include "iec/comm/t5evs.h"
#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

namespace {

std::vector<uint8_t> g_code;
std::vector<uint64_t> g_mem, g_pristine;
T5Code g_t5code;
T5VmDb* g_db = nullptr;
std::vector<uint64_t> g_events;
int g_peer = -1;

void OpenEvents()
{
    // The server's listening socket stays in a network namespace of the target's own; without
    // one the scan runs without an event server.
    if (unshare(CLONE_NEWNET) != 0)
        return;
    // Port 0: a listening socket of the kernel's choice, nothing clashes.
    const T5EvsSettings s{{1024, 0, 8000, 16000}, {0, 0, 0, 0}, 0};
    g_events.assign(T5Evs_GetMemorySize(&s) / 8 + 1, 0);
    if (T5Evs_Open(g_events.data(), &s)) {
        g_events.clear();
        return;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends) != 0)
        return;
    T5EvsClient* c = T5Evs_Place(g_events.data(), 0);
    c->socket = ends[0];
    c->mask = T5EVSM_SYSTEM | T5EVSM_CHANGE | T5EVSM_VSI;
    c->state = 1;
    g_peer = ends[1];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::ifstream f(FUZZ_T5VMREQ_SEED, std::ios::binary);
    g_code.assign(std::istreambuf_iterator<char>(f), {});
    g_t5code = {g_code.data(), static_cast<uint32_t>(g_code.size())};
    T5DbTable dir[T5SEG_COUNT];
    if (g_code.empty() || T5VM_GetDBSize(&g_t5code, dir))
        return 0;
    g_mem.assign((T5VM_GetTotalDBSize(dir) + 7) / 8, 0);
    g_db = reinterpret_cast<T5VmDb*>(g_mem.data());
    std::memcpy(g_db->table, dir, sizeof dir);
    T5VM_BuildDBMainLinks(g_db);
    if (T5VM_Build(&g_t5code, g_db)) {
        g_db = nullptr;
        return 0;
    }
    OpenEvents();
    T5EA_Open(&g_t5code, g_db, g_events.empty() ? nullptr : g_events.data());
    g_pristine = g_mem;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_db || size < 1)
        return 0;
    g_mem = g_pristine;
    // First byte: bit 0 no application, bit 1 a place that connected with the password, bit 2
    // no place state at all.
    T5VmDb* db = (data[0] & 1) ? nullptr : g_db;
    T5VMAccess access{static_cast<uint8_t>((data[0] >> 1) & 1), 7};
    T5VMAccess* place = (data[0] & 4) ? nullptr : &access;
    size_t at = 1;
    while (at + 2 <= size) {
        const size_t n = static_cast<size_t>(data[at]) << 8 | data[at + 1];
        at += 2;
        const size_t take = n < size - at ? n : size - at;
        // Exact sizes: a read or write past the question or the answer is caught.
        std::unique_ptr<uint8_t[]> request(new uint8_t[take ? take : 1]);
        std::memcpy(request.get(), data + at, take);
        std::unique_ptr<uint8_t[]> answer(new uint8_t[T5VMREQ_ANSWER_MAX]);
        const int got = T5VM_Serve(db, request.get(), static_cast<uint32_t>(take), answer.get(), place);
        if (got < 4 || got > static_cast<int>(T5VMREQ_ANSWER_MAX))
            __builtin_trap();
        at += take;
    }
    if (db && !g_events.empty()) {
        T5EA_ManageChangeEvents(db, g_events.data());
        T5Evs_FlushEAEvents(g_events.data());
    }
    return 0;
}
