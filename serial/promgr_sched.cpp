// Protocol manager: binding each driver's devices and messages, the three state machines of the
// scan (poll cycle, device health, message life cycle) and the transfer walk of each main-loop
// pass that calls the driver's Read and Write.
#include <algorithm>
#include <cstring>

#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "core/util.h"
#include "drivers/sci.h"
#include "core/iec_access.h"
#include "serial/promgr.h"
#include "serial/promgr_internal.h"
#include "serial/talk.h"

// Indexed by the port's baud code (below 13) in the inter-frame state: each value is divided by
// 35, then scaled by 8/10 to give the wait in free-running-timer ticks. For code 0: 116666 / 35 =
// 3333, × 8 = 26664, / 10 = 2666.
const uint32_t rtu_cnt_table[13] = {116666, 58333, 29166, 14583, 7291, 3645, 1822, 911, 607, 303, 2430, 1215, 3365};

namespace {

using namespace drvdef;

// Message flags.
constexpr uint16_t kRead = 0x01, kCov = 0x02, kReadOnTrigger = 0x04, kWriteOnTrigger = 0x08, kWriteFirst = 0x10,
                   kLong = 0x100;
// Message states.
enum : uint8_t {
    // Read due leads to read done through a transfer, run due to run written, and write due to
    // write done. Failed drops to wait device. Idle re-arms at the next poll start, wait trigger
    // re-arms on the trigger bit, and inter-frame resumes the state a driver left in resume_state.
    kReadDue = 0, kReadDone = 1, kCovFirst = 2, kRunDue = 3, kRunWritten = 4, kWriteDue = 5, kWriteDone = 6,
    kFailed = 7, kWaitDevice = 8, kIdle = 9, kWaitTrigger = 10, kInterFrame = 11,
};
// Device states.
enum : uint16_t { kHealthy = 0, kBack = 1, kDown = 2, kDownAtPassEnd = 3, kResting = 4 };
// Driver states.
enum : uint16_t { kStopped = 0, kPollStart = 1, kPolling = 2, kPassDone = 3, kPeriod = 4, kTrigger = 5 };

// Bit of port_mode: with it, a latched status of 0xFF queues the station command, and a control
// result of 1 posts the latched value back to the status register at pass end.
constexpr uint16_t kPortFlagHandshake = 0x100;
constexpr uint32_t kFlagSelfScheduled = 0x8000;
// MD_STRING value that selects the string compare handler and the 43-words-per-value count.
constexpr uint32_t kStringCompare = 7;
// A message its driver has kept yielding on for this long (10-ms ticks) counts as a
// communication failure, so that no driver holds its port and its pass for ever.
constexpr uint32_t kYieldLimit = 3000;
// Lies outside 0 and 1..50, so a transfer that ends its yield this way goes to Failure as a
// communication failure.
constexpr int32_t kYieldTimeout = 0x7FFF;
// The 22 bytes of a body a changed-run write copies.
constexpr uint32_t kWriteSubBytes = 22;
// One buffer for every driver: each changed-run write rebuilds it before calling Write, so its
// contents last only until the next such write.
uint8_t writeSubBuf[kWriteSubBytes];

uint16_t Le16(const uint8_t* p, uint32_t at) { return GetLe16(p + at); }
uint32_t Le32(const uint8_t* p, uint32_t at) { return GetLe32(p + at); }

// Register-type codes from the driver's RegType that select the bit-packed handlers and
// ShiftBitData; every other code takes the word or double-word path.
bool BitPacked(uint8_t code)
{
    switch (code) {
    case 1: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 13: case 14: case 15: return true;
    default: return false;
    }
}

// Read from the definition on each call; m.flags instead holds the handler options taken from the
// device at binding.
uint16_t MsgFlags(const DrvMessageBlock& m) { return Le16(m.definition, MD_FLAGS); }

// Healthy and back-in-service both count, the same split Transferable makes with state > kBack.
bool Healthy(const DrvDeviceBlock& d) { return d.state < kDown; }

// Clears only this message's bit of a byte other messages may share; without a trigger byte it
// does nothing.
void ClearTrigger(DrvMessageBlock& m)
{
    if (m.trigger_byte)
        *m.trigger_byte = static_cast<uint8_t>(*m.trigger_byte & ~m.trigger_mask);
}
bool TriggerSet(const DrvMessageBlock& m) { return m.trigger_byte && (*m.trigger_byte & m.trigger_mask); }

// Null pointers (a device without status registers) are ignored, so callers need not check.
void SetWords(uint8_t* p, uint16_t first, uint16_t second)
{
    if (!p)
        return;
    PutLe16(p, first);
    PutLe16(p + 2, second);
}

// The value count a message's handlers use and the words of each of its two buffers.
struct Sizes {
    uint8_t count;
    uint32_t buffer_words;
    uint32_t register_bits;
};

// Binds message k of driver i; false skips the driver.
bool BindMessage(int i, uint32_t k, const uint8_t* def, uint32_t& offset)
{
    DrvControlBlock& d = dcb[i];
    DrvMessageBlock& m = mcb[i][k];
    // Reset first so nothing from an earlier binding (handlers, trigger pointer, compare position,
    // flag bits) survives.
    m = DrvMessageBlock {};
    m.definition = def;
    m.device = &scb[i][def[MD_DEVICE]];
    const uint16_t flags = Le16(def, MD_FLAGS);
    // A change-of-value message first loads its reference copy (kCovFirst), a read message reads
    // at once, and any other waits for its trigger.
    m.state = (flags & kCov) ? kCovFirst : (flags & kRead) ? kReadDue : kWaitTrigger;
    const uint32_t ref = Le32(def, MD_REF);
    // IEC references whose bits 26..28 equal 2 are double words without asking the driver.
    // Otherwise the driver's RegType decides from area and address, and a driver without one gives
    // 0, which later zeroes the length.
    const bool iec_wide = PmgrIecRef(ref) && ((ref >> 26) & 7) == 2;
    m.reg_type = static_cast<uint8_t>(iec_wide ? 3 : d.entries.RegType ? d.entries.RegType(def[MD_AREA], Le16(def, MD_ADDRESS)) : 0);
    const uint8_t raw_count = def[MD_COUNT];
    // With the long flag the stored count is in words, halved to values: 10 becomes 5.
    m.count = (flags & kLong) ? static_cast<uint8_t>(raw_count / 2) : raw_count;
    // A zero count on a read or write-on-trigger message means the 16-bit long count holds the
    // length.
    const bool long_count = raw_count == 0 && (flags & (kRead | kWriteOnTrigger));
    uint32_t length = long_count ? Le16(def, MD_LONG_COUNT) : m.count;
    // Type 3 lengths count double words, so the low 15 bits are doubled: 0x8005 gives 10 words.
    if (m.reg_type == 3)
        length = 2 * (length & 0x7FFF);
    // Types 0 and above 17 set no minimum, so their buffers are sized by the handler kind alone.
    if (m.reg_type == 0 || m.reg_type > 17)
        length = 0;
    const uint16_t dev_flags = Le16(m.device->definition, DD_FLAGS);
    const bool bits = BitPacked(m.reg_type);
    const bool dwords = !bits && (m.reg_type == 3 || (flags & kLong));
    // What the handlers of the kind touch: the buffers and the register span are sized by it,
    // and never below the words the message's own length gives.
    uint32_t words, reg_bits;
    if (bits) {
        m.bit_offset = static_cast<uint8_t>(ref & 7);
        const bool iec = PmgrIecRef(ref) && ValtrixRuntime && valtrix_variables_enumerateded;
        // IEC bit references take one byte per value; others take the bytes that cover offset plus
        // count. Offset 5 and count 12 give (5 + 12 + 7) / 8 = 3 bytes, so 24 bits.
        reg_bits = iec ? 8u * std::max<uint32_t>(m.count, 1) : 8u * ((m.bit_offset + m.count + 7) / 8);
        // Count 12: 12 / 8 = 1, / 2 = 0, + 2 = 2 words.
        words = (m.count + 7) / 8 / 2 + 2;  // one byte beyond the run, as the shifts read it
        // Device flag 0x1000 for bit messages, 0x2000 for the other kinds, sets the
        // one-value-per-run bit.
        if (dev_flags & 0x1000)
            m.flags |= 1;
    } else if (dwords) {
        reg_bits = 32u * std::max<uint32_t>(m.count, 1);
        words = 2u * m.count;
        if (dev_flags & 0x2000)
            m.flags |= 1;
        // Only double-word messages take the device's 0x10 and 0x100 bits.
        m.flags |= dev_flags & 0x110;
    } else {
        const uint32_t n = PMGR_WordCount(&m);
        reg_bits = 16u * std::max<uint32_t>(n, 1);
        words = n;
        if (dev_flags & 0x2000)
            m.flags |= 1;
    }
    // A bit message of 16 values gives 16 / 8 / 2 + 2 = 3 words, but its length of 16 raises each
    // buffer to 16.
    words = std::max(words, length);
    // A reference that does not resolve for the whole span skips the driver, not just this
    // message.
    m.registers = PlcReg_Ptr(ref, reg_bits);
    if (!m.registers)
        return false;
    // The handlers of the first of the flag bits 1, 0, 3 (after-read / check / get).
    DrvHandler put = bits ? PutBitPackedRegs : dwords ? PutDRegs : PutRegs;
    DrvHandler get = bits ? GetBitPackedRegs : dwords ? GetDRegs : GetRegs;
    DrvHandler cov = bits ? CovPutBitPackedRegs : dwords ? CovPutDRegs : CovPutRegs;
    DrvHandler cmp = bits ? CmpBitPackedRegs : dwords ? CmpDRegs : def[MD_STRING] == kStringCompare ? CmpRegs_string : CmpRegs;
    // Change-of-value messages compare-and-store after a read, use the compare as check, and load
    // from registers with get. Idle turns a nonzero compare into a run write. A write-on-trigger
    // message's check copies registers to its buffer before writing, and read messages store after
    // each read.
    if (flags & kCov) {
        m.after_read = cov;
        m.check = cmp;
        m.get = get;
    } else if (flags & kRead) {
        m.after_read = put;
    } else if (flags & kWriteOnTrigger) {
        m.check = get;
    } else {
        m.after_read = put;
    }
    if (flags & (kReadOnTrigger | kWriteOnTrigger)) {
        const uint32_t trigger = Le32(def, MD_TRIGGER);
        m.trigger_byte = PlcReg_Ptr(trigger, 1);
        if (!m.trigger_byte)
            return false;
        // IEC trigger references use bit 0. Others pick, through bit_mask, the bit given by the
        // reference's low three bits.
        m.trigger_mask = PmgrIecRef(trigger) ? 1 : bit_mask[trigger & 7];
    }
    // Both buffers inside the driver's 16,384 words.
    if (offset + 2 * uint64_t {words} > PMGR_DATA_WORDS)
        return false;
    // Buffers are packed in table order: a first message of 3 words gets words 0..2 to read and
    // 3..5 to write, and the next starts at 6.
    m.read_buffer = reinterpret_cast<uint8_t*>(drvData[i] + offset);
    m.write_buffer = reinterpret_cast<uint8_t*>(drvData[i] + offset + words);
    offset += 2 * words;
    return true;
}

// ---- the scan's machines ----

void DeviceHealth(DrvControlBlock& d, DrvDeviceBlock& dev, const PmgrEntry& e)
{
    // Without status registers a device can fall only through Failure, never through its status
    // word.
    const bool status = dev.status != nullptr;
    const uint16_t first = status ? GetLe16(dev.status) : 0;
    const uint32_t now = sysDTic;
    // Back to healthy with clear set, so the error code and message index stay visible until the
    // next good transfer zeroes them.
    auto back = [&dev, status] {
        dev.state = kHealthy;
        dev.owner = nullptr;
        if (status)
            dev.clear = 1;
    };
    switch (dev.state) {
    case kHealthy:
        // Catches a protocol error code (1..50) that Transfer wrote into the status word: the
        // device goes down at the next scan.
        if (status && first != 0 && !dev.clear) {
            dev.state = kDown;
            dev.failure_time = now;
        }
        break;
    case kBack:
        dev.state = kHealthy;
        break;
    case kDown:
        // A failed device waits out the current pass and moves on only once the driver has left
        // polling.
        if (d.state != kPolling)
            dev.state = kDownAtPassEnd;
        break;
    case kDownAtPassEnd:
        // A status word that is nonzero, or missing, means resting. A zero status (cleared by the
        // user) puts the device straight back and zeroes the message-index word.
        if (!status || first != 0) {
            dev.state = kResting;
        } else {
            dev.state = kBack;
            PutLe16(dev.status + 2, 0);
            dev.owner = nullptr;
        }
        break;
    case kResting:
        if (status && first == 0) {
            dev.state = kHealthy;
            dev.owner = nullptr;
            PutLe16(dev.status + 2, 0);
            break;
        }
        if (Le16(dev.definition, DD_FLAGS) & 1)
            break;  // stays failed until the user clears its status word
        // Without a driver trigger the rest lasts retry_delay ticks: failed at 1000 with delay
        // 500, it returns at 1500 or later (the unsigned difference survives wrap). With a
        // trigger, the rest ends at the next poll start.
        if (!d.run.trigger_byte ? now - dev.failure_time >= e.retry_delay : d.state == kPollStart)
            back();
        break;
    default:
        break;
    }
}

// After a successful read or write: a set clear flag clears the device's status words.
void ClearAfterGood(DrvMessageBlock& m)
{
    DrvDeviceBlock& dev = *m.device;
    if (dev.clear) {
        dev.clear = 0;
        SetWords(dev.status, 0, 0);
    }
}

void MessageState(DrvControlBlock& d, DrvMessageBlock& m, uint32_t index, const PmgrEntry& e);

void Idle(DrvControlBlock& d, DrvMessageBlock& m)
{
    // Messages of a failed device wait in kWaitDevice until the device is healthy at a poll start.
    if (!Healthy(*m.device)) {
        m.state = kWaitDevice;
        return;
    }
    if (d.state != kPollStart)
        return;
    // Re-armed only at a poll start. A change-of-value message whose compare finds a changed run
    // writes that run; all others, a plain read message included, read again.
    m.state = m.check && m.check(&m) ? kRunDue : kReadDue;
}

void WaitTrigger(DrvMessageBlock& m)
{
    if (!Healthy(*m.device)) {
        m.state = kWaitDevice;
        return;
    }
    if (!TriggerSet(m))
        return;
    // Write-on-trigger: check, the get handler, copies the registers into the write buffer before
    // the write is due.
    if (MsgFlags(m) & kWriteOnTrigger) {
        if (m.check)
            m.check(&m);
        m.state = kWriteDue;
    } else {
        m.state = kReadDue;
    }
}

// States 1 and 6 from the clear-flag handling on.
void Done(DrvControlBlock& d, DrvMessageBlock& m)
{
    ClearAfterGood(m);
    // The trigger bit was just cleared, so WaitTrigger at once can only move the message to
    // kWaitDevice if its device has failed.
    if (MsgFlags(m) & (kReadOnTrigger | kWriteOnTrigger)) {
        ClearTrigger(m);
        m.state = kWaitTrigger;
        WaitTrigger(m);
    } else {
        // Running Idle now lets a message that finishes in a poll-start scan re-arm within the
        // same scan.
        m.state = kIdle;
        Idle(d, m);
    }
}

void MessageState(DrvControlBlock& d, DrvMessageBlock& m, uint32_t index, const PmgrEntry& e)
{
    DrvDeviceBlock& dev = *m.device;
    switch (m.state) {
    // Due states wait for TheLoop's walk to transfer them; here only a failed device moves them.
    case kReadDue:
    case kRunDue:
    case kWriteDue:
        if (!Healthy(dev))
            m.state = kWaitDevice;
        break;
    case kReadDone:
        // The after-read handler stores the read buffer into the registers.
        if (m.after_read)
            m.after_read(&m);
        Done(d, m);
        break;
    case kCovFirst:
        // Loads the reference copy and restarts the compare at value 0. With the write-first flag
        // the first transfer is a write: a run write when the message writes one value per run,
        // else the whole block.
        if (m.get)
            m.get(&m);
        m.compare_start = 0;
        m.state = (MsgFlags(m) & kWriteFirst) ? ((m.flags & 1) ? kRunDue : kWriteDue) : kReadDue;
        break;
    case kRunWritten:
        ClearAfterGood(m);
        // Moves past the run just written and wraps at count: count 10, start 8, run 3 gives 11,
        // so 0.
        m.compare_start = static_cast<uint8_t>(m.compare_start + m.run_length);
        if (m.compare_start >= m.count)
            m.compare_start = 0;
        m.state = kIdle;
        Idle(d, m);
        break;
    case kWriteDone:
        Done(d, m);
        break;
    case kFailed:
        // Message 7 failing with -1 leaves 0xFFFF, 7 in the device's status words.
        SetWords(dev.status, dev.last_error, static_cast<uint16_t>(index));
        dev.failure_time = sysDTic;
        dev.owner = nullptr;
        m.state = kWaitDevice;
        break;
    case kWaitDevice: {
        const uint16_t flags = MsgFlags(m);
        // At a poll start on a healthy device, change-of-value messages reload their reference
        // copy. A trigger set while the device is down is dropped.
        if (d.state == kPollStart && dev.state < kDown) {
            if (flags & kCov) {
                if (m.get)
                    m.get(&m);
                m.compare_start = 0;
            }
            m.state = (flags & kRead) ? kReadDue : kWaitTrigger;
        } else if (dev.state >= kDown && (flags & (kReadOnTrigger | kWriteOnTrigger))) {
            ClearTrigger(m);
        }
        break;
    }
    case kIdle:
        Idle(d, m);
        break;
    case kWaitTrigger:
        WaitTrigger(m);
        break;
    case kInterFrame: {
        // About 0.8 of the 3.5-character time at the port's speed.
        const uint32_t ticks = e.baud < 13 ? rtu_cnt_table[e.baud] / 35 * 8 / 10 : 0;
        // Unsigned difference in the free-running timer's ticks; baud codes 13 and above give no
        // wait. Clearing the yield lets TheLoop's walk go on past this message.
        if (FPGA_GetFrt() - m.time_stamp >= ticks) {
            m.state = static_cast<uint8_t>(m.resume_state);
            d.services.yield.yield = 0;
        }
        break;
    }
    default:
        break;
    }
}

// Words 0 and 1 hold the pass statistic, and the driver's GetStats fills from word 2 on. Bit 15 of
// word 1 asks for a clear, and zeroing both words also drops that request.
void Statistics(DrvControlBlock& d)
{
    uint8_t* s = d.run.statistics;
    if (!s)
        return;
    if (GetLe16(s + 2) & 0x8000) {
        if (d.entries.ClearStats)
            d.entries.ClearStats();
        d.run.pass_statistic = 0;
        SetWords(s, 0, 0);
        return;
    }
    if (d.entries.GetStats)
        d.entries.GetStats(s + 4);
    // A statistic of 0x12345 gives 0x2345 and 0x0001.
    SetWords(s, static_cast<uint16_t>(d.run.pass_statistic), static_cast<uint16_t>((d.run.pass_statistic >> 16) & 0x7FFF));
}

// Port switching: false skips the driver this scan.
bool PortSwitching(int i)
{
    DrvControlBlock& d = dcb[i];
    const PmgrEntry& e = pmgr_host[i].e;
    const uint8_t mode = static_cast<uint8_t>(e.port_mode);
    // The low byte of port_mode selects switching: 0x11 and 0x12 always, 0x10 only above format 5.
    if (!(mode == 0x11 || mode == 0x12 || (mode == 0x10 && PmgrFormat > 5)))
        return true;
    // Port bytes 0 and 1 are the serial ports with a Vcomm_Drv entry; other ports take no port
    // action but are still skipped while the bit is set.
    const bool serial = e.port_byte <= 1;
    const SerialPortMode* open = serial ? Vcomm_Drv[e.port_byte].OpenMode : nullptr;
    const bool programming = open && open->proto() == SCI_PROTO_PROGRAM;
    // While the switch bit is set the driver is skipped every scan. The first such scan on a
    // serial port that is not in programming mode hands it back, reopens it in tvcan_mode and
    // stops the driver.
    if (PmgrSwitchBit(i)) {
        if (serial && !port_switch[e.port_byte] && !programming) {
            Talk_Release(e.port_byte);
            Vcomm_Drv[e.port_byte].Open(e.port_byte, tvcan_mode);
            d.state = kStopped;
            port_switch[e.port_byte] = 1;
        }
        return false;
    }
    // Bit clear on a switched port now in programming mode: take the port back and re-run Init. If
    // either fails, port_switch stays set and the next scan tries again.
    if (serial && port_switch[e.port_byte] && programming) {
        if (!Talk_Override(e.port_byte))
            return false;
        if (!d.entries.Init || d.entries.Init(&d.services) != 0) {
            Talk_Release(e.port_byte);
            return false;
        }
        d.run.control_command = d.run.control_result = 0;
        d.run.pass_statistic = 0;
        d.state = d.run.trigger_byte ? kTrigger : kPollStart;
        port_switch[e.port_byte] = 0;
    }
    return true;
}

// Step 2 of the poll cycle: false skips the driver's machines this scan.
bool PollCycle(DrvControlBlock& d, const PmgrEntry& e)
{
    // Unsigned sysDTic ticks since the pass began.
    const uint32_t elapsed = sysDTic - d.run.poll_start;
    switch (d.state) {
    case kStopped:
        return false;
    case kPassDone:
        if (d.run.trigger_byte) {
            *d.run.trigger_byte = static_cast<uint8_t>(*d.run.trigger_byte & ~d.run.trigger_mask);
            // A result of 1 to the station command writes the latched status value back. Any
            // result is consumed once.
            if ((e.port_mode & kPortFlagHandshake) && d.run.control_result) {
                if (d.run.control_result == 1 && d.run.status_register)
                    PutLe16(d.run.status_register, d.run.last_status);
                d.run.control_result = 0;
            }
            d.state = kTrigger;
        } else if (elapsed > e.poll_period) {
            // With no poll period the statistic holds the last pass time × 10 (7 ticks give 70).
            // Otherwise it counts the passes that ran longer than the period.
            d.run.pass_statistic = e.poll_period == 0 ? elapsed * 10 : d.run.pass_statistic + 1;
            d.state = kPollStart;
        } else {
            d.state = kPeriod;
        }
        return true;
    case kPeriod:
        // False while the period runs, so no machine advances until the next poll start.
        if (elapsed < e.poll_period)
            return false;
        d.state = kPollStart;
        return true;
    case kTrigger:
        // Returns true without a trigger too, so device health and message states keep moving
        // while the driver waits.
        if (d.run.trigger_byte && (*d.run.trigger_byte & d.run.trigger_mask)) {
            if (d.run.status_register) {
                d.run.last_status = GetLe16(d.run.status_register);
                // The latched value's address goes to the driver through the control command,
                // which TheLoop sends before its next transfers.
                if ((e.port_mode & kPortFlagHandshake) && d.run.last_status == 0xFF) {
                    d.run.control_command = DRV_CONTROL_STATION;
                    d.run.control_argument = reinterpret_cast<uintptr_t>(&d.run.last_status);
                }
            }
            d.state = kPollStart;
        }
        return true;
    default:
        return true;
    }
}

// ---- transfers ----

// The station filter of a driver with a status register: false leaves the message alone.
bool StationMatches(DrvControlBlock& d, DrvMessageBlock& m)
{
    if (!d.run.status_register)
        return true;
    // Writes into the running copy, never the stored table: the station comes from the first
    // device's address register when both records are long enough and the flag bit is set.
    uint8_t* body = const_cast<uint8_t*>(m.definition) + MD_BODY;
    const uint8_t* first = d.run.device_blocks[0].definition;
    if (Le16(m.definition, MD_LENGTH) > 28 && Le16(first, DD_LENGTH) > DD_MIN && (first[DD_FLAG_BYTE] & 1)) {
        uint8_t station = 0;
        // A read that fails keeps the body's earlier station.
        if (PlcReg_Get(&station, Le32(first, DD_ADDRESS), 8))
            body[0] = station;
    }
    // Only messages whose station equals the value latched at the trigger are transferred.
    return body[0] == d.run.last_status;
}

// Station filter and device checks; false when the message is not transferred now.
bool Transferable(DrvControlBlock& d, DrvMessageBlock& m)
{
    if (!StationMatches(d, m))
        return false;
    // A device down or resting moves the message to wait instead of transferring.
    if (m.device->state > kBack) {
        m.state = kWaitDevice;
        return false;
    }
    // While a device retries a failure, only the message that owns the retry transfers; the others
    // stay due.
    return !m.device->owner || m.device->owner == &m;
}

// A yield that lasts beyond the limit ends the message as a communication failure.
bool KeepYielding(DrvControlBlock& d, const DrvMessageBlock& m, int32_t& result)
{
    if (!d.services.yield.yield)
        return false;
    // The message index is stored plus one, so 0 means no message is yielding.
    PmgrHost& host = pmgr_host[&d - dcb];
    const auto index = static_cast<uint16_t>(&m - d.run.message_blocks);
    if (host.yield_message != index + 1) {
        host.yield_message = static_cast<uint16_t>(index + 1);
        host.yield_since = sysDTic;
        return true;
    }
    // A message keeps yielding for up to 3000 ticks from its first yield; after that the result
    // becomes kYieldTimeout.
    if (sysDTic - host.yield_since < kYieldLimit)
        return true;
    d.services.yield.yield = 0;
    host.yield_message = 0;
    result = kYieldTimeout;
    return false;
}

// Counts a communication failure against the device; true when the driver is called again at
// once.
bool Failure(DrvControlBlock& d, DrvMessageBlock& m, int32_t r, bool bit_checks)
{
    DrvDeviceBlock& dev = *m.device;
    const PmgrEntry& e = pmgr_host[&d - dcb].e;
    // The first failure takes ownership and loads the retry count, and each later failure counts
    // down. With 3 retries the device goes down on the fourth failure; with 0, on the first.
    if (!dev.owner) {
        dev.owner = &m;
        dev.retries = e.retries;
    } else if (dev.retries) {
        --dev.retries;
    }
    // A set switch bit or disable bit ends the retries at once; run writes pass false and skip
    // this.
    const bool stop = bit_checks && (PmgrSwitchBit(static_cast<int>(&d - dcb)) || PmgrDisabled(dev));
    if (dev.retries == 0 || stop) {
        dev.state = kDown;
        dev.last_error = static_cast<uint16_t>(r);
        m.state = kFailed;
        return false;
    }
    // Only triggered drivers retry at once. Polled drivers retry the owning message in later
    // passes, since it stays due.
    return d.run.trigger_byte != nullptr;
}

void Transfer(DrvControlBlock& d, DrvMessageBlock& m, bool write)
{
    if (!Transferable(d, m))
        return;
    d.services.device = m.device->definition;
    d.services.message = m.definition;
    const uint8_t* body = m.definition + MD_BODY;
    for (;;) {
        // A missing entry point gives -1, a communication failure.
        int32_t r = write ? (d.entries.Write ? d.entries.Write(body, m.write_buffer) : -1)
                          : (d.entries.Read ? d.entries.Read(body, m.read_buffer) : -1);
        if (KeepYielding(d, m, r))
            return;
        pmgr_host[&d - dcb].yield_message = 0;
        // Success frees the device and zeroes the error-code word. The done state is finished by
        // MessageState in a later scan.
        if (r == 0) {
            m.state = write ? kWriteDone : kReadDone;
            m.device->owner = nullptr;
            if (m.device->status)
                PutLe16(m.device->status, 0);
            return;
        }
        // A protocol error gets no retry: the message stays due, and DeviceHealth takes the device
        // down at the next scan. Without status registers these codes go to Failure instead.
        if (r >= 1 && r <= 50 && m.device->status) {
            PutLe16(m.device->status, static_cast<uint16_t>(r));
            return;
        }
        if (!Failure(d, m, r, true))
            return;
    }
}

}  // namespace

// Both top bits set, and only while the IEC runtime and its variables are ready; otherwise such
// references take the ordinary path.
bool PmgrIecRef(uint32_t ref) { return (ref & 0xC0000000u) == 0xC0000000u && ValtrixRuntime && valtrix_variables_enumerateded; }

uint8_t PmgrBit(uint32_t ref)
{
    uint8_t b = 0;
    // Reference 0 means none is configured.
    return ref && PlcReg_Get(&b, ref, 1) ? b : 0;
}

uint8_t PmgrDisabled(const DrvDeviceBlock& device)
{
    const uint8_t* def = device.definition;
    if (PmgrFormat <= 5 || (Le16(def, DD_FLAGS) & 0x0F) != 2)
        return 0;
    // The disable register's reference fills the last four bytes of the device record: length 36
    // reads offset 32.
    return PmgrBit(Le32(def, Le16(def, DD_LENGTH) - 4u));
}

uint8_t PmgrSwitchBit(int i) { return PmgrBit(pmgr_host[i].e.switch_ref); }

uint32_t PMGR_WordCount(const DrvMessageBlock* m)
{
    const uint8_t* def = m->definition;
    const uint16_t flags = Le16(def, MD_FLAGS);
    // The string test comes first, so a string compare message never uses the long count: count 3
    // gives 129 words.
    if (flags & kCov && def[MD_STRING] == kStringCompare)
        return kPmgrStringWords * m->count;
    if (def[MD_COUNT] == 0 && (flags & (kRead | kWriteOnTrigger)))
        return Le16(def, MD_LONG_COUNT);
    return m->count;
}

bool PmgrBind(int i)
{
    DrvControlBlock& d = dcb[i];
    const PmgrEntry& e = pmgr_host[i].e;
    d.run.device_blocks = scb[i];
    d.run.device_count = e.device_count;
    uint32_t at = e.device_offset;
    // Device records follow one another, each advanced by its own length field.
    for (uint32_t j = 0; j < e.device_count; ++j) {
        const uint8_t* def = PmgrRunTable + at;
        DrvDeviceBlock& dev = scb[i][j];
        dev = DrvDeviceBlock {};
        dev.definition = def;
        // The port configuration record at image_end of the running copy.
        dev.port_config = PmgrRunTable + e.image_end;
        if (const uint32_t status = Le32(def, DD_STATUS)) {
            // Two words: the error code and the message index.
            dev.status = PlcReg_Ptr(status, 32);
            if (!dev.status)
                return false;
            SetWords(dev.status, 0, 0);
        }
        at += Le16(def, DD_LENGTH);
    }
    d.run.message_table = PmgrRunTable + e.message_offset;
    d.run.message_blocks = mcb[i];
    d.run.message_count = e.message_count;
    d.run.split_index = e.split;
    // TheLoop's walk starts at the split; messages before it are stepped by the state machines but
    // never called by the walk.
    d.run.split_count = e.message_count - e.split;
    d.run.split_block = mcb[i] + e.split;
    at = e.message_offset;
    // One word offset runs through all of the driver's messages, so their buffers do not overlap.
    uint32_t offset = 0;
    for (uint32_t k = 0; k < e.message_count; ++k) {
        const uint8_t* def = PmgrRunTable + at;
        if (!BindMessage(i, k, def, offset))
            return false;
        at += Le16(def, MD_LENGTH);
    }
    return true;
}

void PMGR_Scan()
{
    for (uint32_t i = 0; i < PmgrRunCount; ++i) {
        DrvControlBlock& d = dcb[i];
        const PmgrHost& host = pmgr_host[i];
        const PmgrEntry& e = host.e;
        // Unbound drivers, and drivers that port switching holds, are skipped.
        if (!host.bound || !PortSwitching(static_cast<int>(i)))
            continue;
        if (d.flags & kFlagSelfScheduled) {
            // A self-scheduled driver's own Scan replaces the machines; above format 5 it is
            // skipped while the device of its first message is disabled.
            if (d.state != kStopped && d.Scan &&
                !(PmgrFormat > 5 && d.run.message_count && PmgrDisabled(*d.run.message_blocks[0].device)))
                d.Scan();
            continue;
        }
        if (!PollCycle(d, e))
            continue;
        // Device health runs first, so each message sees this scan's device state.
        for (uint32_t j = 0; j < d.run.device_count; ++j)
            DeviceHealth(d, d.run.device_blocks[j], e);
        for (uint32_t k = 0; k < d.run.message_count; ++k) {
            DrvMessageBlock& m = d.run.message_blocks[k];
            // Messages of a disabled device keep their state untouched.
            if (PmgrDisabled(*m.device))
                continue;
            MessageState(d, m, k, e);
        }
        Statistics(d);
        // A poll start lasts exactly one scan, in which the messages re-arm; then the pass is
        // timed from here.
        if (d.state == kPollStart) {
            d.state = kPolling;
            d.run.poll_start = sysDTic;
        }
    }
}

void PMGR_TheLoop(int i)
{
    if (i < 0 || static_cast<uint32_t>(i) >= PmgrRunCount || !pmgr_host[i].bound)
        return;
    DrvControlBlock& d = dcb[i];
    // No transfers while stopped, while the poll period runs, or while waiting for a trigger.
    if (d.state == kStopped || d.state == kPeriod || d.state == kTrigger)
        return;
    if (PmgrSwitchBit(i)) {
        d.services.yield.yield = 0;
        return;
    }
    // A queued command reaches the driver before any transfer; its result stays for PollCycle.
    if (d.run.control_command) {
        d.run.control_result = d.entries.Control ? d.entries.Control(d.run.control_command, d.run.control_argument) : 0;
        d.run.control_command = 0;
    }
    if (d.flags & kFlagSelfScheduled)
        return;
    const uint32_t count = d.run.message_count;
    uint32_t k = d.run.split_index;
    // The counter counts the messages left from the yielding one: with 20 messages, a yield at 15
    // stores 5 and the next pass resumes at 15. A counter larger than the messages after the split
    // is ignored.
    if (d.run.resume_counter && d.run.resume_counter <= count - k)
        k = count - d.run.resume_counter;
    for (; k < count; ++k) {
        DrvMessageBlock& m = d.run.message_blocks[k];
        switch (m.state) {
        case kReadDue: ReadBlk(&d, &m); break;
        case kRunDue: WriteSub(&d, &m); break;
        case kWriteDue: WriteBlk(&d, &m); break;
        default: NoAction(&d, &m); break;
        }
        // A yield ends the pass without reaching kPassDone, so the same message is called again
        // next time.
        if (d.services.yield.yield) {
            d.run.resume_counter = count - k;
            return;
        }
        if (d.state == kStopped)
            return;  // a port switch inside the driver's own wait stopped it
    }
    d.run.resume_counter = 0;
    if (d.state != kStopped)
        d.state = kPassDone;
}

void ReadBlk(DrvControlBlock* d, DrvMessageBlock* m) { Transfer(*d, *m, false); }
void WriteBlk(DrvControlBlock* d, DrvMessageBlock* m) { Transfer(*d, *m, true); }
void NoAction(DrvControlBlock*, DrvMessageBlock*) {}

void WriteSub(DrvControlBlock* dp, DrvMessageBlock* mp)
{
    DrvControlBlock& d = *dp;
    DrvMessageBlock& m = *mp;
    if (!Transferable(d, m))
        return;
    d.services.device = m.device->definition;
    d.services.message = m.definition;
    // The body with its count and address narrowed to the run.
    std::memset(writeSubBuf, 0, sizeof writeSubBuf);
    // At most 22 body bytes; the narrowed count and address overwrite their places in this copy.
    const uint32_t body_bytes = std::min<uint32_t>(kWriteSubBytes, Le16(m.definition, MD_LENGTH) - MD_BODY);
    std::memcpy(writeSubBuf, m.definition + MD_BODY, body_bytes);
    const uint16_t address = Le16(m.definition, MD_ADDRESS);
    const bool longs = MsgFlags(m) & kLong;
    // Word runs add the compare start to the address. Type 3 doubles only the count, while the
    // long flag doubles both: address 100, start 4, run 3 gives count 6 at 108.
    uint8_t count = m.run_length;
    uint16_t at = static_cast<uint16_t>(address + m.compare_start);
    if (m.reg_type == 3)
        count = static_cast<uint8_t>(m.run_length * 2);
    else if (longs) {
        count = static_cast<uint8_t>(m.run_length * 2);
        at = static_cast<uint16_t>(address + m.compare_start * 2);
    }
    writeSubBuf[MD_COUNT - MD_BODY] = count;
    PutLe16(writeSubBuf + (MD_ADDRESS - MD_BODY), at);
    const uint8_t* data;
    // Bit runs are realigned by the start's bit position; double words take 4 bytes per value and
    // words 2.
    if (BitPacked(m.reg_type))
        data = ShiftBitData(m.write_buffer + m.run_start, static_cast<uint8_t>(m.compare_start & 7), m.run_length);
    else if (m.reg_type == 3 || longs)
        data = m.write_buffer + 4 * m.run_start;
    else
        data = m.write_buffer + 2 * m.run_start;
    for (;;) {
        int32_t r = d.entries.Write ? d.entries.Write(writeSubBuf, data) : -1;
        if (KeepYielding(d, m, r))
            return;
        pmgr_host[&d - dcb].yield_message = 0;
        // The status words are not zeroed here; ClearAfterGood zeroes them when a clear is
        // pending.
        if (r == 0) {
            m.state = kRunWritten;
            m.device->owner = nullptr;
            return;
        }
        // Run writes pass no bit checks, so only the retry count ends them.
        if (!Failure(d, m, r, false))
            return;
    }
}
