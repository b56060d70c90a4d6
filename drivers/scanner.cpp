/*
 * Finds the remote I/O record in the stored I/O configuration list and indexes each module entry
 * of it into kovoScanTable. After that, each KovoScanner call moves every module one step through
 * a state machine: clear its inputs and request its data, check its kind and timing, send three
 * parameter pairs and wait for each acknowledgement, send set-up words, start heartbeats, and then
 * exchange outputs, inputs and status on every scan. Module reads an entry's fields at fixed
 * little-endian offsets, and Step binds one entry and its slot for one pass. References resolve
 * through RioPlace, either to register-image words or to IEC variables. InitKovoScanner must run
 * first, because KovoScanner refuses to scan until configGood is set.
 */
#include "drivers/scanner.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cstring>

#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "core/util.h"
#include "drivers/network.h"
#include "core/iec_access.h"

// ---- the I/O configuration list -------------------------------------------------------------

bool IoConfigRecordAt(const uint8_t* config, int n, IoRecordView& record)
{
    // A null list or a negative index gives false before the block is looked at.
    if (!config || n < 0)
        return false;
    // The list lives in the stored configuration block; nothing is read past its stored size.
    const uint8_t* block = io_config_bl.data;
    // The stored size is capped at the array size, so a size field larger than the buffer cannot
    // lead reads past it.
    uint32_t size = std::min<uint32_t>(io_config_bl.size, sizeof io_config_bl.data);
    // A pointer equal to the block end is accepted; size then becomes 0 and the first header check
    // returns false.
    if (config < block || config > block + size)
        return false;
    // From here on, size counts only the bytes from config to the end of the stored data.
    size -= static_cast<uint32_t>(config - block);
    uint32_t pos = 0;
    for (int i = 0;; ++i) {
        // Each record starts with a 4-byte header: a little-endian type, then a little-endian data
        // length.
        if (pos + 4 > size)
            return false;
        uint16_t type = GetLe16(config + pos), length = GetLe16(config + pos + 2);
        // A length of 0xFFFF marks the list end; a record whose data would pass the stored size
        // also ends the walk.
        if (length == 0xFFFF || pos + 4 + length > size)
            return false;
        if (i == n) {
            record = {type, length, config + pos + 4};
            return true;
        }
        // Data is padded to 4-byte multiples: a length of 5 puts the next header at pos + 4 + 8.
        pos += 4 + ((length + 3u) & ~3u);
    }
}

// ---- references -----------------------------------------------------------------------------

bool RioIecMode() { return ValtrixRuntime && valtrix_variables_enumerateded; }
bool RioIecWaiting() { return ValtrixRuntime && !valtrix_variables_enumerateded; }

namespace {

// The reference of the image word that holds ref.
uint32_t WordRef(uint32_t ref)
{
    struct Window {
        uint32_t first, last;
    };
    static constexpr Window kWindows[] = {
        {REF_ORDINARY_FIRST, REF_ORDINARY_LAST}, {REF_ET_FIRST, REF_ET_LAST}, {REF_EM_FIRST, REF_EM_LAST},
        {REF_ESR_FIRST, REF_ESR_LAST}};
    // The reference is rounded down to a 16-bit word boundary inside its window: first + 37 gives
    // first + 32.
    for (const Window& w : kWindows)
        if (ref >= w.first && ref <= w.last)
            return w.first + (ref - w.first) / 16 * 16;
    // A reference outside every window gives 0, which RioPlace turns into a null place.
    return 0;
}

}  // namespace

uint8_t* RioPlace(uint32_t ref, uint32_t bytes)
{
    // In IEC mode the size is passed in bits, at least 8, so a zero-byte request still names one
    // byte.
    if (RioIecMode())
        return ValtrixCalculateVmDbAddress(ref, 8 * std::max<uint32_t>(bytes, 1));
    uint32_t word = WordRef(ref);
    // Register mode always asks for at least 16 bits, one whole word, starting at the word that
    // holds the reference.
    return word ? PlcReg_Ptr(word, 8 * std::max<uint32_t>(bytes, 2)) : nullptr;
}

uint8_t* RioOldPlace(uint32_t ref, uint32_t bytes)
{
    if (RioIecMode())
        return nullptr;
    uint8_t* p = RioPlace(ref, bytes);
    // The old copy lies at the same offset in old_reg as the place does in plc_reg; IEC mode has
    // no such copy and gets null.
    return p ? old_reg + (p - plc_reg) : nullptr;
}

uint16_t RioGetStatus(uint32_t ref)
{
    uint8_t w[2] = {};
    if (RioIecMode()) {
        // IEC mode goes through PlcReg_Get; if no place is found in register mode, w stays zero
        // and the result is 0.
        PlcReg_Get(w, ref, 16);
    } else if (const uint8_t* p = RioPlace(ref, 2)) {
        std::memcpy(w, p, 2);
    }
    return GetLe16(w);
}

void RioSetStatus(uint32_t ref, uint16_t value)
{
    uint8_t w[2];
    PutLe16(w, value);
    if (RioIecMode())
        PlcReg_Set(ref, w, 16);
    else if (uint8_t* p = RioPlace(ref, 2))
        std::memcpy(p, w, 2);
}

// ---- the CAN remote I/O module scanner -------------------------------------------------------

KovoScanEntry kovoScanTable[KOVO_SLOTS];
int numKovoScan = 0;
uint8_t configGood = 0;

namespace {

// The record type whose data holds the module entries.
constexpr uint16_t kRecordType = 0xCF00;
// Outputs travel as at most 32 words of one frame series.
constexpr uint32_t kOutMax = 64;
// Last-sent output bytes per slot, used in IEC mode, where RioOldPlace gives no previous copy.
uint8_t OutReg[KOVO_SLOTS][kOutMax];
uint8_t OutReg2[KOVO_SLOTS][kOutMax];

// Status word bits.
constexpr uint16_t ST_NOT_HEARD = 0x0001, ST_NOT_SET_UP = 0x0002, ST_KIND = 0x0004, ST_TIMING = 0x0008,
                   ST_ASKS = 0x0100, ST_LOST = 0x0200, ST_SEND = 0x8000;

// A view over one entry: length at byte 0, kind at 4, node id at 8, references at 12-23, area
// lengths at 24-27, times at 28-39, and for kinds 60, 61 and 72 a second area at 40-51.
struct Module {
    const uint8_t* e;
    uint32_t u8(uint32_t at) const { return e[at]; }
    uint32_t u16(uint32_t at) const { return GetLe16(e + at); }
    uint32_t u32(uint32_t at) const { return GetLe32(e + at); }
    uint32_t length() const { return u32(0); }
    uint8_t kind() const { return e[4]; }
    bool no_input_time() const { return e[5] & 1; }
    int node() const { return e[8]; }
    uint32_t in_ref() const { return u32(12); }
    uint32_t out_ref() const { return u32(16); }
    uint32_t status_ref() const { return u32(20); }
    uint32_t in_len() const { return u16(24); }
    uint32_t out_len() const { return u16(26); }
    uint32_t input_time() const { return u32(28); }
    uint32_t heartbeat() const { return u32(32); }
    uint32_t ctrl_heartbeat() const { return u32(36); }
    bool second_area() const { return kind() == 60 || kind() == 61 || kind() == 72; }
    uint32_t in2_ref() const { return u32(40); }
    uint32_t out2_ref() const { return u32(44); }
    uint32_t in2_len() const { return u16(48); }
    uint32_t out2_len() const { return u16(50); }
    bool digital() const { return kind() <= 7; }
    bool packed2() const { return kind() == 60 || kind() == 61; }
};

// Bytes an entry must hold for the fields its kind reads.
uint32_t KovoNeeds(const uint8_t* e)
{
    // Worked case: kind 9 with 10 output bytes needs 46 + 10 = 56 bytes; the output length counts
    // at most 64, so the most is 110.
    Module m {e};
    switch (m.kind()) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7:
        // A digital kind with 2 or 4 output bytes carries set-up words at 40-47, so it needs 8
        // more bytes.
        return m.out_len() == 2 || m.out_len() == 4 ? 48 : 40;
    case 8: case 62: case 64: return 44;
    case 70: case 71: return 46;
    case 63: case 65: return 50;
    case 9: case 10: case 11: case 69: return 46 + std::min<uint32_t>(m.out_len(), kOutMax) / 2 * 2;
    case 60: return 62;
    case 61: return 66;
    case 72: return 116;
    default: return 40;
    }
}

// Stamps are compared by 16-bit wrapping difference, so only the counter's low 16 bits are kept.
uint16_t Now16() { return static_cast<uint16_t>(FPGA_GetFrt()); }

// Times above 65535 ms are clamped to fit the heartbeat calls' 16-bit argument.
uint16_t Ms16(uint32_t ms) { return static_cast<uint16_t>(std::min<uint32_t>(ms, 0xFFFF)); }

// Words of an area: the byte length rounded up to whole words, no more than a frame series holds.
uint32_t AreaWords(uint32_t bytes) { return std::min<uint32_t>((bytes + 1) / 2, kOutMax / 2); }

// One pass's work for one module; most states advance only when a send is accepted or a reply
// arrives, and otherwise TimeOut sends the module back to state 0.
class Step {
public:
    Step(KovoScanEntry& s, int slot) : s_(s), m_ {s.module}, slot_(slot) {}

    // false ends the pass early.
    bool Run()
    {
        switch (s_.state) {
        case 0: return Reset();
        case 1: return Identify();
        // State 3 sends a zero pair to word 2; state 4 waits for the reply's low byte to be zero.
        case 3: Send(2, {0, 0}, 4); break;
        case 4: {
            uint16_t w[2];
            if (Read(w) && (w[0] & 0xFF) == 0)
                s_.state = 5;
            else
                TimeOut();
            break;
        }
        case 5: Send(2, Parameter1(), 6); break;
        case 6: Await(0x0001, 7); break;
        case 7: Send(2, Parameter2(), 8); break;
        case 8: Await(0x0003, 9); break;
        case 9: Send(2, Parameter3(), 10); break;
        case 10: Confirm(); break;
        case 11: SetUp(); break;
        case 12: Start(); break;
        case 13: Exchange(); break;
        // There is no state 2 or any state above 13; such a value restarts the module at 0.
        default: s_.state = 0; break;
        }
        // Only Reset and Identify end the pass early, while an IEC application waits for its
        // variables.
        return true;
    }

private:
    KovoScanEntry& s_;
    Module m_;
    int slot_;

    uint16_t Status() const { return RioGetStatus(m_.status_ref()); }
    void Set(uint16_t bits) { RioSetStatus(m_.status_ref(), Status() | bits); }
    void Clear(uint16_t bits) { RioSetStatus(m_.status_ref(), Status() & static_cast<uint16_t>(~bits)); }
    void Stamp() { s_.stamp = Now16(); }

    void TimeOut()
    {
        // 20000 ticks of the 100-microsecond counter is 2 s since the last stamp; the unsigned
        // 16-bit difference stays correct across counter wrap.
        if (static_cast<uint16_t>(Now16() - s_.stamp) > 20000)
            s_.state = 0;
    }

    bool Read(uint16_t w[2])
    {
        uint8_t b[4];
        // Reads the first two words of the node's global data at index 2.
        if (!Net_GetQG(m_.node(), 2, b, 2))
            return false;
        w[0] = GetLe16(b);
        w[1] = GetLe16(b + 2);
        return true;
    }

    bool ReadStatus(uint16_t& w)
    {
        uint8_t b[2];
        if (!Net_GetQG(m_.node(), 2, b, 1))
            return false;
        w = GetLe16(b);
        return true;
    }

    // At most 32 words fit the buffer; analog selects the analog output frames.
    bool PutWords(uint32_t at, std::initializer_list<uint16_t> words, bool analog = false)
    {
        uint8_t b[2 * 32];
        uint32_t n = 0;
        for (uint16_t w : words)
            PutLe16(b + 2 * n++, w);
        return analog ? Net_PutAIG(m_.node(), static_cast<int>(at), b, static_cast<int>(n))
                      : Net_PutIG(m_.node(), static_cast<int>(at), b, static_cast<int>(n));
    }

    void Send(uint32_t at, std::array<uint16_t, 2> w, uint8_t next)
    {
        // A refused send leaves the state unchanged, so it is retried on the next pass without a
        // timeout check.
        if (PutWords(at, {w[0], w[1]})) {
            Stamp();
            s_.state = next;
        }
    }

    void Await(uint16_t bits, uint8_t next)
    {
        uint16_t w[2];
        // Every requested bit must be set in the first reply word.
        if (Read(w) && (w[0] & bits) == bits)
            s_.state = next;
        else
            TimeOut();
    }

    // Encodes a time as a code word and a value: with unit 100, 50 gives 0x0101|code and 5
    // (tenths), 1500 gives code and 15, and 30000 gives 0x0200|code and 30 (tens); high moves the
    // value into the high byte.
    static std::array<uint16_t, 2> Timed(uint32_t t, uint16_t code, uint32_t unit, bool high)
    {
        uint32_t v;
        uint16_t first;
        if (t < unit) {
            first = static_cast<uint16_t>(0x0100 | code);
            v = t / (unit / 10);
        } else if (t < 255 * unit + 1) {
            first = code;
            v = t / unit;
        } else {
            first = static_cast<uint16_t>(0x0200 | code);
            v = t / (unit * 10);
        }
        return {first, static_cast<uint16_t>(high ? v << 8 : v)};
    }

    std::array<uint16_t, 2> Parameter1() const
    {
        auto w = Timed(m_.heartbeat(), 0x0001, 100, false);
        // Kind 8 sends the heartbeat code with a zero value.
        if (m_.kind() == 8)
            w[1] = 0;
        return w;
    }
    std::array<uint16_t, 2> Parameter2() const { return Timed(m_.ctrl_heartbeat(), 0x0003, 200, true); }
    std::array<uint16_t, 2> Parameter3() const
    {
        // A digital module without an input time gets the fixed pair {3, 0}.
        if (m_.digital() && m_.no_input_time())
            return {3, 0};
        return Timed(m_.input_time(), m_.digital() ? 0x0007 : 0x000B, 100, true);
    }

    void ClearArea(uint32_t ref, uint32_t bytes, bool packed)
    {
        if (!bytes)
            return;
        // A packed area in IEC mode holds one BOOL byte per input bit, so 8 bytes are cleared per
        // input byte.
        uint32_t n = RioIecMode() && packed ? 8 * bytes : bytes;
        if (uint8_t* p = RioPlace(ref, n))
            std::memset(p, 0, n);
    }

    bool Reset()
    {
        if (RioIecWaiting())
            return false;
        ClearArea(m_.in_ref(), m_.in_len(), m_.digital());
        if (m_.second_area())
            ClearArea(m_.in2_ref(), m_.in2_len(), m_.packed2());
        // State 0 repeats, clearing inputs each pass, until the request is accepted.
        if (Net_ReqQG(m_.node())) {
            Stamp();
            s_.state = 1;
        }
        return true;
    }

    bool Identify()
    {
        if (RioIecWaiting())
            return false;
        // Both flags are set on every pass until a reply clears the first.
        Set(ST_NOT_HEARD | ST_NOT_SET_UP);
        uint16_t w[2];
        if (!Read(w)) {
            TimeOut();
            return true;
        }
        Clear(ST_NOT_HEARD);
        // The reply's second word carries the module's kind in its low byte.
        if ((w[1] & 0xFF) != m_.kind()) {
            Set(ST_KIND);
            return true;
        }
        Clear(ST_KIND);
        auto in = [](uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; };
        // Heartbeats must lie in 100-25500 and 200-51000 ms, and the input time in 100-25500
        // unless there is no input area or no input time.
        bool timing_ok = in(m_.heartbeat(), 100, 25500) && in(m_.ctrl_heartbeat(), 200, 51000) &&
                         (m_.in_len() == 0 || m_.no_input_time() || in(m_.input_time(), 100, 25500));
        // A reply high byte above 14 skips the timing check.
        if ((w[1] >> 8) > 14 || timing_ok) {
            Clear(ST_TIMING);
            s_.state = 3;
            TimeOut();
        } else {
            Set(ST_TIMING);
        }
        return true;
    }

    void Confirm()
    {
        uint16_t w[2];
        if (!Read(w)) {
            TimeOut();
            return;
        }
        // A reply without both low bits set restarts the whole sequence.
        if ((w[0] & 3) != 3) {
            s_.state = 0;
            return;
        }
        // A digital module's bit 2 must match whether an input time is used; analog modules need
        // bit 3.
        bool met = m_.digital() ? ((w[0] & 0x0004) != 0) == !m_.no_input_time() : (w[0] & 0x0008) != 0;
        if (met)
            s_.state = 11;
        else
            TimeOut();
    }

    void Lost(bool dropped)
    {
        Set(ST_NOT_HEARD | ST_NOT_SET_UP | ST_LOST);
        // Flag bit 0 makes the outputs be sent again in full once the module is running again.
        if (dropped)
            s_.flags |= 1;
        s_.state = 0;
    }

    // false when the module dropped out.
    bool Alive()
    {
        // A heartbeat not heard within the module's heartbeat time drops it without setting flag
        // bit 0.
        if (!Net_GetQHB(m_.node(), Ms16(m_.heartbeat()))) {
            Lost(false);
            return false;
        }
        uint16_t w;
        // An unreadable status word, or one with bit 0 clear, counts as a dropped module.
        if (!ReadStatus(w) || !(w & 1)) {
            Lost(true);
            return false;
        }
        return true;
    }

    uint16_t W(uint32_t at) const { return static_cast<uint16_t>(m_.u16(at)); }

    // Words taken from the entry's bytes from at on.
    bool PutFrom(uint32_t word, uint32_t at, uint32_t count)
    {
        // Count words are taken straight from the entry's bytes from at on.
        return Net_PutAIG(m_.node(), static_cast<int>(word), m_.e + at, static_cast<int>(count)) != 0;
    }

    bool SetUpWords()
    {
        const uint32_t k = m_.kind();
        switch (k) {
        case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7:
            // Two output bytes send the two set-up words interleaved with zeros.
            if (m_.out_len() == 2)
                return PutWords(4, {W(40), 0, W(42), 0});
            if (m_.out_len() == 4)
                return PutWords(4, {W(40), W(42), W(44), W(46)});
            if (m_.out_len() != 0)
                return PutWords(4, {0, 0, 0, 0});
            return true;
        case 8: case 62: case 64: return PutWords(0, {W(40), W(42)});
        case 70: case 71: return PutWords(0, {W(40), W(42)}) && PutWords(4, {W(44)});
        case 9: case 10: case 11: case 69: {
            // Start word by kind: 9 gives 4, 11 gives 2, 10 and 69 give 8; count keeps from +
            // count within 32, so kind 9 with 64 output bytes sends 28.
            uint32_t from = k == 9 ? 4 : k == 11 ? 2 : 8;
            uint32_t count = std::min<uint32_t>(m_.out_len() / 2, 32 - from);
            return PutWords(0, {W(40), W(42)}) && PutFrom(from, 46, count) && PutWords(4, {W(44)});
        }
        case 60: case 61: {
            // The second write is attempted even when the first was refused.
            bool ok = PutWords(0, {W(52), W(54)});
            ok = PutWords(6, {W(56), W(60)}) && ok;
            if (k == 61)
                ok = ok && PutWords(4, {W(58)}) && PutWords(2, {W(62), W(64)}, true);
            return ok;
        }
        case 63: return PutWords(0, {W(40), W(42)}) && PutWords(4, {W(48)});
        case 65: return PutWords(4, {W(48)}) && PutWords(0, {W(40), W(42)});
        // 28 words from byte 60 end at byte 115, which is why kind 72 needs 116 bytes.
        case 72: return PutWords(0, {W(52)}) && PutFrom(0, 60, 28);
        default: return true;
        }
    }

    void SetUp()
    {
        if (!Alive() || SR(5) == 0)
            return;
        if (SetUpWords()) {
            Clear(ST_NOT_SET_UP);
            s_.state = 12;
        }
    }

    void Start()
    {
        // Analog modules need their analog data requested first; the state repeats until the
        // request is accepted.
        if (!m_.digital() && !Net_ReqAQG(m_.node()))
            return;
        if (!Net_PutIHB(m_.node(), 0))
            return;
        // ST_SEND makes the first exchange send the outputs whether or not they changed.
        if (m_.out_len())
            Set(ST_SEND);
        s_.state = 13;
    }

    // The outputs of an area as packed bytes, words long; false when the area names nothing.
    bool TakeOutputs(uint32_t ref, uint32_t bytes, bool packed, uint8_t* out)
    {
        uint32_t words = AreaWords(bytes);
        // Zeroing all 64 bytes leaves the words past the area at zero.
        std::memset(out, 0, kOutMax);
        if (RioIecMode() && packed) {
            uint8_t bools[8 * kOutMax];
            const uint8_t* p = RioPlace(ref, 8 * bytes);
            if (!p)
                return false;
            // At most 64 bytes' worth, 512 BOOL bytes, are packed into bits.
            std::memcpy(bools, p, 8 * std::min<uint32_t>(bytes, kOutMax));
            Valtrix_Byte_To_Bit(bools, out, 8 * std::min<uint32_t>(bytes, kOutMax));
            return true;
        }
        const uint8_t* p = RioPlace(ref, 2 * words);
        if (!p)
            return false;
        std::memcpy(out, p, 2 * words);
        return true;
    }

    uint8_t* Copy(uint32_t ref, uint32_t bytes, int area)
    {
        // IEC mode compares against the slot's own buffers, one per area.
        if (RioIecMode())
            return area == 0 ? OutReg[slot_] : OutReg2[slot_];
        return RioOldPlace(ref, 2 * AreaWords(bytes));
    }

    void Outputs()
    {
        bool first = m_.out_len() != 0;
        bool second = m_.second_area() && m_.out2_ref() != 0;
        if (!first && !second)
            return;
        // Outputs are sent regardless of change while ST_SEND is set, S_Get(1) is true, or the
        // entry flags show the module dropped out or asked.
        bool forced = (Status() & ST_SEND) || S_Get(1) || (s_.flags & 3);
        uint8_t out1[kOutMax], out2[kOutMax];
        bool have1 = first && TakeOutputs(m_.out_ref(), m_.out_len(), m_.digital(), out1);
        bool have2 = second && TakeOutputs(m_.out2_ref(), m_.out2_len(), m_.packed2(), out2);
        uint32_t w1 = AreaWords(m_.out_len()), w2 = AreaWords(m_.out2_len());
        uint8_t* c1 = have1 ? Copy(m_.out_ref(), m_.out_len(), 0) : nullptr;
        uint8_t* c2 = have2 ? Copy(m_.out2_ref(), m_.out2_len(), 1) : nullptr;
        if (!forced) {
            // A missing previous copy counts as changed.
            bool same1 = !have1 || (c1 && std::memcmp(c1, out1, 2 * w1) == 0);
            bool same2 = !have2 || (c2 && std::memcmp(c2, out2, 2 * w2) == 0);
            if (same1 && same2)
                return;
        }
        if (have1) {
            // The copy is updated before the send, so a refused send relies on ST_SEND to be
            // repeated.
            if (c1)
                std::memcpy(c1, out1, 2 * w1);
            int r = m_.digital() ? Net_PutIG(m_.node(), 0, out1, static_cast<int>(w1))
                                 : Net_PutAIG(m_.node(), 0, out1, static_cast<int>(w1));
            // A refused send is sent again at the next scan, as the second area's is.
            r ? Clear(ST_SEND) : Set(ST_SEND);
        }
        if (have2) {
            if (c2)
                std::memcpy(c2, out2, 2 * w2);
            // The second area goes to word 5 for kinds 60 and 61 and to word 1 for kind 72.
            if (!Net_PutIG(m_.node(), m_.packed2() ? 5 : 1, out2, static_cast<int>(w2)))
                Set(ST_SEND);
        }
    }

    void Input(uint32_t ref, uint32_t bytes, bool packed, bool analog)
    {
        // Digital inputs take at most 4 words, analog at most 32.
        uint32_t words = std::min<uint32_t>((bytes + 1) / 2, analog ? 32 : 4);
        uint8_t buf[64];
        if (!words || !(analog ? Net_GetAQG(m_.node(), 0, buf, static_cast<int>(words))
                               : Net_GetQG(m_.node(), 0, buf, static_cast<int>(words))))
            return;
        if (RioIecMode() && packed) {
            // One BOOL per input bit: an odd length fills no variable beyond its last byte's.
            const uint32_t n = std::min(8 * bytes, 16 * words);
            if (uint8_t* p = RioPlace(ref, n))
                Valtrix_Bit_To_Byte(buf, p, n);
        } else if (uint8_t* p = RioPlace(ref, 2 * words)) {
            std::memcpy(p, buf, 2 * words);
        }
    }

    void Inputs()
    {
        if (m_.in_len())
            Input(m_.in_ref(), m_.in_len(), m_.digital(), !m_.digital());
        if (m_.second_area() && m_.in2_ref())
            Input(m_.in2_ref(), m_.in2_len(), m_.packed2(), false);
    }

    void Exchange()
    {
        if (!Alive() || SR(5) == 0)
            return;
        // The controller heartbeat is sent at half the period the module is configured to expect.
        Net_PutIHB(m_.node(), Ms16(m_.ctrl_heartbeat() / 2));
        Outputs();
        Inputs();
        uint16_t w;
        if (ReadStatus(w)) {
            // Bits 12 and 13 of the module's status are copied into the status word and the other
            // bits are kept.
            RioSetStatus(m_.status_ref(), static_cast<uint16_t>((Status() & ~0x3000) | (w & 0x3000)));
            if (w & 1) {
                // Bit 11 sets ST_ASKS and flag bit 1, so the outputs are forced out on the next
                // scan; a status without it clears both flags.
                if (w & 0x0800) {
                    Set(ST_ASKS);
                    s_.flags |= 2;
                } else {
                    s_.flags &= static_cast<uint8_t>(~3);
                }
                return;
            }
        }
        // An unreadable status word, or one with bit 0 clear, drops the module.
        Lost(true);
    }
};

}  // namespace

int InitKovoScanner(const uint8_t* config)
{
    numKovoScan = 0;
    IoRecordView r {};
    for (int n = 0;; ++n) {
        // A list that ends before the record is found returns 1 with the table empty.
        if (!IoConfigRecordAt(config, n, r))
            return 1;
        if (r.type == kRecordType)
            break;
        // With no such record among the first 33, the scanner counts as configured with no
        // modules.
        if (n + 1 >= 33) {
            S_Put(13, true);
            configGood = 1;
            return 1;
        }
    }
    uint32_t used = 0;
    // Entries lie end to end, each as long as its length field says.
    while (numKovoScan < KOVO_SLOTS && used + 4 <= r.length) {
        const uint8_t* e = r.data + used;
        uint32_t length = GetLe32(e);
        // An entry must hold its own fields inside the record; a bad entry (all ones) is indexed
        // and stops the scan when it is reached.
        bool bad = length == 0xFFFFFFFFu;
        // An entry that is too short for its kind, or that runs past the record, ends init with 1
        // while its length is at most KOVO_ENTRY_MAX.
        if (!bad && (length < 40 || length > r.length - used || length < KovoNeeds(e))) {
            if (length <= KOVO_ENTRY_MAX)
                return 1;
        }
        // An all-ones entry is indexed only if its input length at offset 24 still lies inside the
        // record.
        if (bad && r.length - used < 26)
            return 1;
        // Each entry starts in state 0 with no flags and a fresh stamp.
        kovoScanTable[numKovoScan] = {e, length, 0, 0, 0};
        std::memset(OutReg[numKovoScan], 0, kOutMax);
        std::memset(OutReg2[numKovoScan], 0, kOutMax);
        ++numKovoScan;
        if (bad)
            break;
        if (length > KOVO_ENTRY_MAX)
            return 1;
        used += length;
    }
    configGood = 1;
    return 0;
}

int KovoScanner()
{
    if (!configGood) {
        S_Put(13, false);
        return 1;
    }
    if (numKovoScan == 0) {
        S_Put(13, true);
        return 0;
    }
    bool all_running = true;
    for (int i = 0; i < numKovoScan; ++i) {
        KovoScanEntry& s = kovoScanTable[i];
        Module m {s.module};
        // An all-ones or oversize entry reached here clears configGood, which stops every later
        // scan until init runs again.
        if (s.length == 0xFFFFFFFFu || s.length > KOVO_ENTRY_MAX || m.in_len() == 0xFFFF) {
            configGood = 0;
            return 1;
        }
        // all_running reflects the states before this pass's steps; a state of 11 or more means
        // the set-up stage was reached.
        all_running &= s.state >= 11;
        // A pass that ends early leaves flag 13 unchanged.
        if (!Step(s, i).Run())
            return 1;
    }
    S_Put(13, all_running);
    return 0;
}
