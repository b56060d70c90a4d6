// Analog inputs of the local modules: sampling, filter, calibration, ranges, thermocouples and
// RTDs, the high-speed counter values and the protection functions' inputs.
#include <algorithm>
#include <cstring>

#include "board/board_gpio.h"
#include "core/timer.h"
#include "core/util.h"
#include "drivers/i2c_io.h"
#include "drivers/io_tables.h"
#include "drivers/iodriver.h"

// Set to 1 by calibration sub-command 27 on a row-25 module and reset to 0 by AinPowerUp; while it
// is 1, Scale rescales row-25 channels whose code is non-zero.
uint8_t Cal_Normal_Mode = 0;

namespace {

// Converter settings of row 4 by channel code: conversion time in ticks, result shift, result
// maximum, converter configuration byte.
struct Ad5t {
    uint32_t time, shift, maximum;
    uint8_t conv, spare[3];
};
constexpr Ad5t Ad(uint32_t t, uint32_t s, uint32_t m, uint8_t c) { return {t, s, m, c, {}}; }
// Indexed by code & 31; only codes 0-2, 8, 16 and 24-31 have settings, and the other entries are
// all zero.
constexpr Ad5t ad5t[32] = {
    Ad(200, 3, 0x0FFFFFFF, 0x04), Ad(200, 3, 0x0FFFFFFF, 0x04), Ad(200, 3, 0x0FFFFFFF, 0x04), {}, {}, {}, {}, {},
    Ad(200, 3, 0x0FFFFFFF, 0x04), {}, {}, {}, {}, {}, {}, {},
    Ad(800, 1, 0x3FFFFFFF, 0x0C), {}, {}, {}, {}, {}, {}, {},
    Ad(800, 15, 0x3FFFFFFF, 0x0D), Ad(800, 15, 0x3FFFFFFF, 0x0D), Ad(800, 15, 0x3FFFFFFF, 0x0D),
    Ad(800, 14, 0x3FFFFFFF, 0x0D), Ad(800, 15, 0x3FFFFFFF, 0x0C), Ad(800, 14, 0x3FFFFFFF, 0x0D),
    Ad(800, 14, 0x3FFFFFFF, 0x0D), Ad(800, 14, 0x3FFFFFFF, 0x0D),
};
static_assert(sizeof(Ad5t) == 16);

constexpr uint32_t kCjInterval = 15000;   // ticks between cold-junction readings (1.5 s)
constexpr int kLradcPolls = 100000;       // the converter finishes in microseconds
constexpr uint32_t kDiagCommands[7] = {0x13, 0x14, 0x15, 0x17, 0x18, 0x19, 0x1A};

// The row-4 converter's state machine, one set for the whole driver.
struct Row4 {
    // 0 means no conversion is pending, 1 means channel 0 is converting and 2 means channel 1 is;
    // due is the tick after which a pending conversion is given up.
    int state = 0;
    uint32_t due = 0;
    // fresh[ch] is set when Row4Step stores a new value[ch] and cleared when input_ais takes it,
    // so each conversion is filtered once.
    int16_t value[2] = {};
    bool fresh[2] = {};
    uint8_t sensor = 0;        // the cold-junction sensor's address, 0 for none
    // Set on the first search so the two sensor addresses are probed only once after AinPowerUp.
    bool probed = false;
    // Stays false until a reading succeeds; until then the sensor is read on every call, whatever
    // sensor_due holds.
    bool sensor_read = false;
    uint32_t sensor_due = 0;
} g_row4;

struct Sampling {
    int sampled, words;
};

// sampled is the number of channels converted per pass and words the number of message words
// written; words from sampled up to words are zeroed, so ROW_EXP_IO converts channel 0 and zeroes
// words 1-3.
Sampling RowSampling(uint16_t row)
{
    switch (row) {
    case ROW_EXP_IO: return {1, 4};
    case ROW_IO1: return {4, 4};
    case ROW_IO2: case ROW_IO3: return {2, 4};
    case ROW_IO4: return {2, 4};
    case ROW_PROTECT: return {5, 5};
    case ROW_FORM_A: return {8, 8};
    case ROW_FORM_B: return {6, 6};
    case ROW_FORM_C: return {1, 1};
    case ROW_FORM_E: return {4, 4};
    default: return {0, 0};
    }
}

// Channels 6 and above count as code 0.
uint8_t Code(const IoSlotState& st, int ch) { return ch < 6 ? st.code[ch] : 0; }

// Board converter over expander address 0x40: command 0x20 + channel, then two bytes.
bool BoardConversion(int ch, int32_t* raw)
{
    const uint8_t command = static_cast<uint8_t>(0x20 + ch);
    uint8_t b[2] = {};
    if (!iodrv::WriteIo(0x40, &command, 7) || !iodrv::ReadIo(0x40, b, 8))
        return false;
    *raw = b[0] + 256 * b[1];
    return true;
}

// Busy counting that the compiler keeps: the multiplexer's and converter's settling time.
void SettleCount(int n)
{
    volatile int count = 0;
    while (count < n)
        count = count + 1;
}

void SetMux(uint32_t bits)
{
    // Bits 9-11 select the multiplexer input; they are always cleared first, so a zero argument
    // leaves input 0 selected.
    Board_RegWrite(BOARD_DOUT4 + BOARD_PIN_CLEAR, 0xE00);
    if (bits)
        Board_RegWrite(BOARD_DOUT4 + BOARD_PIN_SET, bits);
}

// Moving average over 2^n samples. The accumulator holds 2^n times the output, and each sample
// replaces one output's worth of it. With n = 2, acc = 400, last = 100 and raw = 120, acc becomes
// 420 and the output 105. While IO_FL_FRESH is set, the accumulator restarts at the raw value, so
// there is no ramp-up after a configuration change.
int32_t Filter(IoSlotState& st, int ch, int32_t raw)
{
    const int n = st.filter_shift;
    if (st.flags & IO_FL_FRESH) {
        st.filter_acc[ch] = static_cast<int32_t>(static_cast<uint32_t>(raw) << n);
        st.filter_last[ch] = raw;
        return raw;
    }
    st.filter_acc[ch] = st.filter_acc[ch] - st.filter_last[ch] + raw;
    st.filter_last[ch] = st.filter_acc[ch] >> n;
    return st.filter_last[ch];
}

int64_t Product(const IoSlotState& st, int index, int32_t raw)
{
    // The offset B is added to the raw value before the gain A multiplies it, in 64 bits, so large
    // raw values cannot overflow.
    return static_cast<int64_t>(st.B[index] + raw) * st.A[index];
}

int32_t FourToTwenty(int32_t v)
{
    // Maps the 0-32000 span onto the 4-20 mA span: 6400 (4 mA) gives 0, 32000 gives 32000, and
    // anything below 6400 goes negative, down to -8000 at 0.
    v = std::clamp(v, 0, 32000);
    return (v * 5 - 32000) / 4;
}

// Each channel of row 4 uses eight constants, ch * 8 + 0 to + 4 for the input kinds and + 5, + 6
// for the outputs. The code picks the constant and the ad5t row for shift and limit.
int32_t Row4Value(IoSlotState& st, int ch, int32_t raw)
{
    const uint8_t code = Code(st, ch);
    const Ad5t& ad = ad5t[code & 31];
    switch (code) {
    case 0: case 1: case 2: {
        // Code 0 takes constant 0, codes 1 and 2 take constant 1. With shift 3 the product is
        // shifted right by 13, so the limit 0x0FFFFFFF gives at most 0x7FFF.
        const int64_t v = std::clamp<int64_t>(Product(st, ch * 8 + (code == 0 ? 0 : 1), raw), 0, ad.maximum);
        const auto out = static_cast<int32_t>(v >> (16 - ad.shift));
        return code == 2 ? FourToTwenty(out) : out;
    }
    case 8: {
        // Code 8 is bipolar: the product is held to ±2^28, then × 8 and >> 16 reduce it to 16
        // bits, so the lower limit gives -32768.
        const int64_t v = std::clamp<int64_t>(Product(st, ch * 8 + 2, raw), -(int64_t {1} << 28), int64_t {1} << 28) * 8;
        return static_cast<int16_t>(static_cast<uint32_t>(v >> 16));
    }
    case 16: {
        // Capped at 0x3FFFFFFF, so the RTD table index (v >> 16) stays within 0-0x3FFF.
        const int64_t v = std::clamp<int64_t>(Product(st, ch * 8 + 3, raw), 0, 0x3FFFFFFF);
        return rtd_table(static_cast<uint32_t>(v >> 16), pt100e_tab.data());
    }
    default:
        if (code < 24 || code > 31)
            return 0;  // refused at configure: no conversion of its own
        // Thermocouple codes 24-31: the product is shifted by the table's shift, centred on
        // 0x8000, and corrected by that type's cold-junction term from cj_comp. It is held to
        // 0-65535 before the lookup in tctbl[code - 24].
        const int64_t v = std::clamp<int64_t>((Product(st, ch * 8 + 4, raw) >> ad.shift) + 0x8000 + st.cj[code - 24], 0, 65535);
        return tc_table(static_cast<uint32_t>(v), tctbl[code - 24]->data());
    }
}

// Scaling of a filtered value by row.
int32_t Scale(IoSlotState& st, int ch, int32_t raw)
{
    const uint8_t code = Code(st, ch);
    int32_t v = 0;
    switch (st.row) {
    case ROW_EXP_IO: case ROW_IO1: case ROW_IO2: case ROW_IO3: {
        const int64_t p = Product(st, ch * 2 + (code != 0), raw);
        // Rows 0-3 use two constants per channel, the first for code 0 and the second for any
        // other code. Products are >> 14 and held to 0-32767: p = 2^28 gives 16384, and anything
        // from 2^29 up gives 32767.
        v = p < 0 ? 0 : p >= (int64_t {1} << 29) ? 32767 : static_cast<int32_t>(p >> 14);
        break;
    }
    case ROW_PROTECT: {
        const int64_t p = Product(st, ch, raw);
        v = p < 0 ? 0 : static_cast<int32_t>(std::min<int64_t>(p >> 14, 32767));
        break;
    }
    case ROW_FORM_A: case ROW_FORM_C: {
        const int64_t p = Product(st, ch, raw);
        v = p < 0 ? 0 : static_cast<int32_t>(p >> 16);
        break;
    }
    case ROW_FORM_E: {
        const int64_t p = Product(st, ch * 2 + (code != 0), raw);
        v = p < 0 ? 0 : p >= (int64_t {1} << 31) ? 32767 : static_cast<int32_t>(p >> 16);
        // Calibration rescaling of non-zero codes: channel 3 is multiplied by 32000/32550 and the
        // others by 32000/32220, so 32220 on channel 0 becomes 32000.
        if (Cal_Normal_Mode == 1 && code != 0)
            v = static_cast<int32_t>(static_cast<int64_t>(v) * 32000 / (ch == 3 ? 32550 : 32220));
        break;
    }
    case ROW_IO4:
        return Row4Value(st, ch, raw);
    default:
        return raw;
    }
    return code == 2 ? FourToTwenty(v) : v;
}

// Row 7: multiplexed channels of the SoC converter, each corrected for the charge the previous
// conversion left behind.
bool ProtectionChannel(int slot, int ch, int32_t* previous, int32_t* value)
{
    uint32_t r = 0;
    if (ch == 4)
        io_q_put(slot, 2);
    // Channel 0 is converted twice; the second conversion replaces the first and is corrected
    // against it. Channel 4's conversion is bracketed by io_q_put 2 and 0.
    const int conversions = ch == 0 ? 2 : 1;
    bool ok = true;
    for (int i = 0; i < conversions && ok; ++i) {
        ok = iodrv::Lradc(&r);
        const auto reading = static_cast<int32_t>(r);
        int32_t result = reading;
        // A reading lower than the one before it is lowered further by 1/264 of the drop, never
        // below 0: previous 2640 and reading 1320 give 1320 - 5 = 1315. The stored value is that
        // result × 16.
        if (ok && *previous >= 0 && reading < *previous)
            result = std::max(0, reading - (*previous - reading) / 264);
        if (ok)
            *previous = reading;
        *value = result * 16;
    }
    if (ch == 4)
        io_q_put(slot, 0);
    // Selects the next channel's input before returning, so the multiplexer settles before the
    // next conversion; after channel 4 it wraps round to input 0.
    SetMux(static_cast<uint32_t>((ch + 1) % 5) << 9);
    return ok;
}

// Row 25: the four readings, taken together at channel 0 through the multiplexer sequence.
bool FormEReadings(int32_t r[4])
{
    static constexpr uint32_t kMux[4] = {0xC00, 0x800, 0x400, 0};
    for (int k = 0; k < 4; ++k) {
        SetMux(0x200 | kMux[k]);
        // Only the last input (mux bits 0x200 alone) gets the long settling count before its
        // conversion.
        if (k == 3)
            SettleCount(2 * 32768);
        uint32_t v = 0;
        const bool ok = iodrv::Lradc(&v);
        SetMux(0);
        if (!ok)
            return false;
        // Any failed conversion aborts the set, and the readings are scaled × 16 like the other
        // converter rows.
        r[k] = static_cast<int32_t>(v) * 16;
    }
    return true;
}

int32_t FormEChannel(const IoSlotState& st, int ch, const int32_t r[4])
{
    const uint8_t code = Code(st, ch);
    // Channels 0-2 lose r[3] / d. Channel 3 loses the sum of the other three / d, but only for a
    // non-zero code. d is 200 for code 0 and 130 otherwise: r[0] = 26000 and r[3] = 13000 with
    // code 0 give 25935. Results below 1 become 0.
    const int32_t d = code == 0 ? 200 : 130;
    int32_t v = r[ch];
    if (ch < 3)
        v -= r[3] / d;
    else if (code != 0)
        v -= (r[0] + r[1] + r[2]) / d;
    return v < 1 ? 0 : v;
}

void ColdJunction(int slot, IoSlotState& st, IoMessage* msg)
{
    // Word 2 carries the cold-junction temperature only when channel 0 or 1 has a thermocouple
    // code (24 and up); otherwise it is 0.
    if (Code(st, 0) < 24 && Code(st, 1) < 24) {
        iodrv::PutWord(msg, 2, 0);
        return;
    }
    if (!g_row4.probed) {
        g_row4.probed = true;
        g_row4.sensor = I2C_query(0x96) == 0 ? 0x96 : I2C_query(0x9E) == 0 ? 0x9E : 0;
    }
    if (!g_row4.sensor) {
        iodrv::PutWord(msg, 2, 0);
        return;
    }
    const uint32_t now = FPGA_GetFrt();
    // Wrapping tick comparison: now - sensor_due below 2^31 means the due tick has been reached.
    // The next due tick is set even when the read fails.
    if (!g_row4.sensor_read || now - g_row4.sensor_due < 0x80000000u) {
        int16_t reading = 0;
        if (I2C_read_LM92(g_row4.sensor, &reading) == 0) {
            // The sensor's 1/16 °C value × 5/2: 400 (25 °C) gives 1000. The same value feeds
            // cj_comp, so the thermocouple terms follow each new reading.
            st.cj_temp = static_cast<int16_t>((reading * 5) >> 1);
            cj_comp(slot, st.cj_temp);
            g_row4.sensor_read = true;
        }
        g_row4.sensor_due = now + kCjInterval;
    }
    iodrv::PutWord(msg, 2, static_cast<uint16_t>(st.cj_temp));
}

// Row 4: at most one conversion started per call.
void Row4Step(const IoSlotState& st)
{
    const uint32_t now = FPGA_GetFrt();
    auto start = [&](int ch) {
        const uint8_t code = Code(st, ch);
        // The configuration byte combines the channel code's converter setting with 0x90 for
        // channel 0 or 0xB0 for channel 1. due gets the table's conversion time.
        const uint8_t config = static_cast<uint8_t>(ad5t[code & 31].conv | (ch == 0 ? 0x90 : 0xB0));
        iodrv::WriteIo(0x9C, &config, 2);
        g_row4.due = now + ad5t[code & 31].time;
        g_row4.state = ch == 0 ? 1 : 2;
    };
    if (g_row4.state == 0) {
        start(0);
        return;
    }
    uint8_t b[3] = {};
    const int ch = g_row4.state - 1;
    // A read that succeeds with bit 7 of the third byte clear counts as a finished conversion. Its
    // value is stored and the other channel is started, so the two channels alternate.
    if (iodrv::ReadIo(0x9C, b, 2) && !(b[2] & 0x80)) {
        g_row4.value[ch] = static_cast<int16_t>(b[0] | b[1] << 8);
        g_row4.fresh[ch] = true;
        start(1 - ch);
    } else if (now - g_row4.due < 0x80000000u) {
        g_row4.state = 0;
    }
}

// The high-speed counters' values into their register block, after the logic is started.
void CounterValues(IoSlotState& st)
{
    static constexpr uint16_t kFirst[4] = {0xC2, 0xE2, 0x102, 0x122};
    // First call after power-up: hscMode becomes 1, SPI register 0x03 is written with 1, and each
    // enabled counter gets the low byte of its configuration word at its register in kFirst.
    if (hscMode == 0) {
        hscMode = 1;
        iodrv::Spi(0x03, 1, 1);
        for (int k = 0; k < 4; ++k)
            if (st.mode & (1u << k))
                iodrv::Spi(kFirst[k], (k < 2 ? st.counter12[2 * k] : st.counter34[2 * (k - 2)]) & 0xFF, 1);
    }
    for (int k = 0; k < 4; ++k) {
        if (!(st.mode & (1u << k)))
            continue;
        // Counter k's two 32-bit values sit at 0xD8 + 0x20k and 0xDC + 0x20k and go out as four
        // words from 4k in the ref[2] block, low half first; counter 1 reads 0xF8 and 0xFC into
        // words 4-7.
        const uint32_t a = iodrv::SpiRead(static_cast<uint16_t>(0xD8 + 0x20 * k), 4);
        const uint32_t b = iodrv::SpiRead(static_cast<uint16_t>(0xDC + 0x20 * k), 4);
        const uint16_t words[4] = {static_cast<uint16_t>(a), static_cast<uint16_t>(a >> 16), static_cast<uint16_t>(b),
                                   static_cast<uint16_t>(b >> 16)};
        for (int w = 0; w < 4; ++w)
            if (uint8_t* p = iodrv::RegWord(st.ref[2], 4u * k + w))
                PutLe16(p, words[w]);
    }
}

void FormBDiagnostics(const IoSlotState& st)
{
    const uint8_t* request = iodrv::RegWord(st.diag_ref, 0);
    if (!request)
        return;
    const uint16_t bits = GetLe16(request);
    // Bits 0-6 of request word 0 each ask for one converter command, and its two-byte answer goes
    // into word n + 3; bit 2 sends 0x15 and fills word 5. A failed transfer leaves its word as it
    // was.
    for (int n = 0; n < 7; ++n) {
        if (!(bits & (1u << n)))
            continue;
        const uint8_t command = static_cast<uint8_t>(kDiagCommands[n]);
        uint8_t w[2] = {};
        if (iodrv::WriteIo(0x40, &command, 7) && iodrv::ReadIo(0x40, w, 8))
            if (uint8_t* p = iodrv::RegWord(st.diag_ref, static_cast<uint32_t>(n + 3)))
                std::memcpy(p, w, 2);
    }
}

}  // namespace

void cj_comp(int slot, int32_t t)
{
    // Only slots 0 and 1 have a table entry. For each of the eight thermocouple types, the term is
    // t² / 64 / cjysq[k] when cjy[k] is 0, and otherwise t² / 16 / cjysq[k] + t × cjy[k] / 65536.
    if (slot < 0 || slot > 1)
        return;
    for (int k = 0; k < 8; ++k) {
        if (cjy[k] == 0)
            tbl[slot].cj[k] = ((t * t) >> 6) / cjysq[k];
        else
            tbl[slot].cj[k] = ((t * t) >> 4) / cjysq[k] + ((t * cjy[k]) >> 16);
    }
}

void input_ais(IoSlotState* slots, IoMessage* msg)
{
    const int slot = msg->slot;
    IoSlotState& st = slots[slot];
    const Sampling s = RowSampling(st.row);
    int32_t previous = -1;  // row 7's last conversion in this pass
    int32_t form_e[4] = {};
    bool form_e_ok = false;
    // Row 4 advances its converter once per pass, before the channels read the values it has
    // produced.
    if (st.row == ROW_IO4)
        Row4Step(st);
    if (st.row == ROW_PROTECT)
        SetMux(0);
    for (int ch = 0; ch < s.sampled; ++ch) {
        int32_t raw = 0;
        bool ok = true;
        switch (st.row) {
        case ROW_EXP_IO: case ROW_IO1: case ROW_IO2: case ROW_IO3: case ROW_FORM_A:
            if (Code(st, ch) == 10)
                continue;  // channel off: its word stays
            ok = BoardConversion(ch, &raw);
            break;
        case ROW_FORM_B:
            // Row 24 bypasses the filter and scaling. The diagnostic commands run just before
            // channel 5 is converted when a diagnostic block is assigned.
            if (ch == 5 && st.diag_ref)
                FormBDiagnostics(st);
            if (BoardConversion(ch, &raw)) {
                const auto v = static_cast<uint16_t>(raw);
                // Channels 0-3 go to their own word and to word 32 + ch; channels 4 and 5 go to
                // words 36 and 37.
                iodrv::PutWord(msg, static_cast<uint32_t>(ch < 4 ? ch : 32 + ch), v);
                if (ch < 4)
                    iodrv::PutWord(msg, static_cast<uint32_t>(32 + ch), v);
            }
            continue;
        case ROW_PROTECT:
            ok = ProtectionChannel(slot, ch, &previous, &raw);
            break;
        case ROW_FORM_C: {
            uint32_t r = 0;
            ok = iodrv::Lradc(&r);
            raw = static_cast<int32_t>(r) * 16;
            break;
        }
        case ROW_FORM_E:
            if (ch == 0)
                form_e_ok = FormEReadings(form_e);
            ok = form_e_ok;
            raw = ok ? FormEChannel(st, ch, form_e) : 0;
            break;
        case ROW_IO4:
            raw = g_row4.value[ch];
            // The first pass after IO_FL_FRESH takes value[ch] even without a new conversion, so
            // the filter restarts from it.
            if (!g_row4.fresh[ch] && !(st.flags & IO_FL_FRESH)) {
                iodrv::PutWord(msg, static_cast<uint32_t>(ch), static_cast<uint16_t>(Scale(st, ch, st.filter_last[ch])));
                continue;  // no new conversion: the channel repeats its last filtered value
            }
            g_row4.fresh[ch] = false;
            break;
        default:
            break;
        }
        if (!ok) {
            msg->status = IO_ST_FAILED;  // the channel keeps its previous value
            continue;
        }
        iodrv::PutWord(msg, static_cast<uint32_t>(ch), static_cast<uint16_t>(Scale(st, ch, Filter(st, ch, raw))));
    }
    // Row 4 samples 2 and writes 4 words, so words 2 and 3 are zeroed here and word 2 is then
    // replaced by the cold-junction temperature.
    for (int w = s.sampled; w < s.words; ++w)
        iodrv::PutWord(msg, static_cast<uint32_t>(w), 0);
    if (st.row == ROW_IO4)
        ColdJunction(slot, st, msg);
    // The first four scaled words of row 7 pass, as signed values, to the protection functions.
    if (st.row == ROW_PROTECT && st.protection) {
        int16_t values[4];
        for (int i = 0; i < 4; ++i)
            values[i] = static_cast<int16_t>(iodrv::GetWord(msg, static_cast<uint32_t>(i)));
        protect_acm(values, 4, 15);
    }
    if (st.row < IO_ROWS && (io_ident[st.row].features & 2))
        CounterValues(st);
    if (st.row == ROW_FIELDBUS)
        iodrv::FieldbusMailbox(msg, false, true);
    // Cleared only after all channels are done, so every channel of this pass restarts its filter.
    st.flags &= static_cast<uint16_t>(~IO_FL_FRESH);
    runmode = 1;
}

namespace iodrv {

void AinPowerUp()
{
    // Resets the row-4 state machine, so the sensor is searched for again and the converter
    // restarts at channel 0.
    g_row4 = Row4 {};
    Cal_Normal_Mode = 0;
}

bool Lradc(uint32_t* value)
{
    // Setting bit 0 starts a conversion; the converter clears it when done.
    Board_RegWrite(BOARD_LRADC_CTRL0 + BOARD_PIN_SET, 1);
    int polls = 0;
    while (Board_RegRead(BOARD_LRADC_CTRL0) & 1)
        if (++polls >= kLradcPolls)
            return false;  // the converter never finished: the reading is not used
    SettleCount(10);
    *value = Board_RegRead(BOARD_LRADC_CH0) & 0xFFF;
    return true;
}

}  // namespace iodrv
