#include "iec/comm/t5evs.h"

uint32_t T5Evs_GetMemorySize(const T5EvsSettings* settings)
{
    if (!settings)
        return 0;
    uint32_t queues = 0;
    for (uint32_t q : settings->queue)
        queues += (q + 7) & ~7u;
    return 44 + 8 * (1204 + queues);
}

// The server's sockets and clients come with the runtime communications.
int T5Evs_Open(void*, const T5EvsSettings*) { return 1; }
void T5Evs_Close(void*) {}
void T5Evs_Activate(void*, uint32_t) {}
void T5Evs_OnAppStart(void*, const char*) {}
void T5Evs_OnAppStop(void*, const char*) {}
void T5Evs_OnAppChange(void*, const char*) {}
void T5Evs_Trace(void*, const char*) {}

