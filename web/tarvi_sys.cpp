/*
 * Gives the web server its clock, timers, worker threads, locks, random bytes and file checks.
 * Time is a half-second count: twice the monotonic seconds, or a test clock set through
 * tarvi_sys_set_clock. Each timer function treats a null timer as tarvi_server_timer. Four worker
 * slots live in one table guarded by g_slot_lock; a slot goes free, starting, running, finished,
 * and it is joined and freed again by the next start, tick or shutdown. Mutexes and read locks
 * count re-entry per thread, so a lock the thread already holds is not taken twice.
 */
#include "web/tarvi_sys.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/random.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "board/board.h"
#include "web/tarvi_options.h"
#include "web/tarvi_util.h"

TarviTimer tarvi_server_timer;

namespace {

uint64_t (*g_clock)() = nullptr;
TarviThreadSlot g_slots[TARVI_THREAD_SLOTS];
pthread_mutex_t g_slot_lock = PTHREAD_MUTEX_INITIALIZER;

uint64_t Now()
{
    uint64_t t = 0;
    tarvi_timer_get_time_imp(&t);
    return t;
}

// State 3 is set only after the function returns, so a slot is never joined or reused while its
// function still runs.
void* SlotMain(void* arg)
{
    auto* slot = static_cast<TarviThreadSlot*>(arg);
    slot->state = 2;
    slot->function(slot);
    slot->state = 3;
    return nullptr;
}

}  // namespace

// Returns 0 on success. From the monotonic clock, 10.7 s reads as 20, so the count moves in steps
// of 2.
int tarvi_timer_get_time_imp(uint64_t* out)
{
    if (g_clock) {
        *out = g_clock();
        return 0;
    }
    timespec ts {};
    if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) != 0) {
        *out = 0;
        // A clock failure reads as 0 and returns 1.
        return 1;
    }
    *out = 2 * static_cast<uint64_t>(ts.tv_sec);
    return 0;
}

void tarvi_sys_set_clock(uint64_t (*half_seconds)()) { g_clock = half_seconds; }

void tarvi_timer_init_imp(TarviTimer* t) { *(t ? t : &tarvi_server_timer) = {}; }

void tarvi_timer_start_imp(TarviTimer* t)
{
    t = t ? t : &tarvi_server_timer;
    // Starting a paused timer resumes it, so the time already elapsed is kept.
    if (t->flags & TARVI_TIMER_PAUSED) {
        tarvi_timer_resume_imp(t);
        return;
    }
    // Assigning RUNNING alone clears any other flag bits.
    t->flags = TARVI_TIMER_RUNNING;
    t->start = Now();
}

void tarvi_timer_stop_imp(TarviTimer* t)
{
    t = t ? t : &tarvi_server_timer;
    // mark freezes the end point that tarvi_timer_elapsed_imp reports once RUNNING is cleared.
    t->mark = Now();
    t->flags = 0;
}

void tarvi_timer_pause_imp(TarviTimer* t)
{
    t = t ? t : &tarvi_server_timer;
    t->mark = Now();
    t->flags |= TARVI_TIMER_PAUSED;
}

void tarvi_timer_resume_imp(TarviTimer* t)
{
    t = t ? t : &tarvi_server_timer;
    t->flags &= ~TARVI_TIMER_PAUSED;
    // Moves start forward by the paused span. If the timer starts at 10, pauses at 20 and resumes
    // at 26, start becomes 16, so elapsed at 30 is 14.
    t->start += Now() - t->mark;
}

uint64_t tarvi_timer_elapsed_imp(TarviTimer* t)
{
    t = t ? t : &tarvi_server_timer;
    const uint64_t end = (t->flags & TARVI_TIMER_RUNNING) ? Now() : t->mark;
    return end - t->start;
}

int tarvi_timer_has_state_imp(TarviTimer* t, uint32_t flags)
{
    t = t ? t : &tarvi_server_timer;
    // True only if every requested bit is set; a flags value of 0 is always true.
    return (t->flags & flags) == flags;
}

void tarvi_timer_state_imp(TarviTimer* t, uint32_t flags, int how)
{
    t = t ? t : &tarvi_server_timer;
    // how 0 clears the bits, 1 sets them, and any other value replaces all flags.
    if (how == 0)
        t->flags &= ~flags;
    else if (how == 1)
        t->flags |= flags;
    else
        t->flags = flags;
}

// Half-seconds on the server-wide timer.
uint64_t tarvi_sys_get_current_monotonous_time() { return tarvi_timer_elapsed_imp(nullptr); }

void tarvi_sys_thread_init()
{
    std::memset(static_cast<void*>(g_slots), 0, sizeof g_slots);
}

TarviThreadSlot* tarvi_sys_thread_start(void (*function)(TarviThreadSlot*), void* argument)
{
    // One pass joins each finished slot it reaches and takes the first free slot. If none is
    // found, the result is null.
    pthread_mutex_lock(&g_slot_lock);
    TarviThreadSlot* slot = nullptr;
    for (auto& s : g_slots) {
        if (s.state == 3) {
            pthread_join(s.thread, nullptr);
            s.state = 0;
        }
        if (s.state == 0) {
            slot = &s;
            break;
        }
    }
    if (slot) {
        // State 1 claims the slot before the thread exists, so no other caller takes it.
        slot->state = 1;
        slot->stop_request = 0;
        slot->function = function;
        slot->argument = argument;
        // A new thread inherits the caller's signal mask. Blocking SIGPIPE and SIGALRM here makes
        // the worker start with them blocked; the caller's mask is restored afterwards.
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        sigaddset(&block, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        if (pthread_create(&slot->thread, nullptr, SlotMain, slot) != 0) {
            slot->state = 0;
            slot = nullptr;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    pthread_mutex_unlock(&g_slot_lock);
    return slot;
}

// Joins finished workers so their slots can be used again.
void tarvi_sys_thread_tick()
{
    pthread_mutex_lock(&g_slot_lock);
    for (auto& s : g_slots)
        if (s.state == 3) {
            pthread_join(s.thread, nullptr);
            s.state = 0;
        }
    pthread_mutex_unlock(&g_slot_lock);
}

void tarvi_sys_thread_shutdown_threads()
{
    // Flags every busy slot and re-checks every 200 ms. It returns only once each slot is free,
    // that is, after every worker function has returned.
    for (;;) {
        bool busy = false;
        pthread_mutex_lock(&g_slot_lock);
        for (auto& s : g_slots) {
            if (s.state == 3) {
                pthread_join(s.thread, nullptr);
                s.state = 0;
            } else if (s.state != 0) {
                s.stop_request = 1;
                busy = true;
            }
        }
        pthread_mutex_unlock(&g_slot_lock);
        if (!busy)
            return;
        tarvi_sys_sleep(200);
    }
}

void tarvi_sys_thread_request_stop(TarviThreadSlot* slot)
{
    // Only a running slot is flagged.
    if (slot && slot->state == 2)
        slot->stop_request = 1;
}

void tarvi_sys_sleep(unsigned ms)
{
    // For example, 1500 ms becomes 1 s plus 500000000 ns.
    timespec ts {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // After a signal, nanosleep writes the remaining time back into ts, so the loop sleeps only
    // for what is left.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int tarvi_sys_get_random_data(void* buffer, size_t size, int hex, int non_zero)
{
    auto* b = static_cast<uint8_t*>(buffer);
    // The kernel's pool, the one "/dev/urandom" reads, without a descriptor to open.
    size_t got = 0;
    // getrandom may return fewer bytes than asked for, so it is called again for the rest; EINTR
    // retries.
    while (got < size) {
        const ssize_t n = getrandom(b + got, size - got, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            tarvi_log("Cannot fetch random data from /dev/urandom");
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    // Each zero byte is redrawn up to 8 times, then forced to 1, so no byte ends up zero.
    if (non_zero)
        for (size_t i = 0; i < size; ++i)
            for (int tries = 0; b[i] == 0; ++tries) {
                if (tries == 8) {
                    b[i] = 1;
                    break;
                }
                if (getrandom(&b[i], 1, 0) != 1)
                    b[i] = 1;
            }
    // The hex text is written from the buffer's first byte, over the raw bytes.
    if (hex)
        tarvi_util_hex_encode(b, size, static_cast<char*>(buffer));
    return 0;
}

int tarvi_sys_is_file(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int tarvi_sys_open_on_card(const char* path, int flags, unsigned mode)
{
    const std::string card = Board_Path("/mnt/USB0/");
    // Paths outside the card prefix are opened directly.
    if (std::strncmp(path, card.c_str(), card.size()) != 0)
        return open(path, flags | O_CLOEXEC, mode);
    // Opens the card directory itself, so the rest of the path is resolved relative to it by
    // Board_OpenBeneath.
    const int mount = open(card.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (mount < 0)
        return -1;
    const int fd = Board_OpenBeneath(mount, path + card.size(), flags, mode);
    // errno is saved across close so the caller sees the error from the open.
    const int err = errno;
    close(mount);
    errno = err;
    return fd;
}

int tarvi_sys_is_directory(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t tarvi_sys_get_file_modified_time(const char* path)
{
    struct stat st {};
    // Returns 0 when stat fails.
    return stat(path, &st) == 0 ? static_cast<int64_t>(st.st_mtime) : 0;
}

int64_t tarvi_sys_get_current_time(int64_t* nanoseconds)
{
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (nanoseconds)
        *nanoseconds = ts.tv_nsec;
    return ts.tv_sec;
}

char* tarvi_strdup(const char* text) { return text ? strdup(text) : nullptr; }

int tarvi_lock_mutex_initialize(pthread_mutex_t* m)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // Recursive, so a thread may lock a mutex it already holds.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    const int r = pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
    return r;
}

// A lock the thread took first is counted here rather than taken again (the mutexes are
// recursive, and the read locks prefer readers, so taking one again never waited anyway): a
// request over thousands of items holds its session's queue and the session table once, and the
// step for each item, which locks them as it would alone, costs no atomic operations. One lock
// of each kind is counted per thread; another taken meanwhile is taken as before.
namespace {
template <typename Lock>
struct Counted {
    Lock* held = nullptr;
    uint32_t depth = 0;
    // True when l is the one held: counted, not to be taken.
    bool Again(Lock* l)
    {
        if (held != l)
            return false;
        ++depth;
        return true;
    }
    void Took(Lock* l)
    {
        // Only the first lock is recorded; a second lock taken while one is held is passed through
        // uncounted.
        if (!held) {
            held = l;
            depth = 1;
        }
    }
    // True when a count of l is given back without releasing it.
    bool Kept(Lock* l)
    {
        if (held != l)
            return false;
        // A lock taken twice has depth 2: the first release leaves depth 1 and returns true, and
        // the second clears held and returns false, so the real unlock happens.
        if (--depth > 0)
            return true;
        held = nullptr;
        return false;
    }
};
thread_local Counted<pthread_mutex_t> t_mutex;
thread_local Counted<pthread_rwlock_t> t_read;
}  // namespace

int tarvi_lock_mutex_lock(pthread_mutex_t* m)
{
    if (t_mutex.Again(m))
        return 0;
    const int r = pthread_mutex_lock(m);
    if (r == 0)
        t_mutex.Took(m);
    return r;
}
int tarvi_lock_mutex_unlock(pthread_mutex_t* m) { return t_mutex.Kept(m) ? 0 : pthread_mutex_unlock(m); }
int tarvi_lock_mutex_destroy(pthread_mutex_t* m) { return pthread_mutex_destroy(m); }

int tarvi_lock_rw_init(pthread_rwlock_t* l)
{
    pthread_rwlockattr_t a;
    pthread_rwlockattr_init(&a);
    // Reader preference, so a read lock is granted even while a writer waits.
    pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_READER_NP);
    const int r = pthread_rwlock_init(l, &a);
    pthread_rwlockattr_destroy(&a);
    return r;
}

// A lock that fails here is a broken program, not a condition to recover from.
void tarvi_lock_rw_lock_read(pthread_rwlock_t* l)
{
    if (t_read.Again(l))
        return;
    if (pthread_rwlock_rdlock(l) != 0)
        std::abort();
    t_read.Took(l);
}
// Write locks are not counted; a thread must not take one twice.
void tarvi_lock_rw_lock_write(pthread_rwlock_t* l)
{
    if (pthread_rwlock_wrlock(l) != 0)
        std::abort();
}
void tarvi_lock_rw_unlock_read(pthread_rwlock_t* l)
{
    if (t_read.Kept(l))
        return;
    if (pthread_rwlock_unlock(l) != 0)
        std::abort();
}
void tarvi_lock_rw_unlock_write(pthread_rwlock_t* l)
{
    if (pthread_rwlock_unlock(l) != 0)
        std::abort();
}
int tarvi_lock_rw_destroy(pthread_rwlock_t* l) { return pthread_rwlock_destroy(l); }
