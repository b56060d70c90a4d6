// Web HMI server: runtime services (half-second clock and timers, worker-thread slots, locks,
// random data, file tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

struct TarviTimer {
    uint64_t start;
    uint64_t mark;
    uint32_t flags;  // 1 running, 2 paused
};
constexpr uint32_t TARVI_TIMER_RUNNING = 1, TARVI_TIMER_PAUSED = 2;

int tarvi_timer_get_time_imp(uint64_t* out);
void tarvi_timer_init_imp(TarviTimer* t);
void tarvi_timer_start_imp(TarviTimer* t);
void tarvi_timer_stop_imp(TarviTimer* t);
void tarvi_timer_pause_imp(TarviTimer* t);
void tarvi_timer_resume_imp(TarviTimer* t);
uint64_t tarvi_timer_elapsed_imp(TarviTimer* t);
int tarvi_timer_has_state_imp(TarviTimer* t, uint32_t flags);
void tarvi_timer_state_imp(TarviTimer* t, uint32_t flags, int how);
uint64_t tarvi_sys_get_current_monotonous_time();
// Tests step the half-second clock by hand; null returns to the monotonic clock.
void tarvi_sys_set_clock(uint64_t (*half_seconds)());

struct TarviThreadSlot {
    pthread_t thread;
    volatile int state;  // 0 free, 1 starting, 2 running, 3 finished
    volatile int stop_request;
    void (*function)(TarviThreadSlot* slot);
    void* argument;
};
constexpr int TARVI_THREAD_SLOTS = 4;
TarviThreadSlot* tarvi_sys_thread_start(void (*function)(TarviThreadSlot*), void* argument);
void tarvi_sys_thread_tick();
void tarvi_sys_thread_shutdown_threads();
void tarvi_sys_thread_request_stop(TarviThreadSlot* slot);
void tarvi_sys_thread_init();

void tarvi_sys_sleep(unsigned ms);
int tarvi_sys_get_random_data(void* buffer, size_t size, int hex, int non_zero);
int tarvi_sys_is_file(const char* path);
int tarvi_sys_is_directory(const char* path);
// Opens a path; one on the card is resolved beneath the card, so that no link on the card (the
// web folder, its config or wwwroot, a file) leads off it. -1 and errno on failure.
int tarvi_sys_open_on_card(const char* path, int flags, unsigned mode = 0);
int64_t tarvi_sys_get_file_modified_time(const char* path);
int64_t tarvi_sys_get_current_time(int64_t* nanoseconds);
char* tarvi_strdup(const char* text);

int tarvi_lock_mutex_initialize(pthread_mutex_t* m);
int tarvi_lock_mutex_lock(pthread_mutex_t* m);
int tarvi_lock_mutex_unlock(pthread_mutex_t* m);
int tarvi_lock_mutex_destroy(pthread_mutex_t* m);
int tarvi_lock_rw_init(pthread_rwlock_t* l);
void tarvi_lock_rw_lock_read(pthread_rwlock_t* l);
void tarvi_lock_rw_lock_write(pthread_rwlock_t* l);
void tarvi_lock_rw_unlock_read(pthread_rwlock_t* l);
void tarvi_lock_rw_unlock_write(pthread_rwlock_t* l);
int tarvi_lock_rw_destroy(pthread_rwlock_t* l);

// The server-wide timer, started when the listening ports open.
extern TarviTimer tarvi_server_timer;
