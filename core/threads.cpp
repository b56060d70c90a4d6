/*
 * Starts detached threads with SIGALRM and SIGPIPE blocked, restoring the caller's own mask after
 * pthread_create, and arms or disarms the one-shot ITIMER_REAL timer.
 */
#include "core/threads.h"

#include <csignal>
#include <sys/time.h>

#include "core/plc_regs.h"

int CreateThreadNoAlarm(pthread_t* id, void* (*fn)(void*), void* arg)
{
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int r = pthread_create(id, nullptr, fn, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (r == 0)
        pthread_detach(*id);
    return r;
}

void Enable_Interrupt(int n)
{
    itimerval t {};
    // An n of 1 arms one shot of SR(167) milliseconds; any other n disarms the timer.
    if (n == 1)
        t.it_value.tv_usec = static_cast<suseconds_t>(SR(167)) * 1000;
    setitimer(ITIMER_REAL, &t, nullptr);
}
