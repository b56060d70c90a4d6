// What the web HMI thread and the main loop share: the thread's run state, the requests the
// network side makes of it, and the locks between the two. The main loop, which starts and stops
// the thread, defines these; the few bytes the media manager reads of the web and network sides
// are defined there.
#pragma once

#include <cstdint>
#include <pthread.h>

extern pthread_mutex_t demoMutex;
// 1 while the main thread holds demoMutex; a step that waits for the web thread releases it only then.
extern uint8_t demoMutexHeld;
extern pthread_mutex_t TarviQueryFilterMutex;
extern volatile uint8_t TarviServerState;
extern volatile uint8_t TarviFtping;
extern volatile uint8_t TarviThreadCreated;
extern volatile uint8_t TarviUpdateNewIp;
// The last 16-bit value the web HMI wrote to SR1 (the local user's word); nothing reads it.
extern uint16_t SYS_lastLocalUser;

enum TarviThreadState : uint8_t {
    TARVI_STOP_REQUESTED = 0, TARVI_STOPPED = 1, TARVI_START_REQUESTED = 2, TARVI_CREATED = 3, TARVI_RUNNING = 4
};

// 1 when no interface enables the controller's own HTTP server, so the web HMI server owns HTTP.
extern uint8_t TarviHttp;
// The web thread's FTP step and the error page it serves while the program is stopped or faulted.
extern uint8_t tarviFtpStates;
extern uint8_t tarvi_error_page;
