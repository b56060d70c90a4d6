// ThreadX-style thread, queue, event and timer API run inside the main loop; nothing blocks.
#pragma once

#include <cstdint>

// Status values for the unsigned results of the calls below. TX_SUCCESS alone is zero, so a caller
// can test a result against zero.
constexpr unsigned TX_SUCCESS = 0x00;
constexpr unsigned TX_PTR_ERROR = 0x03;
constexpr unsigned TX_NO_EVENTS = 0x07;
constexpr unsigned TX_QUEUE_EMPTY = 0x0A;
constexpr unsigned TX_QUEUE_FULL = 0x0B;
constexpr unsigned TX_THREAD_ERROR = 0x0E;
constexpr unsigned TX_START_ERROR = 0x10;
constexpr unsigned TX_NO_TIMER_SLOT = 0x15;
constexpr unsigned TX_ACTIVATE_ERROR = 0x17;
constexpr unsigned TX_THRESH_ERROR = 0x18;

// Option values for the event-flag calls. Bit 0 selects the clearing form and bit 1 selects AND
// over OR, so TX_AND_CLEAR = 3 sets both bits.
constexpr unsigned TX_OR = 0;
constexpr unsigned TX_OR_CLEAR = 1;
constexpr unsigned TX_AND = 2;
constexpr unsigned TX_AND_CLEAR = 3;
// Number of timer slots. TX_TIMER::slot names the slot a timer holds and is -1 once the timer is
// deleted.
constexpr int TX_TIMER_SLOTS = 10;

// Queue state over the storage handed to _txe_queue_create. Each message is message_words uint32_t
// words, and all four pointers are uint32_t pointers, so they step in words, not bytes.
struct TX_QUEUE {
    uint32_t id;
    const char* name;
    uint32_t message_words;
    uint32_t capacity;
    uint32_t enqueued;
    uint32_t available;
    uint32_t* start;
    uint32_t* end;
    uint32_t* read;
    uint32_t* write;
};

// current keeps the group's flags as one 32-bit mask, the same width as the flags and requested
// arguments of the set and get calls.
struct TX_EVENT_FLAGS_GROUP {
    uint32_t id;
    const char* name;
    uint32_t current;
};

using TxTimerFn = void (*)(uint32_t);

// remaining and reload are in milliseconds, the same unit as initial_ms and reload_ms in
// _txe_timer_create. A reload of 0 leaves the timer one-shot.
struct TX_TIMER {
    int slot;            // -1 when deleted
    const char* name;
    uint32_t remaining;  // ms
    uint32_t reload;     // ms, 0 = one-shot
    TxTimerFn function;
    uint32_t argument;
    uint8_t active;
    uint32_t start;      // time base at the last step
};

using TxThreadEntry = void (*)(uint32_t);

struct TX_THREAD {
    const char* name;
    TxThreadEntry entry;
    uint32_t argument;
    void* stack_start;
    void* stack_end;
    uint32_t stack_size;
    uint32_t priority;
    uint32_t time_slice;
};

// No timer registered, the millisecond count started again by its next read.
void Tx_PowerUp();
// words is the message size in 32-bit words. storage and bytes describe memory that the caller
// provides and keeps.
unsigned _txe_queue_create(TX_QUEUE* q, const char* name, uint32_t words, void* storage, uint32_t bytes);
unsigned _txe_queue_send(TX_QUEUE* q, const void* msg, uint32_t wait);
unsigned _txe_queue_receive(TX_QUEUE* q, void* dst, uint32_t wait);

unsigned _txe_event_flags_create(TX_EVENT_FLAGS_GROUP* g, const char* name);
unsigned _txe_event_flags_set(TX_EVENT_FLAGS_GROUP* g, uint32_t flags, unsigned option);
unsigned _txe_event_flags_get(TX_EVENT_FLAGS_GROUP* g, uint32_t requested, unsigned option, uint32_t* actual,
                              uint32_t wait);
unsigned _txe_event_flags_delete(TX_EVENT_FLAGS_GROUP* g);

unsigned _txe_timer_create(TX_TIMER* t, const char* name, TxTimerFn fn, uint32_t argument, uint32_t initial_ms,
                           uint32_t reload_ms, unsigned activate);
unsigned _txe_timer_activate(TX_TIMER* t);
unsigned _txe_timer_deactivate(TX_TIMER* t);
unsigned _txe_timer_delete(TX_TIMER* t);
void tx_timer_check();
uint32_t _tx_time_get();

// TX_THREAD has no field for threshold, so the structure does not hold the value passed here.
// _txe_thread_preemption_change hands an old threshold back through its pointer.
unsigned _txe_thread_create(TX_THREAD* thread, const char* name, TxThreadEntry entry, uint32_t argument, void* stack,
                            uint32_t stack_size, uint32_t priority, uint32_t threshold, uint32_t time_slice,
                            uint32_t auto_start);
unsigned _txe_thread_resume(TX_THREAD* thread);
unsigned _txe_thread_suspend(TX_THREAD* thread);
unsigned _txe_thread_terminate(TX_THREAD* thread);
unsigned _txe_thread_delete(TX_THREAD* thread);
void _txe_thread_relinquish();
unsigned _txe_thread_preemption_change(TX_THREAD* thread, uint32_t new_threshold, uint32_t* old_threshold);
// Takes ticks, unlike the timer calls, whose times are in milliseconds.
void _tx_thread_sleep(uint32_t ticks);
void _tx_initialize_kernel_enter();
