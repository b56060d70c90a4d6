/*
 * Steps each configured remote node through a state machine, one step per Sr_TvcanIo call: request
 * its global data, check type and revision, send the group set-up, wait for acceptance, then
 * exchange I/O every cycle. Sr_TvcanInit must run first; it finds the node record and keeps a
 * pointer into the caller's configuration, which must stay valid while Sr_TvcanIo reads it. Each
 * node's progress lives in SrNodeMode between calls, so a step the network refuses resumes where
 * it stopped. Outputs are compared with shadow copies and sent only when changed or when a full
 * resend is due.
 */
#include "drivers/sr_tvcan.h"

#include <algorithm>
#include <cstring>

#include "core/plc_regs.h"
#include "core/timer.h"
#include "core/util.h"
#include "drivers/network.h"
#include "drivers/scanner.h"
#include "core/iec_access.h"

// Null, with SrTvcanSize 0, until Sr_TvcanInit accepts a record; a size of 0 makes Sr_TvcanIo do
// nothing.
const uint8_t* SrTvcanCfg = nullptr;
uint32_t SrTvcanSize = 0;
// The last SR(5) seen, kept to spot the change into mode 2.
uint16_t SrPlcMode = 0;
TvcanNodeState SrNodeMode[SR_NODES];

namespace {

constexpr uint16_t kRecordType = 0xCF02;
// A 16-byte header, holding the node count at byte 4, then one 192-byte record per node.
constexpr uint32_t kHead = 16, kNodeSize = 192;
constexpr uint8_t kNodeType = 12, kMinRevision = 3;

// The last outputs sent per node in IEC mode; a group whose slice would end past these is sent on
// every cycle.
uint8_t OutRegQ[SR_NODES][32];
uint8_t OutRegAQ[SR_NODES][64];

// Words each group kind carries: digital in, analog in, digital out, analog out.
struct SrIoInfoEntry {
    uint8_t di, ai, dq, aq;
};
// Indexed by group kind; kind() maps anything above 16 to 0, which carries nothing.
constexpr SrIoInfoEntry SrIoInfo[17] = {
    {0, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {0, 0, 2, 0}, {0, 0, 1, 0},
    {0, 0, 1, 0}, {0, 0, 2, 0}, {0, 0, 1, 0}, {0, 0, 1, 0}, {1, 0, 1, 0}, {0, 4, 0, 0},
    {0, 4, 0, 0}, {0, 4, 0, 0}, {0, 2, 0, 2}, {0, 0, 0, 4}, {0, 0, 0, 4},
};

// ST_SEND, when found set on a normal cycle, makes the next cycle resend every output.
constexpr uint16_t ST_NOT_HEARD = 0x0001, ST_NOT_SET_UP = 0x0002, ST_TYPE = 0x0004, ST_REVISION = 0x0008,
                   ST_ASKS = 0x0100, ST_RESTARTED = 0x0200, ST_SEND = 0x8000;

uint16_t NodeCount() { return SrTvcanSize >= 6 ? GetLe16(SrTvcanCfg + 4) : 0; }

struct Node {
    const uint8_t* r;
    int id() const { return GetLe16(r); }
    uint32_t status() const { return GetLe32(r + 4); }
    uint32_t ai() const { return GetLe32(r + 32); }
    uint32_t aq() const { return GetLe32(r + 36); }
    uint32_t di() const { return GetLe32(r + 40); }
    uint32_t dq() const { return GetLe32(r + 44); }
    // Clipped to 8 so the groups at 64 + 16 * g stay inside the 192-byte record.
    uint32_t groups() const { return std::min<uint32_t>(GetLe16(r + 52), 8); }
    uint32_t heartbeat() const { return GetLe32(r + 60); }
    const uint8_t* group(uint32_t g) const { return r + 64 + 16 * g; }
    uint32_t kind(uint32_t g) const
    {
        uint32_t k = GetLe16(group(g) + 4);
        return k <= 16 ? k : 0;
    }
};

uint16_t Ms16(uint32_t ms) { return static_cast<uint16_t>(std::min<uint32_t>(ms, 0xFFFF)); }

class NodeStep {
public:
    // Built anew for each call; everything that must last lives in SrNodeMode[i].
    NodeStep(int i) : s_(SrNodeMode[i]), n_ {SrTvcanCfg + kHead + kNodeSize * static_cast<uint32_t>(i)}, i_(i) {}

    void Run(bool run_entry)
    {
        // On entry into PLC mode 2 an exchanging node goes back to mode 4, which requests its data
        // again and resends every output.
        if (run_entry && s_.mode == 5)
            s_.mode = 4;
        // Runs before every step and may set mode 0, so a restarted node starts over in this same
        // call.
        Prologue();
        switch (s_.mode) {
        case 0:
            if (Net_ReqQG(n_.id())) {
                Set(ST_NOT_HEARD | ST_NOT_SET_UP);
                Stamp();
                s_.mode = 1;
            }
            break;
        case 1: Identify(); break;
        case 2: Configure(); break;
        case 3: Accepted(); break;
        case 4:
            if (SR(5) != 0 && Net_ReqAQG(n_.id())) {
                s_.resend = 1;
                s_.group = 0;
                Positions();
                s_.mode = 5;
            }
            break;
        case 5: Exchange(); break;
        // Hold-off after a wrong type or revision or a refused set-up: after 100000 counts of the
        // free-running counter the node starts over.
        case 6:
            if (Elapsed() > 100000)
                s_.mode = 0;
            break;
        default: s_.mode = 0; break;
        }
    }

private:
    TvcanNodeState& s_;
    Node n_;
    int i_;

    uint16_t Status() const { return RioGetStatus(n_.status()); }
    void Set(uint16_t bits) { RioSetStatus(n_.status(), Status() | bits); }
    void Clear(uint16_t bits) { RioSetStatus(n_.status(), Status() & static_cast<uint16_t>(~bits)); }
    void Stamp() { s_.stamp = FPGA_GetFrt(); }
    uint32_t Elapsed() const { return FPGA_GetFrt() - s_.stamp; }
    void Positions()
    {
        s_.di = n_.di();
        s_.ai = n_.ai();
        s_.dq = n_.dq();
        s_.aq = n_.aq();
    }

    // The node's first four words of global data; false when none can be read.
    bool Read(uint16_t w[4])
    {
        uint8_t b[8];
        if (!Net_GetQG(n_.id(), 0, b, 4))
            return false;
        for (int i = 0; i < 4; ++i)
            w[i] = GetLe16(b + 2 * i);
        return true;
    }

    // Copies node word 0 into the status word 16 past the node's status reference.
    void Word0(uint16_t w0) { RioSetStatus(n_.status() + 16, w0); }

    void Prologue()
    {
        uint16_t w[4];
        if (!Read(w))
            return;
        if (w[2] & 0x0800)
            Set(ST_ASKS);
        // ST_RESTARTED is set and not cleared here, so a later restart flag acts only after that
        // bit has been cleared.
        if ((w[2] & 0x8000) && !(Status() & ST_RESTARTED)) {
            Set(ST_RESTARTED);
            s_.mode = 0;
        }
        Word0(w[0]);
    }

    void Identify()
    {
        uint16_t w[4];
        if (!Read(w)) {
            // No reply within 10000 counts starts the node over.
            if (Elapsed() > 10000)
                s_.mode = 0;
            return;
        }
        Clear(ST_NOT_HEARD);
        // Word 3 holds the node type in its low byte and the revision in its high byte.
        if ((w[3] & 0xFF) != kNodeType) {
            Set(ST_TYPE);
            Stamp();
            s_.mode = 6;
            return;
        }
        Clear(ST_TYPE);
        if ((w[3] >> 8) < kMinRevision) {
            Set(ST_REVISION);
            Stamp();
            s_.mode = 6;
            return;
        }
        Clear(ST_REVISION);
        s_.group = 0;
        s_.mode = 2;
    }

    void Configure()
    {
        // Resumes at s_.group after a refused put; all eight slots are sent, an unused kind as
        // zeros.
        for (; s_.group < 8; ++s_.group) {
            uint8_t b[8] = {};
            uint32_t g = s_.group;
            if (n_.kind(g) != 0) {
                const uint8_t* gr = n_.group(g);
                std::memcpy(b, gr, 4);
                b[4] = gr[4];
                // The time's unit goes in the low nibble of byte 6; for group 0 the heartbeat's
                // unit goes in the high nibble, e.g. 1500 ms gives 150 in units of 10 ms and 30000
                // ms gives 30 in seconds, so b[6] = 0x20.
                uint8_t unit = SrTimeEncode(GetLe32(gr + 8), &b[5]);
                b[6] = unit & 0x0F;
                if (g == 0) {
                    uint8_t hb_unit = SrTimeEncode(n_.heartbeat(), &b[7]);
                    b[6] = static_cast<uint8_t>(b[6] | hb_unit << 4);
                }
            }
            if (!Net_PutIG(n_.id(), static_cast<int>(4 * g), b, 4 | NET_OFFSET_CODES))
                return;
        }
        if (Net_ReqQG(n_.id())) {
            Stamp();
            s_.mode = 3;
        }
    }

    void Accepted()
    {
        uint16_t w[4];
        // While there is no reply or bit 0 of word 2 is set, the node gets 50000 counts before
        // starting over.
        if (!Read(w) || (w[2] & 1)) {
            if (Elapsed() > 50000)
                s_.mode = 0;
            return;
        }
        Word0(w[0]);
        // A zero low byte in word 0 means the set-up was accepted; otherwise the node is held off
        // in mode 6.
        if ((w[0] & 0xFF) == 0) {
            Clear(ST_NOT_SET_UP);
            s_.mode = 4;
        } else {
            Stamp();
            s_.mode = 6;
        }
    }

    // Reads n words of the node's analog data from word 4g into the input area at ref.
    void Input(uint32_t g, uint32_t n, uint32_t ref, bool digital)
    {
        uint8_t b[8];
        if (!Net_GetAQG(n_.id(), static_cast<int>(4 * g), b, static_cast<int>(n)))
            return;
        // In IEC mode each digital word is spread out one bit per byte.
        if (RioIecMode() && digital) {
            if (uint8_t* p = RioPlace(ref, 16 * n))
                Valtrix_Bit_To_Byte(b, p, 16 * n);
        } else if (uint8_t* p = RioPlace(ref, 2 * n)) {
            std::memcpy(p, b, 2 * n);
        }
    }

    // false when the send was refused.
    bool Output(uint32_t g, uint32_t n, uint32_t ref, uint32_t first, bool digital)
    {
        uint8_t words[8] = {};
        uint8_t* copy = nullptr;
        if (RioIecMode()) {
            // ref and first count bits, so this is the group's byte offset in the node's area,
            // e.g. first 0 and ref 32 give byte 4.
            uint32_t at = (ref - first) / 8;
            if (digital) {
                const uint8_t* p = RioPlace(ref, 16 * n);
                // With no place for the data the group counts as done and is not retried.
                if (!p)
                    return true;
                Valtrix_Byte_To_Bit(p, words, 16 * n);
                copy = at + 2 * n <= sizeof OutRegQ[0] ? OutRegQ[i_] + at : nullptr;
            } else {
                const uint8_t* p = RioPlace(ref, 2 * n);
                if (!p)
                    return true;
                std::memcpy(words, p, 2 * n);
                copy = at + 2 * n <= sizeof OutRegAQ[0] ? OutRegAQ[i_] + at : nullptr;
            }
        } else {
            const uint8_t* p = RioPlace(ref, 2 * n);
            if (!p)
                return true;
            std::memcpy(words, p, 2 * n);
            copy = RioOldPlace(ref, 2 * n);
        }
        // Unchanged since the last send and no resend due: nothing is sent.
        if (!s_.resend && copy && std::memcmp(copy, words, 2 * n) == 0)
            return true;
        if (!Net_PutAIG(n_.id(), static_cast<int>(4 * g), words, static_cast<int>(n) | NET_OFFSET_CODES))
            return false;
        // The shadow is updated only after an accepted send, so a refused change is sent again.
        if (copy)
            std::memcpy(copy, words, 2 * n);
        return true;
    }

    void Exchange()
    {
        if (SR(5) == 0) {
            s_.mode = 4;
            return;
        }
        for (; s_.group < n_.groups(); ++s_.group) {
            uint32_t g = s_.group;
            const SrIoInfoEntry& k = SrIoInfo[n_.kind(g)];
            // Each direction carries either digital or analog words, chosen by which count the
            // kind has.
            uint32_t n_in = k.di ? k.di : k.ai, n_out = k.dq ? k.dq : k.aq;
            uint32_t& in_pos = k.di ? s_.di : s_.ai;
            uint32_t& out_pos = k.dq ? s_.dq : s_.aq;
            if (n_out && !Output(g, n_out, out_pos, k.dq ? n_.dq() : n_.aq(), k.dq != 0))
                return;  // this group again at the next call, its positions unchanged
            if (n_in) {
                Input(g, n_in, in_pos, k.di != 0);
                // Positions advance 16 per word whether or not the read succeeded.
                in_pos += 16 * n_in;
            }
            out_pos += 16 * n_out;
        }
        // 0 on a resend cycle, otherwise a quarter of the heartbeat, rounded, e.g. 1000 ms gives
        // 250.
        Net_PutIHB(n_.id(), s_.resend ? 0 : Ms16((n_.heartbeat() + 2) / 4));
        NetNodeData& e = Net_Data[n_.id()];
        // Set once; a counter value of 0 is stored as 0xFFFFFFFF so that 0 keeps meaning unset.
        if (e.gd_time == 0) {
            uint32_t now = FPGA_GetFrt();
            e.gd_time = now ? now : 0xFFFFFFFFu;
        }
        // A missed heartbeat starts the node over from mode 0.
        if (!Net_GetQHB(n_.id(), Ms16(n_.heartbeat()))) {
            s_.mode = 0;
        } else if (!s_.resend) {
            if (Status() & ST_SEND)
                s_.resend = 1;
        } else {
            Clear(ST_SEND);
            s_.resend = 0;
        }
        // The next cycle starts at group 0 with the positions reloaded from the record.
        s_.group = 0;
        Positions();
    }
};

}  // namespace

// Rounds to the nearest unit: 1234 ms gives 123 in unit 0, 3000 ms gives 30 in unit 1; above
// 255000 ms the value stays at 255.
uint8_t SrTimeEncode(uint32_t ms, uint8_t* value)
{
    if (ms <= 2550) {
        *value = static_cast<uint8_t>((ms + 5) / 10);
        return 0;
    }
    if (ms <= 25500) {
        *value = static_cast<uint8_t>((ms + 50) / 100);
        return 1;
    }
    *value = ms <= 255000 ? static_cast<uint8_t>((ms + 500) / 1000) : 255;
    return 2;
}

int Sr_TvcanInit(const uint8_t* config)
{
    SrTvcanCfg = nullptr;
    SrTvcanSize = 0;
    IoRecordView r {};
    // Looks at most 35 records and stops at the first one that cannot be read.
    for (int n = 0; n < 35; ++n) {
        if (!IoConfigRecordAt(config, n, r))
            return 0;
        if (r.type != kRecordType)
            continue;
        if (r.length == 0 || r.length < 6)
            return 0;
        uint16_t count = GetLe16(r.data + 4);
        // A node list longer than the record downloaded is refused whole.
        if (count > SR_NODES || r.length < kHead + kNodeSize * count)
            return 0;
        SrTvcanCfg = r.data;
        SrTvcanSize = r.length;
        for (int i = 0; i < count; ++i)
            SrNodeMode[i] = TvcanNodeState {};
        SrPlcMode = 0;
        return 1;
    }
    return 0;
}

int Sr_TvcanIo()
{
    if (RioIecWaiting() || SrTvcanSize == 0)
        return 0;
    // A node-list word of 0xFFFF switches the family off until Sr_TvcanInit runs again.
    if (GetLe16(SrTvcanCfg + 2) == 0xFFFF) {
        SrTvcanSize = 0;
        return 0;
    }
    bool run_entry = SR(5) == 2 && SrPlcMode != 2;
    SrPlcMode = SR(5);
    uint16_t count = std::min<uint16_t>(NodeCount(), SR_NODES);
    for (int i = 0; i < count; ++i) {
        // The node id is the record's first word.
        if (GetLe16(SrTvcanCfg + kHead + kNodeSize * static_cast<uint32_t>(i)) >= NET_NODES)
            continue;  // a node id the network has no entry for
        NodeStep(i).Run(run_entry);
    }
    return 1;
}
