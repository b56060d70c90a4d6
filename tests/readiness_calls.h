// Readiness calls (epoll_wait) and reads of the simulated CAN bus (recvmmsg) the test's thread
// makes, counted on their way to the C library. Included by one file of a test program: it stands
// in for the C library's functions there.
#pragma once

#include <dlfcn.h>
#include <sys/epoll.h>
#include <sys/socket.h>

thread_local int readinessCalls = 0;

extern "C" int epoll_wait(int set, epoll_event* events, int most, int timeout)
{
    using Call = int (*)(int, epoll_event*, int, int);
    static const auto next = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "epoll_wait"));
    ++readinessCalls;
    return next(set, events, most, timeout);
}

thread_local int busReadCalls = 0;

extern "C" int recvmmsg(int fd, mmsghdr* messages, unsigned most, int flags, timespec* timeout)
{
    using Call = int (*)(int, mmsghdr*, unsigned, int, timespec*);
    static const auto next = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "recvmmsg"));
    ++busReadCalls;
    return next(fd, messages, most, flags, timeout);
}
