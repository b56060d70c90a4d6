// User serial ports held by the control program.
#pragma once

int TalkOpened(int port);
void TalkClosed(int port);
