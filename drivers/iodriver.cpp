/*
 * The local I/O driver behind io_driver: each IoMessage is dispatched by opcode to Init, Query,
 * Configure, the discrete and analog point transfers, Stop or Start, all working on tbl, the
 * per-slot state whose row is the slot module's index in io_ident. Init must run first, since
 * every slot-bound opcode is refused while a slot's row is ROW_NONE, and Configure fills the
 * copied configuration that the Cfg readers, the point transfers and Stop read later. io_q_put
 * turns a slot's output image and a control value into expander writes for each board row, caching
 * the bytes it wrote so later calls can change single lines. The iodrv helpers wrap the bus, the
 * logic's SPI registers and register-image access for the driver's other parts.
 */
#include "drivers/iodriver.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "board/board_gpio.h"
#include "core/pgm_port.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "core/util.h"
#include "drivers/fpga.h"
#include "drivers/i2c_io.h"
#include "core/iec_access.h"

// Per-slot driver state, indexed by a message's slot; msg_slot_ok and io_q_put keep that index to
// 0 or 1 before it is used.
IoSlotState tbl[2];
// Staging words for analog outputs: Staging points a message at all 64 of them (128 bytes), and
// Stop fills stop values here before it calls output_aqx.
uint16_t iosd[64];
uint8_t i2cbuf[8];
// Cleared by Stop, reset_pwm_settings and power-up; none of the code here reads them.
uint32_t match1_value[4], match2_value[4], preload_value[4];
// PutDiscrete sets PwmMode to 1 on every output write, and Stop on slot 0 sets it back to 0; Stop
// also clears hscMode and runmode.
uint8_t PwmMode = 0, hscMode = 0, runmode = 0;

namespace {

const IoMessage* g_last = nullptr;  // the last message the driver was given

// Last plain-output bits written to the base board's logic, per row family (rows 0-1, rows 2-4,
// row 22), starting from the logic's cleared registers; the last control value written to
// expander 0x44 of rows 2-3.
uint8_t last_previous[3] = {};
// Starts at -1, so the first io_q_put on rows 2-3 with any non-negative control writes expander
// 0x44; after that it is written only when the control value changes.
int ctrl_old = -1;

// Which bit the term relays' coil bits 4-7 of io_q_put's control drive on the form-C board.
constexpr uint8_t term_map[16] = {0x00, 0x40, 0x80, 0xC0, 0x10, 0x50, 0x90, 0xD0,
                                  0x20, 0x60, 0xA0, 0xE0, 0x30, 0x70, 0xB0, 0xF0};

constexpr uint32_t kWriteProtectPin = 0x20000;  // bank 0 pin 17
// Upper bound, in free-running timer ticks, on ConfigureFormB's poll for the board's ready line;
// when it runs out, configuration goes on regardless.
constexpr uint32_t kReadyTicks = 100;           // form-B board's readiness wait

// A row outside the table, such as ROW_NONE, gives no features, so no counter or pulse-output
// logic is touched for it.
uint8_t Features(const IoSlotState& st) { return st.row < IO_ROWS ? io_ident[st.row].features : 0; }
// Counter k (0-3) is enabled by bit k of the configured mode word.
bool Enabled(const IoSlotState& st, int counter) { return st.mode & (1u << counter); }
uint32_t CounterSetting(const IoSlotState& st, int counter, int which)
{
    // Counters 0 and 1 keep their two settings in counter12, counters 2 and 3 in counter34; for
    // example counter 3 with which = 1 reads counter34[3].
    return counter < 2 ? st.counter12[2 * counter + which] : st.counter34[2 * (counter - 2) + which];
}

// The EEPROM write-protect line of the own boards: control bit 0 drives it low (protection
// released) and that is all the call does; otherwise it is driven high and the outputs follow.
bool ReleasedOnly(int control)
{
    const bool release = control & 1;
    // The same pin Init makes a driven output and sets high.
    Board_RegWrite(BOARD_DOUT0 + (release ? BOARD_PIN_CLEAR : BOARD_PIN_SET), kWriteProtectPin);
    return release;
}

// A plain output of a pulse-output pin goes to the logic only when its bit changed.
void PlainOutput(int family, int output, bool on)
{
    const uint8_t bit = static_cast<uint8_t>(1u << output);
    // The cache starts all clear, so a first request for an off output writes nothing; e.g. family
    // 1, output 1 on with last_previous[1] = 0 sets bit 0x02 and writes 1 to logic register 0x80.
    if (((last_previous[family] & bit) != 0) == on)
        return;
    last_previous[family] = static_cast<uint8_t>(on ? last_previous[family] | bit : last_previous[family] & ~bit);
    // Output A goes to logic register 0x40, output B to 0x80.
    iodrv::Spi(output == 0 ? 0x40 : 0x80, on ? 1 : 0, 1);
}

// Output A or B counts as a plain output unless it is a PWM or counter-driven output (a counter-
// driven one still does when the stop mask's bit asks for it).
bool IsPlain(const IoSlotState& st, int output, bool rows01)
{
    const uint16_t pwm = output == 0 ? MF_PWM_A : MF_PWM_B;
    const uint16_t cnt = output == 0 ? MF_CNT_OUT_A : MF_CNT_OUT_B;
    // Neither PWM nor counter-driven: always a plain output.
    if (!(st.mode & pwm) && !(st.mode & cnt))
        return true;
    if (st.mode & cnt)
        return rows01 ? (st.pwm_stop[0] >> (5 + output)) & 1 : (st.stop_mask >> output) & 1;
    return false;
}

void PlainOutputs(const IoSlotState& st, int family, bool a, bool b)
{
    const bool rows01 = family == 0;
    if (IsPlain(st, 0, rows01))
        PlainOutput(family, 0, a);
    if (IsPlain(st, 1, rows01))
        PlainOutput(family, 1, b);
}

void Complement(uint8_t* b, int n, bool invert)
{
    // Inverts in place only for the inverted-logic mode, so callers always see the same active
    // level.
    if (invert)
        for (int i = 0; i < n; ++i)
            b[i] = static_cast<uint8_t>(~b[i]);
}

// Row 22's board command 0x40 and its two bytes, each step tried twice.
bool FormBInputs(uint8_t b[2])
{
    static const uint8_t kCommand = 0x40;
    // The read is retried without resending the command.
    if (!iodrv::WriteIo(0x40, &kCommand, 7) && !iodrv::WriteIo(0x40, &kCommand, 7))
        return false;
    return iodrv::ReadIo(0x40, b, 8) || iodrv::ReadIo(0x40, b, 8);
}

// The image bytes a row's discrete inputs deliver: how many, 0 when the module did not answer.
int DiscreteInputs(int slot, IoSlotState& st, uint8_t img[4])
{
    // The returned count bounds which image bytes GetDiscrete may copy; a failed bus read anywhere
    // returns 0, so no stale bytes reach the caller.
    const bool invert = st.mode & MF_INVERT;
    uint8_t r[2] = {};
    switch (st.row) {
    case ROW_EXP_IO: case ROW_IO1: case ROW_IO2: case ROW_IO4:
    case ROW_IO3: {
        if (!iodrv::ReadIo(0x40, r, 1))
            return 0;
        Complement(r, 2, invert);
        img[0] = r[0];
        // The counter input bits come from the logic, not the expander.
        img[1] = io_get_hscbits() & 0x0F;
        img[2] = 0;
        // Image bit 31 is set when bit 1 of the expander's second byte reads low.
        img[3] = (r[1] & 0x02) ? 0 : 0x80;
        if (st.row == ROW_IO3) {
            uint8_t x[2] = {};
            if (!iodrv::ReadIo(0x44, x, 1))
                return 0;
            Complement(x, 2, invert);
            // For x = {0xAB, 0xCD}: img[1] gets 0xB in its high nibble and img[2] becomes 0x0A |
            // 0xD0 = 0xDA, adding twelve inputs.
            img[1] = static_cast<uint8_t>(img[1] | (x[0] & 0x0F) << 4);
            img[2] = static_cast<uint8_t>(x[0] >> 4 | (x[1] & 0x0F) << 4);
        }
        return 4;
    }
    case ROW_PROTECT:
        if (!iodrv::ReadIo(0x4C, r, 1))
            return 0;
        Complement(r, 2, invert);
        // Four inputs, one image byte.
        img[0] = r[0] & 0x0F;
        return 1;
    case ROW_METER1: case ROW_METER2:
        return iodrv::MeterInputs(slot, img) ? 4 : 0;
    case ROW_FORM_A:
        if (!iodrv::ReadIo(0x40, r, 1))
            return 0;
        Complement(r, 2, invert);
        img[0] = r[0];
        // Bit 7 of the second byte is reported reversed, in image bit 15.
        img[1] = (r[1] & 0x80) ? 0 : 0x80;
        return 2;
    case ROW_FORM_B:
        if (!FormBInputs(r))
            return 0;
        if (invert) {
            Complement(r, 2, true);
            // Only the inverted case drops the second byte's high nibble; without inversion all
            // eight bits are passed on.
            r[1] &= 0x0F;
        }
        img[0] = r[0];
        img[1] = r[1];
        return 2;
    case ROW_FORM_C:
        if (!iodrv::ReadIo(0x4C, r, 1))
            return 0;
        Complement(r, 2, invert);
        // Reversed once more, so bits 0-1 report the opposite of the complemented bits of the
        // first byte.
        img[0] = static_cast<uint8_t>(~r[0] & 0x03);
        img[1] = 0;
        return 2;
    case ROW_FORM_D: case ROW_FORM_E:
        if (!iodrv::ReadIo(0x4C, r, 1))
            return 0;
        Complement(r, 2, invert);
        // Inputs sit in bits 1-7 of the first byte and bit 0 of the second; for r = {0x03, 0x05},
        // img[0] = 0x01 | 0x80 = 0x81 and a form-D img[1] = 0x02.
        img[0] = static_cast<uint8_t>(r[0] >> 1 | (r[1] & 1) << 7);
        img[1] = st.row == ROW_FORM_D ? static_cast<uint8_t>((r[1] >> 1) & 0x3F) : 0;
        return 2;
    default:
        return 0;
    }
}

// Counter input bits and the stepper pulse trains' status bits into their register blocks.
void CounterBits(IoSlotState& st)
{
    // Feature bit 1: the four counters' status nibbles, each into four bits at ref[0] + 4k; a zero
    // ref writes nothing.
    if (Features(st) & 2) {
        static constexpr uint16_t kStatus[4] = {0xCA, 0xEA, 0x10A, 0x12A};
        for (int k = 0; k < 4; ++k)
            if (Enabled(st, k))
                iodrv::RegPutBits(st.ref[0] + 4u * k, iodrv::SpiRead(kStatus[k], 1) & 0x0F, 4);
    }
    // Feature bit 0: two status bits of stepper A at ref[5] and of stepper B at ref[5] + 2.
    if (Features(st) & 1) {
        if (st.mode & MF_STEP_A)
            iodrv::RegPutBits(st.ref[5], iodrv::SpiRead(0x42, 1) & 3, 2);
        if (st.mode & MF_STEP_B)
            iodrv::RegPutBits(st.ref[5] + 2, iodrv::SpiRead(0x82, 1) & 3, 2);
    }
}

void GetDiscrete(IoMessage* msg)
{
    IoSlotState& st = tbl[msg->slot];
    // The fieldbus slave's inputs are read from its mailbox instead of from expanders.
    if (st.row == ROW_FIELDBUS) {
        iodrv::FieldbusMailbox(msg, false, false);
        return;
    }
    uint8_t img[4] = {};
    // The bytes the row delivers, from the first one asked for, as far as the caller's buffer
    // goes; the caller's other bytes stay as they are.
    const uint32_t delivered = static_cast<uint32_t>(DiscreteInputs(msg->slot, st, img));
    // For first = 2, count = 4, four delivered bytes and room for 10, img[2] and img[3] land in
    // buffer[0..1] and buffer[2..3] stay as they were.
    for (uint32_t i = 0; i < msg->count && msg->first + i < delivered && i < msg->capacity; ++i)
        msg->buffer[i] = img[msg->first + i];
    // Runs after every input read, even when the module did not answer.
    CounterBits(st);
}

// Counter control words from their register block to the logic, every call.
void CounterControl(const IoSlotState& st)
{
    if (!(Features(st) & 2))
        return;
    for (int k = 0; k < 4; ++k) {
        if (!Enabled(st, k))
            continue;
        uint16_t word = 0;
        // In IEC mode each control word is gathered bit by bit from ref[1] + 16k; otherwise word k
        // of the block is read as a little-endian word, and a zero ref leaves the word 0, which is
        // still written.
        if (iodrv::IecMode()) {
            word = iodrv::RegGetBits(st.ref[1] + 16u * k, 16);
        } else if (const uint8_t* p = iodrv::RegWord(st.ref[1], k)) {
            word = GetLe16(p);
        }
        // Counter 0's control goes to register 0xC0, counter 3's to 0x120.
        iodrv::Spi(static_cast<uint16_t>(0xC0 + 0x20 * k), word, 2);
    }
}

void PutDiscrete(IoMessage* msg)
{
    IoSlotState& st = tbl[msg->slot];
    // Set before the row checks, so it also turns to 1 for analog output modules, whose discrete
    // image is not stored here.
    PwmMode = 1;
    if (st.row == ROW_AO4 || st.row == ROW_AO2)
        return;
    if (st.row == ROW_FIELDBUS) {
        iodrv::FieldbusMailbox(msg, true, false);
        return;
    }
    // At most four image bytes; e.g. first = 3, count = 2 stores only dout[3].
    for (uint32_t i = 0; i < msg->count && msg->first + i < 4 && i < msg->capacity; ++i)
        st.dout[msg->first + i] = msg->buffer[i];
    // Control 0 here: on the rows that use it, bit 0 clear sets the high bit of the written byte.
    io_q_put(msg->slot, 0);
    // The counter logic lives on the base board, so only slot 0 sends control words.
    if (msg->slot == 0)
        CounterControl(st);
}

// ---- configure ----

void CopySettings(IoSlotState& st)
{
    // The configuration layout: channel codes at offsets 0, 2, 4, 6, the filter shift at 8 and the
    // 16-bit mode word at 9, all little-endian.
    for (int ch = 0; ch < 4; ++ch)
        st.code[ch] = static_cast<uint8_t>(iodrv::Cfg8(st, 2u * ch));
    st.filter_shift = static_cast<uint8_t>(iodrv::Cfg8(st, 8));
    st.mode = static_cast<uint16_t>(iodrv::Cfg16(st, 9));
    for (int i = 0; i < 4; ++i)
        st.counter12[i] = iodrv::Cfg32(st, 0x4C + 4u * i);
    for (int i = 0; i < 6; ++i)
        st.ref[i] = iodrv::Cfg32(st, 0x5C + 4u * i);
    // The second pair of counters is read only when the 32-bit value at 0x94 is 2; otherwise
    // counter34 keeps whatever it held.
    if (iodrv::Cfg32(st, 0x94) == 2)
        for (int i = 0; i < 4; ++i)
            st.counter34[i] = iodrv::Cfg32(st, 0x98 + 4u * i);
    if (st.row == ROW_FORM_E || st.row == ROW_FORM_B) {
        st.code[4] = static_cast<uint8_t>(iodrv::Cfg8(st, 0x78));
        st.code[5] = static_cast<uint8_t>(iodrv::Cfg8(st, 0x7A));
    }
    const uint32_t clock = iodrv::Cfg8(st, 0xAC), frequency = iodrv::Cfg16(st, 0xAE);
    // A zero clock nibble or a zero frequency turns the filter off, which also keeps the division
    // below from dividing by zero; frequency 1000 gives divider 25000/1000 - 1 = 24.
    st.filter_clock = (clock & 0x0F) && frequency ? static_cast<uint8_t>(clock) : 0;
    st.filter_divider = (clock & 0x0F) && frequency ? static_cast<uint16_t>(25000 / frequency - 1) : 0;
    // Stop settings: discrete outputs and pulse outputs of slot 0, two- and four-channel
    // analog outputs.
    st.stop_mask = static_cast<uint16_t>(iodrv::Cfg16(st, 0x20));
    st.stop_states = static_cast<uint16_t>(iodrv::Cfg16(st, 0x22));
    st.pwm_stop_mask = static_cast<uint8_t>(iodrv::Cfg8(st, 0x24));
    st.stop_mode2[0] = static_cast<uint8_t>(iodrv::Cfg8(st, 0x26));
    st.stop_mode2[1] = static_cast<uint8_t>(iodrv::Cfg8(st, 0x27));
    for (int i = 0; i < 4; ++i)
        st.pwm_stop[i] = iodrv::Cfg32(st, 0x28 + 4u * i);
    st.stop_value2[0] = static_cast<uint16_t>(iodrv::Cfg16(st, 0x38));
    st.stop_value2[1] = static_cast<uint16_t>(iodrv::Cfg16(st, 0x3A));
    for (int i = 0; i < 4; ++i) {
        st.stop_mode4[i] = static_cast<uint8_t>(iodrv::Cfg8(st, 0x40 + i));
        st.stop_value4[i] = static_cast<uint16_t>(iodrv::Cfg16(st, 0x44 + 2u * i));
    }
}

// Row 4 knows ranges 0, 1, 2 and 8, the RTD (16) and the eight thermocouples (24-31).
bool Row4CodeKnown(uint8_t code) { return code <= 2 || code == 8 || code == 16 || (code >= 24 && code <= 31); }

// Own boards A, D and E: bit 6 of expander 0x40's second byte follows the inverted-logic flag.
bool PolarityLine(IoSlotState& st, bool form_a)
{
    uint8_t b[2] = {};
    // A failed read writes nothing and reports failure, which Configure turns into IO_ST_FAILED.
    if (!iodrv::ReadIo(0x40, b, 1))
        return false;
    // Board A also gets its first byte all high and bit 7 of the second set.
    if (form_a) {
        b[0] = 0xFF;
        b[1] |= 0x80;
    }
    b[1] = static_cast<uint8_t>((b[1] & ~0x40) | ((st.mode & MF_INVERT) ? 0x40 : 0));
    if (!iodrv::WriteIo(0x40, b, 1))
        return false;
    // Cached for io_q_put: form E continues its second byte from last40[1].
    std::memcpy(st.last40, b, 2);
    return true;
}

void ConfigureFormB(IoSlotState& st)
{
    // Out of reset: bit 2 of expander 0x4C low, then bits 2 and 4 high (bit 4 an input the
    // board pulls low once it is ready).
    static const uint8_t kReset[2] = {0xFB, 0xFF}, kRun[2] = {0xFF, 0xFF};
    // Write results are not checked here; a board that did not come out of reset shows up as a
    // failed identity read below.
    iodrv::WriteIo(0x4C, kReset, 1);
    iodrv::WriteIo(0x4C, kRun, 1);
    std::memcpy(st.last4c, kRun, 2);
    st.code[4] = static_cast<uint8_t>(iodrv::Cfg8(st, 0x78));
    st.code[5] = static_cast<uint8_t>(iodrv::Cfg8(st, 0x7A));
    // Each gain is the byte after its channel's code: offsets 1, 3, 5, 7, then 0x79 and 0x7B after
    // the codes at 0x78 and 0x7A.
    static constexpr uint32_t kGainAt[6] = {1, 3, 5, 7, 0x79, 0x7B};
    for (int n = 0; n < 6; ++n)
        st.gain[n] = static_cast<uint8_t>(iodrv::Cfg8(st, kGainAt[n]));
    for (int i = 0; i < 4; ++i)
        st.range[i] = static_cast<uint16_t>(iodrv::Cfg16(st, 0x7C + 2u * i));
    st.options = static_cast<uint16_t>(iodrv::Cfg16(st, 0x86));
    st.diag_ref = iodrv::Cfg32(st, 0x8C);
    st.extra_mode[0] = static_cast<uint8_t>(iodrv::Cfg8(st, 0x84));
    st.extra_mode[1] = static_cast<uint8_t>(iodrv::Cfg8(st, 0x85));
    st.extra_value[0] = static_cast<uint16_t>(iodrv::Cfg16(st, 0x88));
    st.extra_value[1] = static_cast<uint16_t>(iodrv::Cfg16(st, 0x8A));
    const uint32_t start = FPGA_GetFrt();
    // Polls until bit 4 of expander 0x4C reads low or kReadyTicks pass, whichever comes first.
    for (;;) {
        uint8_t b[2] = {};
        if (iodrv::ReadIo(0x4C, b, 1) && !(b[0] & 0x10))
            break;
        if (FPGA_GetFrt() - start >= kReadyTicks)
            break;
    }
    static const uint8_t kIdentity = 0x10;
    uint8_t id[2] = {};
    if (iodrv::WriteIo(0x40, &kIdentity, 7) && iodrv::ReadIo(0x40, id, 8))
        st.identity = static_cast<uint16_t>(id[0] | id[1] << 8);
    else
        st.failed = IO_ST_FAILED;
    uint8_t masks[2] = {};
    for (int n = 0; n < 6; ++n) {
        const uint8_t c[3] = {static_cast<uint8_t>(2 + n), st.code[n], st.gain[n]};
        iodrv::WriteIo(0x40, c, 8);
        // Code 10 leaves a channel out of the enable mask; codes {0, 10, 3, 10, 10, 10} give
        // masks[0] = 0x05.
        if (st.code[n] != 10)
            masks[0] = static_cast<uint8_t>(masks[0] | 1 << n);
    }
    for (int i = 0; i < 4; ++i) {
        const uint8_t c[2] = {static_cast<uint8_t>(8 + i), static_cast<uint8_t>(st.range[i])};
        iodrv::WriteIo(0x40, c, 1);
        // Range 10 likewise leaves output i out of masks[1].
        if (st.range[i] != 10)
            masks[1] = static_cast<uint8_t>(masks[1] | 1 << i);
    }
    const uint8_t enable[3] = {1, masks[0], masks[1]};
    iodrv::WriteIo(0x40, enable, 8);
    st.enable[0] = masks[0];
    st.enable[1] = masks[1];
    // 1, or 9 with option bit 0 set, plus 2 when inverted; both together give 11.
    const uint8_t options[2] = {0, static_cast<uint8_t>(((st.options & 1) ? 9 : 1) + ((st.mode & MF_INVERT) ? 2 : 0))};
    iodrv::WriteIo(0x40, options, 1);
    // A zero diag_ref skips the diagnostic reply entirely; otherwise the identity goes into word 1
    // and the diagnostic command's reply into word 2.
    if (st.diag_ref) {
        if (uint8_t* p = iodrv::RegWord(st.diag_ref, 1))
            PutLe16(p, st.identity);
        static const uint8_t kDiag = 0x12;
        uint8_t w[2] = {};
        if (iodrv::WriteIo(0x40, &kDiag, 7) && iodrv::ReadIo(0x40, w, 8))
            if (uint8_t* p = iodrv::RegWord(st.diag_ref, 2))
                std::memcpy(p, w, 2);
    }
}

// The base board's counter and pulse logic for slot 0.
void ProgramLogic(const IoSlotState& st)
{
    iodrv::Spi(0x06, st.filter_clock, 1);
    iodrv::Spi(0x07, st.filter_divider, 2);
    // Clears the 4-byte registers 0x40-0x60 and 0x80-0xA0 (nine each) and 0xC0-0xD4 and 0xE0-0xF4
    // (six each).
    for (uint16_t n = 0; n <= 0x20; n += 4) {
        iodrv::Spi(static_cast<uint16_t>(0x40 + n), 0, 4);
        iodrv::Spi(static_cast<uint16_t>(0x80 + n), 0, 4);
        if (n < 0x18) {
            iodrv::Spi(static_cast<uint16_t>(0xC0 + n), 0, 4);
            iodrv::Spi(static_cast<uint16_t>(0xE0 + n), 0, 4);
        }
    }
    static constexpr uint16_t kFirst[4] = {0xC2, 0xE2, 0x102, 0x122};
    static constexpr uint16_t kSecond[4] = {0xC6, 0xE6, 0x106, 0x126};
    // Only enabled counters get their two settings.
    for (int k = 0; k < 4; ++k) {
        if (!Enabled(st, k))
            continue;
        iodrv::Spi(kFirst[k], CounterSetting(st, k, 0) | 0xFF, 4);
        iodrv::Spi(kSecond[k], CounterSetting(st, k, 1), 4);
    }
    // PWM wins over stepper and stepper over counter output; with none of them set, register 0x41
    // is not written here.
    if (st.mode & MF_PWM_A)
        iodrv::Spi(0x41, 0x11, 1);
    else if (st.mode & MF_STEP_A)
        iodrv::Spi(0x41, 0x12, 1);
    else if (st.mode & MF_CNT_OUT_A)
        iodrv::Spi(0x41, 3, 1);
    if (st.mode & MF_PWM_B)
        iodrv::Spi(0x81, 0x11, 1);
    else if (st.mode & MF_STEP_B)
        iodrv::Spi(0x81, 0x12, 1);
    else if (st.mode & MF_CNT_OUT_B)
        iodrv::Spi(0x81, 3, 1);
    // Register 4 gets 1 for normal logic and 0 when inverted.
    iodrv::Spi(0x04, (st.mode & MF_INVERT) ? 0 : 1, 1);
}

void Configure(IoMessage* msg)
{
    const int slot = msg->slot;
    IoSlotState& st = tbl[slot];
    // Bits 8-9 of the flags take the low two bits of the status the caller put in the message,
    // which io_driver restores before this call.
    st.flags = static_cast<uint16_t>((st.flags & ~0x0300) | (msg->status & 3) << 8);
    st.failed = 0;
    // A configuration shorter than cfg leaves the rest zero, and Cfg8 reads zero past the copy, so
    // missing settings read as 0.
    std::memset(st.cfg, 0, sizeof st.cfg);
    st.has_config = msg->config != nullptr;
    if (msg->config)
        std::memcpy(st.cfg, msg->config, std::min<uint32_t>(msg->config_size, sizeof st.cfg));
    if (st.row == ROW_GENERIC1 || st.row == ROW_GENERIC2) {
        io_get_gen_cfg(slot);
        return;
    }
    // Calibration constants are fetched even when no configuration was given.
    io_get_cal_const(tbl, slot);
    if (!st.has_config)
        return;
    // A slot-1 communication option gets its reset line cleared and nothing more.
    if (slot == 1 && st.row == ROW_COMM72) {
        IoPutRESET(1, 0);
        return;
    }
    // Set only for a slot that got configuration data and gets its settings applied.
    st.flags |= IO_FL_FRESH;
    CopySettings(st);
    if (st.row == ROW_IO4)
        for (int ch = 0; ch < 2; ++ch)
            if (!Row4CodeKnown(st.code[ch]))
                st.failed = IO_ST_FAILED;  // a code without a conversion is refused
    bool answered = true;
    if (st.row == ROW_FORM_A) {
        answered = PolarityLine(st, true);
    } else if (st.row == ROW_FORM_D || st.row == ROW_FORM_E) {
        uint8_t id[2] = {0xFE, 0x7F};
        if (st.row == ROW_FORM_E) {
            id[1] = 1;
            // Form E's second byte starts at 1 and sets bit n+1 for each channel with code 0;
            // codes {0, 5, 0, 5} give 0x01 | 0x02 | 0x08 = 0x0B.
            for (int n = 0; n < 4; ++n)
                if (st.code[n] == 0)
                    id[1] = static_cast<uint8_t>(id[1] | 1 << (n + 1));
        }
        answered = iodrv::WriteIo(0x4C, id, 1) && PolarityLine(st, false);
        // Cached even when the write failed.
        std::memcpy(st.last4c, id, 2);
    }
    if (!answered)
        st.failed = IO_ST_FAILED;
    if (slot == 0) {
        // The protection reference is kept only when its mode bit is set; otherwise it reads 0.
        st.protection = (st.mode & MF_PROTECTION) ? iodrv::Cfg32(st, 0x3C) : 0;
        if (st.row == ROW_FORM_B)
            ConfigureFormB(st);
        ProgramLogic(st);
    } else if (st.row == ROW_AO4 || st.row == ROW_AO2) {
        for (int ch = 0; ch < (st.row == ROW_AO2 ? 2 : 4); ++ch) {
            if (st.code[ch] != 9)
                continue;
            // Bipolar channel: the DAC opened at mid-scale. Type 6 sends the bytes reversed.
            io_q_put(1, 4);
            const uint8_t c[3] = {0x00, 0x80, static_cast<uint8_t>(0x30 + (ch & 1))};
            // Channels 0-1 sit behind device 0x20, channels 2-3 behind 0x22; the last byte selects
            // the DAC half by channel parity.
            iodrv::WriteIo(ch < 2 ? 0x20 : 0x22, c, 6);
        }
        st.aout_block = (st.mode & MF_AO_BLOCK) ? iodrv::Cfg32(st, 0x74) : 0;
    }
    // Only the first meter row has a setup step.
    if (st.row == ROW_METER1)
        iodrv::MeterSetup(slot);
}

// ---- stop and start ----

void Stop(IoMessage* msg)
{
    const int slot = msg->slot;
    IoSlotState& st = tbl[slot];
    hscMode = 0;
    // Counters 0 and 1 are always stopped, 2 and 3 only when enabled.
    iodrv::Spi(0x03, 0, 1);
    iodrv::Spi(0xC2, 0, 1);
    iodrv::Spi(0xE2, 0, 1);
    if (Enabled(st, 2))
        iodrv::Spi(0x102, 0, 1);
    if (Enabled(st, 3))
        iodrv::Spi(0x122, 0, 1);
    std::memset(match1_value, 0, sizeof match1_value);
    std::memset(match2_value, 0, sizeof match2_value);
    std::memset(preload_value, 0, sizeof preload_value);
    runmode = 0;
    // Writing 0 to mailbox byte 0 undoes the 1 that Start writes there last.
    if (st.row == ROW_FIELDBUS) {
        static const uint8_t kStopped = 0;
        write_io_eeprom(IO_IDPBS[slot], 0, 1, &kStopped, 3);
        return;
    }
    if (st.row == ROW_GENERIC1 || st.row == ROW_GENERIC2) {
        iodrv::GenericStop(slot);
        return;
    }
    const bool meter = st.row == ROW_METER1 || st.row == ROW_METER2;
    IoMessage out = iodrv::Staging(IO_PUT_AO, slot);
    // A non-zero stop mode selects the configured stop value; mode 0 holds the last value written.
    auto stop_value = [](uint8_t mode, uint16_t value, uint16_t last) { return mode ? value : last; };
    if (slot == 0) {
        const uint16_t image = static_cast<uint16_t>(st.dout[0] | st.dout[1] << 8);
        // Masked bits take their stop states, the others keep their level; image 0x00FF with mask
        // 0x000F and states 0x0005 gives 0x00F5.
        const uint16_t stopped = static_cast<uint16_t>((image & ~st.stop_mask) | (st.stop_states & st.stop_mask));
        st.dout[0] = static_cast<uint8_t>(stopped);
        st.dout[1] = static_cast<uint8_t>(stopped >> 8);
        io_q_put(0, 0);
        // Cleared so words the row does not place are driven as 0.
        std::memset(iosd, 0, sizeof iosd);
        switch (st.row) {
        case ROW_FORM_A: case ROW_FORM_C:
            for (int ch = 0; ch < 4; ++ch)
                iosd[ch] = stop_value(st.stop_mode4[ch], st.stop_value4[ch], st.aout_image[ch]);
            break;
        case ROW_IO4:
            for (int ch = 0; ch < 2; ++ch)
                iosd[8 + ch] = stop_value(st.stop_mode2[ch], st.stop_value2[ch], st.aout_image_bd[ch]);
            break;
        case ROW_FORM_B:
            for (int ch = 0; ch < 2; ++ch) {
                iosd[8 + ch] = stop_value(st.stop_mode2[ch], st.stop_value2[ch], st.aout_image_bd[ch]);
                iosd[10 + ch] = stop_value(st.extra_mode[ch], st.extra_value[ch], st.aout_image_bd[2 + ch]);
            }
            break;
        default:
            for (int ch = 0; ch < 2; ++ch)
                iosd[ch] = stop_value(st.stop_mode2[ch], st.stop_value2[ch], st.aout_image[ch]);
            break;
        }
        // Stepper outputs are halted in the logic.
        if (st.mode & MF_STEP_A)
            iodrv::Spi(0x40, 0, 1);
        if (st.mode & MF_STEP_B)
            iodrv::Spi(0x80, 0, 1);
        PwmMode = 0;
        // A meter's analog outputs are its settings (ratios, levels), which have no stop values.
        if (!meter)
            output_aqx(tbl, &out);
    } else if (st.row == ROW_AO4 || st.row == ROW_AO2) {
        for (int ch = 0; ch < (st.row == ROW_AO2 ? 2 : 4); ++ch) {
            const uint16_t v = stop_value(st.stop_mode4[ch], st.stop_value4[ch], st.aout_image[ch]);
            // In block mode the stop values go into the register block at aout_block, word per
            // channel, instead of the staging words.
            if (st.mode & MF_AO_BLOCK) {
                if (uint8_t* p = iodrv::RegWord(st.aout_block, ch))
                    PutLe16(p, v);
            } else {
                iosd[ch] = v;
            }
        }
        output_aqx(tbl, &out);
    }
}

void Start(IoMessage* msg)
{
    IoSlotState& st = tbl[msg->slot];
    // Only a configured fieldbus slave has a start sequence.
    if (st.row != ROW_FIELDBUS || !st.has_config)
        return;
    const uint8_t device = IO_IDPBS[msg->slot];
    // Input and output sizes are bit counts rounded up to bytes (13 bits give 2), the other two
    // are taken as they are; all go to mailbox bytes 4-7.
    const uint8_t sizes[4] = {static_cast<uint8_t>((iodrv::Cfg32(st, 8) + 7) / 8), static_cast<uint8_t>(iodrv::Cfg32(st, 24)),
                              static_cast<uint8_t>((iodrv::Cfg32(st, 16) + 7) / 8), static_cast<uint8_t>(iodrv::Cfg32(st, 32))};
    write_io_eeprom(device, 4, 4, sizes, 3);
    uint32_t node = iodrv::Cfg32(st, 0);
    // Values from 0x401 on are a register reference whose 16-bit content is the node address; a
    // failed read gives 0xFF.
    if (node >= 0x401) {
        uint8_t w[2] = {};
        node = PlcReg_Get(w, node, 16) ? GetLe16(w) : 0xFF;
    }
    const auto address = static_cast<uint8_t>(node);
    static const uint8_t kOne = 1;
    uint8_t stored = 0;
    // An address with bit 7 clear is written only when it differs from the one stored at 0xFC, and
    // byte 0xFE is set to 1 along with it; address 0xFF sets only 0xFE.
    if (!(address & 0x80) && read_io_eeprom(device, 0xFC, 1, &stored, 3) == 0 && stored != address) {
        write_io_eeprom(device, 0xFC, 1, &address, 3);
        write_io_eeprom(device, 0xFE, 1, &kOne, 3);
    } else if (address == 0xFF) {
        write_io_eeprom(device, 0xFE, 1, &kOne, 3);
    }
    uint8_t firmware[2] = {};
    if (read_io_eeprom(device, 2, 2, firmware, 3) == 0)
        if (uint8_t* p = iodrv::RegWord(iodrv::Cfg32(st, 40), 0))
            std::memcpy(p, firmware, 2);
    // Written last, after sizes and address are in place.
    write_io_eeprom(device, 0, 1, &kOne, 3);
}

void Query(IoMessage* msg)
{
    const IoSlotState& st = tbl[msg->slot];
    // The query form reports aux as 0.
    msg->aux = 0;
    const IoModuleEntry& e = io_ident[st.row];
    if (st.row == ROW_GENERIC1 || st.row == ROW_GENERIC2) {
        // Static, one buffer per slot, so the name pointer stays valid after the call returns.
        static char names[2][9];
        const uint8_t* h = iodrv::GenericHeader(msg->slot);
        std::memcpy(names[msg->slot], h + 8, 8);
        names[msg->slot][8] = '\0';
        msg->name = names[msg->slot];
        // The header's counts come in the order di, ai, dq, aq at bytes 4-7.
        msg->di = h[4];
        msg->dq = h[6];
        msg->ai = h[5];
        msg->aq = h[7];
    } else {
        // The alias set is chosen when byte 3 of crc_header is 0x80.
        msg->name = (crc_header[3] == 0x80) ? io_alias[st.row] : e.name;
        if (st.row == ROW_FIELDBUS) {
            msg->di = static_cast<uint16_t>(iodrv::Cfg32(st, 8));
            msg->dq = static_cast<uint16_t>(iodrv::Cfg32(st, 16));
            msg->ai = static_cast<uint16_t>(iodrv::Cfg32(st, 24));
            msg->aq = static_cast<uint16_t>(iodrv::Cfg32(st, 32));
        } else if (st.row == ROW_IO1 && msg->slot == 0 && HsioModulePresent) {
            msg->di = 32;
            msg->dq = 32;
            msg->ai = e.ai;
            msg->aq = 14;
        } else {
            msg->di = e.di;
            msg->dq = e.dq;
            msg->ai = e.ai;
            msg->aq = e.aq;
        }
    }
    // A failure recorded by Configure overrides the status, so the caller sees it in the query.
    if (st.failed)
        msg->status = st.failed;
}

void Init(IoMessage* msg)
{
    for (int slot = 0; slot < 2; ++slot) {
        IoSlotState& st = tbl[slot];
        // An id not in the table leaves ROW_NONE, which msg_slot_ok then rejects.
        st.row = ROW_NONE;
        for (uint16_t row = 0; row < IO_ROWS; ++row)
            if (io_ident[row].id == msg->ids[slot]) {
                st.row = row;
                break;
            }
        // Clearing the flags also ends any calibration mode.
        st.flags = 0;
    }
    // The base board's EEPROM write-protect line: a driven GPIO output, high.
    Board_RegWrite(BOARD_DOE0 + BOARD_PIN_SET, kWriteProtectPin);
    Board_RegWrite(BOARD_MUXSEL1 + BOARD_PIN_SET, 12);
    Board_RegWrite(BOARD_DOUT0 + BOARD_PIN_SET, kWriteProtectPin);
}

}  // namespace

void IoDriver_PowerUp()
{
    for (IoSlotState& s : tbl)
        s = {};
    std::fill(std::begin(iosd), std::end(iosd), 0);
    std::fill(std::begin(i2cbuf), std::end(i2cbuf), 0);
    // The three setting arrays, four entries each.
    for (uint32_t* v : {match1_value, match2_value, preload_value})
        std::fill(v, v + 4, 0);
    PwmMode = hscMode = runmode = 0;
    g_last = nullptr;
    std::fill(std::begin(last_previous), std::end(last_previous), 0);
    ctrl_old = -1;
    iodrv::AinPowerUp();
    iodrv::AoutPowerUp();
    iodrv::CalPowerUp();
    iodrv::MeterPowerUp();
}

int msg_slot_ok(IoMessage* msg, const IoSlotState* slots)
{
    // The slot is checked before the row so tbl is never indexed out of range.
    if (msg->slot > 1) {
        msg->status = IO_ST_BAD_SLOT;
        return 0;
    }
    if (slots[msg->slot].row == ROW_NONE) {
        msg->status = IO_ST_NO_MODULE;
        return 0;
    }
    msg->status = IO_ST_DONE;
    return 1;
}

void io_driver(IoMessage* msg)
{
    g_last = msg;
    // Taken before msg_slot_ok overwrites the status with IO_ST_DONE; Configure needs the caller's
    // value.
    const uint8_t configure_mode = msg->status;
    switch (msg->opcode) {
    case IO_NONE:
        msg->status = IO_ST_DONE;
        return;
    case IO_INIT: case IO_INIT2:
        Init(msg);
        msg->status = IO_ST_DONE;
        return;
    case IO_RESERVED:
        msg->status = IO_ST_NOT_SERVED;
        return;
    default:
        break;
    }
    // Opcodes above IO_START are refused before any slot check.
    if (msg->opcode > IO_START) {
        msg->status = IO_ST_NOT_SERVED;
        return;
    }
    if (!msg_slot_ok(msg, tbl)) {
        // A slot without a module still answers calibration requests, with its status.
        if (msg->opcode == IO_CALIBRATE && msg->slot <= 1)
            iodrv::Calibrate(msg);
        return;
    }
    IoSlotState& st = tbl[msg->slot];
    // While a slot is in calibration mode, configuration and analog transfers are skipped and the
    // status stays IO_ST_DONE.
    const bool frozen = st.flags & IO_FL_CAL_MODE;
    switch (msg->opcode) {
    case IO_QUERY: Query(msg); break;
    case IO_CONFIGURE:
        if (!frozen) {
            msg->status = configure_mode;
            Configure(msg);
            msg->status = IO_ST_DONE;
        }
        break;
    case IO_STATUS:
        // Words 0-5 take the six channel codes, words 8-9 the mode's low and high bytes, and aux
        // the filter shift; the other words stay as the caller left them.
        for (int i = 0; i < 6; ++i)
            msg->words[i] = st.code[i];
        msg->words[8] = static_cast<uint8_t>(st.mode);
        msg->words[9] = static_cast<uint8_t>(st.mode >> 8);
        msg->aux = st.filter_shift;
        break;
    case IO_SERVICE:
        if (st.row == ROW_GENERIC1 || st.row == ROW_GENERIC2)
            iodrv::GenericService(msg->slot);
        break;
    case IO_CALIBRATE: iodrv::Calibrate(msg); break;
    case IO_GET_DI: GetDiscrete(msg); break;
    case IO_PUT_DO: PutDiscrete(msg); break;
    case IO_GET_AI:
        if (!frozen) {
            if (st.row == ROW_METER1 || st.row == ROW_METER2)
                input_acm(tbl, msg);
            else
                input_ais(tbl, msg);
        }
        break;
    case IO_PUT_AO:
        if (!frozen)
            output_aqx(tbl, msg);
        break;
    case IO_STOP: Stop(msg); break;
    case IO_START: Start(msg); break;
    default: break;
    }
}

void io_q_put(int slot, int control)
{
    if (slot < 0 || slot > 1)
        return;
    IoSlotState& st = tbl[slot];
    const uint8_t* img = st.dout;
    const bool invert = st.mode & MF_INVERT;
    switch (st.row) {
    case ROW_EXP_IO: case ROW_IO1: {
        // Outputs are active low: img[0] = 0x05 with control 0 gives (~0x05 & 0x7F) | 0x80 = 0xFA.
        const uint8_t b[2] = {0xFF, static_cast<uint8_t>((~img[0] & 0x7F) | ((control & 1) ? 0 : 0x80))};
        iodrv::WriteIo(0x40, b, 1);
        // Pulse-output pins A and B follow image bits 29 and 30.
        PlainOutputs(st, 0, img[3] & 0x20, img[3] & 0x40);
        break;
    }
    case ROW_IO2: case ROW_IO3: case ROW_IO4: {
        // Bit 1 of the second byte is always written high.
        const uint8_t b[2] = {0xFF, static_cast<uint8_t>(~img[0] | 0x02)};
        iodrv::WriteIo(0x40, b, 1);
        uint8_t c = static_cast<uint8_t>(~img[1]);
        if (st.row == ROW_IO4)
            c = static_cast<uint8_t>((c & 0x7F) | ((control & 1) ? 0 : 0x80));
        iodrv::WriteIo(0x42, &c, 0);
        // Rows 2-3 write expander 0x44 only when the control value changed since the last write.
        if (st.row != ROW_IO4 && control != ctrl_old) {
            ctrl_old = control;
            const uint8_t x[2] = {0xFF, static_cast<uint8_t>(control ? 0x7F : 0xFF)};
            iodrv::WriteIo(0x44, x, 1);
        }
        PlainOutputs(st, 1, img[0] & 1, img[0] & 2);
        break;
    }
    case ROW_PROTECT: {
        // The low nibble of img[0], inverted, goes to the high nibble; img[0] = 0x3 gives 0xCF.
        // Control bits 0 and 1 pull bits 0 and 1 of the second byte low.
        const uint8_t b[2] = {static_cast<uint8_t>((~img[0] << 4) | 0x0F),
                              static_cast<uint8_t>(0xFF & ~((control & 1) ? 1 : 0) & ~((control & 2) ? 2 : 0))};
        iodrv::WriteIo(0x4C, b, 1);
        break;
    }
    case ROW_METER1: case ROW_METER2:
        iodrv::MeterOutputs(slot, control);
        break;
    case ROW_AO4: case ROW_AO2: {
        // Bit 2 is cleared by control bit 2 and set by bit 3, so bit 3 wins when both are given.
        uint8_t first = static_cast<uint8_t>((img[0] & 0x7F) | ((control & 1) ? 0 : 0x80));
        if (control & 4)
            first &= static_cast<uint8_t>(~0x04);
        if (control & 8)
            first |= 0x04;
        const uint8_t b[2] = {first, 0xFF};
        iodrv::WriteIo(0x4E, b, 1);
        // Stored back, so the next call starts from the bits just written.
        st.dout[0] = first;
        break;
    }
    case ROW_FORM_A: {
        if (ReleasedOnly(control))
            break;
        // Four outputs, inverted, in bits 0-3; bit 7 always high and bit 6 follows the inverted
        // flag. img[0] = 0x01, not inverted, gives 0xBE.
        const uint8_t b[2] = {0xFF, static_cast<uint8_t>((~(img[0] & 0x0F) & 0xBF) | 0x80 | (invert ? 0x40 : 0))};
        iodrv::WriteIo(0x40, b, 1);
        std::memcpy(st.last40, b, 2);
        break;
    }
    case ROW_FORM_B: {
        const uint8_t b[3] = {0x40, img[0], img[1]};
        iodrv::WriteIo(0x40, b, 8);
        // Pulse-output pins follow image bits 0 and 1 of the form-B board.
        PlainOutputs(st, 2, img[0] & 1, img[0] & 2);
        break;
    }
    case ROW_FORM_C: {
        if (ReleasedOnly(control))
            break;
        const uint8_t coils = static_cast<uint8_t>((control >> 4) & 0x0F);
        // Control 0x30 selects coils 3, term_map[3] = 0xC0, so the first byte is 0x3F; no coil
        // bits leaves it 0xFF.
        const uint8_t b[2] = {static_cast<uint8_t>(coils ? ~term_map[coils] : 0xFF), static_cast<uint8_t>(~(img[0] & 0x0F))};
        iodrv::WriteIo(0x4C, b, 1);
        std::memcpy(st.last4c, b, 2);
        break;
    }
    case ROW_FORM_D: {
        static constexpr uint8_t kCoil[4] = {0x00, 0x08, 0x10, 0x18};
        // Control bits 4-5 select the coil value in bits 3-4; bit 2 is always set and bits 0-1
        // carry img[1] inverted.
        const uint8_t b[2] = {static_cast<uint8_t>(~img[0]),
                              static_cast<uint8_t>((~img[1] & 0x03) | kCoil[(control >> 4) & 3] | (invert ? 0x40 : 0) | 0x04)};
        iodrv::WriteIo(0x40, b, 1);
        std::memcpy(st.last40, b, 2);
        break;
    }
    case ROW_FORM_E: {
        if (ReleasedOnly(control))
            break;
        // The second byte goes on from what was last written there, so the lines this call
        // does not set keep their levels.
        static constexpr uint8_t kCoil[4] = {0x00, 0x08, 0x10, 0x18};
        uint8_t second = st.last40[1];
        if (control & 0x30)
            second |= kCoil[(control >> 4) & 3];
        else
            second &= static_cast<uint8_t>(~0x18);
        if (invert)
            second |= 0x40;
        // Bits 1 and 2 are always set.
        second |= 0x06;
        const uint8_t b[2] = {static_cast<uint8_t>(~img[0]), second};
        iodrv::WriteIo(0x40, b, 1);
        std::memcpy(st.last40, b, 2);
        break;
    }
    default:
        break;
    }
}

// The four counter input bits from logic register 0xCB; DiscreteInputs puts them in img[1].
uint8_t io_get_hscbits() { return static_cast<uint8_t>(iodrv::SpiRead(0xCB, 1) & 0x0F); }

void IoPutRESET(int slot, int on)
{
    if (slot < 0 || slot > 1)
        return;
    const uint16_t row = tbl[slot].row;
    // Only the two communication-option rows have a reset line here.
    if (row != ROW_COMM72 && row != ROW_COMM70)
        return;
    const uint8_t expander = row == ROW_COMM72 ? 0x72 : 0x70;
    uint8_t b = 0;
    if (!iodrv::ReadIo(expander, &b, 0))
        return;  // no line state read: nothing written
    // Read-modify-write of bit 6, so the expander's other lines keep their states.
    b = on ? static_cast<uint8_t>(b | 0x40) : static_cast<uint8_t>(b & ~0x40);
    iodrv::WriteIo(expander, &b, 0);
}

void reset_pwm_settings()
{
    std::memset(match1_value, 0, sizeof match1_value);
    std::memset(match2_value, 0, sizeof match2_value);
    std::memset(preload_value, 0, sizeof preload_value);
}

namespace iodrv {

bool IecMode() { return ValtrixRuntime && valtrix_variables_enumerateded; }

// Offsets past the configuration copy read 0; the wider readers build little-endian values from
// it, e.g. Cfg16(st, 9) = cfg[9] | cfg[10] << 8.
uint32_t Cfg8(const IoSlotState& st, uint32_t offset) { return offset < IO_CONFIG_COPY ? st.cfg[offset] : 0; }
uint32_t Cfg16(const IoSlotState& st, uint32_t offset) { return Cfg8(st, offset) | Cfg8(st, offset + 1) << 8; }
uint32_t Cfg32(const IoSlotState& st, uint32_t offset) { return Cfg16(st, offset) | Cfg16(st, offset + 2) << 16; }

uint8_t* RegWord(uint32_t ref, uint32_t k)
{
    if (ref == 0)
        return nullptr;
    // Word k lies k references further in IEC mode and 16k further otherwise; a zero reference or
    // a null PlcReg_Ptr gives null.
    return PlcReg_Ptr(IecMode() ? ref + k : ref + 16 * k, 16);
}

void RegPutBits(uint32_t ref, uint32_t value, uint32_t n)
{
    if (ref == 0)
        return;
    for (uint32_t i = 0; i < n; ++i) {
        // In IEC mode each bit is a whole byte set to 0 or 1; otherwise bit (ref + i) mod 8 of the
        // byte PlcReg_Ptr gives for ref + i is changed in place.
        const bool on = (value >> i) & 1;
        if (IecMode()) {
            if (uint8_t* p = PlcReg_Ptr(ref + i, 8))
                *p = on ? 1 : 0;
        } else if (uint8_t* p = PlcReg_Ptr(ref + i, 1)) {
            const uint8_t bit = static_cast<uint8_t>(1u << ((ref + i) % 8));
            *p = on ? static_cast<uint8_t>(*p | bit) : static_cast<uint8_t>(*p & ~bit);
        }
    }
}

uint16_t RegGetBits(uint32_t ref, uint32_t n)
{
    uint16_t v = 0;
    // At most 16 bits; a reference without a register reads as 0.
    for (uint32_t i = 0; i < n && i < 16; ++i) {
        bool on = false;
        if (IecMode()) {
            const uint8_t* p = PlcReg_Ptr(ref + i, 8);
            on = p && *p;
        } else if (const uint8_t* p = PlcReg_Ptr(ref + i, 1)) {
            on = (*p >> ((ref + i) % 8)) & 1;
        }
        if (on)
            v = static_cast<uint16_t>(v | 1u << i);
    }
    return v;
}

IoMessage Staging(uint8_t opcode, int slot)
{
    IoMessage m {};
    m.opcode = opcode;
    m.slot = static_cast<uint8_t>(slot);
    // The whole staging block: 64 words, 128 bytes.
    m.buffer = reinterpret_cast<uint8_t*>(iosd);
    m.count = 64;
    m.capacity = sizeof iosd;
    return m;
}

uint16_t GetWord(const IoMessage* msg, uint32_t index)
{
    // Index 63 with a capacity of 128 is read (126 + 2 ≤ 128); index 64 returns 0.
    if (!msg->buffer || 2 * index + 2 > msg->capacity)
        return 0;
    return GetLe16(msg->buffer + 2 * index);
}

void PutWord(IoMessage* msg, uint32_t index, uint16_t value)
{
    if (msg->buffer && 2 * index + 2 <= msg->capacity)
        PutLe16(msg->buffer + 2 * index, value);
}

// The bus calls report 0 on success; here success is true.
bool ReadIo(uint8_t device, uint8_t* buffer, uint32_t type, uint32_t n) { return I2C_read_io(device, buffer, type, n) == 0; }
bool WriteIo(uint8_t device, const uint8_t* data, uint32_t type, uint32_t n) { return I2C_write_io(device, data, type, n) == 0; }

void Spi(uint16_t reg, uint32_t value, uint8_t bytes) { spi_data_RD_nWR(value, reg, bytes, 0); }
uint32_t SpiRead(uint16_t reg, uint8_t bytes) { return spi_data_RD_nWR(0, reg, bytes, 1); }

void FieldbusMailbox(IoMessage* msg, bool outputs, bool analog)
{
    const IoSlotState& st = tbl[msg->slot];
    const uint8_t device = IO_IDPBS[msg->slot];
    uint8_t status = 0;
    uint8_t word[2] = {};
    // A failed read of the status byte or of the word at 0xFD fails the message before anything is
    // moved.
    if (read_io_eeprom(device, 1, 1, &status, 3) != 0 || read_io_eeprom(device, 0xFD, 2, word, 3) != 0) {
        msg->status = IO_ST_FAILED;
        return;
    }
    // The word is stored at the reference in configuration offset 36 whether or not the module
    // runs.
    if (uint8_t* p = RegWord(Cfg32(st, 36), 0))
        std::memcpy(p, word, 2);
    if ((status & 0xF0) != 0xE0)
        return;  // the module is not running
    // The mailbox ends at 0xFC, where the module's own bytes begin.
    uint8_t data[0xFC];
    // Analog counts are words, with bit 15 ignored; discrete counts are bytes. The result is held
    // to the caller's capacity and the mailbox size.
    uint32_t bytes = analog ? 2u * (msg->count & 0x7FFF) : msg->count;
    bytes = std::min({bytes, msg->capacity, static_cast<uint32_t>(sizeof data)});
    if (bytes == 0)
        return;
    if (outputs) {
        // The result of the write is not checked, so a write never changes the status.
        write_io_eeprom(device, msg->first, bytes, msg->buffer, 3);
    } else if (read_io_eeprom(device, msg->first, bytes, data, 3) == 0) {
        std::memcpy(msg->buffer, data, bytes);
    } else {
        msg->status = IO_ST_FAILED;
    }
}

}  // namespace iodrv
