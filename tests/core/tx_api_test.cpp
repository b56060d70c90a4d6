#include "board/rtos/tx_api.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "core/timer.h"
#include "test_root.h"

namespace {

class TxApiTest : public ::testing::Test {
protected:
    TxApiTest() { Board_SetClock(FakeClock::Now); }

    // The timer table outlives a test when the binary runs all tests in one process; give the
    // slots back so each test starts with ten free ones.
    ~TxApiTest() override
    {
        for (TX_TIMER& t : timers_)
            if (t.slot >= 0)
                _txe_timer_delete(&t);
        Board_SetClock(nullptr);
    }

    // Moves the fake clock forward until the time base reads exactly `base`.
    static void SetTimeBase(uint32_t base) { FakeClock::AdvanceTicks(static_cast<uint32_t>(base - FPGA_GetFrt())); }

    ScratchRoot root_;
    std::array<TX_TIMER, TX_TIMER_SLOTS + 1> timers_ {};
};

// ---- Queues ----

using Msg4 = std::array<uint32_t, 4>;

TEST_F(TxApiTest, QueueOfSixteenBytesHoldsOneFourWordMessage)
{
    uint32_t storage[4] = {};
    TX_QUEUE q;
    ASSERT_EQ(_txe_queue_create(&q, "one", 4, storage, sizeof storage), TX_SUCCESS);
    EXPECT_EQ(q.capacity, 1u);
    EXPECT_EQ(q.available, 1u);

    const Msg4 first {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    const Msg4 second {0xAAAAAAAA, 0xBBBBBBBB, 0xCCCCCCCC, 0xDDDDDDDD};
    EXPECT_EQ(_txe_queue_send(&q, first.data(), 0), TX_SUCCESS);
    EXPECT_EQ(_txe_queue_send(&q, second.data(), 0), TX_QUEUE_FULL);
    EXPECT_EQ(q.enqueued, 1u);

    // The rejected message must not have overwritten the stored one.
    Msg4 got {};
    EXPECT_EQ(_txe_queue_receive(&q, got.data(), 0), TX_SUCCESS);
    EXPECT_EQ(got, first);
    EXPECT_EQ(_txe_queue_receive(&q, got.data(), 0), TX_QUEUE_EMPTY);
}

TEST_F(TxApiTest, QueueReceiveFromEmptyLeavesDestinationAlone)
{
    uint32_t storage[8] = {};
    TX_QUEUE q;
    _txe_queue_create(&q, "empty", 2, storage, sizeof storage);
    uint32_t dst[2] = {7, 7};
    EXPECT_EQ(_txe_queue_receive(&q, dst, 0), TX_QUEUE_EMPTY);
    EXPECT_EQ(dst[0], 7u);
    EXPECT_EQ(dst[1], 7u);
    EXPECT_EQ(q.available, 4u);
}

TEST_F(TxApiTest, QueueKeepsFifoOrderAcrossWraps)
{
    // 28 bytes of 2-word messages: three whole messages; the last word and the guard behind it
    // are never to be written.
    constexpr uint32_t GUARD = 0xDEADBEEF;
    uint32_t storage[8];
    std::fill(std::begin(storage), std::end(storage), GUARD);
    TX_QUEUE q;
    ASSERT_EQ(_txe_queue_create(&q, "ring", 2, storage, 28), TX_SUCCESS);
    ASSERT_EQ(q.capacity, 3u);

    uint32_t next_sent = 0, next_expected = 0;
    auto send = [&] {
        const uint32_t m[2] = {next_sent, ~next_sent};
        ++next_sent;
        return _txe_queue_send(&q, m, 0);
    };
    auto receive_expected = [&] {
        uint32_t m[2] = {};
        ASSERT_EQ(_txe_queue_receive(&q, m, 0), TX_SUCCESS);
        EXPECT_EQ(m[0], next_expected);
        EXPECT_EQ(m[1], ~next_expected);
        ++next_expected;
    };

    // Uneven send/receive batches move the read and write positions through every slot and
    // across the end several times.
    for (int round = 0; round < 6; round++) {
        for (int i = 0; i < 1 + round % 3; i++)
            ASSERT_EQ(send(), TX_SUCCESS);
        EXPECT_EQ(q.enqueued + q.available, 3u);
        while (q.enqueued > 0)
            receive_expected();
    }
    EXPECT_EQ(next_expected, next_sent);

    // Full ring after a wrap: the fourth send is refused and order still holds.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(send(), TX_SUCCESS);
    EXPECT_EQ(send(), TX_QUEUE_FULL);
    --next_sent;  // the refused message was never queued
    for (int i = 0; i < 3; i++)
        receive_expected();
    EXPECT_EQ(q.enqueued, 0u);

    EXPECT_EQ(storage[6], GUARD);
    EXPECT_EQ(storage[7], GUARD);
}

// ---- Event flags ----

struct EventCase {
    const char* what;
    uint32_t flags;
    uint32_t requested;
    unsigned option;
    unsigned status;
    uint32_t actual;  // checked only on success
    uint32_t after;
};

TEST_F(TxApiTest, EventFlagsGet)
{
    const EventCase cases[] = {
        {"AND, one of two set", 0b001, 0b011, TX_AND, TX_NO_EVENTS, 0, 0b001},
        {"AND, both set", 0b111, 0b011, TX_AND, TX_SUCCESS, 0b111, 0b111},
        {"AND clear keeps others", 0b111, 0b011, TX_AND_CLEAR, TX_SUCCESS, 0b111, 0b100},
        {"AND clear, not met", 0b101, 0b011, TX_AND_CLEAR, TX_NO_EVENTS, 0, 0b101},
        {"OR, one of two set", 0b001, 0b011, TX_OR, TX_SUCCESS, 0b001, 0b001},
        {"OR, none set", 0b100, 0b011, TX_OR, TX_NO_EVENTS, 0, 0b100},
        {"OR clear clears only requested", 0b101, 0b011, TX_OR_CLEAR, TX_SUCCESS, 0b101, 0b100},
        {"OR, nothing set at all", 0, 0b011, TX_OR, TX_NO_EVENTS, 0, 0},
    };
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.what);
        TX_EVENT_FLAGS_GROUP g;
        ASSERT_EQ(_txe_event_flags_create(&g, "ev"), TX_SUCCESS);
        ASSERT_EQ(g.current, 0u);
        _txe_event_flags_set(&g, c.flags, TX_OR);
        uint32_t actual = 0xFFFFFFFF;
        EXPECT_EQ(_txe_event_flags_get(&g, c.requested, c.option, &actual, 0), c.status);
        if (c.status == TX_SUCCESS) {
            EXPECT_EQ(actual, c.actual);
        }
        EXPECT_EQ(g.current, c.after);
        EXPECT_EQ(_txe_event_flags_delete(&g), TX_SUCCESS);
    }
}

TEST_F(TxApiTest, EventFlagsSetAlwaysOrsIn)
{
    TX_EVENT_FLAGS_GROUP g;
    _txe_event_flags_create(&g, "ev");
    // An AND option would clear flags in the kernel this imitates; here it must not.
    EXPECT_EQ(_txe_event_flags_set(&g, 0b01, TX_AND), TX_SUCCESS);
    EXPECT_EQ(_txe_event_flags_set(&g, 0b10, TX_AND), TX_SUCCESS);
    EXPECT_EQ(g.current, 0b11u);
}

// ---- Timers ----

std::vector<uint32_t> g_fired;
void Record(uint32_t arg)
{
    g_fired.push_back(arg);
}

class TxApiTimerTest : public TxApiTest {
protected:
    TxApiTimerTest() { g_fired.clear(); }

    // Advances the clock by `ms`, runs one check and tells whether anything fired in it.
    static bool CheckAfterMs(uint64_t ms)
    {
        const size_t before = g_fired.size();
        FakeClock::AdvanceMs(ms);
        tx_timer_check();
        return g_fired.size() != before;
    }
};

TEST_F(TxApiTimerTest, PeriodicFiresEveryFourthThirtyMsCheck)
{
    TX_TIMER& t = timers_[0];
    ASSERT_EQ(_txe_timer_create(&t, "periodic", Record, 42, 100, 100, 1), TX_SUCCESS);
    std::vector<int> fired_at;
    for (int check = 1; check <= 8; check++)
        if (CheckAfterMs(30))
            fired_at.push_back(check);
    EXPECT_EQ(fired_at, (std::vector<int> {4, 8}));
    EXPECT_EQ(g_fired, (std::vector<uint32_t> {42, 42}));
    EXPECT_EQ(t.active, 1);
}

TEST_F(TxApiTimerTest, FractionsOfAMillisecondAddUp)
{
    // Checks 0.7 ms apart: each one alone is under a millisecond, yet 10 ms must still pass in
    // 15 of them (10.5 ms), not never.
    TX_TIMER& t = timers_[0];
    ASSERT_EQ(_txe_timer_create(&t, "fine", Record, 1, 10, 0, 1), TX_SUCCESS);
    int check = 0;
    while (g_fired.empty() && check < 100) {
        FakeClock::AdvanceTicks(7);
        tx_timer_check();
        ++check;
    }
    EXPECT_EQ(check, 15);
}

TEST_F(TxApiTimerTest, OneShotStaysActiveUntilDeactivated)
{
    TX_TIMER& t = timers_[0];
    ASSERT_EQ(_txe_timer_create(&t, "once", Record, 5, 50, 0, 1), TX_SUCCESS);
    EXPECT_FALSE(CheckAfterMs(49));
    EXPECT_TRUE(CheckAfterMs(1));
    EXPECT_EQ(t.active, 1);
    EXPECT_EQ(t.remaining, 0u);
    EXPECT_FALSE(CheckAfterMs(100));

    // Rearming needs both a new time and a deactivation first.
    EXPECT_EQ(_txe_timer_activate(&t), TX_ACTIVATE_ERROR);
    t.remaining = 20;
    EXPECT_EQ(_txe_timer_activate(&t), TX_ACTIVATE_ERROR);
    _txe_timer_deactivate(&t);
    EXPECT_EQ(_txe_timer_activate(&t), TX_SUCCESS);
    // Its time counts from the activation, not from the earlier run.
    EXPECT_FALSE(CheckAfterMs(19));
    EXPECT_TRUE(CheckAfterMs(1));
    EXPECT_EQ(g_fired, (std::vector<uint32_t> {5, 5}));
}

TEST_F(TxApiTimerTest, ActivationRules)
{
    TX_TIMER& idle = timers_[0];
    ASSERT_EQ(_txe_timer_create(&idle, "idle", Record, 1, 10, 0, 0), TX_SUCCESS);
    EXPECT_EQ(idle.active, 0);
    EXPECT_FALSE(CheckAfterMs(50));  // created without activation: never runs
    EXPECT_EQ(_txe_timer_activate(&idle), TX_SUCCESS);
    EXPECT_EQ(_txe_timer_activate(&idle), TX_ACTIVATE_ERROR);

    // Create hands back the activation's result, but the slot is taken either way.
    TX_TIMER& zero = timers_[1];
    EXPECT_EQ(_txe_timer_create(&zero, "zero", Record, 2, 0, 100, 1), TX_ACTIVATE_ERROR);
    EXPECT_EQ(zero.slot, 1);
    EXPECT_EQ(zero.active, 0);

    // A deactivated timer stops counting.
    _txe_timer_deactivate(&idle);
    EXPECT_FALSE(CheckAfterMs(50));
    EXPECT_TRUE(g_fired.empty());
}

TEST_F(TxApiTimerTest, TableHasTenSlotsAndDeleteFreesOne)
{
    for (int i = 0; i < TX_TIMER_SLOTS; i++) {
        ASSERT_EQ(_txe_timer_create(&timers_[i], "t", Record, i, 10, 0, 1), TX_SUCCESS);
        EXPECT_EQ(timers_[i].slot, i);
    }
    TX_TIMER& extra = timers_[TX_TIMER_SLOTS];
    EXPECT_EQ(_txe_timer_create(&extra, "extra", Record, 99, 10, 0, 1), TX_NO_TIMER_SLOT);
    EXPECT_EQ(extra.slot, -1);

    EXPECT_EQ(_txe_timer_delete(&timers_[3]), TX_SUCCESS);
    EXPECT_EQ(timers_[3].slot, -1);
    EXPECT_EQ(timers_[3].active, 0);
    ASSERT_EQ(_txe_timer_create(&extra, "extra", Record, 99, 10, 0, 1), TX_SUCCESS);
    EXPECT_EQ(extra.slot, 3);
    // A stale delete of the old record must leave the new owner of its slot alone.
    EXPECT_EQ(_txe_timer_delete(&timers_[3]), TX_SUCCESS);
    TX_TIMER another {};
    EXPECT_EQ(_txe_timer_create(&another, "another", Record, 7, 10, 0, 0), TX_NO_TIMER_SLOT);

    EXPECT_TRUE(CheckAfterMs(10));
    std::vector<uint32_t> expected {0, 1, 2, 99, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(g_fired, expected);
}

TEST_F(TxApiTimerTest, CountsAcrossTimeBaseWrap)
{
    SetTimeBase(0xFFFFFFFFu - 100);  // 10 ms before the wrap
    TX_TIMER& t = timers_[0];
    ASSERT_EQ(_txe_timer_create(&t, "wrap", Record, 1, 50, 50, 1), TX_SUCCESS);
    EXPECT_FALSE(CheckAfterMs(30));
    EXPECT_TRUE(CheckAfterMs(20));
    EXPECT_FALSE(CheckAfterMs(49));
    EXPECT_TRUE(CheckAfterMs(1));
}

// ---- Time ----

TEST_F(TxApiTest, TimeGetCountsMillisecondsOnAcrossEveryWrapOfTheTimeBase)
{
    // The time base just before its half (where a signed reading turns negative) and its wrap,
    // then on past both: the milliseconds go on by the ticks elapsed, wrapping only at 2^32.
    const uint64_t kWrap = 1ull << 32;
    const uint64_t stops[] = {12345,
                              0x7FFFFFF0,
                              0x7FFFFFFF,
                              0x80000000,
                              0x80000009,
                              0xFFFFFFF6,
                              0xFFFFFFFF,
                              kWrap,
                              kWrap + 3,
                              kWrap + 0x7FFFFFFF,
                              kWrap + 0x80000004,
                              2 * kWrap + 17,
                              430 * kWrap + 5};  // the milliseconds themselves wrap past 2^32
    uint64_t at = stops[0];
    SetTimeBase(static_cast<uint32_t>(at));
    uint32_t before = _tx_time_get();
    EXPECT_EQ(before, 1234u);
    for (uint64_t stop : stops) {
        SCOPED_TRACE(stop);
        const uint64_t from = at;
        // Steps shorter than a wrap of the time base, as the main loop's passes are.
        while (at < stop) {
            const uint64_t step = std::min<uint64_t>(stop - at, 0x40000000);
            FakeClock::AdvanceTicks(step);
            at += step;
            _tx_time_get();
        }
        const uint32_t now = _tx_time_get();
        EXPECT_EQ(now, static_cast<uint32_t>(at / 10));
        EXPECT_EQ(now - before, static_cast<uint32_t>(at / 10 - from / 10)) << "elapsed milliseconds";
        before = now;
    }
}

TEST_F(TxApiTest, TimerCheckKeepsTheMillisecondsFollowingTheTimeBase)
{
    SetTimeBase(0x7FFFFFF0);
    const uint32_t start = _tx_time_get();
    // Only the timer check reads the time between, once per pass.
    for (int pass = 0; pass < 6; ++pass) {
        FakeClock::AdvanceTicks(0xC0000000);
        tx_timer_check();
    }
    EXPECT_EQ(_tx_time_get() - start, static_cast<uint32_t>(6ull * 0xC0000000 / 10));
}

// ---- Threads ----

void Entry(uint32_t) {}

TEST_F(TxApiTest, ThreadCreateChecksArguments)
{
    alignas(8) static char stack[256];
    TX_THREAD th;
    struct Case {
        const char* what;
        TX_THREAD* thread;
        TxThreadEntry entry;
        void* stack;
        uint32_t priority;
        uint32_t threshold;
        uint32_t auto_start;
        unsigned status;
    };
    const Case cases[] = {
        {"no thread", nullptr, Entry, stack, 5, 5, 1, TX_THREAD_ERROR},
        {"no thread beats no entry", nullptr, nullptr, nullptr, 1, 5, 2, TX_THREAD_ERROR},
        {"no entry", &th, nullptr, stack, 5, 5, 1, TX_PTR_ERROR},
        {"no stack", &th, Entry, nullptr, 5, 5, 1, TX_PTR_ERROR},
        {"priority under threshold", &th, Entry, stack, 4, 5, 1, TX_THRESH_ERROR},
        {"threshold before auto-start", &th, Entry, stack, 4, 5, 2, TX_THRESH_ERROR},
        {"auto-start 2", &th, Entry, stack, 5, 5, 2, TX_START_ERROR},
        {"priority equals threshold", &th, Entry, stack, 5, 5, 1, TX_SUCCESS},
        {"no auto-start", &th, Entry, stack, 9, 5, 0, TX_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(_txe_thread_create(c.thread, "th", c.entry, 0, c.stack, sizeof stack, c.priority, c.threshold, 4,
                                     c.auto_start),
                  c.status);
    }
}

TEST_F(TxApiTest, ThreadCreateFillsTheRecord)
{
    alignas(8) static char stack[256];
    TX_THREAD th;
    std::memset(&th, 0xA5, sizeof th);
    ASSERT_EQ(_txe_thread_create(&th, "worker", Entry, 77, stack, sizeof stack, 8, 3, 4, 1), TX_SUCCESS);
    EXPECT_STREQ(th.name, "worker");
    EXPECT_EQ(th.entry, Entry);
    EXPECT_EQ(th.argument, 77u);
    EXPECT_EQ(th.stack_start, stack);
    EXPECT_EQ(th.stack_end, stack + sizeof stack - 1);
    EXPECT_EQ(th.stack_size, sizeof stack);
    EXPECT_EQ(th.priority, 8u);
    EXPECT_EQ(th.time_slice, 4u);
}

}  // namespace
