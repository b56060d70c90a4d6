// Module EEPROMs: calibration constants and their sub-protocol, and generic modules that
// describe themselves by a header in their own memory.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/plc_regs.h"
#include "core/util.h"
#include "drivers/i2c_io.h"
#include "drivers/iodriver.h"

using iodrv::Staging;

// Per slot: a generic module's 16-byte header, its memory base address and its memory address
// type, where 0 means none was set up.
uint8_t gen_hdr[2][16];
uint32_t gen_base[2];
uint32_t gen_alg[2];

namespace {

// EEPROM address of each row's calibration block (type-0 memory addresses).
constexpr uint16_t eeaddr[IO_ROWS] = {
    0x6100, 0x6500, 0x6600, 0x6400, 0x6700, 0x6200, 0x6200, 0x6300, 0x6200, 0x6200, 0x6200,
    0x6200, 0,      0,      0,      0,      0x6300, 0x6300, 0x6200, 0x6200, 0,      0x6000,
    0,      0x6000, 0,      0x6000, 0,      0,      0,      0,      0,      0,
};
constexpr uint32_t kBlockBytes = 66;
constexpr int kHeaderAttempts = 10;  // reads of a generic module's header before it counts as failed
constexpr uint32_t kVersion = 309;   // the calibration protocol's version in the identify reply

// Where a row's block is read from; false for rows that keep no constants.
bool ReadAddress(uint16_t row, uint32_t* address)
{
    switch (row) {
    case ROW_EXP_IO: case ROW_IO1: case ROW_IO2: case ROW_IO3: case ROW_PROTECT: case ROW_METER1: case ROW_METER2:
    case ROW_FORM_A: case ROW_FORM_C: case ROW_FORM_E:
        *address = eeaddr[row] ^ 0x600u;
        return true;
    case ROW_IO4:
        *address = 0x6100;
        return true;
    case ROW_AO4: case ROW_AO2:
        *address = 0x6200;
        return true;
    default:
        return false;
    }
}

// Called when the EEPROM holds no valid block: each row gets its default gains, and each index it
// fills gets offset 0.
void Defaults(IoSlotState& st)
{
    auto fill = [&](int from, int to, uint16_t a) {
        for (int i = from; i <= to; ++i) {
            st.A[i] = a;
            st.B[i] = 0;
        }
    };
    switch (st.row) {
    case ROW_PROTECT: fill(0, 3, 0x2243); break;
    case ROW_FORM_A: case ROW_FORM_C: fill(0, 11, 0x7FFF); break;
    case ROW_FORM_E:
        for (int k = 0; k < 4; ++k) {
            fill(2 * k, 2 * k, 0x8084);
            fill(2 * k + 1, 2 * k + 1, 0x83A4);
        }
        st.A[7] = 0x84D0;
        fill(8, 11, 0x7FFF);
        break;
    case ROW_IO4: {
        static constexpr uint16_t kGains[7] = {0x993A, 0x800F, 0x995C, 0x77E7, 0x7AC2, 0x8021, 0x7F4A};
        for (int i = 0; i < 7; ++i) {
            fill(i, i, kGains[i]);
            fill(8 + i, 8 + i, kGains[i]);
        }
        break;
    }
    case ROW_METER1: case ROW_METER2: fill(0, 13, 0); break;
    case ROW_AO4: case ROW_AO2:
        // DACSDEF: per channel gain, gain, gain of the 4-20 mA range.
        for (int k = 0; k < (st.row == ROW_AO4 ? 4 : 2); ++k) {
            fill(3 * k, 3 * k + 1, 0x7FF0);
            fill(3 * k + 2, 3 * k + 2, 0x7C7C);
        }
        break;
    default:
        for (int k = 0; k < 4; ++k) {
            fill(2 * k, 2 * k, 0x2243);
            fill(2 * k + 1, 2 * k + 1, 0x339D);
        }
        break;
    }
}

void PackBlock(const IoSlotState& st, uint8_t block[kBlockBytes])
{
    // 66-byte layout: 16 gains at byte 0, 16 offsets at byte 32, and the marker at byte 64 that
    // io_get_cal_const requires.
    for (int i = 0; i < 16; ++i) {
        PutLe16(block + 2 * i, st.A[i]);
        PutLe16(block + 32 + 2 * i, static_cast<uint16_t>(st.B[i]));
    }
    PutLe16(block + 64, CAL_MARKER);
}

// block comes from Calibrate as buf[1] × 128, so buf[1] = 12 (0x600) on a row at 0x6200 stores at
// 0x6400, where ReadAddress reads.
uint32_t SaveAddress(const IoSlotState& st, uint32_t block) { return block ^ eeaddr[st.row < IO_ROWS ? st.row : 0]; }

// Only the first and last bits of the range are checked.
bool Resolvable(uint32_t ref, uint32_t bits) { return PlcReg_Ptr(ref, 1) && PlcReg_Ptr(ref + bits - 1, 1); }

void BitsToImage(uint32_t ref, const uint8_t* data, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
        if (uint8_t* p = PlcReg_Ptr(ref + j, 1)) {
            // Image bit (ref + j) % 8 of each byte takes bit j of data; unresolved bits are
            // skipped.
            const uint8_t bit = static_cast<uint8_t>(1u << ((ref + j) % 8));
            *p = (data[j / 8] >> (j % 8)) & 1 ? static_cast<uint8_t>(*p | bit) : static_cast<uint8_t>(*p & ~bit);
        }
}

void BitsFromImage(uint32_t ref, uint8_t* data, uint32_t n)
{
    // data is cleared first, so unresolved image bits come out as 0.
    std::memset(data, 0, (n + 7) / 8);
    for (uint32_t j = 0; j < n; ++j)
        if (const uint8_t* p = PlcReg_Ptr(ref + j, 1); p && (*p >> ((ref + j) % 8)) & 1)
            data[j / 8] = static_cast<uint8_t>(data[j / 8] | 1u << (j % 8));
}

// ---- calibration sub-protocol ----

bool IsMeter(const IoSlotState& st) { return st.row == ROW_METER1 || st.row == ROW_METER2; }

void PutFloat(uint8_t* at, float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    PutLe32(at, bits);
}

float GetFloat(const uint8_t* at)
{
    const uint32_t bits = GetLe32(at);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

void Identify(IoMessage* msg, uint8_t* buf)
{
    const IoSlotState& st = tbl[msg->slot];
    // With an error status, the reply is 9 bytes: status, version and 0xFF as module id.
    if (msg->status != 0) {
        std::memset(buf, 0, 9);
        buf[0] = msg->status;
        PutLe16(buf + 4, kVersion);
        PutLe16(buf + 6, 0xFF);
        msg->aux = 9;
        return;
    }
    std::memset(buf, 0, 26);
    PutLe16(buf + 2, st.flags);
    PutLe16(buf + 4, kVersion);
    PutLe16(buf + 6, slotinfo[msg->slot].id);
    // The module name comes from an IO_QUERY passed through io_driver; at most 6 characters are
    // copied.
    IoMessage q {};
    q.opcode = IO_QUERY;
    q.slot = msg->slot;
    io_driver(&q);
    if (q.name)
        strmcpy(reinterpret_cast<char*>(buf + 8), q.name, 6);
    for (int ch = 0; ch < 4; ++ch)
        buf[20 + ch] = st.code[ch];
    buf[24] = st.filter_shift;
    buf[25] = static_cast<uint8_t>(st.mode);
    msg->aux = 26;
}

void ReadValues(IoMessage* msg, uint8_t* buf)
{
    IoSlotState& st = tbl[msg->slot];
    IoMessage local = Staging(IO_GET_AI, msg->slot);
    if (msg->slot == 1) {
        const int n = st.row == ROW_AO4 ? 4 : st.row == ROW_AO2 ? 2 : 0;
        for (int ch = 0; ch < n; ++ch)
            PutLe16(buf + 2 + 2 * ch, st.aout_image[ch]);
        // Slot 1 returns its output images; AO4 gives 10 bytes, and other rows give only the
        // status byte.
        msg->aux = static_cast<uint8_t>(n ? 2 + 2 * n : 1);
        return;
    }
    if (IsMeter(st)) {
        input_acm(tbl, &local);
        for (int w = 0; w < 12; ++w)
            PutLe16(buf + 4 + 2 * w, iosd[w]);
        float watts[3], vars[3];
        iodrv::MeterFloats(watts, vars);
        for (int ph = 0; ph < 3; ++ph) {
            PutFloat(buf + 28 + 4 * ph, watts[ph]);
            PutFloat(buf + 40 + 4 * ph, vars[ph]);
        }
        msg->aux = 52;
    } else if (st.row == ROW_FORM_A || st.row == ROW_FORM_C || st.row == ROW_FORM_E) {
        input_ais(tbl, &local);
        for (int w = 0; w < 8; ++w)
            PutLe16(buf + 2 + 2 * w, iosd[w]);
        for (int w = 0; w < 4; ++w)
            PutLe16(buf + 18 + 2 * w, st.aout_image[w]);
        msg->aux = 26;
    } else {
        input_ais(tbl, &local);
        for (int w = 0; w < 12; ++w)
            PutLe16(buf + 2 + 2 * w, iosd[w]);
        for (int w = 0; w < 4; ++w) {
            PutLe16(buf + 26 + 4 * w, static_cast<uint16_t>(st.pulse_image[w]));
            PutLe16(buf + 28 + 4 * w, static_cast<uint16_t>(st.pulse_image[w] >> 16));
        }
        PutLe16(buf + 42, st.aout_image_bd[0]);
        PutLe16(buf + 44, st.aout_image_bd[1]);
        msg->aux = 46;
    }
    // A failed sampling pass replaces the status byte.
    if (local.status != 0)
        buf[0] = local.status;
}

void SetConfiguration(IoMessage* msg, uint8_t* buf)
{
    IoSlotState& st = tbl[msg->slot];
    // IO_FL_FRESH makes the next input pass restart every filter at the raw value.
    st.flags |= IO_FL_CAL_MODE | IO_FL_FRESH;
    IoMessage out = Staging(IO_PUT_AO, msg->slot);
    msg->aux = 1;
    if (msg->slot == 1) {
        if (st.row != ROW_AO4 && st.row != ROW_AO2)
            return;
        const int n = st.row == ROW_AO4 ? 4 : 2;
        st.mode = 0;
        st.filter_shift = 0;
        for (int ch = 0; ch < n; ++ch) {
            // Slot 1 layout: n codes from byte 1, then values from byte 1 + n; for AO4, channel
            // 0's value is at bytes 5-6.
            st.code[ch] = buf[1 + ch];
            iosd[ch] = GetLe16(buf + 1 + n + 2 * ch);
        }
        output_aqx(tbl, &out);
        return;
    }
    for (int ch = 0; ch < 4; ++ch)
        st.code[ch] = buf[1 + ch];
    st.filter_shift = buf[5];
    st.mode = buf[6];
    if (IsMeter(st)) {
        for (int ph = 0; ph < 3; ++ph) {
            ptratio[ph] = GetFloat(buf + 8 + 4 * ph);
            ctratio[ph] = GetFloat(buf + 20 + 4 * ph);
        }
        return;
    }
    for (int w = 0; w < 12; ++w)
        iosd[w] = GetLe16(buf + 8 + 2 * w);
    output_aqx(tbl, &out);
}

void StoreConstants(IoMessage* msg, uint8_t* buf)
{
    IoSlotState& st = tbl[msg->slot];
    const uint32_t mask = GetLe16(buf + 2);
    uint32_t at = 6;
    // Pairs follow the mask bits in order, from byte 6 with 4 bytes each. Reading stops before
    // byte 64, so at most 14 constants are stored per request.
    for (int i = 0; i < 16 && at + 4 <= 64; ++i) {
        if (!(mask & (1u << i)))
            continue;
        st.A[i] = GetLe16(buf + at);
        st.B[i] = static_cast<int16_t>(GetLe16(buf + at + 2));
        at += 4;
    }
    if (IsMeter(st))
        iodrv::MeterWriteCalibration(msg->slot);
    msg->aux = 1;
}

}  // namespace

void io_get_cal_const(IoSlotState* slots, int slot)
{
    if (slot < 0 || slot > 1)
        return;
    IoSlotState& st = slots[slot];
    uint32_t address = 0;
    if (!ReadAddress(st.row, &address))
        return;
    uint8_t block[kBlockBytes] = {};
    // The block counts only when the read succeeds and the marker is present.
    const bool valid = I2C_read_mem(block, address, kBlockBytes, 0) == 0 && GetLe16(block + 64) == CAL_MARKER;
    const uint16_t previous = st.flags;
    if (valid) {
        for (int i = 0; i < 16; ++i) {
            st.A[i] = GetLe16(block + 2 * i);
            st.B[i] = static_cast<int16_t>(GetLe16(block + 32 + 2 * i));
        }
        st.flags = previous | IO_FL_CAL_VALID | IO_FL_FRESH;
        if (IsMeter(st))
            iodrv::MeterWriteCalibration(slot);
    } else {
        Defaults(st);
        // The calibration-valid flag is cleared and the fresh flag set.
        st.flags = static_cast<uint16_t>((previous & ~(IO_FL_CAL_VALID | IO_FL_FRESH)) | IO_FL_FRESH);
    }
}

void io_put_cal_const(IoSlotState* slots, int slot, uint32_t block)
{
    if (slot < 0 || slot > 1)
        return;
    IoSlotState& st = slots[slot];
    const uint16_t kept = st.flags;
    uint8_t data[kBlockBytes];
    PackBlock(st, data);
    // The write is bracketed by io_q_put 1 and 0; the valid flag is set whatever the write
    // returns.
    io_q_put(slot, 1);
    I2C_write_mem(data, SaveAddress(st, block), kBlockBytes, 0);
    io_q_put(slot, 0);
    st.flags = kept | IO_FL_CAL_VALID;
}

void io_put_ee_word(uint16_t word, uint32_t offset, int slot, uint32_t block)
{
    if (slot < 0 || slot > 1)
        return;
    uint8_t data[2];
    PutLe16(data, word);
    io_q_put(slot, 1);
    I2C_write_mem(data, SaveAddress(tbl[slot], block) + offset, 2, 0);
    io_q_put(slot, 0);
}

void io_get_gen_cfg(int slot)
{
    if (slot < 0 || slot > 1)
        return;
    IoSlotState& st = tbl[slot];
    std::memset(gen_hdr[slot], 0, sizeof gen_hdr[slot]);
    // Bits 9-11 of the row's id, shifted down one: 0x0600 gives base 0x300.
    gen_base[slot] = (io_ident[st.row].id & 0x0E00u) >> 1;
    gen_alg[slot] = 0;
    // The header's speed byte names the module's bus clock; a module that never gives a valid
    // one has failed.
    uint8_t head[2] = {};
    int attempt = 0;
    // Header reads use address type 4 at rate index 2. The speed byte must be 0xE0-0xE7.
    for (; attempt < kHeaderAttempts; ++attempt)
        if (I2C_read_mem(head, gen_base[slot], 2, 4 | 2 << 8) == 0 && head[1] >= 0xE0 && head[1] <= 0xE7)
            break;
    if (attempt == kHeaderAttempts) {
        st.failed = IO_ST_FAILED;
        return;
    }
    // Its low nibble becomes the rate index of all later transfers: 0xE3 gives 0x304.
    gen_alg[slot] = 4 + 256u * (head[1] & 0x0F);
    gen_hdr[slot][0] = head[0];
    gen_hdr[slot][1] = head[1];
    if (I2C_read_mem(gen_hdr[slot] + 2, gen_base[slot] + 2, 14, gen_alg[slot]) != 0)
        st.failed = IO_ST_FAILED;
}

int io_gen2xfer(int slot)
{
    const uint8_t* h = gen_hdr[slot];
    const uint32_t base = gen_base[slot], alg = gen_alg[slot];
    const auto s = static_cast<uint32_t>(slot);
    int result = 0;
    uint8_t data[224];
    // Header bytes 4-7 give the counts of input bits, input words, output bits and output words,
    // capped at 128 and 112 so the 224-byte buffer holds 112 words.
    const uint32_t di = std::min<uint32_t>(h[4], 128), ai = std::min<uint32_t>(h[5], 112);
    const uint32_t dq = std::min<uint32_t>(h[6], 128), aq = std::min<uint32_t>(h[7], 112);
    // For slot 0, bits start at reference 8191 (inputs) and 10239 (outputs), and words at 0x3FF0
    // and 0x5FF0; slot 1 is 256 bits and 4096 words further on.
    const uint32_t i_ref = (s + 32) * 256 - 1, q_ref = (s + 40) * 256 - 1;
    const uint32_t ai_ref = s * 4096 + 0x3FF0, aq_ref = s * 4096 + 0x5FF0;
    if (di) {
        if (Resolvable(i_ref, di)) {
            // Bits are at base | 0x10 and words at base | 0x20; 20 input bits take 3 bytes.
            result = I2C_read_mem(data, base | 0x10, (di + 7) / 8, alg);
            if (result == 0)
                BitsToImage(i_ref, data, di);
        } else {
            // A range that does not resolve is skipped and resets the result.
            result = 0;
        }
    }
    if (ai) {
        if (uint8_t* p = PlcReg_Ptr(ai_ref, 16 * ai)) {
            result = I2C_read_mem(data, base | 0x20, 2 * ai, alg);
            if (result == 0)
                std::memcpy(p, data, 2 * ai);
        } else {
            result = 0;
        }
    }
    // The outputs move by their own count.
    if (dq) {
        if (Resolvable(q_ref, dq)) {
            BitsFromImage(q_ref, data, dq);
            result = I2C_write_mem(data, base | 0x10, (dq + 7) / 8, alg);
        } else {
            result = 0;
        }
    }
    if (aq) {
        if (const uint8_t* p = PlcReg_Ptr(aq_ref, 16 * aq))
            result = I2C_write_mem(p, base | 0x20, 2 * aq, alg);
        else
            result = 0;
    }
    // Each enabled transfer overwrites the result, so only the last one's status is returned.
    return result;
}

namespace iodrv {

void CalPowerUp()
{
    std::memset(gen_hdr, 0, sizeof gen_hdr);
    std::fill(std::begin(gen_base), std::end(gen_base), 0);
    std::fill(std::begin(gen_alg), std::end(gen_alg), 0);
}

const uint8_t* GenericHeader(int slot) { return gen_hdr[slot]; }

void GenericService(int slot)
{
    // Skipped for a failed module or one whose header never gave an address type.
    if (tbl[slot].failed || gen_alg[slot] == 0)
        return;
    static const uint8_t kStart = 1;
    // The start byte 1 is written at the base before the transfers; GenericStop writes 0 there.
    I2C_write_mem(&kStart, gen_base[slot], 1, gen_alg[slot]);
    io_gen2xfer(slot);
}

void GenericStop(int slot)
{
    if (gen_alg[slot] == 0)
        return;
    static const uint8_t kStop = 0;
    I2C_write_mem(&kStop, gen_base[slot], 1, gen_alg[slot]);
}

void Calibrate(IoMessage* msg)
{
    uint8_t* buf = msg->cal;
    if (!buf)
        return;
    const uint8_t sub = buf[0];
    // Identify answers even with an error status; every other sub-command echoes the status in
    // byte 0 and stops when it is non-zero.
    if (sub == 0) {
        Identify(msg, buf);
        return;
    }
    buf[0] = msg->status;
    if (msg->status != 0)
        return;
    IoSlotState& st = tbl[msg->slot];
    const uint32_t block = buf[1] * 128u;
    switch (sub) {
    case 1: ReadValues(msg, buf); break;
    case 2: SetConfiguration(msg, buf); break;
    case 3: StoreConstants(msg, buf); break;
    case 4:
        io_put_cal_const(tbl, msg->slot, block);
        msg->aux = 1;
        break;
    case 5:
        // Offset 0x40 is where PackBlock puts the marker, so sub-commands 5 and 6 mark a stored
        // block valid or invalid without rewriting it.
        io_put_ee_word(CAL_MARKER, 0x40, msg->slot, block);
        st.flags |= IO_FL_CAL_VALID;
        msg->aux = 1;
        break;
    case 6:
        io_put_ee_word(0, 0x40, msg->slot, block);
        st.flags &= static_cast<uint16_t>(~IO_FL_CAL_VALID);
        msg->aux = 1;
        break;
    case 7:
        st.flags &= static_cast<uint16_t>(~IO_FL_CAL_MODE);
        msg->aux = 1;
        break;
    case 14:
        for (int i = 0; i < 16; ++i)
            PutLe16(buf + 2 + 2 * i, st.A[i]);
        buf[1] = 0;
        msg->aux = 34;
        break;
    case 15:
        buf[1] = 0;
        if (IsMeter(st)) {
            std::memset(buf + 2, 0, 48);
            for (int i = 0; i < 12; ++i)
                PutLe16(buf + 2 + 2 * i, static_cast<uint16_t>(st.B[i]));
            PutFloat(buf + 28, 0.000419504f);
            PutFloat(buf + 32, 3.077192e-06f);
            PutFloat(buf + 36, 1.87729e-08f);
            PutFloat(buf + 40, 1.87729e-08f);
            PutFloat(buf + 44, static_cast<float>(lpf1()));
            PutLe16(buf + 48, MeterRawFrequency());
            msg->aux = 50;
        } else {
            for (int i = 0; i < 16; ++i)
                PutLe16(buf + 2 + 2 * i, static_cast<uint16_t>(st.B[i]));
            msg->aux = 34;
        }
        break;
    case 27:
        if (st.row == ROW_FORM_E) {
            Cal_Normal_Mode = 1;
            const uint8_t mode = buf[1];
            uint8_t b[2] = {st.last4c[0], st.last4c[1]};
            if (mode == 1 || mode == 2) {
                b[0] &= static_cast<uint8_t>(~0x01);
                // Row 25 only: mode 1 clears bit 0 of the first byte and bits 1-4 of the second,
                // mode 2 clears bit 0 and sets bits 1-4. Each mode sets the input codes to 1 or 0.
                // last4c changes only when the write succeeds.
                b[1] = mode == 1 ? static_cast<uint8_t>(b[1] & ~0x1E) : static_cast<uint8_t>(b[1] | 0x1E);
                if (WriteIo(0x4C, b, 1))
                    std::memcpy(st.last4c, b, 2);
                for (int ch = 0; ch < 4; ++ch)
                    st.code[ch] = mode == 1 ? 1 : 0;
            } else if (mode == 3 || mode == 4) {
                st.code[4] = st.code[5] = mode == 3 ? 1 : 0;
            }
        }
        msg->aux = 1;
        break;
    default:
        // Unknown sub-commands return status 0 and leave aux as it was.
        buf[0] = 0;
        break;
    }
}

}  // namespace iodrv
