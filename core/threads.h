// Threads beside the main loop, and the interval-timer tick that drives it.
#pragma once

#include <pthread.h>

// Starts a detached thread with the main thread's timer and broken-pipe signals blocked; 0 or the
// pthread_create error.
int CreateThreadNoAlarm(pthread_t* id, void* (*fn)(void*), void* arg = nullptr);
void Enable_Interrupt(int n);
