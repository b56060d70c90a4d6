/*
 * Keeps the controller's time counters and drives the front panel from them. TimerISR, run once
 * per main-loop pass, turns the free-running time base into whole milliseconds and 10 ms steps. On
 * each step it advances the button state machine, copies the power controller's state into the
 * registers, toggles the 500 ms and 100 ms flash bits and refreshes the two status LEDs. Eight
 * software timers are handed out in contiguous runs and measured against the base chosen in
 * Timer_Init, which Timer_PowerUp calls with its defaults.
 */
#include "core/timer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "board/board.h"
#include "core/pgm_port.h"
#include "core/hdisk.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/system.h"

// Wraps after 65536 steps (about 11 minutes), so it is only compared through uint16_t differences,
// as the sysFlash toggle does.
uint16_t sysTic;
// Same count as sysTic but 32 bits wide; button holds, blink phases and Flash100ms are measured
// against it.
uint32_t sysDTic;
uint8_t sysFlash;
uint8_t Flash100ms;
uint8_t Flashcount;
uint8_t button_hit;
uint8_t Sys_LoadPGM_Status;
uint8_t Sys_ManualLoadKey;

namespace {

// Time-base ticks per millisecond and per 10 ms step, matching the 100 µs default tick of
// g_tick_us.
constexpr uint32_t kTicksPerMs = 10;
constexpr uint32_t kTicksPer10Ms = 100;

// A button must be held for 3 s before it acts, so a brush against the panel changes nothing.
constexpr uint32_t kHoldSteps = 299;
constexpr uint16_t kSysFlashSteps = 49;   // toggled when more than this passed: 500 ms
constexpr uint32_t kFlash100Steps = 10;   // 100 ms, fast enough to tell apart from sysFlash
constexpr uint32_t kBlinkSteps = 50;      // one on or off phase of a blink request

constexpr uint32_t kRunPin = 1u << 21;    // bank 0, reads 0 while pressed (pull-up)
constexpr uint32_t kLoadPin = 1u << 2;    // bank 1, reads 0 while pressed
constexpr uint32_t kOkLedBit = 1u << 5;   // bank 4 data-out
constexpr uint32_t kRunLedBit = 1u << 13;

constexpr int kTimerCount = 8;

// Times are in ticks of g_timer_base; running is cleared by Timer_Stop, Timer_Release or when
// Timer_Status sees the timer expire.
struct SoftTimer {
    uint32_t start;
    uint32_t duration;
    uint8_t running;
    uint8_t allocated;
};

SoftTimer g_timers[kTimerCount];
uint32_t* g_timer_base = &fpga_port;
uint32_t g_tick_us = 100;

uint32_t g_ms_mark;      // time base at the last whole millisecond counted
uint32_t g_tic_mark;     // time base at the last whole 10 ms counted
uint16_t g_flash_mark;   // sysTic at sysFlash's last toggle
uint32_t g_flash100_mark;

// Last four button readings, written round-robin, so a press is taken only once it has been stable
// over four 10 ms steps.
uint8_t g_samples[4];
uint8_t g_sample_pos;
// ButtonStep state: 0 idle, 1-2 RUN, 3-5 LOAD, 6 both buttons or any other combination.
uint8_t g_button_state;
uint32_t g_button_time;
uint8_t g_kept_mode;     // mode to return to after a LOAD-button update
int g_update_result;

uint8_t g_blink_phase;
bool g_blinking;
bool g_blink_first;
uint32_t g_blink_mark;

bool ValidTimer(int i) { return i >= 0 && i < kTimerCount; }

void SleepMs(long ms)
{
    // On EINTR nanosleep writes the remaining time back into ts, so the loop sleeps only what is
    // left.
    timespec ts {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void ButtonStep()
{
    g_samples[g_sample_pos++ & 3] = ButtonSample();
    // all holds buttons pressed in every sample, any those pressed in at least one; they match and
    // are non-zero only when all four samples agree. Example: samples 1,1,1,3 give all 1 and any
    // 3, so no press is taken yet.
    const uint8_t all = g_samples[0] & g_samples[1] & g_samples[2] & g_samples[3];
    const uint8_t any = g_samples[0] | g_samples[1] | g_samples[2] | g_samples[3];
    const bool held = all == button_hit;
    // Needs 300 steps, i.e. 3 s, since the press was taken.
    const bool long_enough = sysDTic - g_button_time > kHoldSteps;

    switch (g_button_state) {
    case 0:
        if (all != 0 && all == any) {
            button_hit = all;
            g_button_time = sysDTic;
            g_button_state = all == BUTTON_RUN ? 1 : all == BUTTON_LOAD ? 3 : 6;
        }
        break;
    case 1:
        if (!held) {
            std::printf("Didn't Changed the Controller Mode\n");
            g_button_state = 0;
        } else if (long_enough) {
            g_button_state = 2;
            // During a download the mode is left alone; otherwise a non-zero SR(5) becomes
            // MODE_IDLE and zero becomes MODE_RUN.
            if (!Cmd_Downloading)
                SetPlcMode(SR(5) != 0 ? MODE_IDLE : MODE_RUN);
            std::printf("Changed the Controller Mode\n");
        }
        break;
    case 2:
        if (!held) {
            std::printf("RUN Button Released\n");
            g_button_state = 0;
        }
        break;
    case 3:
        if (!held) {
            std::printf("Didn't Load Program to the Controller\n");
            g_button_state = 0;
        } else if (long_enough) {
            g_kept_mode = static_cast<uint8_t>(SR(5));
            g_button_state = 4;
        }
        break;
    case 4: {
        // Retried on every step until non-zero. Without bit 0x20 five blinks follow; with 0x20 but
        // none of 0x01, 0x04 or 0x40 four; with 0x40 a program load is flagged; otherwise nothing
        // is set.
        const int r = UpdateKernFirmApplic();
        if (r == 0)
            break;
        g_update_result = r;
        g_button_state = 5;
        const bool missing = r & 0x20;
        const bool found_some = r & (0x01 | 0x04);
        const bool program_waiting = r & 0x40;
        if (!missing) {
            Flashcount = 5;
        } else if (!found_some && !program_waiting) {
            std::printf("Kernel/Firmware/Applic files missing\n");
            Flashcount = 4;
        } else if (program_waiting) {
            // The program load takes over from here and clears the status when done.
            Sys_LoadPGM_Status = 1;
            Sys_ManualLoadKey = 1;
        }
        break;
    }
    case 5:
        // While the flagged program load runs it only waits; once Sys_LoadPGM_Status is clear (or
        // was never set) the result is cleared, then the saved mode is restored on each step until
        // LOAD is released.
        if (g_update_result != 0) {
            if (!Sys_LoadPGM_Status)
                g_update_result = 0;
        } else {
            SetPlcMode(g_kept_mode);
            if (!held) {
                std::printf("LOAD Button Release\n");
                g_button_state = 0;
            }
        }
        break;
    case 6:
        if (!held) {
            std::printf("Didn't Do VGD\n");
            g_button_state = 0;
        } else if (long_enough) {
            std::printf("Do VGD\n");
            std::fflush(stdout);
            // The state is reset before the blocking 3 s sleep, so the next step starts idle; the
            // forked child alternates the LEDs meanwhile.
            g_button_state = 0;
            SetStatusLeds_fork();
            // Leaves the blinker time to show the operator the wipe was taken.
            SleepMs(3000);
            SYS_VDG();
        }
        break;
    default:
        g_button_state = 0;
        break;
    }
}

// The power controller's state, for the crash and power-fail handling to read from SR194-SR198.
void PowerStateStep()
{
    // Looked up each time: the board's root is only known once the board is set up.
    const int fd = open(Board_Path("/proc/powerdown").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    uint8_t buf[10];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    // Up to 10 bytes, five registers from SR194; a short read leaves the remaining registers
    // unchanged.
    if (n > 0)
        std::memcpy(&plc_reg[2 * SR_Word(194)], buf, static_cast<size_t>(n));
}

}  // namespace

void Timer_PowerUp()
{
    BoardTime_PowerUp();
    sysTic = 0;
    sysDTic = 0;
    sysFlash = Flash100ms = Flashcount = 0;
    button_hit = 0;
    Sys_LoadPGM_Status = Sys_ManualLoadKey = 0;
    // Restores the default base and tick and frees every soft timer.
    Timer_Init(nullptr, 0);
    g_ms_mark = g_tic_mark = 0;
    g_flash_mark = 0;
    g_flash100_mark = 0;
    std::memset(g_samples, 0, sizeof g_samples);
    g_sample_pos = 0;
    g_button_state = 0;
    g_button_time = 0;
    g_kept_mode = 0;
    g_update_result = 0;
    g_blink_phase = 0;
    g_blinking = false;
    g_blink_first = false;
    g_blink_mark = 0;
}

void Timer_Init(uint32_t* base, uint32_t tick_us)
{
    g_timer_base = base ? base : &fpga_port;
    g_tick_us = tick_us ? tick_us : 100;
    std::memset(g_timers, 0, sizeof g_timers);
}

// Marks the first run of n free timers and returns its first index; 255 when n is outside 1-8 or
// no run fits. Example: with only timer 2 in use, n = 3 stops at k = 2, jumps to 3 and returns 3.
uint8_t Timer_Allocate(int n)
{
    if (n <= 0 || n > kTimerCount)
        return 255;
    for (int first = 0; first + n <= kTimerCount; ++first) {
        int k = 0;
        while (k < n && !g_timers[first + k].allocated)
            ++k;
        if (k == n) {
            for (k = 0; k < n; ++k)
                g_timers[first + k].allocated = 1;
            return static_cast<uint8_t>(first);
        }
        first += k;  // skip past the allocated one that broke the run
    }
    return 255;
}

// Converts ms to base ticks with saturation: 250 ms at 100 µs gives 2500. ms 0 reuses the previous
// duration and returns 0 without starting when there is none.
uint32_t Timer_Start(int i, uint32_t ms)
{
    if (!ValidTimer(i))
        return 0;
    SoftTimer& t = g_timers[i];
    if (ms != 0) {
        const uint64_t ticks = static_cast<uint64_t>(ms) * 1000 / g_tick_us;
        t.duration = ticks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ticks);
    }
    if (t.duration == 0)
        return 0;
    // The protocol starts timers right after the main loop read the time base; a fresh read
    // here would only cost time.
    t.start = *g_timer_base;
    t.running = 1;
    return t.duration;
}

void Timer_Stop(int i)
{
    if (ValidTimer(i))
        g_timers[i].running = 0;
}

// 0 bad index, 1 not allocated, 2 stopped, 3 running, 4 expired now; expiry also stops it, so the
// next call returns 2.
int Timer_Status(int i)
{
    if (!ValidTimer(i))
        return 0;
    SoftTimer& t = g_timers[i];
    if (!t.allocated)
        return 1;
    if (!t.running)
        return 2;
    FPGA_GetFrt();
    if (*g_timer_base - t.start >= t.duration) {
        t.running = 0;
        return 4;
    }
    return 3;
}

void Timer_Release(int i)
{
    if (ValidTimer(i)) {
        g_timers[i].allocated = 0;
        g_timers[i].running = 0;
    }
}

// Each mark is set back by the leftover ticks so fractions carry over. Example: 37 ticks since
// g_ms_mark add 3 to tchTic and leave the mark 7 ticks behind now.
void TimerISR()
{
    const uint32_t now = FPGA_GetFrt();
    const uint32_t since_ms = now - g_ms_mark;
    if (since_ms < kTicksPerMs)
        return;
    tchTic += since_ms / kTicksPerMs;
    g_ms_mark = now - since_ms % kTicksPerMs;
    const uint32_t since_tic = now - g_tic_mark;
    if (since_tic < kTicksPer10Ms)
        return;
    const uint32_t steps = since_tic / kTicksPer10Ms;
    sysTic = static_cast<uint16_t>(sysTic + steps);
    sysDTic += steps;
    g_tic_mark = now - since_tic % kTicksPer10Ms;

    // These run once per call even when several steps passed, which is why their timing uses
    // sysDTic and not call counts.
    ButtonStep();
    PowerStateStep();

    // More than 49 steps means 50, so each phase lasts 500 ms.
    if (static_cast<uint16_t>(sysTic - g_flash_mark) > kSysFlashSteps) {
        g_flash_mark = sysTic;
        sysFlash ^= 1;
    }
    if (sysDTic - g_flash100_mark >= kFlash100Steps) {
        g_flash100_mark = sysDTic;
        Flash100ms ^= 1;
    }
    LED_Update();
}

uint8_t ButtonSample()
{
    if (!GPIOPtr)
        return 0;
    uint8_t bits = 0;
    if (!(GPIOPtr[BOARD_GPIO_DIN0 / 4] & kRunPin))
        bits |= BUTTON_RUN;
    if (!(GPIOPtr[BOARD_GPIO_DIN1 / 4] & kLoadPin))
        bits |= BUTTON_LOAD;
    return bits;
}

void LED_Update()
{
    // Code 11 on both lights OK and RUN in turn with sysFlash.
    if (Cmd_Downloading || Sys_LoadPGM_Status) {
        SYS_SetStatusLeds(11, 11);
        return;
    }
    if (Flashcount != 0) {
        if (!g_blinking) {
            g_blinking = true;
            g_blink_first = true;
            g_blink_mark = sysDTic;
        }
        // Every 50 steps the phase flips; each return to phase 0 after the first flip uses one
        // count. Example: Flashcount 5 lights both LEDs for 500 ms five times over 5 s; 255 never
        // counts down.
        if (sysDTic - g_blink_mark >= kBlinkSteps) {
            g_blink_mark = sysDTic;
            g_blink_phase ^= 1;
            if (g_blink_first)
                g_blink_first = false;
            else if (g_blink_phase == 0 && Flashcount != 255)
                --Flashcount;
        }
        SYS_SetStatusLeds(g_blink_phase, g_blink_phase);
        return;
    }
    // Reset so a new request starts from phase 0 with an uncounted first flip.
    g_blinking = false;
    g_blink_phase = 0;
    SYS_SetStatusLeds(SYS_GetOkLed(), SYS_GetRunLed());
}

int SYS_GetOkLed()
{
    if (SR(34) == 0 || S_Get(11))
        return 2;
    if (SR(55) == 0)
        return 1;
    return 0;
}

int SYS_GetRunLed()
{
    const uint16_t mode = SR(5);
    if (mode == MODE_IDLE)
        return 0;
    if (mode == MODE_RUN && !Program_IsEmpty())
        return 1;
    return 2;
}

// Codes: 0 off, 1 on, 2 on with sysFlash, 11 OK with sysFlash and RUN without it, ok 12 both with
// Flash100ms. Only the two LED bits are rewritten; the word's other outputs keep their state.
void SYS_SetStatusLeds(int ok, int run)
{
    if (!GPIOPtr)
        return;
    const bool fast = ok == 12 && Flash100ms;
    const bool ok_on = ok == 1 || ((ok == 2 || ok == 11) && sysFlash) || fast;
    const bool run_on = run == 1 || (run == 2 && sysFlash) || (run == 11 && !sysFlash) || fast;
    volatile uint32_t& dout = GPIOPtr[BOARD_GPIO_DOUT4 / 4];
    uint32_t v = dout & ~(kOkLedBit | kRunLedBit);
    if (ok_on)
        v |= kOkLedBit;
    if (run_on)
        v |= kRunLedBit;
    dout = v;
}

// The parent gets the child's pid, or 0 when the fork failed; the child alternates the LEDs every
// 500 ms and never returns.
int SetStatusLeds_fork()
{
    const pid_t pid = Board_Fork();
    if (pid < 0)
        return 0;
    if (pid > 0)
        return pid;
    for (;;) {
        SYS_SetStatusLeds(1, 0);
        SleepMs(500);
        SYS_SetStatusLeds(0, 1);
        SleepMs(500);
    }
}

void TCH_Beep(...) {}
void TCH_BeepOvrd(...) {}

// Busy-waits 10 ticks per millisecond, with the tick count saturated at UINT32_MAX.
void Delay(uint32_t ms)
{
    const uint32_t start = FPGA_GetFrt();
    // Differences of the time base wrap at 2^32 ticks, so longer waits cannot be told apart.
    const uint64_t wanted = static_cast<uint64_t>(ms) * kTicksPerMs;
    const uint32_t ticks = wanted > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(wanted);
    while (FPGA_GetFrt() - start < ticks) {
    }
}
