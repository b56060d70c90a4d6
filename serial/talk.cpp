#include "serial/talk.h"

namespace {
int g_opened[2] = {};
}

void TalkInit() {}

int TalkOpened(int port) { return port >= 0 && port < 2 ? g_opened[port] : 0; }

void TalkClosed(int port)
{
    if (port >= 0 && port < 2)
        g_opened[port] = 0;
}

namespace {
int g_override[2] = {};
}

int Talk_Override(int port)
{
    if (port < 0 || port > 1 || g_override[port])
        return 0;
    g_override[port] = 1;
    return 1;
}

void Talk_Release(int port)
{
    if (port >= 0 && port < 2)
        g_override[port] = 0;
}
