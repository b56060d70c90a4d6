// Analog outputs of the local modules, the base board's PWM and stepper pulse outputs and the
// high-speed counters' preload and match values.
#include <algorithm>

#include "core/util.h"
#include "drivers/iodriver.h"
#include "drivers/ssp2_xch.h"

// Last values written to the pulse logic's registers, per pulse output A (_1) and B (_2).
uint32_t accel_count_1, accel_count_2, run_count_1, run_count_2, decel_count_1, decel_count_2;
uint32_t accel_pre_count_1, accel_pre_count_2, decel_pre_count_1, decel_pre_count_2;
uint32_t accel_pre_1, accel_pre_2, decel_pre_1, decel_pre_2;
uint32_t st_prescale_1, st_prescale_2, run_prescale_1, run_prescale_2;

namespace {

constexpr uint64_t kClock = 10000000;  // the pulse logic counts at 10 MHz
constexpr uint32_t kFullDuty = 32000;

// References to the global register copies, so one output's code can use g_cache[output] for
// output A's (_1) or B's (_2) variables.
struct PulseCache {
    uint32_t &accel_count, &run_count, &decel_count, &accel_rem, &decel_rem, &accel_step, &decel_step, &start, &run;
};
PulseCache g_cache[2] = {
    {accel_count_1, run_count_1, decel_count_1, accel_pre_count_1, decel_pre_count_1, accel_pre_1, decel_pre_1,
     st_prescale_1, run_prescale_1},
    {accel_count_2, run_count_2, decel_count_2, accel_pre_count_2, decel_pre_count_2, accel_pre_2, decel_pre_2,
     st_prescale_2, run_prescale_2},
};

// An SPI write happens only when the value differs from the last one sent. After AoutPowerUp
// zeroes the copies, a first value of 0 is not sent.
void WriteIfChanged(uint32_t& cache, uint16_t reg, uint32_t value, uint8_t bytes)
{
    if (cache == value)
        return;
    cache = value;
    iodrv::Spi(reg, value, bytes);
}

// Period in 10 MHz counts: 1000 Hz gives 10000, and 0 Hz gives 0 instead of a division.
uint32_t Period(uint32_t frequency) { return frequency ? static_cast<uint32_t>(kClock / frequency) : 0; }
// The registers take counts minus one; 0 stays 0.
uint32_t LessOne(uint32_t v) { return v ? v - 1 : 0; }

// Step and remainder of a ramp of n pulses over a period difference d.
void Ramp(uint32_t n, uint32_t d, uint32_t* step, uint32_t* remainder)
{
    // A period change d spread over n pulses. When d < n, step = n / d - 1 and the remainder code
    // has bit 15 clear: n = 1000 and d = 300 give step 2 and remainder 1000 / 100 - 1 = 9.
    // Otherwise step = d / n - 1 and the code has bit 15 set: n = 100 and d = 2550 give 24 and
    // 0x8001. An exact division gives 0x7FFF or 0xFFFF.
    if (n == 0 || d == 0) {
        *step = 0;
        *remainder = 0;
    } else if (d < n) {
        *step = n / d - 1;
        *remainder = n % d == 0 ? 0x7FFF : (n / (n % d) - 1) & 0x7FFF;
    } else {
        *step = d / n - 1;
        *remainder = d % n == 0 ? 0xFFFF : ((n / (d % n) - 1) | 0x8000) & 0xFFFF;
    }
}

void PulseOutput(const IoSlotState& st, int output)
{
    uint32_t w[5];
    for (uint32_t i = 0; i < 5; ++i) {
        const uint8_t* lo = iodrv::RegWord(st.ref[4], 10u * output + 2 * i);
        const uint8_t* hi = iodrv::RegWord(st.ref[4], 10u * output + 2 * i + 1);
        // Five 32-bit values per output from the ref[4] block, each a low and high word; output 1
        // starts at word 10. Words that do not resolve read as 0.
        w[i] = (lo ? GetLe16(lo) : 0) | static_cast<uint32_t>(hi ? GetLe16(hi) : 0) << 16;
    }
    // After a stop, until the outputs are written again, the stop values stand in.
    if (PwmMode == 0) {
        if (st.pwm_stop_mask & (1u << output))
            w[0] = st.pwm_stop[output];
        if (st.pwm_stop_mask & (1u << (output + 2)))
            w[1] = st.pwm_stop[2 + output];
    }
    PulseCache& c = g_cache[output];
    const uint16_t base = output == 0 ? 0x40 : 0x80;
    if (st.mode & (output == 0 ? MF_PWM_A : MF_PWM_B)) {
        // PWM uses w[1] as frequency and w[0] as duty out of 32000: 1000 Hz and 16000 give period
        // 10000 and count 5000, written as 9999 and 4999.
        const uint32_t period = Period(w[1]);
        // A duty above full scale would count past the period.
        const uint32_t duty = std::min(w[0], kFullDuty);
        const auto count = static_cast<uint32_t>(static_cast<uint64_t>(period) * duty / kFullDuty);
        WriteIfChanged(c.start, base + 0x04, LessOne(count), 3);
        WriteIfChanged(c.run, base + 0x08, LessOne(period), 3);
        return;
    }
    if (!(st.mode & (output == 0 ? MF_STEP_A : MF_STEP_B)))
        return;
    const uint32_t run = Period(w[1]);
    const uint32_t start = Period(w[0]);
    uint32_t accel_step = 0, accel_rem = 0, decel_step = 0, decel_rem = 0;
    // A ramp is computed only when a start frequency is given and its period is longer than the
    // run period. Otherwise both ramps are written as 0.
    if (w[0] != 0 && start > run) {
        const uint32_t d = start - run;
        Ramp(w[2], d, &accel_step, &accel_rem);
        Ramp(w[4], d, &decel_step, &decel_rem);
    }
    WriteIfChanged(c.accel_count, base + 0x0C, w[2], 4);
    WriteIfChanged(c.run_count, base + 0x10, w[3], 4);
    WriteIfChanged(c.decel_count, base + 0x14, w[4], 4);
    WriteIfChanged(c.accel_rem, base + 0x18, accel_rem, 2);
    WriteIfChanged(c.decel_rem, base + 0x1A, decel_rem, 2);
    WriteIfChanged(c.accel_step, base + 0x1C, accel_step, 4);
    WriteIfChanged(c.decel_step, base + 0x20, decel_step, 4);
    // The run and start periods are written after the pulse counts and ramp values.
    WriteIfChanged(c.run, base + 0x08, LessOne(run), 3);
    WriteIfChanged(c.start, base + 0x04, LessOne(start), 3);
}

uint32_t BlockDword(uint32_t ref, uint32_t first_word)
{
    const uint8_t* lo = iodrv::RegWord(ref, first_word);
    const uint8_t* hi = iodrv::RegWord(ref, first_word + 1);
    return (lo ? GetLe16(lo) : 0) | static_cast<uint32_t>(hi ? GetLe16(hi) : 0) << 16;
}

void Counters(const IoSlotState& st)
{
    for (int k = 0; k < 4; ++k) {
        if (!(st.mode & (1u << k)))
            continue;
        // Counter k's registers start at 0xC0 + 0x20k. Its preload, match 1 and match 2 come from
        // dwords at words 6k, 6k + 2 and 6k + 4 of the ref[3] block.
        const auto base = static_cast<uint16_t>(0xC0 + 0x20 * k);
        WriteIfChanged(preload_value[k], base + 0x0C, BlockDword(st.ref[3], 6u * k), 4);
        WriteIfChanged(match1_value[k], base + 0x10, BlockDword(st.ref[3], 6u * k + 2), 4);
        WriteIfChanged(match2_value[k], base + 0x14, BlockDword(st.ref[3], 6u * k + 4), 4);
    }
}

// Calibrated 12-bit DAC value: B + (value × A) >> 18, 4-20 mA (code 2) first mapped onto the
// constants of code 1.
int32_t Dac(const IoSlotState& st, int32_t value, int code, int index0, int index12)
{
    int index = -1;
    if (code == 0) {
        index = index0;
    } else if (code == 1 || code == 2) {
        index = index12;
        // 4-20 mA values move onto the 0-20 mA constants: 0 gives 6400 and 32000 stays 32000.
        if (code == 2)
            value = value * 4 / 5 + 6400;
    }
    // Codes other than 0-2 use the value unscaled. With B = 0 and A = 0x7FFF, 32000 gives 3999.
    // The result is held to the 12-bit range 0-4095.
    const int64_t v = index < 0 ? value : st.B[index] + ((static_cast<int64_t>(value) * st.A[index]) >> 18);
    return static_cast<int32_t>(std::clamp<int64_t>(v, 0, 4095));
}

// Value of channel ch of the slot-1 output modules (rows 18, 19).
int32_t ModuleDac(const IoSlotState& st, int ch, int32_t value)
{
    const int code = st.code[ch];
    if (code == 9) {
        // Code 9 is bipolar: it uses the middle constant with a shift of 19 around mid-scale
        // 0x800, so 0 gives 0x800 + B.
        const int64_t v = ((static_cast<int64_t>(value) * st.A[3 * ch + 1]) >> 19) + 0x800 + st.B[3 * ch + 1];
        return static_cast<int32_t>(std::clamp<int64_t>(v, 0, 4095));
    }
    return Dac(st, value, code, 3 * ch, 3 * ch + 2);
}

// The word is sent with its 16-bit complement.
void ChainDac(uint32_t word) { Ssp2_Xch(word, ~word & 0xFFFF, 1); }

void AnalogOutputs(IoSlotState& st, const IoMessage* msg)
{
    auto in = [&](uint32_t word) { return static_cast<int16_t>(iodrv::GetWord(msg, word)); };
    switch (st.row) {
    case ROW_IO4:
        for (int ch = 0; ch < 2; ++ch) {
            // Row 4 takes its outputs from words 8 and 9, with codes 2 and 3 and constants ch * 8
            // + 5 and + 6.
            const int16_t value = in(8u + ch);
            st.aout_image_bd[ch] = static_cast<uint16_t>(value);
            const auto v = static_cast<uint16_t>(Dac(st, value, st.code[2 + ch], ch * 8 + 5, ch * 8 + 6));
            // Type 3 sends the two bytes swapped: high byte first.
            const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
            iodrv::WriteIo(ch == 0 ? 0x98 : 0x9A, b, 3);
        }
        break;
    case ROW_FORM_B:
        for (int ch = 0; ch < 4; ++ch) {
            // Channels with range 10 are skipped and keep their last image and output.
            if (st.range[ch] == 10)
                continue;
            const auto value = static_cast<uint16_t>(in(8u + ch));
            st.aout_image_bd[ch] = value;
            const uint8_t b[3] = {static_cast<uint8_t>(0x30 + ch), static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
            iodrv::WriteIo(0x40, b, 8);
        }
        break;
    case ROW_FORM_A: case ROW_FORM_C:
        for (int ch = 0; ch < 4; ++ch) {
            const int16_t value = in(static_cast<uint32_t>(ch));
            st.aout_image[ch] = static_cast<uint16_t>(value);
            const int64_t v = std::clamp<int64_t>(st.B[8 + ch] + ((static_cast<int64_t>(value) * st.A[8 + ch]) >> 18), 0, 4095);
            // 0x1000 plus bits 14-15 for the channel, above the 12-bit value; channel 2 gives
            // value + 0x9000.
            ChainDac(static_cast<uint32_t>(v) + 0x1000 + ch * 0x4000u);
        }
        break;
    case ROW_FORM_E:
        for (int ch = 0; ch < 2; ++ch) {
            const int16_t value = in(static_cast<uint32_t>(ch));
            const int code = st.code[4 + ch];
            st.aout_image[ch] = static_cast<uint16_t>(value);
            const int32_t v = Dac(st, value, code, 8 + 2 * ch, 9 + 2 * ch);
            // Code 0 on row 25 adds bit 15 to the word.
            ChainDac(static_cast<uint32_t>(v) + 0x1000 + ch * 0x4000u + (code == 0 ? 0x8000u : 0));
        }
        break;
    case ROW_AO4: case ROW_AO2:
        for (int ch = 0; ch < (st.row == ROW_AO2 ? 2 : 4); ++ch) {
            int16_t value;
            if (st.mode & MF_AO_BLOCK) {
                const uint8_t* p = iodrv::RegWord(st.aout_block, static_cast<uint32_t>(ch));
                value = p ? static_cast<int16_t>(GetLe16(p)) : 0;
            } else {
                value = in(static_cast<uint32_t>(ch));
            }
            st.aout_image[ch] = static_cast<uint16_t>(value);
            // The 12-bit value × 16 fills the top of 16 bits. Channels 0-1 go to device 0x20 and
            // 2-3 to 0x22, with command 0x30 or 0x31.
            const uint32_t v16 = static_cast<uint32_t>(ModuleDac(st, ch, value)) * 16;
            // Type 6 sends the three bytes reversed: command, high byte, low byte.
            const uint8_t b[3] = {static_cast<uint8_t>(v16), static_cast<uint8_t>(v16 >> 8), static_cast<uint8_t>(0x30 + (ch & 1))};
            iodrv::WriteIo(ch < 2 ? 0x20 : 0x22, b, 6);
        }
        break;
    default:
        break;
    }
}

}  // namespace

void output_aqx(IoSlotState* slots, IoMessage* msg)
{
    IoSlotState& st = slots[msg->slot];
    const uint8_t features = st.row < IO_ROWS ? io_ident[st.row].features : 0;
    // Pulse outputs need features bit 0, an assigned ref[4] block and at least one pulse mode;
    // counters need bit 1 and a ref[3] block.
    if ((features & 1) && st.ref[4] && (st.mode & (MF_PWM_A | MF_PWM_B | MF_STEP_A | MF_STEP_B))) {
        PulseOutput(st, 0);
        PulseOutput(st, 1);
    }
    if ((features & 2) && st.ref[3])
        Counters(st);
    if (st.row == ROW_METER1 || st.row == ROW_METER2)
        iodrv::MeterSettings(msg->slot, msg);
    else if (st.row == ROW_FIELDBUS)
        iodrv::FieldbusMailbox(msg, true, true);
    else
        AnalogOutputs(st, msg);
}

void iodrv::AoutPowerUp()
{
    accel_count_1 = accel_count_2 = run_count_1 = run_count_2 = decel_count_1 = decel_count_2 = 0;
    accel_pre_count_1 = accel_pre_count_2 = decel_pre_count_1 = decel_pre_count_2 = 0;
    accel_pre_1 = accel_pre_2 = decel_pre_1 = decel_pre_2 = 0;
    st_prescale_1 = st_prescale_2 = run_prescale_1 = run_prescale_2 = 0;
}
