#include "drivers/candrv.h"

namespace {
CanEventFn g_events[3] = {};
}

void Can_Isr(int) {}

// No CAN socket on this build: no statistics record.
uint16_t* _Can_Data(int, int) { return nullptr; }
uint8_t _Can_Status(int) { return 0; }

CanEventFn _Can_GetEvent(int, int event)
{
    return event >= 0 && event < 3 ? g_events[event] : nullptr;
}

void _Can_SetEvent(int, int event, CanEventFn fn)
{
    if (event >= 0 && event < 3)
        g_events[event] = fn;
}

int _Can_Lockup() { return 0; }
