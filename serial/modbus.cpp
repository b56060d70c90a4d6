// Serial Modbus frames: RTU and ASCII receive and transmit, the MBAP header of modem socket 0,
// the slave's request processing and the master's requests and answers.
#include "serial/modbus.h"

#include <cstring>
#include <initializer_list>
#include <utility>

#include "core/modbus_pdu.h"
#include "core/plc_regs.h"
#include "core/util.h"
#include "drivers/sci.h"
#include "serial/modbus_internal.h"
#include "serial/modem.h"

// Serial Modbus characters come in one at a time through MOD_RxMachine and are built into frames:
// RTU frames are checked by CRC, or by the MBAP header when TCP framing is on for the engine's
// port, and ASCII frames by LRC. Each good frame goes to the slave or master processor chosen by
// the engine's master flag and the IEC mode. The slave maps the addressed area through the ladder
// map or the IEC slave map and answers in place through MbSend, while the master builds requests
// from a local area and writes answers back into it. Transmission runs one character per
// MOD_TxMachine call, reusing the state field the receiver uses. ModbusTCP_St is shared by every
// engine: its flags hold the on, awaiting and sending bits and the port in bits 3-4, and its
// transaction number is matched by the master and echoed by the slave.
ModbusTcpState ModbusTCP_St;
// sys_stat is the byte a function 7 request gets back; sys_diag is the value diagnostics
// sub-function 2 returns.
uint8_t sys_stat = 0;
uint16_t sys_diag = 0;

namespace {

// Transaction, protocol and length, two big-endian bytes each, ahead of the station byte.
constexpr uint16_t kMbapBytes = 6;
// Bits of ModbusTCP_St.flags; the TCP port sits in bits 3-4 of the same byte, set by MOD_TCPInit.
constexpr uint8_t kTcpOn = 0x01, kTcpAwaiting = 0x02, kTcpSending = 0x04;
// Upper bound on the steps MOD_SendException runs, so a transmit that never reaches Finish still
// ends.
constexpr uint16_t kTxLoopLimit = 4 * MB_TCP_FRAME_MAX;  // characters of the longest ASCII frame, and more
// Transmit states, kept in the same state field as the receiver's states once PrepareSend has run.
constexpr uint16_t kTxRtuCrcLow = 3, kTxRtuCrcHigh = 4;
constexpr uint16_t kTxAsciiColon = 5, kTxAsciiHigh = 6, kTxAsciiLow = 7, kTxLrcHigh = 8, kTxLrcLow = 9,
                   kTxCr = 10, kTxLf = 11;

bool Ascii(const ModbusFrameEngine* e) { return e->flags & MB_ASCII; }
bool Master(const ModbusFrameEngine* e) { return e->flags & MB_MASTER; }

// TCP framing applies only while it is on and its stored port equals this engine's: flags 0x09
// means on, port 1.
bool TcpFraming(const ModbusFrameEngine* e)
{
    return (ModbusTCP_St.flags & kTcpOn) && ((ModbusTCP_St.flags >> 3) & 3) == e->port;
}

uint16_t Limit(const ModbusFrameEngine* e) { return TcpFraming(e) ? MB_TCP_FRAME_MAX : MB_FRAME_MAX; }

uint16_t IdleState(const ModbusFrameEngine* e) { return Ascii(e) ? MB_ASCII_IDLE : MB_RTU_IDLE; }

uint16_t CrcFold(uint16_t crc, uint8_t b) { return crc16_next(&b, 1, crc); }

// Counts a bus error, saturating at 0xFFFF, and empties the buffer; an RTU engine's state is left
// to the caller (FrameEnd sets idle, Store sets discard).
void Drop(ModbusFrameEngine* e)
{
    if (e->bus_err_count != 0xFFFF)
        ++e->bus_err_count;
    e->frame_status = MB_BAD_FRAME;
    e->index = 0;
    if (Ascii(e))
        e->state = MB_ASCII_IDLE;
}

// A frame too long for the buffer is dropped once; in RTU the rest of it, up to the line's
// pause, is not taken for the start of another.
bool Store(ModbusFrameEngine* e, uint8_t b)
{
    if (e->index >= Limit(e)) {
        Drop(e);
        if (!Ascii(e))
            e->state = MB_RTU_DISCARD;
        return false;
    }
    e->frame[e->index++] = b;
    return true;
}

// Four processors, chosen by the master flag and by whether the IEC mode is on.
void Deliver(ModbusFrameEngine* e)
{
    const bool iec = MbIecMode();
    if (Master(e))
        iec ? T5_MOD_RspProcess(e) : MOD_RspProcess(e);
    else
        iec ? T5_MOD_ReqProcess(e) : MOD_ReqProcess(e);
}

// RTU receive by byte: the first byte starts a frame and resets the CRC and completion flags, the
// second is the function that predicts both frame lengths, the rest are data until the line's
// pause.
void RtuByte(ModbusFrameEngine* e, uint8_t b)
{
    switch (e->state) {
    case MB_RTU_IDLE:
        e->crc = 0xFFFF;
        e->req_complete = e->rsp_complete = 0;
        e->index = 0;
        Store(e, b);
        e->state = MB_RTU_FUNCTION;
        break;
    case MB_RTU_FUNCTION:
        // Called before Store so the predicted ends exist even if the buffer is already full.
        ExpectedSize(b, &e->req_end, &e->rsp_end);
        if (Store(e, b))
            e->state = MB_RTU_DATA;
        break;
    case MB_RTU_DATA: {
        // The CRC runs two bytes behind, so that at each byte it covers everything before the
        // last two: a frame of the predicted length is recognised without the pause.
        const uint16_t d = e->index;
        e->crc = CrcFold(e->crc, e->frame[d - 2]);
        // The last stored byte and this one, read low byte first as the CRC the frame would end
        // with.
        const uint16_t tail = static_cast<uint16_t>(e->frame[d - 1] | b << 8);
        for (auto [end, complete] : {std::pair {&e->req_end, &e->req_complete}, {&e->rsp_end, &e->rsp_complete}}) {
            // -1 means this byte is the byte count: the end becomes the index of the last CRC
            // byte; e.g. a read answer with byte count 4 at d 2 ends at index 8 (3 header, 4 data,
            // 2 CRC). Other negatives count up by one per byte until they reach -1.
            if (*end == -1)
                *end = static_cast<int16_t>(b + d + 2);
            else if (*end < 0)
                ++*end;
            // For a read request of 8 bytes, end is 7: at d 7 the CRC covers bytes 0-5 and must
            // equal bytes 6 and 7.
            if (*end == static_cast<int16_t>(d) && e->crc == tail)
                *complete = 1;
        }
        Store(e, b);
        break;
    }
    default:  // MB_RTU_DISCARD: wait for the pause
        break;
    }
}

// The MBAP header of modem socket 0 in place of the CRC; false drops the frame.
bool TcpFrameEnd(ModbusFrameEngine* e, uint16_t count)
{
    // Header plus station and function at least.
    if (count < kMbapBytes + 2)
        return false;
    const uint16_t tid = GetBe16(e->frame);
    // A master takes only the awaited answer with the expected transaction number, then moves to
    // the next number for its next request.
    if (Master(e)) {
        if (!(ModbusTCP_St.flags & kTcpAwaiting) || tid != ModbusTCP_St.transaction)
            return false;
        ++ModbusTCP_St.transaction;
        ModbusTCP_St.flags &= static_cast<uint8_t>(~kTcpAwaiting);
    } else {
        // The slave adopts the request's number so that TcpHeader writes it back into the answer.
        ModbusTCP_St.transaction = tid;
    }
    // The length field counts the bytes after the header; the header is then removed so the frame
    // starts at the station byte as in RTU.
    if (GetBe16(e->frame + 4) != count - kMbapBytes)
        return false;
    e->length = static_cast<uint16_t>(count - kMbapBytes);
    std::memmove(e->frame, e->frame + kMbapBytes, e->length);
    return true;
}

bool RtuFrameEnd(ModbusFrameEngine* e, uint16_t count)
{
    // Station, function and the two CRC bytes at least; the CRC travels low byte first.
    if (count < 4)
        return false;
    if (crc16(e->frame, count - 2u) == GetLe16(e->frame + count - 2)) {
        e->length = static_cast<uint16_t>(count - 2);
        return true;
    }
    // A whole frame of the predicted length was seen, and noise came after it before the pause.
    const bool complete = Master(e) ? e->rsp_complete : e->req_complete;
    const int16_t end = Master(e) ? e->rsp_end : e->req_end;
    // The predicted end is the index of the last CRC byte, so the frame without CRC is end - 1
    // bytes long; a negative or too small end means no byte count was seen.
    if (!complete || end < 3)
        return false;
    e->length = static_cast<uint16_t>(end - 1);
    return true;
}

// Runs on the pause marker; the state always returns to idle, and a discarded or empty frame ends
// here without counting an error.
void FrameEnd(ModbusFrameEngine* e)
{
    if (Ascii(e))
        return;  // ASCII frames end with their LF
    const uint16_t count = e->index;
    const bool discarded = e->state == MB_RTU_DISCARD;
    e->state = MB_RTU_IDLE;
    e->index = 0;
    if (discarded || count == 0)
        return;
    if (!(TcpFraming(e) ? TcpFrameEnd(e, count) : RtuFrameEnd(e, count))) {
        e->index = count;  // Drop clears it
        Drop(e);
        return;
    }
    Deliver(e);
}

// Lowercase and any other character read as 0; such a frame then stands or falls on its LRC.
int HexValue(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

char HexDigit(uint8_t v)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return kDigits[v & 15];
}

void AsciiByte(ModbusFrameEngine* e, uint8_t b)
{
    // A colon restarts reception at any point; a frame already under way counts as dropped.
    if (b == ':') {
        if (e->state != MB_ASCII_IDLE)
            Drop(e);
        e->index = 0;
        e->lrc = 0;
        e->state = MB_ASCII_HIGH;
        return;
    }
    switch (e->state) {
    case MB_ASCII_HIGH:
        if (b == '\r') {
            e->state = MB_ASCII_LF;
            break;
        }
        e->nibble = static_cast<uint8_t>(HexValue(b));
        e->state = MB_ASCII_LOW;
        break;
    case MB_ASCII_LOW: {
        // An odd number of digits before the CR is no frame.
        if (b == '\r') {
            Drop(e);
            break;
        }
        const uint8_t v = static_cast<uint8_t>(e->nibble << 4 | HexValue(b));
        // The LRC byte is summed too, so a whole valid frame sums to 0 modulo 256.
        e->lrc = static_cast<uint8_t>(e->lrc + v);
        if (Store(e, v))
            e->state = MB_ASCII_HIGH;
        break;
    }
    case MB_ASCII_LF:
        // Station, function and the LRC at least.
        if (b != '\n' || e->lrc != 0 || e->index < 3) {
            Drop(e);
            break;
        }
        // The stored LRC byte is not part of the frame handed on.
        e->length = static_cast<uint16_t>(e->index - 1);
        e->index = 0;
        e->state = MB_ASCII_IDLE;
        Deliver(e);
        break;
    default:  // MB_ASCII_IDLE: wait for ':'
        break;
    }
}

// After the last character the engine returns to receive, the busy flag of its control block is
// cleared and the driver picked by the port's low bit gets its RtuTx call.
void Finish(ModbusFrameEngine* e)
{
    e->index = 0;
    e->state = IdleState(e);
    if (TcpFraming(e))
        ModbusTCP_St.flags &= static_cast<uint8_t>(~kTcpSending);
    MbPcbOf(e).tx_active = 0;
    Vcomm_Drv[e->port & 1].RtuTx(e->port);
}

void Put(const ModbusFrameEngine* e, uint8_t b) { Vcomm_Drv[e->port & 1].PutTx(e->port, b); }

// The MBAP header in front of the frame; the whole frame goes to modem socket 0 when it carries
// the port. false when the frame was handed over that way.
bool TcpHeader(ModbusFrameEngine* e)
{
    // Clipped so that the header and frame together stay within MB_TCP_FRAME_MAX.
    if (e->length > MB_TCP_FRAME_MAX - kMbapBytes)
        e->length = MB_TCP_FRAME_MAX - kMbapBytes;
    std::memmove(e->frame + kMbapBytes, e->frame, e->length);
    PutBe16(e->frame, ModbusTCP_St.transaction);
    PutBe16(e->frame + 2, ModbusTCP_St.protocol);
    PutBe16(e->frame + 4, e->length);
    e->length = static_cast<uint16_t>(e->length + kMbapBytes);
    // Set so the following RtuTxStep calls do not prepend the header again; Finish clears it.
    ModbusTCP_St.flags |= kTcpSending;
    // A nonzero answer keeps the character-by-character path; otherwise the whole frame leaves in
    // one ModemDataSend and the engine is reset to idle right here.
    if (IsModemSocketActive(e->port, 0) != 0)
        return true;
    ModemDataSend(0, e->frame, e->length, 1);
    ModbusTCP_St.flags &= static_cast<uint8_t>(~kTcpSending);
    e->state = IdleState(e);
    e->length = 0;
    e->index = 0;
    MbPcbOf(e).tx_active = 0;
    return false;
}

// Each call puts at most one character: the data bytes in MB_RTU_IDLE, then the CRC low and high
// bytes, which TCP framing leaves out.
void RtuTxStep(ModbusFrameEngine* e)
{
    switch (e->state) {
    case MB_RTU_IDLE:
        // A false TcpHeader means the frame is already gone, so nothing is put.
        if (TcpFraming(e) && !(ModbusTCP_St.flags & kTcpSending) && !TcpHeader(e))
            return;
        if (e->index < e->length)
            Put(e, e->frame[e->index++]);
        if (e->index >= e->length)
            e->state = kTxRtuCrcLow;
        break;
    case kTxRtuCrcLow:
        if (TcpFraming(e)) {
            Finish(e);
            break;
        }
        Put(e, static_cast<uint8_t>(e->crc));
        e->state = kTxRtuCrcHigh;
        break;
    case kTxRtuCrcHigh:
        Put(e, static_cast<uint8_t>(e->crc >> 8));
        Finish(e);
        break;
    default:
        Finish(e);
        break;
    }
}

// Each data byte goes as two hex digits, high first, between a colon and CR LF; for data 01 03 the
// sum is 4 and the line is ":0103FC" then CR LF.
void AsciiTxStep(ModbusFrameEngine* e)
{
    switch (e->state) {
    case kTxAsciiColon:
        Put(e, ':');
        e->state = e->index < e->length ? kTxAsciiHigh : kTxLrcHigh;
        break;
    case kTxAsciiHigh:
        Put(e, static_cast<uint8_t>(HexDigit(e->frame[e->index] >> 4)));
        e->lrc = static_cast<uint8_t>(e->lrc + e->frame[e->index]);
        e->state = kTxAsciiLow;
        break;
    case kTxAsciiLow:
        Put(e, static_cast<uint8_t>(HexDigit(e->frame[e->index])));
        ++e->index;
        e->state = e->index < e->length ? kTxAsciiHigh : kTxLrcHigh;
        break;
    case kTxLrcHigh:
        // The two's complement of the sum, so that the receiver's sum including it comes to 0.
        e->lrc = static_cast<uint8_t>(-e->lrc);
        Put(e, static_cast<uint8_t>(HexDigit(e->lrc >> 4)));
        e->state = kTxLrcLow;
        break;
    case kTxLrcLow:
        Put(e, static_cast<uint8_t>(HexDigit(e->lrc)));
        e->state = kTxCr;
        break;
    case kTxCr:
        Put(e, '\r');
        e->state = kTxLf;
        break;
    default:  // kTxLf
        Put(e, '\n');
        Finish(e);
        break;
    }
}

// Must run before the transmit steps: it resets the index and sets the first transmit state; the
// RTU CRC is computed here over the whole frame.
void PrepareSend(ModbusFrameEngine* e)
{
    e->index = 0;
    if (Ascii(e)) {
        e->lrc = 0;
        e->state = kTxAsciiColon;
    } else {
        e->crc = crc16(e->frame, e->length);
        e->state = MB_RTU_IDLE;
    }
}

// ---- slave ----

void ClearCounters(ModbusFrameEngine* e)
{
    // Diagnostics sub-functions 1 and 10 both use this.
    e->bus_msg_count = e->slave_msg_count = e->bus_err_count = e->slave_exc_count = e->no_rsp_count = 0;
}

// The request as the slave reads it: one or two station bytes, the function, the data.
struct Request {
    ModbusFrameEngine* e;
    uint16_t hdr;        // station bytes
    uint8_t fn;
    const uint8_t* d;    // data after the function
    uint16_t n;          // data bytes received
    bool broadcast;

    // Big-endian word at data offset `at`; the caller must check n covers it.
    uint16_t W(uint16_t at) const { return GetBe16(d + at); }
};

// A broadcast is never answered and not counted as a slave message; the length is the station
// bytes, the function byte and data_bytes.
void Answer(const Request& r, uint16_t data_bytes)
{
    if (r.broadcast)
        return;
    ModbusFrameEngine* e = r.e;
    e->length = static_cast<uint16_t>(r.hdr + 1 + data_bytes);
    ++e->slave_msg_count;
    MbSend(e);
}

void Exception(const Request& r, uint8_t code)
{
    ModbusFrameEngine* e = r.e;
    ++e->slave_exc_count;
    // The function with its high bit set and the code right after it form the answer.
    e->frame[r.hdr] = static_cast<uint8_t>(r.fn | 0x80);
    e->frame[r.hdr + 1] = code;
    Answer(r, 1);
}

// Echo of the request's first `bytes` data bytes.
void Echo(const Request& r, uint16_t bytes) { Answer(r, bytes); }

// Maps a slave area: 0, or the exception code.
using MapArea = int (*)(const ModbusFrameEngine* e, uint8_t fn, uint32_t a, uint32_t n, MbArea& out);

// Functions 3, 6, 16 and any others not listed go to the output words; areas from this map hold
// 2-byte words, not one byte per bool.
int LadderMap(const ModbusFrameEngine*, uint8_t fn, uint32_t a, uint32_t n, MbArea& out)
{
    ModbusArea m {};
    int r;
    switch (fn) {
    case 1: case 5: case 15: r = map_output_bits(a, n, &m); break;
    case 2: r = map_input_bits(a, n, &m); break;
    case 4: r = map_input_words(a, n, &m); break;
    default: r = map_output_words(a, n, &m); break;
    }
    out = MbArea {m.p, m.bit, 2, false};
    return r;
}

int IecMap(const ModbusFrameEngine* e, uint8_t fn, uint32_t a, uint32_t n, MbArea& out)
{
    const auto* m = reinterpret_cast<const ModbusSlaveMap*>(MbPcbOf(e).setup.second);
    if (!m)
        return MB_ILLEGAL_ADDRESS;
    // The end is computed in 64 bits so a large address plus count cannot wrap.
    const uint64_t end = uint64_t {a} + n;
    const uint8_t stride = m->width == 2 ? 4 : 2;
    auto fits = [end](uint32_t count) { return end <= count; };
    // A 32-bit element is one address (its low word) but counts as two registers: the area has
    // half as many addresses as registers.
    auto fits_registers = [&](uint32_t count) { return fits(m->width == 2 ? count / 2 : count); };
    switch (fn) {
    case 1:
    case 2:
        // A read of bits stays within both bit areas, a read of registers within both register
        // areas; a write only within its own.
        if (!fits(m->coil_count) || !fits(m->input_count))
            return MB_ILLEGAL_ADDRESS;
        out = MbArea {(fn == 1 ? m->coils : m->inputs) + a, 0, 1, true};
        break;
    case 5:
    case 15:
        if (!fits(m->coil_count))
            return MB_ILLEGAL_ADDRESS;
        out = MbArea {m->coils + a, 0, 1, true};
        break;
    case 3:
    case 4:
        if (!fits_registers(m->holding_reg_count) || !fits_registers(m->input_reg_count))
            return MB_ILLEGAL_ADDRESS;
        out = MbArea {(fn == 3 ? m->holding_regs : m->input_regs) + size_t {stride} * a, 0, stride, false};
        break;
    case 6:
    case 16:
        if (!fits_registers(m->holding_reg_count))
            return MB_ILLEGAL_ADDRESS;
        out = MbArea {m->holding_regs + size_t {stride} * a, 0, stride, false};
        break;
    default:
        return MB_ILLEGAL_FUNCTION;
    }
    // A matching size check still fails when the map gives no pointer.
    return out.p ? 0 : MB_ILLEGAL_ADDRESS;
}

bool WriteLocked(const ModbusFrameEngine* e)
{
    // Writes are refused only when a lock register is configured, can be read, and its bit is 1.
    const uint32_t ref = MbPcbOf(e).setup.write_lock;
    uint8_t bit = 0;
    return ref && PlcReg_Get(&bit, ref, 1) && bit == 1;
}

void Diagnostics(Request& r)
{
    ModbusFrameEngine* e = r.e;
    // The sub-function and one value word, no more and no less.
    if (r.n != 4) {
        Exception(r, MB_ILLEGAL_VALUE);
        return;
    }
    uint8_t* d = e->frame + r.hdr + 1;
    const uint16_t sub = r.W(0);
    // Puts the answer value in place of the request's value word and answers both words.
    auto value = [&](uint16_t v) {
        PutBe16(d + 2, v);
        Answer(r, 4);
    };
    switch (sub) {
    case 0:
        Echo(r, 4);
        break;
    case 1: {
        // Restart leaves listen-only mode and clears the counters, but answers only when the slave
        // was not silent.
        const bool was_silent = e->flags & MB_LISTEN_ONLY;
        ClearCounters(e);
        e->flags &= static_cast<uint8_t>(~MB_LISTEN_ONLY);
        if (!was_silent)
            Echo(r, 4);
        break;
    }
    case 2: value(sys_diag); break;
    // Listen-only takes effect with no answer; from then on ReqProcess ignores all but this
    // restart.
    case 4: e->flags |= MB_LISTEN_ONLY; break;
    case 10:
        ClearCounters(e);
        Echo(r, 4);
        break;
    case 11: value(e->bus_msg_count); break;
    case 12: value(e->bus_err_count); break;
    case 13: value(e->slave_exc_count); break;
    case 14: value(e->slave_msg_count); break;
    case 15: value(e->no_rsp_count); break;
    default: Exception(r, MB_ILLEGAL_ADDRESS); break;
    }
}

// The slave's map as the protocol core reaches it.
struct Slave {
    const ModbusFrameEngine* e;
    MapArea map;
};

bool BitTable(uint8_t fn) { return mb::TableOf(fn) == mb::COILS || mb::TableOf(fn) == mb::INPUTS; }

// Maps only to check the range; the area found is discarded.
uint8_t SlaveCheck(void* self, uint8_t fn, uint16_t a, uint16_t n, bool)
{
    const Slave& x = *static_cast<const Slave*>(self);
    MbArea area;
    return static_cast<uint8_t>(x.map(x.e, fn, a, n, area));
}

uint8_t SlaveRead(void* self, uint8_t fn, uint16_t a, uint16_t n, uint8_t* out)
{
    const Slave& x = *static_cast<const Slave*>(self);
    MbArea area;
    if (int code = x.map(x.e, fn, a, n, area))
        return static_cast<uint8_t>(code);
    // Bit tables travel packed eight to a byte; word tables as big-endian words.
    if (BitTable(fn))
        area.BitsToWire(out, n);
    else
        for (uint32_t i = 0; i < n; ++i)
            PutBe16(out + 2 * i, area.Word(i));
    return 0;
}

uint8_t SlaveWrite(void* self, uint8_t fn, uint16_t a, uint16_t n, const uint8_t* values)
{
    const Slave& x = *static_cast<const Slave*>(self);
    MbArea area;
    if (int code = x.map(x.e, fn, a, n, area))
        return static_cast<uint8_t>(code);
    if (BitTable(fn))
        area.BitsFromWire(values, n);
    else
        for (uint32_t i = 0; i < n; ++i)
            area.SetWord(i, GetBe16(values + 2 * i));
    return 0;
}

// Checks the station, the listen-only mode, the frame's shape and the write lock in that order,
// then answers functions 7, 8 and 65 itself and hands the table functions to mb::Execute.
void ReqProcess(ModbusFrameEngine* e, MapArea map, bool iec)
{
    ++e->bus_msg_count;
    Request r {e, 1, 0, nullptr, 0, false};
    const uint8_t* f = e->frame;
    // Up to 246 the station is one byte and 0 is broadcast; frames for other stations go to
    // ModbusScanSAF.
    if (e->station <= 246) {
        if (f[0] != 0 && f[0] != e->station) {
            ModbusScanSAF(e);
            return;
        }
        r.broadcast = f[0] == 0;
    } else {
        // Two-byte station addresses: the high byte first.
        r.hdr = 2;
        if (e->length < 3) {
            Drop(e);
            return;
        }
        const uint8_t hi = static_cast<uint8_t>(e->station >> 8), lo = static_cast<uint8_t>(e->station);
        // Accepted when either byte equals its half of the station or is zero; it is a broadcast
        // only when both are zero.
        if (!(f[0] == hi || f[1] == lo || f[0] == 0 || f[1] == 0)) {
            ModbusScanSAF(e);
            return;
        }
        r.broadcast = f[0] == 0 && f[1] == 0;
    }
    if (e->length < r.hdr + 1) {
        Drop(e);
        return;
    }
    r.fn = f[r.hdr];
    r.d = f + r.hdr + 1;
    r.n = static_cast<uint16_t>(e->length - r.hdr - 1);
    // In listen-only mode only diagnostics sub-function 1 is processed; everything else counts as
    // no response.
    if ((e->flags & MB_LISTEN_ONLY) && !(r.fn == 8 && r.n >= 2 && r.W(0) == 1)) {
        ++e->no_rsp_count;
        return;
    }
    const mb::Profile& profile = iec ? mb::SERIAL_IEC_SLAVE : mb::SERIAL_SLAVE;
    const bool data = mb::TableOf(r.fn) != mb::NO_TABLE;
    mb::Request q;
    // 0 means parsed, mb::SHORT a frame too short for its function, anything else the exception
    // code to return.
    const uint8_t parsed = data ? mb::Parse(profile, {f + r.hdr, static_cast<size_t>(r.n + 1)}, q) : 0;
    // A request without the fixed fields of its function is no frame of it.
    if (parsed == mb::SHORT) {
        Drop(e);
        return;
    }
    ModbusTickle(e->port);
    // The IEC slave's areas are the application's variables: like the IEC variables a network
    // peer names, they take no write while an on-line change runs, refused as a locked write.
    if (mb::Writes(r.fn) && (WriteLocked(e) || (iec && !PlcReg_IecWritable()))) {
        // A locked write gets the illegal-function exception.
        Exception(r, MB_ILLEGAL_FUNCTION);
        return;
    }
    switch (r.fn) {
    case 7:
        e->frame[r.hdr + 1] = sys_stat;
        Answer(r, 1);
        break;
    case 8: Diagnostics(r); break;
    case 65:
        // Answers with the first station byte of the request.
        e->frame[r.hdr + 1] = f[0];
        Answer(r, 1);
        break;
    default: {
        // A function with no table and not handled above gets illegal function; a parse code
        // becomes the exception.
        if (!data || parsed) {
            Exception(r, data ? parsed : MB_ILLEGAL_FUNCTION);
            break;
        }
        Slave slave {e, map};
        // The answer is written in place from the function byte on, and the length returned counts
        // that byte, hence the -1 below.
        const uint32_t length = mb::Execute(profile, {&slave, SlaveRead, SlaveWrite, SlaveCheck}, q, e->frame + r.hdr);
        if (e->frame[r.hdr] & 0x80)
            ++e->slave_exc_count;
        Answer(r, static_cast<uint16_t>(length - 1));
        break;
    }
    }
}

// ---- master ----

// Builds and sends the request of function fn for count values at remote address `address`
// from (writes) or for (reads) the local area already in the engine.
uint16_t BuildRequest(ModbusFrameEngine* e, uint8_t station, uint8_t fn, uint16_t address, uint16_t count)
{
    // Builds the frame in the engine's buffer and sends it at once; the return value is always 0.
    const MbArea area {e->local, e->local_bit, e->local_stride, e->local_bools != 0};
    uint8_t* f = e->frame;
    f[0] = station;
    f[1] = fn;
    PutBe16(f + 2, address);
    PutBe16(f + 4, count);
    e->length = 6;
    switch (fn) {
    // Single writes replace the count with the value: a coil goes as 0xFF00 or 0, a register as
    // its word.
    case 5: PutBe16(f + 4, area.Bit(0) ? 0xFF00 : 0x0000); break;
    case 6: PutBe16(f + 4, area.Word(0)); break;
    case 7:
    case 65: e->length = 2; break;
    // Only sub-functions 0, 1 and 3 carry the local word; the others send 0.
    case 8: PutBe16(f + 4, address == 0 || address == 1 || address == 3 ? area.Word(0) : 0); break;
    case 15: {
        // Ten coils need two bytes, giving a frame of 9 bytes before the CRC.
        const uint16_t bytes = static_cast<uint16_t>((count + 7) / 8);
        f[6] = static_cast<uint8_t>(bytes);
        area.BitsToWire(f + 7, count);
        e->length = static_cast<uint16_t>(7 + bytes);
        break;
    }
    case 16:
        f[6] = static_cast<uint8_t>(2 * count);
        for (uint16_t i = 0; i < count; ++i)
            PutBe16(f + 7 + 2 * i, area.Word(i));
        e->length = static_cast<uint16_t>(7 + 2 * count);
        break;
    default: break;
    }
    // Cleared so that RspProcess, or the lack of an answer, sets the outcome.
    e->frame_status = 0;
    if (TcpFraming(e))
        ModbusTCP_St.flags |= kTcpAwaiting;
    MbSend(e);
    return 0;
}

// Access kind of the local area for each function, or 0 when the master does not send it.
int LocalAccess(uint8_t fn)
{
    switch (fn) {
    case 1: case 2: case 7: return 1;
    case 5: case 15: return 2;
    case 3: case 4: case 8: case 65: return 4;
    case 6: case 16: return 8;
    default: return 0;
    }
}

// Functions whose local values are bits, held one byte each in the IEC areas.
bool BitFunction(uint8_t fn) { return fn == 1 || fn == 2 || fn == 5 || fn == 7 || fn == 15; }

void RspProcess(ModbusFrameEngine* e)
{
    const uint8_t* f = e->frame;
    // The request as MOD_ReqBuild or T5_MOD_ReqBuild stored it, little-endian words.
    const uint16_t station = GetLe16(e->request), fn = GetLe16(e->request + 2), count = GetLe16(e->request + 6);
    // An answer from another station is ignored and frame_status stays as it was; station 0 takes
    // any.
    if (station != 0 && f[0] != station)
        return;
    if (e->length < 3) {
        e->frame_status = MB_WRONG_ANSWER;
        return;
    }
    if (f[1] & 0x80) {
        const uint8_t code = f[2];
        // Exception codes 1 to 4 become one bit each: code 3 gives MB_EXCEPTION_1 << 2; any other
        // code is a wrong answer.
        e->frame_status = code >= 1 && code <= 4 ? static_cast<uint16_t>(MB_EXCEPTION_1 << (code - 1)) : MB_WRONG_ANSWER;
        return;
    }
    const MbArea area {e->local, e->local_bit, e->local_stride, e->local_bools != 0};
    if (f[1] != fn || !area.p) {
        e->frame_status = MB_WRONG_ANSWER;
        return;
    }
    // The local area is written only once the engine runs (the transfer routines' refusal 4).
    if (sys_active != 1) {
        // 0x10 << 3 gives 0x80.
        e->frame_status = static_cast<uint16_t>(0x10 << (4 - 1));
        return;
    }
    const uint8_t bc = f[2];
    bool ok = true;
    switch (fn) {
    case 1:
    case 2:
        // The byte count must match the count asked: 10 bits need 2 bytes, 10 registers 20 bytes.
        ok = bc == (count + 7) / 8 && e->length >= 3u + bc;
        if (ok)
            area.BitsFromWire(f + 3, count);
        break;
    case 3:
    case 4:
        ok = bc == 2 * count && e->length >= 3u + bc;
        if (ok)
            for (uint16_t i = 0; i < count; ++i)
                area.SetWord(i, GetBe16(f + 3 + 2 * i));
        break;
    // The single status byte unpacks into eight local bits.
    case 7: area.BitsFromWire(f + 2, 8); break;
    case 8:
        ok = e->length >= 6;
        if (ok)
            area.SetWord(0, GetBe16(f + 4));
        break;
    case 65: area.SetWord(0, f[2]); break;
    // Write answers are not compared with the request; arriving with the right function is enough.
    case 5: case 6: case 15: case 16: break;
    default: ok = false; break;
    }
    e->frame_status = ok ? MB_RSP_OK : MB_WRONG_ANSWER;
}

}  // namespace

// Station 0 makes a master, 7 data bits ASCII framing; every other field starts zeroed.
void MOD_Init(ModbusFrameEngine* e, int port, uint16_t station, int data_bits)
{
    *e = ModbusFrameEngine {};
    e->port = static_cast<uint16_t>(port);
    e->station = station;
    e->one = 1;
    e->flags = static_cast<uint8_t>((station == 0 ? MB_MASTER : 0) | (data_bits == 7 ? MB_ASCII : 0));
    e->state = IdleState(e);
    e->local_stride = 2;
}

// Positive values are the index of the frame's last CRC byte; -1 means the first data byte is a
// byte count, and -k reaches that count k-1 bytes later: -5 for function 15 turns -1 at index 5,
// and a count of bc at index 6 ends the frame at bc + 8.
void ExpectedSize(uint8_t function, int16_t* request_end, int16_t* response_end)
{
    int16_t req = 4, rsp = 4;
    switch (function) {
    case 1: case 2: case 3: case 4: req = 7; rsp = -1; break;
    case 5: case 6: case 8: req = 7; rsp = 7; break;
    case 7: case 65: req = 3; rsp = 4; break;
    case 15: case 16: req = -5; rsp = 7; break;
    case 22: req = 9; rsp = 9; break;
    case 23: req = -9; rsp = -1; break;
    default: break;
    }
    *request_end = req;
    *response_end = rsp;
}

// ch carries one received byte, or the MB_FRAME_END bit when the line has paused.
void MOD_RxMachine(ModbusFrameEngine* e, uint16_t ch)
{
    if (ch & MB_FRAME_END) {
        FrameEnd(e);
        return;
    }
    if (Ascii(e))
        AsciiByte(e, static_cast<uint8_t>(ch));
    else
        RtuByte(e, static_cast<uint8_t>(ch));
}

void MOD_TxMachine(ModbusFrameEngine* e)
{
    if (Ascii(e))
        AsciiTxStep(e);
    else
        RtuTxStep(e);
}

// Sends a frame at once, without waiting for the transmit interrupt: the port's pending output is
// flushed and the steps run until Finish clears tx_active; the flag is then left at 255.
void MOD_SendException(ModbusFrameEngine* e, const uint8_t* frame, uint16_t length)
{
    if (length > MB_FRAME_MAX - 2)
        length = MB_FRAME_MAX - 2;
    if (frame && frame != e->frame)
        std::memmove(e->frame, frame, length);
    e->length = length;
    PrepareSend(e);
    const int port = e->port & 1;
    Vcomm_Drv[port].FlushTx(port);
    ModbusPcb& p = MbPcbOf(e);
    p.tx_active = 1;
    for (uint16_t i = 0; p.tx_active == 1 && i < kTxLoopLimit; ++i)
        MOD_TxMachine(e);
    p.tx_active = 255;
}

void MOD_ReqProcess(ModbusFrameEngine* e) { ReqProcess(e, LadderMap, false); }
void T5_MOD_ReqProcess(ModbusFrameEngine* e) { ReqProcess(e, IecMap, true); }

// The request is stored with station, function, address and count at offsets 0, 2, 4 and 6 and the
// local reference words at 8 and 10; the checks run before anything is sent.
uint16_t MOD_ReqBuild(ModbusFrameEngine* e, const ModbusMasterRequest* request)
{
    if (!request)
        return MB_ERR_MAPPING;
    std::memcpy(e->request, request, sizeof *request);
    const uint8_t* q = e->request;
    const uint16_t station = GetLe16(q), fn = GetLe16(q + 2), address = GetLe16(q + 4), count = GetLe16(q + 6);
    if (station > 247)
        return MB_ERR_STATION;
    const int access = LocalAccess(static_cast<uint8_t>(fn));
    if (fn > 255 || !access)
        return MB_ERR_FUNCTION;
    if ((fn == 7 && count != 8) || (fn == 8 && count != 1))
        return MB_ERR_COUNT;
    // Single writes and function 65 map one local value whatever the count says.
    const uint16_t values = fn == 5 || fn == 6 || fn == 65 ? 1 : count;
    ModbusArea m {};
    if (int r = map_plc_ref(GetLe16(q + 8), GetLe16(q + 10), values, access, &m))
        return static_cast<uint16_t>(r);
    e->local = m.p;
    e->local_bit = m.bit;
    e->local_stride = 2;
    e->local_bools = 0;
    // Function 65 goes out with station byte 0.
    return BuildRequest(e, fn == 65 ? 0 : static_cast<uint8_t>(station), static_cast<uint8_t>(fn), address, count);
}

uint16_t T5_MOD_ReqBuild(ModbusFrameEngine* e, const ModbusBlockRequest* request)
{
    if (!request || !request->data)
        return MB_ERR_MAPPING;
    // The request is kept in the ladder request's layout, which the answer is checked against.
    std::memset(e->request, 0, sizeof e->request);
    PutLe16(e->request, request->station);
    PutLe16(e->request + 2, request->function);
    PutLe16(e->request + 4, request->address);
    PutLe16(e->request + 6, request->count);
    const uint16_t fn = request->function, count = request->count;
    if (request->station > 247)
        return MB_ERR_STATION;
    if (fn > 255 || !LocalAccess(static_cast<uint8_t>(fn)))
        return MB_ERR_FUNCTION;
    const bool bits = BitFunction(static_cast<uint8_t>(fn));
    if ((bits && count > kMbBitsMax) || (!bits && count > kMbWordsMax) || (fn == 7 && count != 8) || (fn == 8 && count != 1))
        return MB_ERR_COUNT;
    // Bits take one byte each from the index; words take 2 bytes, or 4 when width is 2.
    const uint8_t stride = request->width == 2 ? 4 : 2;
    e->local = request->data + (bits ? request->index : size_t {stride} * request->index);
    e->local_bit = 0;
    e->local_stride = stride;
    e->local_bools = bits ? 1 : 0;
    return BuildRequest(e, fn == 65 ? 0 : static_cast<uint8_t>(request->station), static_cast<uint8_t>(fn),
                        request->address, count);
}

void MOD_RspProcess(ModbusFrameEngine* e) { RspProcess(e); }
void T5_MOD_RspProcess(ModbusFrameEngine* e) { RspProcess(e); }

// Turning off clears every flag; turning on while already on keeps the port and transaction number
// first set, so a second call with another port changes nothing. The return value is always 1.
int MOD_TCPInit(int on, int port)
{
    if (!on) {
        ModbusTCP_St.flags = 0;
        return 1;
    }
    if (!(ModbusTCP_St.flags & kTcpOn)) {
        ModbusTCP_St.flags = static_cast<uint8_t>(kTcpOn | (port & 3) << 3);
        ModbusTCP_St.protocol = 0;
        ModbusTCP_St.transaction = 1;
    }
    return 1;
}

// Packs n bools, one byte each, into wire bits; T5_BitMemLoad below does the reverse.
void T5_BitMsgLoad(uint8_t* bits, const uint8_t* bools, uint32_t n)
{
    MbArea {const_cast<uint8_t*>(bools), 0, 1, true}.BitsToWire(bits, n);
}

void T5_BitMemLoad(uint8_t* bools, const uint8_t* bits, uint32_t n)
{
    MbArea {bools, 0, 1, true}.BitsFromWire(bits, n);
}
