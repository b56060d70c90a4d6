#include "serial/talk.h"

namespace {
int g_opened[2] = {};
}

int TalkOpened(int port) { return port >= 0 && port < 2 ? g_opened[port] : 0; }

void TalkClosed(int port)
{
    if (port >= 0 && port < 2)
        g_opened[port] = 0;
}
