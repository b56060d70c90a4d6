/*
 * Runs the application's programs each cycle, either every eligible program in number order or the
 * program list a task gives, and then the exec buffer once. A program that stopped inside a
 * sub-program keeps its call frames: SaveCallStack copies them to that program's own area of the
 * call-stack segment, RestoreCallStack brings them back, and Task resumes its list at that
 * program. Run flags are set at a build, the breakpoint table is kept with the BKP flag as its
 * summary, and active TIME variables are advanced from the status stamp.
 */
#include "iec/vm/t5vmprg.h"

#include <cstring>

#include "iec/vm/t5vmlog.h"
#include "iec/vm/t5vmtic.h"

namespace {

uint32_t NbPrograms(T5VmDb* db)
{
    const T5DbTable& t = db->table[T5SEG_PROGRAMS];
    // Programs are numbered from 1, so when the table is full the last usable number is capacity -
    // 1; e.g. capacity 8 with used 10 gives 7.
    return t.used < t.capacity ? t.used : (t.capacity ? t.capacity - 1u : 0);
}

T5Program* Programs(T5VmDb* db) { return T5_Seg<T5Program>(db, T5SEG_PROGRAMS); }

bool Eligible(const T5Program& p)
{
    // A program runs when it is active or waiting for its SFC start, and a suspended one never
    // runs.
    return (p.runFlags & (T5PRG_ACTIVE | T5PRG_SFCSTART)) && !(p.runFlags & T5PRG_SUSPENDED);
}

bool Running(const T5VmStatus* st) { return st->flags & (T5FLAG_RUN | T5FLAG_STEP); }

// Runs one program from the database's code; callers end their pass when this returns 0.
int RunProgram(T5VmDb* db, uint16_t p) { return T5VMTic_Run(db, T5_Status(db), nullptr, 0, p); }

void RunExecBuffer(T5VmDb* db)
{
    T5VmStatus* st = T5_Status(db);
    // execLen is cleared after the run so a filled buffer is executed only once.
    if (st->execLen) {
        T5VMTic_Run(db, st, T5_Seg(db, T5SEG_EXECBUF), 0, 0);
        st->execLen = 0;
    }
}

void UpdateBkpFlag(T5VmStatus* st)
{
    // BKP is recomputed from scratch: it is set while any slot has a nonzero kind, and lets
    // IsBreakpoint return at once when none has.
    st->flags &= ~T5FLAG_BKP;
    for (const T5Breakpoint& b : st->bkp)
        if (b.kind)
            st->flags |= T5FLAG_BKP;
}

// The task's list of program numbers in the code; visits them until the ending 0.
template <class F>
void EachTaskProgram(T5VmDb* db, uint32_t task, F f)
{
    // Nothing is visited without code or for a task number past the used tasks; the callback
    // returns false to end the walk early.
    const T5Code* code = T5VMCode_OfDb(db);
    if (!code || task >= db->table[T5SEG_TASKS].used)
        return;
    uint64_t at = T5_Seg<T5Task>(db, T5SEG_TASKS)[task].programs;
    for (uint32_t i = 0;; ++i, at += 2) {
        const uint16_t p = T5VMCode_U16(code, at);
        if (p == 0 || !f(i, p))
            return;
    }
}

T5ActiveTimer* Timers(T5VmDb* db) { return T5_Seg<T5ActiveTimer>(db, T5SEG_TIMERS); }

}  // namespace

void T5VMPrg_Execute(T5VmDb* db)
{
    T5VmStatus* st = T5_Status(db);
    if (Running(st)) {
        T5Program* prg = Programs(db);
        const uint32_t n = NbPrograms(db);
        // Running is re-tested before each program, so a pass ends as soon as RUN and STEP are
        // both cleared.
        for (uint32_t p = 1; p <= n && Running(st); ++p) {
            if (!Eligible(prg[p]))
                continue;
            // As in a task pass: a program that waited inside a sub-program continues from its
            // saved call stack, not from what the previous program left on the live one.
            if (st->stopProg == 0)
                db->table[T5SEG_CALLSTACK].used = 0;
            if (RunProgram(db, static_cast<uint16_t>(p)) == 0)
                break;
        }
        // The cycle counts only when the VM was running at entry; CHANGE, STEP and the exec buffer
        // are handled in either case.
        ++st->cycleCount;
    }
    st->options &= ~T5OPT_CHANGE;
    st->flags &= ~T5FLAG_STEP;
    RunExecBuffer(db);
}

void T5VMPrg_Task(T5VmDb* db, uint32_t task, int checkRun)
{
    T5VmStatus* st = T5_Status(db);
    // Unlike Execute, a stopped VM does not process the exec buffer here.
    if (checkRun && !Running(st)) {
        st->flags &= ~T5FLAG_STEP;
        st->options &= ~T5OPT_CHANGE;
        return;
    }
    T5Program* prg = Programs(db);
    const uint32_t n = NbPrograms(db);
    T5DbTable& cs = db->table[T5SEG_CALLSTACK];
    uint16_t first = 0;  // the program to start with, 0 = the first of the list
    // A stopped program is either discarded (RESTARTTASK: call stack emptied, resume point and
    // stop fields cleared) or decides where the list resumes: the owner of the first call frame,
    // else the stopped program itself.
    if (st->stopProg) {
        if (st->options & T5OPT_RESTARTTASK) {
            cs.used = 0;
            if (st->stopProg <= n)
                prg[st->stopProg].resume = 0;
            st->stopProg = st->stopOffset = st->breakWord = 0;
        } else {
            first = cs.used ? T5_Seg<T5CallFrame>(db, T5SEG_CALLSTACK)[0].program : st->stopProg;
        }
    }
    // Programs before `first` are skipped; e.g. with list 3, 5, 7 and program 5 stopped, 3 is
    // passed over and the pass starts at 5. If `first` is not in the list, nothing runs.
    bool started = first == 0;
    EachTaskProgram(db, task, [&](uint32_t, uint16_t p) {
        if (!started) {
            if (p != first)
                return true;
            started = true;
        }
        if (st->stopProg == 0)
            cs.used = 0;
        if (checkRun && !Running(st))
            return false;
        // Numbers beyond the program table are skipped rather than indexed.
        if (p <= n && Eligible(prg[p]) && RunProgram(db, p) == 0)
            return false;
        return true;
    });
    if (checkRun) {
        // A pass that leaves a program stopped does not complete a cycle; without checkRun neither
        // the count nor the flags are touched.
        if (st->stopProg == 0)
            ++st->cycleCount;
        st->flags &= ~T5FLAG_STEP;
        st->options &= ~T5OPT_CHANGE;
    }
}

void T5VMPrg_ProcessExecBuffer(T5VmDb* db) { RunExecBuffer(db); }

void T5VMPrg_ActivateAllPrograms(T5VmDb* db)
{
    T5Program* prg = Programs(db);
    // Kind 1 waits for its SFC start, kinds 2 and 3 start inactive, and every other kind is
    // active.
    for (uint32_t p = 1; p <= NbPrograms(db); ++p)
        prg[p].runFlags = prg[p].kind == 1 ? T5PRG_SFCSTART : (prg[p].kind == 2 || prg[p].kind == 3) ? 0 : T5PRG_ACTIVE;
}

void T5VMPrg_ActivateNewPrograms(T5VmDb* db, const T5Code*)
{
    T5Program* prg = Programs(db);
    for (uint32_t p = 1; p <= NbPrograms(db); ++p) {
        // Unlike ActivateAllPrograms, kinds 1 and 2 keep the flags they had.
        if (prg[p].kind == 0 || prg[p].kind > 3)
            prg[p].runFlags = T5PRG_ACTIVE;
        else if (prg[p].kind == 3)
            prg[p].runFlags = 0;
    }
}

void T5VMPrg_SaveCallStack(T5VmDb* db, uint16_t program)
{
    T5Program* prg = Programs(db);
    const uint32_t n = NbPrograms(db);
    const T5DbTable& cs = db->table[T5SEG_CALLSTACK];
    T5CallFrame* f = T5_Seg<T5CallFrame>(db, T5SEG_CALLSTACK);
    // used is the index of the top frame, so the stack holds used + 1 frames; e.g. used 2 saves 3
    // frames and savedDepth becomes 3.
    const uint32_t d = cs.used;
    if (d == 0) {
        if (program && program <= n)
            prg[program].savedDepth = 0;
        return;
    }
    // The frames are saved for the owner of frame 0, not for `program`, which only has its save
    // cleared when the stack is empty.
    const uint16_t owner = f[0].program;
    if (owner == 0 || owner > n)
        return;
    T5Program& o = prg[owner];
    const uint32_t live = T5_Status(db)->callStackSize;
    // Without a save area, or when the frames exceed the live stack size or the segment,
    // savedDepth 0 makes a later restore do nothing.
    if (o.saveOffset == 0 || d + 1 > live || static_cast<uint32_t>(o.saveOffset) + d + 1 > cs.capacity) {
        o.savedDepth = 0;
        return;
    }
    std::memcpy(f + o.saveOffset, f, (d + 1) * sizeof(T5CallFrame));
    o.savedDepth = static_cast<uint16_t>(d + 1);
}

void T5VMPrg_RestoreCallStack(T5VmDb* db, uint16_t program)
{
    T5DbTable& cs = db->table[T5SEG_CALLSTACK];
    if (cs.used != 0 || program == 0 || program > NbPrograms(db))
        return;
    T5Program& p = Programs(db)[program];
    const uint32_t s = p.savedDepth;
    if (p.saveOffset == 0 || s == 0)
        return;
    // Cleared before the bounds check, so a save is restored at most once even when it no longer
    // fits.
    p.savedDepth = 0;
    if (s > T5_Status(db)->callStackSize || static_cast<uint32_t>(p.saveOffset) + s > cs.capacity)
        return;
    T5CallFrame* f = T5_Seg<T5CallFrame>(db, T5SEG_CALLSTACK);
    std::memcpy(f, f + p.saveOffset, s * sizeof(T5CallFrame));
    // Back to the used count that Save started from (s = used + 1).
    cs.used = static_cast<uint16_t>(s - 1);
}

int T5VMPrg_IsBreakpoint(T5VmDb* db, uint16_t program, uint16_t position, uint16_t id)
{
    T5VmStatus* st = T5_Status(db);
    if (!(st->flags & T5FLAG_BKP))
        return 0;
    for (T5Breakpoint& b : st->bkp) {
        const bool here = b.program == program && b.position == position;
        // A slot whose program is 0xFFFF matches the site `id` instead of program and position.
        const bool site = b.program == 0xFFFF && b.position == id;
        switch (b.kind) {
        // Kind 2 is one-shot: position 0 matches any position of the program, and the slot is
        // cleared when hit.
        case 2:
            if ((b.program == program && (b.position == position || b.position == 0)) || site) {
                b = T5Breakpoint{};
                UpdateBkpFlag(st);
                return 1;
            }
            break;
        case 3:
            // Kind 3 only logs event 68 with the position (or id) in the high word; it never stops
            // and the scan goes on.
            if (here)
                T5VMLog_Push(db, 68, 0, static_cast<uint32_t>(position) << 16 | program);
            if (site)
                T5VMLog_Push(db, 68, 0, static_cast<uint32_t>(id) << 16 | 0xFFFF);
            break;
        case 1:
            if (here || site)
                return 1;
            break;
        default:
            break;
        }
    }
    return 0;
}

void T5VMPrg_SetBreakpoint(T5VmDb* db, uint16_t program, uint16_t position, uint16_t kind)
{
    T5VmStatus* st = T5_Status(db);
    // Program 0 with kind 0 empties the whole table.
    if (program == 0 && kind == 0) {
        std::memset(st->bkp, 0, sizeof st->bkp);
        st->flags &= ~T5FLAG_BKP;
        return;
    }
    T5Breakpoint* chosen = nullptr;
    for (T5Breakpoint& b : st->bkp)
        if (b.kind && b.program == program && b.position == position) {
            chosen = &b;
            break;
        }
    const bool occupied = chosen != nullptr;
    if (!chosen)
        for (T5Breakpoint& b : st->bkp)
            if (!b.kind) {
                chosen = &b;
                break;
            }
    // A kind 2 never replaces a breakpoint already set at that place.
    if (!chosen || (kind == 2 && occupied))
        return;
    if (kind == 0)
        *chosen = T5Breakpoint{};
    else
        *chosen = {program, position, kind, 0};
    UpdateBkpFlag(st);
}

int T5VMPrg_HasBreapointOrStep(T5VmDb* db)
{
    if (T5_Status(db)->flags & (T5FLAG_BKP | T5FLAG_BREAK))
        return 1;
    const T5Program* prg = Programs(db);
    for (uint32_t p = 1; p <= NbPrograms(db); ++p)
        if (prg[p].resume)
            return 1;
    return 0;
}

int T5VMPrg_Call(T5VmDb* db, uint16_t program)
{
    if (program == 0 || program > NbPrograms(db))
        return 0;
    T5Program& p = Programs(db)[program];
    // A program already being called is refused with event 33, so it cannot be entered twice
    // through calls.
    if (p.runFlags & T5PRG_CALLED) {
        T5VMLog_Push(db, 33, program, 0);
        return 0;
    }
    if (!Running(T5_Status(db)))
        return 0;
    // CALLED brackets the run and is cleared afterwards so the program can be called again.
    p.runFlags |= T5PRG_CALLED;
    const int rc = RunProgram(db, program);
    Programs(db)[program].runFlags &= ~T5PRG_CALLED;
    return rc;
}

int T5VMTmr_StartTimer(T5VmDb* db, void* time)
{
    T5VmStatus* st = T5_Status(db);
    // Timers are kept by database offset; an already active variable keeps its reference stamp.
    const uint32_t off = T5_DbOffset(db, time);
    T5ActiveTimer* t = Timers(db);
    for (uint32_t i = 0; i < st->activeTimers; ++i)
        if (t[i].time == off)
            return 1;
    // Every timer variable the code declares can run.
    if (st->activeTimers >= db->table[T5SEG_TIMERS].capacity)
        return 0;
    t[st->activeTimers++] = {off, st->stamp};
    return 1;
}

void T5VMTmr_StopTimer(T5VmDb* db, void* time)
{
    T5VmStatus* st = T5_Status(db);
    const uint32_t off = T5_DbOffset(db, time);
    T5ActiveTimer* t = Timers(db);
    for (uint32_t i = 0; i < st->activeTimers; ++i) {
        if (t[i].time != off)
            continue;
        // Later entries shift down so active timers stay packed in the first activeTimers slots,
        // which is all the other timer functions scan; an unknown variable is ignored.
        std::memmove(t + i, t + i + 1, (st->activeTimers - i - 1) * sizeof(T5ActiveTimer));
        --st->activeTimers;
        t[st->activeTimers] = T5ActiveTimer{};
        return;
    }
}

void T5VMTmr_UpdateTimers(T5VmDb* db)
{
    T5VmStatus* st = T5_Status(db);
    T5ActiveTimer* t = Timers(db);
    const uint32_t now = st->stamp;
    const uint32_t dbSize = T5VM_GetTotalDBSize(db);
    for (uint32_t i = 0; i < st->activeTimers && i < db->table[T5SEG_TIMERS].capacity; ++i) {
        // Skips empty slots, entries already updated at this stamp, and offsets whose 4-byte value
        // would lie past the database.
        if (!t[i].time || t[i].stamp == now || static_cast<uint64_t>(t[i].time) + 4 > dbSize)
            continue;
        uint8_t* v = T5_DbBytes(db) + t[i].time;
        // Adds now - stamp to the value modulo a day; adding D = T5_MS_PER_DAY covers a stamp from
        // before midnight, e.g. value 1000, stamp D - 1000, now 500 gives 500 + 1000 - (D - 1000)
        // + D = 2500.
        T5_Wr32(v, (now + T5_Rd32(v) - t[i].stamp + T5_MS_PER_DAY) % T5_MS_PER_DAY);
        t[i].stamp = now;
    }
}

void T5VMTmr_HotRestartTimers(T5VmDb* db)
{
    T5VmStatus* st = T5_Status(db);
    // A hot restart stops every timer, and SFC steps in state 1 get the current stamp.
    std::memset(Timers(db), 0, T5_SegBytes(db->table[T5SEG_TIMERS]));
    st->activeTimers = 0;
    T5SfcStep* s = T5_Seg<T5SfcStep>(db, T5SEG_SFCSTEPS);
    for (uint32_t i = 0; i < db->table[T5SEG_SFCSTEPS].capacity; ++i)
        if (s[i].state == 1)
            s[i].stamp = st->stamp;
}
