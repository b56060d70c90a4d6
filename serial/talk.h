// User serial ports held by the control program.
#pragma once

// First scan of a run: the user ports start over (the records arrive with the port services).
void TalkInit();

int TalkOpened(int port);
void TalkClosed(int port);

// Override of a user serial port by the programming tool: 1 when it was taken.
int Talk_Override(int port);
void Talk_Release(int port);
