// Programs and tasks: run order, breakpoints and stepping, waits inside sub-programs, program
// control and the TIME variables that run by themselves.
#include "iec/vm/t5vmprg.h"
#include "iec_test_util.h"

namespace {

using iectest::App;

constexpr const char* THREE = R"(
.var DINT a
.var DINT b
.var DINT c
.var DINT one = 1
.program p1
    ADD.DINT a, a, one
    END
.program p2
    ADD.DINT b, b, one
    BKPSITE 7
    ADD.DINT b, b, one
    END
.program p3
    ADD.DINT c, c, one
    END
.task main p1 p2 p3
)";

// Before the breakpoint is set, all three programs would run in one pass; the breakpoint takes
// kind 1, which stays in the table after it is hit (unlike kind 2 in the next test).
TEST(Breakpoints, AHaltedProgramHoldsTheTaskAndResumesWhereItStopped)
{
    App app(THREE);
    ASSERT_EQ(app.Build(), 0);
    T5VMPrg_SetBreakpoint(app.db(), 2, 8, 1);  // the BKPSITE after the first ADD
    EXPECT_TRUE(app.st()->flags & T5FLAG_BKP);
    // In the first cycle p1 raises a to 1 and p2 raises b once, then halts at its site, so p3
    // never runs. cycleCount stays 0 because the pass did not complete.
    app.Cycle(1000);
    EXPECT_EQ(app.Dint("a"), 1);
    EXPECT_EQ(app.Dint("b"), 1);
    EXPECT_EQ(app.Dint("c"), 0);
    EXPECT_EQ(app.st()->cycleCount, 0u);
    EXPECT_EQ(app.st()->stopProg, 2);
    EXPECT_EQ(app.st()->stopOffset, 8);
    EXPECT_TRUE(app.st()->flags & T5FLAG_BREAK);
    EXPECT_FALSE(app.st()->flags & T5FLAG_RUN);
    EXPECT_EQ(T5VMPrg_HasBreapointOrStep(app.db()), 1);

    // While BREAK is set and RUN is clear, a cycle runs no program at all.
    app.Cycle(1001);  // held: nothing runs
    EXPECT_EQ(app.Dint("a"), 1);
    // Program 0, position 0, kind 0 empties the whole table (see TableRules), so the resumed p2
    // does not stop at the same site again.
    T5VMPrg_SetBreakpoint(app.db(), 0, 0, 0);
    app.Exec({258, 68});  // the tool's run command
    // The command only takes effect in this cycle, so RUN is back afterwards but no counter moves
    // until the next cycle.
    app.Cycle(1002);
    EXPECT_TRUE(app.st()->flags & T5FLAG_RUN);
    // The resumed pass finishes p2's second ADD (b 1 to 2) and runs p3 (c 0 to 1), but does not
    // rerun p1. Completing the pass counts one cycle and clears stopProg.
    app.Cycle(1003);  // the pass starts with program 2 after its breakpoint
    EXPECT_EQ(app.Dint("a"), 1);
    EXPECT_EQ(app.Dint("b"), 2);
    EXPECT_EQ(app.Dint("c"), 1);
    EXPECT_EQ(app.st()->cycleCount, 1u);
    EXPECT_EQ(app.st()->stopProg, 0);
    // A full pass again: a goes 1 to 2 and b takes both ADDs, 2 to 4.
    app.Cycle(1004);
    EXPECT_EQ(app.Dint("a"), 2);
    EXPECT_EQ(app.Dint("b"), 4);
}

TEST(Breakpoints, RestartOptionDropsTheHeldState)
{
    App app(THREE);
    ASSERT_EQ(app.Build(), 0);
    // With this option, the resume restarts the task at p1 instead of continuing inside p2.
    app.st()->options |= T5OPT_RESTARTTASK;
    T5VMPrg_SetBreakpoint(app.db(), 2, 8, 2);  // one-shot
    app.Cycle(1000);
    EXPECT_EQ(app.st()->stopProg, 2);
    EXPECT_FALSE(app.st()->flags & T5FLAG_BKP);  // a one-shot leaves when hit
    app.Exec({258, 68});
    app.Cycle(1001);
    // Trace: the halted pass left a=1, b=1, c=0. The restarted full pass gives a=2, b=1+2=3 and
    // c=1. Because the one-shot is gone, p2 does not stop again.
    app.Cycle(1002);  // the task starts again from its first program
    EXPECT_EQ(app.Dint("a"), 2);
    EXPECT_EQ(app.Dint("b"), 3);
    EXPECT_EQ(app.Dint("c"), 1);
}

TEST(Breakpoints, TableRules)
{
    App app(THREE);
    ASSERT_EQ(app.Build(), 0);
    T5VmDb* db = app.db();
    // An entry is identified by its program and position; the kind is the last argument.
    T5VMPrg_SetBreakpoint(db, 3, 40, 1);
    T5VMPrg_SetBreakpoint(db, 3, 40, 3);
    EXPECT_EQ(app.st()->bkp[0].kind, 3);  // the same site changes its kind
    T5VMPrg_SetBreakpoint(db, 3, 40, 2);
    EXPECT_EQ(app.st()->bkp[0].kind, 3);  // a one-shot is not written over it
    // bkp[0] is already in use, so only 15 of these 20 fit (positions 100..114). This puts
    // position 114 in the last slot, bkp[15].
    for (uint16_t i = 0; i < 20; ++i)
        T5VMPrg_SetBreakpoint(db, 1, static_cast<uint16_t>(100 + i), 1);
    EXPECT_EQ(app.st()->bkp[15].position, 114);  // full: the rest are ignored
    // Kind 0 on one site clears only that entry (position 100 sits in bkp[1]). The other entries
    // keep the BKP flag up.
    T5VMPrg_SetBreakpoint(db, 1, 100, 0);
    EXPECT_EQ(app.st()->bkp[1].kind, 0);
    EXPECT_TRUE(app.st()->flags & T5FLAG_BKP);
    T5VMPrg_SetBreakpoint(db, 0, 0, 0);
    EXPECT_FALSE(app.st()->flags & T5FLAG_BKP);

    // A trace point logs and goes on; a site id matches any program.
    T5VMPrg_SetBreakpoint(db, 4, 120, 3);
    EXPECT_EQ(T5VMPrg_IsBreakpoint(db, 4, 120, 9), 0);
    EXPECT_EQ(T5VMPrg_IsBreakpoint(db, 4, 120, 9), 0);
    auto log = app.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].code, 68);
    // The trace data packs position and program as 120 * 65536 + 4 = 7864324.
    EXPECT_EQ(log[0].data, 120u * 65536 + 4);
    // Program 0xFFFF makes the position a site id, matched against IsBreakpoint's last argument
    // whatever the program and position.
    T5VMPrg_SetBreakpoint(db, 0xFFFF, 9, 1);
    EXPECT_EQ(T5VMPrg_IsBreakpoint(db, 2, 60, 9), 1);
    T5VMPrg_SetBreakpoint(db, 0, 0, 0);
    // Position 0 matches every position of program 2. Being a one-shot, it answers 1 only on the
    // first hit.
    T5VMPrg_SetBreakpoint(db, 2, 0, 2);  // one-shot at any site of program 2
    EXPECT_EQ(T5VMPrg_IsBreakpoint(db, 1, 60, 0), 0);
    EXPECT_EQ(T5VMPrg_IsBreakpoint(db, 2, 60, 0), 1);
    EXPECT_EQ(T5VMPrg_IsBreakpoint(db, 2, 60, 0), 0);
}

TEST(Breakpoints, AResumePositionCountsAsDebugging)
{
    App app(THREE);
    ASSERT_EQ(app.Build(), 0);
    EXPECT_EQ(T5VMPrg_HasBreapointOrStep(app.db()), 0);
    // A nonzero resume offset in any program's entry is enough, even with an empty breakpoint
    // table.
    T5_Seg<T5Program>(app.db(), T5SEG_PROGRAMS)[3].resume = 4;
    EXPECT_EQ(T5VMPrg_HasBreapointOrStep(app.db()), 1);
}

TEST(Programs, WaitInsideASubProgramSpansCycles)
{
    // sub, kind 2, is entered through main's CALLPRG and blocks at WAIT until cond is true.
    App app(R"(
.var BOOL cond
.var DINT before
.var DINT after
.var DINT inner
.var DINT one = 1
.program main
    ADD.DINT before, before, one
    CALLPRG sub
    ADD.DINT after, after, one
    END
.program sub kind 2
    RESUMEMARK
    WAIT cond
    ADD.DINT inner, inner, one
    END
)");
    ASSERT_EQ(app.Build(), 0);
    // While sub waits, main does not start over: before stays at 1 and the code after CALLPRG
    // never runs.
    app.Cycles(3);
    EXPECT_EQ(app.Dint("before"), 1);
    EXPECT_EQ(app.Dint("after"), 0);
    // Entry 1 (main) keeps a saved depth of 2, the main-plus-sub call nest held across cycles.
    EXPECT_EQ(T5_Seg<T5Program>(app.db(), T5SEG_PROGRAMS)[1].savedDepth, 2);
    app.SetByte("cond", 1);
    // sub continues past WAIT (inner 1), then main continues after its CALLPRG (after 1), with no
    // new run of the ADD before it.
    app.Cycle(2000);
    EXPECT_EQ(app.Dint("inner"), 1);
    EXPECT_EQ(app.Dint("after"), 1);
    EXPECT_EQ(app.Dint("before"), 1);
    // With nothing left waiting, the cycle is a normal pass from the top.
    app.Cycle(2001);
    EXPECT_EQ(app.Dint("before"), 2);
    EXPECT_EQ(app.Dint("after"), 2);
}

TEST(Programs, ControlSuspendResumeStopStartAndDivider)
{
    App app(R"(
.var DINT b
.var DINT every3
.var DINT st
.var DINT one = 1
.program main
    PSTATUS st, worker
    END
.program worker
    ADD.DINT b, b, one
    END
.program slow
    DIVIDER 3, 0
    ADD.DINT every3, every3, one
    END
)");
    ASSERT_EQ(app.Build(), 0);
    // The exec buffer runs after the programs: a command takes effect in the next cycle.
    struct Step {
        uint16_t command;  // 0: none
        int32_t b, st;
    } const steps[] = {{0, 1, 1},   {188, 2, 1},  {0, 2, 2},   {190, 2, 2}, {0, 3, 1},
                       {189, 4, 1}, {0, 4, 0},    {187, 4, 0}, {0, 5, 1},   {0, 6, 1}};
    uint32_t tick = 1000;
    for (const Step& s : steps) {
        if (s.command)
            app.Exec({s.command, 2, 68});
        app.Cycle(tick++);
        EXPECT_EQ(app.Dint("b"), s.b) << tick;
        EXPECT_EQ(app.Dint("st"), s.st) << tick;
    }
    EXPECT_EQ(app.Dint("every3"), 4);  // 10 cycles, phase 0: cycles 1, 4, 7 and 10
    // The eleventh cycle falls between two runs of slow, so every3 stays at 4.
    app.Cycle(tick);
    EXPECT_EQ(app.Dint("every3"), 4);

    // A started program of another kind waits for its initial steps.
    T5Program& w = T5_Seg<T5Program>(app.db(), T5SEG_PROGRAMS)[2];
    // Turning worker into kind 2 with no flags shows that start and stop set request flags on it
    // rather than ACTIVE.
    w.kind = 2;
    w.runFlags = 0;
    app.Exec({187, 2, 68});
    app.Cycle(tick + 1);
    EXPECT_EQ(w.runFlags, T5PRG_SFCSTART);
    app.Exec({189, 2, 68});
    app.Cycle(tick + 2);
    EXPECT_EQ(w.runFlags, T5PRG_SFCSTART | T5PRG_SFCSTOP);
}

TEST(Programs, ActivationByKind)
{
    App app(R"(
.program k0
    END
.program k1 kind 1
    END
.program k2 kind 2
    END
.program k3 kind 3
    END
.program k7 kind 7
    END
)");
    ASSERT_EQ(app.Build(), 0);
    T5Program* p = T5_Seg<T5Program>(app.db(), T5SEG_PROGRAMS);
    // As built, kinds 0 and 7 are ACTIVE, kind 1 gets SFCSTART, and kinds 2 and 3 get no flag.
    EXPECT_EQ(p[1].runFlags, T5PRG_ACTIVE);
    EXPECT_EQ(p[2].runFlags, T5PRG_SFCSTART);
    EXPECT_EQ(p[3].runFlags, 0);
    EXPECT_EQ(p[4].runFlags, 0);
    EXPECT_EQ(p[5].runFlags, T5PRG_ACTIVE);
    for (int k = 1; k <= 5; ++k)
        p[k].runFlags = T5PRG_SUSPENDED;
    // After every entry is set to SUSPENDED, this call puts kinds 0 and 7 back to ACTIVE and
    // clears kind 3 to 0.
    T5VMPrg_ActivateNewPrograms(app.db(), app.Code());
    EXPECT_EQ(p[1].runFlags, T5PRG_ACTIVE);
    EXPECT_EQ(p[2].runFlags, T5PRG_SUSPENDED);  // kinds 1 and 2 keep their flags
    EXPECT_EQ(p[3].runFlags, T5PRG_SUSPENDED);
    EXPECT_EQ(p[4].runFlags, 0);
    EXPECT_EQ(p[5].runFlags, T5PRG_ACTIVE);
    // 9 is past the five programs; this and the call on a program already marked CALLED both
    // answer 0, leaving one log entry between them.
    EXPECT_EQ(T5VMPrg_Call(app.db(), 9), 0);
    p[1].runFlags |= T5PRG_CALLED;
    EXPECT_EQ(T5VMPrg_Call(app.db(), 1), 0);
    const auto log = app.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, 33);
}

TEST(Timers, RunningTimeVariablesWrapAfterADay)
{
    App app(R"(
.var TIME t1
.var TIME t2
.var TIME never
.var BOOL stop
.timers 3
.program main
    TSTART t1
    TSTART t1
    TSTART t2
    JMPF stop, go
    TSTOP t2
    TSTOP never
go:
    END
)");
    ASSERT_EQ(app.Build(), 0);
    // t1 starts at 86399000 ms. By 11500 it has run 1500 ms since the cycle at 10000, giving
    // 86400500, which wraps to 500; t2 gains the same 1500 from 0.
    app.Set<uint32_t>("t1", T5SEG_TIME, 86399000);
    app.Cycle(10000);
    EXPECT_EQ(app.st()->activeTimers, 2);  // started twice, listed once
    app.Cycle(10700);
    app.Cycle(11500);
    EXPECT_EQ(app.Time("t1"), 500u);
    EXPECT_EQ(app.Time("t2"), 1500u);
    app.SetByte("stop", 1);
    // With stop true, TSTOP t2 removes t2 from the active list, while TSTOP on the never-started
    // timer leaves the count alone. t2 has reached 2000 by this cycle.
    app.Cycle(12000);
    EXPECT_EQ(app.st()->activeTimers, 1);
    app.Cycle(13000);
    EXPECT_EQ(app.Time("t2"), 2000u);  // it stood still once stopped
    EXPECT_EQ(app.Time("never"), 0u);
}

TEST(Timers, EveryDeclaredTimerCanRun)
{
    App app(R"(
.var TIME t
.timers 1
.program main
    TSTART t
    END
)");
    // With .timers 1 the only slot is usable: 1000 to 1250 adds 250 ms.
    ASSERT_EQ(app.Build(), 0);
    app.Cycle(1000);
    app.Cycle(1250);
    EXPECT_EQ(app.Time("t"), 250u);
}

}  // namespace
