// Three-phase power meters behind an I2C-to-SPI bridge, and the protection functions of the
// analog module (instantaneous and inverse-time overcurrent).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "core/plc_regs.h"
#include "core/timer.h"
#include "core/util.h"
#include "drivers/iodriver.h"

// Meter state (per phase where three entries).
double ptratio[3] = {1, 1, 1}, ctratio[3] = {1, 1, 1};
// vrms and irms hold the filtered, sign-extended 24-bit RMS counts per phase. freqfltr is Smooth's
// state for the frequency and freq its result, still in raw register counts.
int32_t vrms[3], irms[3], freqfltr;
uint16_t freq;
// kwhr and varhr accumulate scaled energy per phase. The *last and *t1 arrays hold the energy and
// the timer tick at the latest power computation, and *t0 the tick of the latest successful
// reading.
double kwhr[3], varhr[3], kwhrlast[3], varhrlast[3];
uint32_t kwhrt0[3], varhrt0[3], kwhrt1[3], varhrt1[3];
double kwhr_total, watt_total, var_total, va_total;
double watt[3], var[3];
// Zero until the first Energy pass of that kind has seeded the baselines.
uint8_t kwhrinit, varhrinit;
// Last values MeterSettings wrote. A setting is resent only when its input differs or no settings
// pass has run yet.
float ctphase_old[3], zctimeout_old, sagv_old;
uint16_t sagcyc_old, peakcyc_old;
float vpeak_old, ipeak_old;

// Protection state.
uint8_t state, state51;
// lastok is the tick at which the instantaneous element picked up, and last the tick of the
// previous inverse-time pass. acc is the inverse-time accumulator, which trips at 1 and resets at
// 0. prreg points at the protection register block.
uint32_t lastok, last, now;
double acc;
uint8_t* prreg;

namespace {

// Scale factors from raw register counts. input_acm applies them to the reported values and
// MeterSettings divides them back out for the thresholds.
constexpr double kVolt = 0.000419504, kAmp = 3.077192e-06, kHertz = 0.0625, kEnergy = 1.87729e-08;
constexpr double kVoltPeak = 4.1947, kAmpPeak = 0.0345036, kSag = 0.23362814980809116;
constexpr uint32_t kPowerInterval = 1000;  // ticks of energy readings per power computation

// Curve constants: trip time = time dial × (A / (M^P − 1) + B).
constexpr double ansi51a[7] = {6.407, 2.885, 0.0086, 0.05, 0.14, 13.5, 80.0};
// Indexed by the curve number, clamped to 0..6. Only the first three curves have a nonzero B.
// Example for curve 0 at M = 2 and dial 1: 6.407 / (4 − 1) + 0.025 ≈ 2.16.
constexpr double ansi51b[7] = {0.025, 0.0712, 0.0185, 0, 0, 0, 0};
constexpr double ansi51p[7] = {2.0, 2.0, 0.02, 0.04, 0.02, 1.0, 2.0};

// The last settings pass's inputs, so each setting is written only when it changes.
bool g_settings_seen = false;
// Kept across passes, so a failed read reports the previous peak.
int32_t vpeak_raw, ipeak_raw;
int32_t g_filter_v[3], g_filter_i[3];
uint8_t g_last_q[2] = {0xFF, 0xFF};  // last logic outputs written by the meter's discrete outputs

// Bus address of the slot's bridge: 0x52 for a slot in row ROW_METER2, otherwise 0x50.
uint8_t Bridge(int slot) { return tbl[slot].row == ROW_METER2 ? 0x52 : 0x50; }

// A read of an IC register through the bridge: {0x01, register, n zero bytes} out, then n + 1
// bytes back, the first of them the bridge's own.
bool ReadRegister(int slot, uint8_t reg, int n, uint32_t* value)
{
    // The transfer length, n + 1, goes in bits 8 and up of the type word passed to both WriteIo
    // and ReadIo.
    uint8_t out[6] = {0x01, reg, 0, 0, 0, 0};
    uint8_t in[5] = {};
    const uint32_t type = 5u | static_cast<uint32_t>(n + 1) << 8;
    if (!iodrv::WriteIo(Bridge(slot), out, type) || !iodrv::ReadIo(Bridge(slot), in, 5u | static_cast<uint32_t>(n + 1) << 8))
        return false;
    // in[0] is skipped and the IC's bytes are joined most significant first, so 0x12, 0x34, 0x56
    // give 0x123456. *value is untouched when either transfer fails.
    uint32_t v = 0;
    for (int i = 1; i <= n; ++i)
        v = v << 8 | in[i];
    *value = v;
    return true;
}

// Sends the register with bit 7 set, then value big-endian in n bytes: n = 2 and 0x1234 send 0x12
// then 0x34. Bits above the n bytes are dropped.
bool WriteRegister(int slot, uint8_t reg, uint32_t value, int n)
{
    uint8_t out[6] = {0x01, static_cast<uint8_t>(reg | 0x80)};
    for (int i = 0; i < n; ++i)
        out[2 + i] = static_cast<uint8_t>(value >> (8 * (n - 1 - i)));
    return iodrv::WriteIo(Bridge(slot), out, 5u | static_cast<uint32_t>(n + 1) << 8);
}

// Sign-extends a field bits wide: with bits = 24, 0xFFFFFF gives −1 and 0x000001 gives 1. Bits
// above the field must be zero, which ReadRegister's n-byte results satisfy.
int32_t Signed(uint32_t v, int bits)
{
    const uint32_t sign = 1u << (bits - 1);
    return static_cast<int32_t>((v ^ sign) - sign);
}

int32_t Smooth(int32_t& y, int32_t r, int n)
{
    // First-order filter that moves y by (r − y) / 2^n on each call; n ≤ 0 passes r through.
    // Example with n = 2, y = 100, r = 200: (200 − 100 + 400) >> 2 = 125.
    y = n > 0 ? (r - y + (y << n)) >> n : r;
    return y;
}

// The three phases' 24-bit RMS registers from first on, filtered.
bool RmsOfPhases(int slot, uint8_t first, int n, int32_t filter[3], int32_t out[3])
{
    // A failed phase keeps its previous output and filter state while the other phases still
    // update.
    bool ok = true;
    for (int ph = 0; ph < 3; ++ph) {
        uint32_t raw = 0;
        if (ReadRegister(slot, static_cast<uint8_t>(first + ph), 3, &raw))
            out[ph] = Smooth(filter[ph], Signed(raw, 24), n);
        else
            ok = false;
    }
    return ok;
}

// Phase whose ratios scale the peak values and thresholds: code[0], capped at 2.
uint8_t PeakPhase(const IoSlotState& st) { return std::min<uint8_t>(st.code[0], 2); }

// Stores the float's bit pattern as two 16-bit words, the low half at word 2·slot and the high
// half at 2·slot + 1. GetFloat reverses this.
void PutFloat(IoMessage* msg, uint32_t slot, double v)
{
    const auto f = static_cast<float>(v);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    iodrv::PutWord(msg, 2 * slot, static_cast<uint16_t>(bits));
    iodrv::PutWord(msg, 2 * slot + 1, static_cast<uint16_t>(bits >> 16));
}

float GetFloat(const IoMessage* msg, uint32_t slot)
{
    const uint32_t bits = iodrv::GetWord(msg, 2 * slot) | static_cast<uint32_t>(iodrv::GetWord(msg, 2 * slot + 1)) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Energy registers of one kind: increments per phase, then the power once 0.1 s has passed.
bool Energy(int slot, bool reactive)
{
    // Active and reactive readings share this code by choosing their arrays and totals by
    // reference. Only active increments also go into kwhr_total.
    double* total_energy = reactive ? varhr : kwhr;
    double* last_energy = reactive ? varhrlast : kwhrlast;
    uint32_t* t0 = reactive ? varhrt0 : kwhrt0;
    uint32_t* t1 = reactive ? varhrt1 : kwhrt1;
    double* power = reactive ? var : watt;
    uint8_t& init = reactive ? varhrinit : kwhrinit;
    bool ok = true;
    for (int ph = 0; ph < 3; ++ph) {
        uint32_t raw = 0;
        if (!ReadRegister(slot, static_cast<uint8_t>((reactive ? 0x04 : 0x01) + ph), 2, &raw)) {
            ok = false;
            continue;
        }
        // A failed phase keeps its old tick, so its elapsed time keeps growing until a read
        // succeeds.
        t0[ph] = FPGA_GetFrt();
        const double inc = Signed(raw, 16) * ptratio[ph] * ctratio[ph] * kEnergy;
        total_energy[ph] += inc;
        if (!reactive)
            kwhr_total += inc;
    }
    // The first pass only seeds the baselines, so power keeps its previous value (zero after
    // power-up) until a later pass.
    if (!init) {
        init = 1;
        for (int ph = 0; ph < 3; ++ph) {
            last_energy[ph] = total_energy[ph];
            t1[ph] = t0[ph];
        }
        return ok;
    }
    double sum = 0;
    for (int ph = 0; ph < 3; ++ph) {
        // Unsigned subtraction keeps the interval right across a timer wraparound. A phase whose
        // interval is still short keeps its last power, and that value still enters the total.
        const uint32_t elapsed = t0[ph] - t1[ph];
        if (elapsed >= kPowerInterval) {
            // Example: an increase of 0.001 over 1000 ticks gives 0.001 · 3.6e10 / 1000 = 36000.
            power[ph] = (total_energy[ph] - last_energy[ph]) * 3.6e10 / elapsed;
            last_energy[ph] = total_energy[ph];
            t1[ph] = t0[ph];
        }
        sum += power[ph];
    }
    (reactive ? var_total : watt_total) = sum;
    return ok;
}

}  // namespace

// Gain factor that depends on frequency, applied to voltage readings and thresholds. It is 1 at
// freq 0; at freq 800 it is sqrt(1 + 0.1923²) ≈ 1.018.
double lpf1() { return std::sqrt(1 + std::pow(freq * 0.000240385, 2)); }

// Adds ±0.5 so that a later integer cast rounds half away from zero: 2.5 → 3.0, −2.5 → −3.0, and
// −2.4 → −2.9, which casts to −2.
double dround(double x) { return x >= 0 ? x + 0.5 : x - 0.5; }

// Reads every meter quantity of slot msg->slot and writes fourteen floats into the message. Slots
// 0..2 are voltages and 3..5 currents, then frequency, watts, power factor, VA, vars, kWh, and the
// voltage and current peaks.
void input_acm(IoSlotState* slots, IoMessage* msg)
{
    const int slot = msg->slot;
    const IoSlotState& st = slots[slot];
    const int n = st.filter_shift;
    bool ok = true;
    // A quantity whose transfer failed keeps its last value; the message reports the failure.
    ok &= RmsOfPhases(slot, 0x0D, n, g_filter_v, vrms);
    ok &= RmsOfPhases(slot, 0x0A, n, g_filter_i, irms);
    uint32_t raw_freq = 0;
    if (ReadRegister(slot, 0x10, 2, &raw_freq))
        freq = static_cast<uint16_t>(Smooth(freqfltr, static_cast<int32_t>(raw_freq & 0x0FFF), n));
    else
        ok = false;
    ok &= Energy(slot, false);
    // Computed between the two Energy calls, so it combines this pass's watt_total with the
    // previous pass's var_total.
    va_total = std::sqrt(watt_total * watt_total + var_total * var_total);
    ok &= Energy(slot, true);
    uint32_t peak = 0;
    if (ReadRegister(slot, 0x21, 1, &peak))
        vpeak_raw = static_cast<int32_t>(peak);
    else
        ok = false;
    if (ReadRegister(slot, 0x22, 1, &peak))
        ipeak_raw = static_cast<int32_t>(peak);
    else
        ok = false;
    const double lpf = lpf1();
    const uint8_t pp = PeakPhase(st);
    for (int ph = 0; ph < 3; ++ph) {
        PutFloat(msg, static_cast<uint32_t>(ph), vrms[ph] * kVolt * ptratio[ph] * lpf);
        PutFloat(msg, static_cast<uint32_t>(3 + ph), irms[ph] * kAmp * ctratio[ph]);
    }
    PutFloat(msg, 6, freq * kHertz);
    PutFloat(msg, 7, watt_total);
    // Power factor falls back to 0 when there is no apparent power.
    PutFloat(msg, 8, va_total != 0 ? watt_total / va_total : 0);
    PutFloat(msg, 9, va_total);
    PutFloat(msg, 10, var_total);
    PutFloat(msg, 11, kwhr_total);
    PutFloat(msg, 12, vpeak_raw * lpf * kVoltPeak * ptratio[pp]);
    PutFloat(msg, 13, ipeak_raw * ctratio[pp] * kAmpPeak);
    if (!ok)
        msg->status = IO_ST_FAILED;
}

// Runs the instantaneous and inverse-time overcurrent elements over values[0..count−1]. Their
// register block starts at REF_R1 + (n − 1)·16, with n from tbl[0].protection clamped to 1..9900.
// An element runs only when mask shares a bit with its enable word. Returns state51, which is 2
// while the inverse-time element is tripped.
int protect_acm(const int16_t* values, int count, int mask)
{
    const IoSlotState& st = tbl[0];
    const uint32_t n = std::clamp<uint32_t>(st.protection, 1, 9900);
    prreg = PlcReg_Ptr(REF_R1 + (n - 1) * 16, 16 * 14);
    // Without a register block neither element runs, and the previous inverse-time state is
    // returned.
    if (!prreg)
        return state51;
    // Words are little-endian 16-bit. Words 0–5 belong to the instantaneous element and words 6–13
    // to the inverse-time element.
    auto word = [](int w) { return static_cast<int16_t>(GetLe16(prreg + 2 * w)); };
    auto put = [](int w, uint16_t v) { PutLe16(prreg + 2 * w, v); };
    now = FPGA_GetFrt();

    // In word 0, bit i enables values[i]. Word 1 is the pickup, word 2 the delay, word 4 latches
    // the tripping bits and word 5 shows the trip.
    if (mask & word(0)) {
        const int32_t pickup = std::max<int16_t>(word(1), 0);
        const uint32_t delay = static_cast<uint32_t>(std::clamp<int16_t>(word(2), 0, 10000));
        uint16_t bits = 0;
        for (int i = 0; i < count; ++i)
            if ((word(0) & (1 << i)) && values[i] > pickup)
                bits = static_cast<uint16_t>(bits | 1 << i);
        // While runmode is 0 the element is held idle with its timer restarted.
        if (runmode == 0) {
            state = 0;
            lastok = now;
        }
        bool trip = false;
        // States are 0 idle, 1 timing the delay, and 2 tripped. With zero delay a pickup goes
        // straight to 2, but the trip is reported only on the next call that still sees pickup.
        switch (state) {
        case 0:
            if (bits) {
                lastok = now;
                state = delay ? 1 : 2;
            }
            break;
        // The delay counts in steps of 10 ticks. Delay 50 trips after 500 ticks of continuous
        // pickup, and a dropout returns to idle.
        case 1:
            if (!bits) {
                state = 0;
            } else if (now - lastok >= 10 * delay) {
                state = 2;
                trip = true;
            }
            break;
        default:
            if (bits)
                trip = true;
            else
                state = 0;
            break;
        }
        // Word 5 follows the trip on every call. Word 4 is only ever ORed here, never cleared.
        put(5, trip ? 1 : 0);
        if (trip)
            put(4, static_cast<uint16_t>(word(4) | bits));
    }

    // Word 6 enables values, word 7 is the pickup (at least 1), word 8 the curve, word 9 the dial
    // (1..999) and word 10 the reset time. Word 12 latches the tripping bits and word 13 shows the
    // trip.
    if (mask & word(6)) {
        const double pickup = std::max<int16_t>(word(7), 1);
        const int curve = std::clamp<int16_t>(word(8), 0, 6);
        const double dial = std::clamp<int16_t>(word(9), 1, 999);
        const double reset = std::max<int16_t>(word(10), 1);
        uint16_t bits = 0;
        int32_t imax = 0;
        for (int i = 0; i < count; ++i) {
            if (!(word(6) & (1 << i)))
                continue;
            imax = std::max<int32_t>(imax, values[i]);
            if (values[i] > pickup)
                bits = static_cast<uint16_t>(bits | 1 << i);
        }
        // The multiple uses the largest enabled value: imax 300 over pickup 100 gives m = 3.
        const double m = imax / pickup;
        if (runmode == 0) {
            state51 = 0;
            acc = 0;
            last = now;
        }
        // Elapsed ticks since the previous pass, times 0.001, is the accumulator's time step.
        const double tenths = static_cast<uint32_t>(now - last) * 0.001;
        // At or below pickup, acc winds down by step·(m² − 1)/reset, floored at 0. Above pickup it
        // rises by step / trip time, written as step·v/((A + B·v)·dial), and it stops rising at 1.
        // Example for curve 0, m = 2, dial 1: v = 3, so each unit step adds 3 / (6.407 + 0.075) ≈
        // 0.463.
        if (m <= 1) {
            if (acc > 0)
                acc = std::max(0.0, acc + tenths * (m * m - 1) / reset);
        } else if (acc < 1) {
            const double v = std::pow(m, ansi51p[curve]) - 1;
            acc += tenths * v / ((ansi51a[curve] + ansi51b[curve] * v) * dial);
        }
        last = now;
        // Trips when acc reaches 1 and resets only when acc is back at 0.
        if (state51 != 2) {
            if (acc >= 1) {
                state51 = 2;
                put(13, 1);
                put(12, static_cast<uint16_t>(word(12) | bits));
            }
        } else if (acc <= 0) {
            state51 = 0;
            put(13, 0);
        }
    }
    return state51;
}

namespace iodrv {

// Fills the image from the IC's 24-bit status register, low byte first; image[3] is always 0. On a
// failed read the image is untouched.
bool MeterInputs(int slot, uint8_t image[4])
{
    uint32_t status = 0;
    if (!ReadRegister(slot, 0x19, 3, &status))
        return false;
    image[0] = static_cast<uint8_t>(status);
    image[1] = static_cast<uint8_t>(status >> 8);
    image[2] = static_cast<uint8_t>(status >> 16);
    image[3] = 0;
    return true;
}

// Drives two discrete outputs, bit 0 of the slot's output image and bit 0 of control, sending each
// only when it changes. Because g_last_q starts at 0xFF, both go out on the first call.
void MeterOutputs(int slot, int control)
{
    const uint8_t* img = tbl[slot].dout;
    const uint8_t a = img[0] & 1, b = control & 1;
    if (a != g_last_q[0]) {
        g_last_q[0] = a;
        Spi(0x40, a, 1);
    }
    if (b != g_last_q[1]) {
        g_last_q[1] = b;
        Spi(0x80, b, 1);
    }
    // Bit 6 zeroes active energy and its power baselines; reactive energy and the timestamps are
    // left alone.
    if (img[0] & 0x40) {
        for (double& e : kwhr)
            e = 0;
        std::memset(kwhrlast, 0, sizeof kwhrlast);
        kwhr_total = 0;
    }
    // Checked on every call, so the reset is sent on each pass while the bit stays set.
    if (img[0] & 0x80) {
        // Reading the interrupt status with reset clears the IC's latched events; the answer is
        // not needed.
        static const uint8_t kReset[5] = {0x01, 0x1A, 0, 0, 0};
        WriteIo(Bridge(slot), kReset, 5u | 4u << 8);
    }
}

// Configures the bridge, then IC registers in order. && stops at the first failed transfer and
// marks the slot failed. Register 0x14 is written twice: first with code[0]'s low two bits, then
// with 0x78.
void MeterSetup(int slot)
{
    const IoSlotState& st = tbl[slot];
    static const uint8_t kBridge[2] = {0xF0, 0x04};
    bool ok = WriteIo(Bridge(slot), kBridge, 5u | 1u << 8);
    ok = ok && WriteRegister(slot, 0x13, 0x04, 1);
    ok = ok && WriteRegister(slot, 0x14, 0xFC | (st.code[0] & 3), 1);
    // Only bit 0 of code[1] survives, moved to bit 7.
    ok = ok && WriteRegister(slot, 0x16, static_cast<uint32_t>(st.code[1] << 7) & 0xFF, 1);
    ok = ok && WriteRegister(slot, 0x14, 0x78, 1);
    if (!ok)
        tbl[slot].failed = IO_ST_FAILED;
}

// Writes A to registers 0x24..0x32 and B, truncated to 16 bits, to 0x33..0x3E, two bytes each.
// Failed writes are not reported.
void MeterWriteCalibration(int slot)
{
    const IoSlotState& st = tbl[slot];
    for (int i = 0; i <= 14; ++i)
        WriteRegister(slot, static_cast<uint8_t>(0x24 + i), st.A[i], 2);
    for (int i = 0; i <= 11; ++i)
        WriteRegister(slot, static_cast<uint8_t>(0x33 + i), static_cast<uint16_t>(st.B[i]), 2);
}

// Takes ratios and thresholds from the message's float slots and writes each derived setting when
// its input changed or on the first pass. An _old value is updated only after a successful write,
// so a failed write is retried on the next pass.
void MeterSettings(int slot, IoMessage* msg)
{
    const IoSlotState& st = tbl[slot];
    for (int ph = 0; ph < 3; ++ph) {
        ptratio[ph] = GetFloat(msg, static_cast<uint32_t>(ph));
        ctratio[ph] = GetFloat(msg, static_cast<uint32_t>(3 + ph));
    }
    const uint8_t pp = PeakPhase(st);
    // Divides by a ratio only when it exceeds 0.001; for zero or tiny ratios v is left as is.
    auto ratio = [](double r, double v) { return r > 0.001 ? v / r : v; };
    for (int ph = 0; ph < 3; ++ph) {
        const float corr = GetFloat(msg, static_cast<uint32_t>(6 + ph));
        if (corr == ctphase_old[ph] && g_settings_seen)
            continue;
        // freq is in raw counts here.
        if (freq <= 407)
            continue;  // no frequency to reckon the correction with yet
        // Positive corrections are halved before negation. Example with corr 0.5 and freq 800: x =
        // −0.25, and −0.25 / 0.0216 ≈ −11.57, which rounds to −12 and is sent as the byte 0xF4.
        const double x = corr > 0 ? -0.5 * corr : -corr;
        const auto v = static_cast<int32_t>(std::clamp(dround(x / (freq * 2.7e-05)), -64.0, 63.0));
        if (WriteRegister(slot, static_cast<uint8_t>(0x3F + ph), static_cast<uint8_t>(v), 1))
            ctphase_old[ph] = corr;
    }
    const float zx = GetFloat(msg, 9);
    if (zx != zctimeout_old || !g_settings_seen) {
        // Example: zx 0.01 gives 0.01 / 3.84e-05 ≈ 260.4, written as 260.
        const double v = std::clamp(dround(zx / 3.84e-05), 0.0, 65535.0);
        if (WriteRegister(slot, 0x1B, static_cast<uint32_t>(v), 2))
            zctimeout_old = zx;
    }
    const float sag = std::fabs(GetFloat(msg, 10));
    if (sag != sagv_old || !g_settings_seen) {
        // Not rounded: the cast truncates after clamping to 0..255.
        const double v = std::clamp(ratio(ptratio[pp], sag * kSag / lpf1()), 0.0, 255.0);
        if (WriteRegister(slot, 0x1E, static_cast<uint32_t>(v), 1))
            sagv_old = sag;
    }
    // Read as single words 22 and 23, the two halves of float slot 11. Only the sag cycles' low
    // byte is sent.
    const uint16_t sag_cycles = GetWord(msg, 22), peak_cycles = GetWord(msg, 23);
    if (sag_cycles != sagcyc_old || !g_settings_seen)
        if (WriteRegister(slot, 0x1D, sag_cycles & 0xFF, 1))
            sagcyc_old = sag_cycles;
    if (peak_cycles != peakcyc_old || !g_settings_seen)
        if (WriteRegister(slot, 0x1C, peak_cycles, 2))
            peakcyc_old = peak_cycles;
    const float vpeak = GetFloat(msg, 12), ipeak = GetFloat(msg, 13);
    if (vpeak != vpeak_old || !g_settings_seen) {
        // Inverts input_acm's peak scaling, so a threshold is in the same units as the reported
        // peak of that phase.
        const double v = std::clamp(dround(ratio(ptratio[pp], vpeak / kVoltPeak / lpf1())), 0.0, 255.0);
        if (WriteRegister(slot, 0x1F, static_cast<uint32_t>(v), 1))
            vpeak_old = vpeak;
    }
    if (ipeak != ipeak_old || !g_settings_seen) {
        const double v = std::clamp(dround(ratio(ctratio[pp], ipeak / kAmpPeak)), 0.0, 255.0);
        if (WriteRegister(slot, 0x20, static_cast<uint32_t>(v), 1))
            ipeak_old = ipeak;
    }
    // Set last, so the first pass bypasses every change test above.
    g_settings_seen = true;
}

void MeterFloats(float w[3], float v[3])
{
    for (int ph = 0; ph < 3; ++ph) {
        w[ph] = static_cast<float>(watt[ph]);
        v[ph] = static_cast<float>(var[ph]);
    }
}

// The filtered frequency in raw register counts, before kHertz scaling.
uint16_t MeterRawFrequency() { return freq; }

// Clearing kwhrinit and varhrinit makes the next Energy passes reseed the baselines. Clearing
// g_settings_seen makes the next MeterSettings rewrite its settings.
void MeterPowerUp()
{
    std::fill(std::begin(ptratio), std::end(ptratio), 1.0);
    std::fill(std::begin(ctratio), std::end(ctratio), 1.0);
    for (int ph = 0; ph < 3; ++ph) {
        vrms[ph] = irms[ph] = 0;
        kwhr[ph] = varhr[ph] = kwhrlast[ph] = varhrlast[ph] = watt[ph] = var[ph] = 0;
        kwhrt0[ph] = varhrt0[ph] = kwhrt1[ph] = varhrt1[ph] = 0;
        ctphase_old[ph] = 0;
        g_filter_v[ph] = g_filter_i[ph] = 0;
    }
    freqfltr = 0;
    freq = 0;
    kwhr_total = watt_total = var_total = va_total = 0;
    kwhrinit = varhrinit = 0;
    zctimeout_old = sagv_old = vpeak_old = ipeak_old = 0;
    sagcyc_old = peakcyc_old = 0;
    state = state51 = 0;
    lastok = last = now = 0;
    acc = 0;
    prreg = nullptr;
    g_settings_seen = false;
    vpeak_raw = ipeak_raw = 0;
    g_last_q[0] = g_last_q[1] = 0xFF;
}

}  // namespace iodrv
