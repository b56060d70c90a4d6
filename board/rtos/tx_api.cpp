#include "board/rtos/tx_api.h"

#include <cstring>

#include "board/board_time.h"

namespace {

// Control-block marks of the kernel this interface imitates ("QUEU", "FLAG"), so a dump of a
// record still shows what it is.
constexpr uint32_t QUEUE_ID = 0x51554555;
constexpr uint32_t EVENTS_ID = 0x4456444E;

constexpr uint32_t TICKS_PER_MS = 10;  // the time base counts 100 us

TX_TIMER* g_timer_table[TX_TIMER_SLOTS] = {};

// The millisecond count of _tx_time_get: started at the first read after power-up.
bool g_ms_started = false;
uint32_t g_ms = 0;
uint32_t g_ms_mark = 0;  // time base at the last whole millisecond counted

uint32_t MessageBytes(const TX_QUEUE* q)
{
    return q->message_words * 4;
}

}  // namespace

void Tx_PowerUp()
{
    std::memset(g_timer_table, 0, sizeof g_timer_table);
    g_ms_started = false;
    g_ms = 0;
    g_ms_mark = 0;
}

unsigned _txe_queue_create(TX_QUEUE* q, const char* name, uint32_t words, void* storage, uint32_t bytes)
{
    q->id = QUEUE_ID;
    q->name = name;
    q->message_words = words;
    // A zero-word message would divide by zero; such a queue simply never has room.
    q->capacity = words ? bytes / (4 * words) : 0;
    q->enqueued = 0;
    q->available = q->capacity;
    q->start = static_cast<uint32_t*>(storage);
    // Bytes that do not fill a whole message stay unused, so the ring ends after the last one.
    q->end = q->start + q->capacity * words;
    q->read = q->start;
    q->write = q->start;
    return TX_SUCCESS;
}

unsigned _txe_queue_send(TX_QUEUE* q, const void* msg, uint32_t /*wait*/)
{
    if (q->available == 0)
        return TX_QUEUE_FULL;
    // memcpy: the caller's storage need not be word aligned.
    std::memcpy(q->write, msg, MessageBytes(q));
    q->write += q->message_words;
    if (q->write >= q->end)
        q->write = q->start;
    q->enqueued++;
    q->available--;
    return TX_SUCCESS;
}

unsigned _txe_queue_receive(TX_QUEUE* q, void* dst, uint32_t /*wait*/)
{
    if (q->enqueued == 0)
        return TX_QUEUE_EMPTY;
    std::memcpy(dst, q->read, MessageBytes(q));
    q->read += q->message_words;
    if (q->read >= q->end)
        q->read = q->start;
    q->enqueued--;
    q->available++;
    return TX_SUCCESS;
}

unsigned _txe_event_flags_create(TX_EVENT_FLAGS_GROUP* g, const char* name)
{
    g->id = EVENTS_ID;
    g->name = name;
    g->current = 0;
    return TX_SUCCESS;
}

unsigned _txe_event_flags_set(TX_EVENT_FLAGS_GROUP* g, uint32_t flags, unsigned /*option*/)
{
    // The option is ignored: flags are cleared only by a get that asks for it.
    g->current |= flags;
    return TX_SUCCESS;
}

unsigned _txe_event_flags_get(TX_EVENT_FLAGS_GROUP* g, uint32_t requested, unsigned option, uint32_t* actual,
                              uint32_t /*wait*/)
{
    const uint32_t present = g->current & requested;
    const bool satisfied = (option & TX_AND) ? present == requested : present != 0;
    if (!satisfied)
        return TX_NO_EVENTS;
    // The flags as they were when the request was met, before any clearing.
    if (actual)
        *actual = g->current;
    if (option & TX_OR_CLEAR)
        g->current &= ~requested;
    return TX_SUCCESS;
}

unsigned _txe_event_flags_delete(TX_EVENT_FLAGS_GROUP* g)
{
    g->id = 0;
    return TX_SUCCESS;
}

unsigned _txe_timer_create(TX_TIMER* t, const char* name, TxTimerFn fn, uint32_t argument, uint32_t initial_ms,
                           uint32_t reload_ms, unsigned activate)
{
    t->slot = -1;
    t->name = name;
    t->remaining = initial_ms;
    t->reload = reload_ms;
    t->function = fn;
    t->argument = argument;
    t->active = 0;
    t->start = 0;
    for (int i = 0; i < TX_TIMER_SLOTS; i++) {
        if (!g_timer_table[i]) {
            g_timer_table[i] = t;
            t->slot = i;
            break;
        }
    }
    if (t->slot < 0)
        return TX_NO_TIMER_SLOT;
    return activate == 1 ? _txe_timer_activate(t) : TX_SUCCESS;
}

unsigned _txe_timer_activate(TX_TIMER* t)
{
    if (t->active || t->remaining == 0)
        return TX_ACTIVATE_ERROR;
    t->active = 1;
    t->start = FPGA_GetFrt();
    return TX_SUCCESS;
}

unsigned _txe_timer_deactivate(TX_TIMER* t)
{
    t->active = 0;
    return TX_SUCCESS;
}

unsigned _txe_timer_delete(TX_TIMER* t)
{
    // A record deleted before has no slot left; one whose slot was reused must not free it.
    if (t->slot >= 0 && t->slot < TX_TIMER_SLOTS && g_timer_table[t->slot] == t)
        g_timer_table[t->slot] = nullptr;
    t->slot = -1;
    t->active = 0;
    return TX_SUCCESS;
}

void tx_timer_check()
{
    _tx_time_get();
    for (int i = 0; i < TX_TIMER_SLOTS; i++) {
        TX_TIMER* t = g_timer_table[i];
        if (!t || !t->active || t->remaining == 0)
            continue;
        // Read per timer, not once per pass: an expiry function may activate a later timer, whose
        // start must not lie after the "now" it is compared with.
        const uint32_t now = FPGA_GetFrt();
        const uint32_t elapsed = now - t->start;
        const uint32_t elapsed_ms = elapsed / TICKS_PER_MS;
        if (elapsed_ms >= t->remaining) {
            t->remaining = 0;
            if (t->function)
                t->function(t->argument);
            if (t->reload) {
                t->remaining = t->reload;
                t->start = now;
            }
        } else if (elapsed_ms > 0) {
            t->remaining -= elapsed_ms;
            // Keep the part of a millisecond not yet counted, or frequent checks would never add up.
            t->start = now - elapsed % TICKS_PER_MS;
        }
    }
}

uint32_t _tx_time_get()
{
    // Milliseconds that wrap at 2^32, so that now - then is right at every point. The time base
    // divided by 10 would jump back at the time base's own wrap (every 119.3 h; a signed division
    // already at its half), and an elapsed time taken across the jump would read about 3.87e9 ms.
    // So the time base is followed by its differences, carrying the part of a millisecond not
    // yet counted; the timer check reads it every pass, so no difference spans a whole wrap.
    const uint32_t now = FPGA_GetFrt();
    if (!g_ms_started) {
        g_ms_started = true;
        g_ms = now / TICKS_PER_MS;
        g_ms_mark = now - now % TICKS_PER_MS;
    }
    const uint32_t elapsed = now - g_ms_mark;
    g_ms += elapsed / TICKS_PER_MS;
    g_ms_mark = now - elapsed % TICKS_PER_MS;
    return g_ms;
}

unsigned _txe_thread_create(TX_THREAD* thread, const char* name, TxThreadEntry entry, uint32_t argument, void* stack,
                            uint32_t stack_size, uint32_t priority, uint32_t threshold, uint32_t time_slice,
                            uint32_t auto_start)
{
    if (!thread)
        return TX_THREAD_ERROR;
    if (!entry || !stack)
        return TX_PTR_ERROR;
    if (priority < threshold)
        return TX_THRESH_ERROR;
    if (auto_start > 1)
        return TX_START_ERROR;
    *thread = TX_THREAD {};
    thread->name = name;
    thread->entry = entry;
    thread->argument = argument;
    thread->stack_start = stack;
    // The end is the last byte of the stack, as the kernel records it.
    thread->stack_end = static_cast<char*>(stack) + (stack_size ? stack_size - 1 : 0);
    thread->stack_size = stack_size;
    thread->priority = priority;
    thread->time_slice = time_slice;
    return TX_SUCCESS;
}

// Threads are records only: their entries are called from the main loop, so there is nothing to
// schedule, suspend or end.
unsigned _txe_thread_resume(TX_THREAD*)
{
    return TX_SUCCESS;
}

unsigned _txe_thread_suspend(TX_THREAD*)
{
    return TX_SUCCESS;
}

unsigned _txe_thread_terminate(TX_THREAD*)
{
    return TX_SUCCESS;
}

unsigned _txe_thread_delete(TX_THREAD*)
{
    return TX_SUCCESS;
}

void _txe_thread_relinquish() {}

unsigned _txe_thread_preemption_change(TX_THREAD*, uint32_t, uint32_t*)
{
    return TX_SUCCESS;
}

void _tx_thread_sleep(uint32_t) {}

void _tx_initialize_kernel_enter() {}
