#include "ladder/logic_fast.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ladder/logic_inline.h"
#include "ladder/logic_internal.h"

namespace fast {

bool enabled = true;
uint32_t* slot = nullptr;
Rec* pool = nullptr;

namespace {

uint32_t generation = 0;

// Records for up to one instruction in two words (most programs have fewer instructions), so the
// table takes at most 14 bytes per program word (7 times the program) and 20 KB more: past that
// a run ends and the rest of the program stays on the general path.
constexpr uint32_t MaxRecords(uint32_t words) { return words / 2 + 1024; }

// What the table was made for.
struct Key {
    const uint8_t* prog = nullptr;
    uint32_t words = 0;
    uint8_t ref16 = 0;
    bool enabled = false;
    uint32_t generation = 0;
    bool operator==(const Key&) const = default;
};
Key key;
bool have = false;
uint32_t slot_words = 0;  // entries allocated, at least key.words + 1
uint32_t pool_count = 0;
uint32_t pool_capacity = 0;

// One decoded instruction: the opcode (a contact word counts as the contact instruction), its
// length, and its operands resolved.
struct Ins {
    uint16_t op = 0;
    uint32_t len = 0;
    uint32_t a = 0, b = 0;
    uint8_t mask = 0;
};

constexpr uint16_t CONTACT_WORD_FIRST = 1024;

// Reads the instruction at ip with the general path's own operand readers, on the stream checked
// against the end of the program: false for an opcode outside the fast set, or for an operand
// the general path would stop on.
template <uint8_t Ref16>
bool DecodeIns(uint32_t ip, Ins& ins)
{
    using namespace inplace;
    LocalRegs<Ref16, true> r {logic_program + 2 * static_cast<size_t>(ip), 0, 0, logic_program,
                              logic_program + 2 * static_cast<size_t>(logic_words), logic_words};
    uint16_t w;
    if (!Prog_Next(r, w))
        return false;
    LogicBit bit {};
    uint16_t v = 0;
    bool ok = true;
    if (w >= CONTACT_WORD_FIRST) {
        const uint32_t at = w - CONTACT_WORD_FIRST;
        ins = {OP_CONTACT, 1, at / 8, 0, Bit_Mask(at % 8)};
        return true;
    }
    ins.op = w;
    switch (w) {
    case OP_CONTACT:
    case OP_COIL:
    case OP_COIL_PT:
    case OP_COIL_NT:
    case OP_COIL_SET:
    case OP_COIL_RESET:
    case OP_COIL_NOT:
        ok = Opd_Bit(r, bit, Esc::No);
        ins.a = bit.byte;
        ins.mask = Bit_Mask(bit.bit);
        break;
    case OP_LD_WORD:
    case OP_ST_WORD: ok = Opd_Word(r, ins.a); break;
    case OP_LD_IMM:
        ok = Opd_Imm16(r, v);
        ins.b = v;
        break;
    case OP_LD_DWORD:
    case OP_ST_DWORD: ok = Opd_Word(r, ins.a, 2); break;
    case OP_LD_IMM_DWORD: ok = Opd_Imm32(r, ins.b); break;
    case OP_MOVE_WORD: ok = Opd_Word(r, ins.a) && Opd_Word(r, ins.b); break;
    case OP_MOVE_IMM:
        ok = Opd_Word(r, ins.a) && Opd_Imm16(r, v);
        ins.b = v;
        break;
    case OP_SKIP_IF_OFF:
        // Only a skip that stays inside the program: the general path stops on the others.
        ok = Opd_Imm16(r, v) && r.Ip() + static_cast<uint32_t>(v) <= logic_words;
        ins.a = r.Ip() + v;
        break;
#define LOGIC_FAST_PLAIN_CASE(name, op, fn) case op:
        LOGIC_FAST_PLAIN(LOGIC_FAST_PLAIN_CASE)
#undef LOGIC_FAST_PLAIN_CASE
        break;
    default: return false;
    }
    ins.len = r.Ip() - ip;
    return ok;
}

Kind Single(uint16_t op)
{
    switch (op) {
    case inplace::OP_CONTACT: return CONTACT;
    case inplace::OP_COIL: return COIL;
    case inplace::OP_COIL_PT: return COIL_PT;
    case inplace::OP_COIL_NT: return COIL_NT;
    case inplace::OP_COIL_SET: return COIL_SET;
    case inplace::OP_COIL_RESET: return COIL_RESET;
    case inplace::OP_COIL_NOT: return COIL_NOT;
    case inplace::OP_LD_DWORD: return LDD;
    case inplace::OP_LD_IMM_DWORD: return LDKD;
    case inplace::OP_ST_DWORD: return STD;
    case inplace::OP_LD_WORD: return LD;
    case inplace::OP_LD_IMM: return LDK;
    case inplace::OP_ST_WORD: return ST;
    case inplace::OP_MOVE_WORD: return MOV;
    case inplace::OP_MOVE_IMM: return MOVK;
    case inplace::OP_SKIP_IF_OFF: return SKIP;
#define LOGIC_FAST_PLAIN_KIND(name, op, fn) \
    case op: return PLAIN_##name;
        LOGIC_FAST_PLAIN(LOGIC_FAST_PLAIN_KIND)
#undef LOGIC_FAST_PLAIN_KIND
    default: return KIND_COUNT;
    }
}

// The idioms' kinds follow their operations' opcodes.
static_assert(SUB_K - ADD_K == inplace::OP_SUB_I - inplace::OP_ADD_I &&
              MUL_K - ADD_K == inplace::OP_MUL_I - inplace::OP_ADD_I && MUL_W - ADD_W == MUL_K - ADD_K &&
              SUB_W - ADD_W == SUB_K - ADD_K);
static_assert(NE_K - EQ_K == inplace::OP_NE_I - inplace::OP_EQ_I &&
              LT_K - EQ_K == inplace::OP_LT_I - inplace::OP_EQ_I &&
              GT_K - EQ_K == inplace::OP_GT_I - inplace::OP_EQ_I &&
              LE_K - EQ_K == inplace::OP_LE_I - inplace::OP_EQ_I &&
              GE_K - EQ_K == inplace::OP_GE_I - inplace::OP_EQ_I && GE_W - EQ_W == GE_K - EQ_K);

// The idioms: LD a; LDK k | LD b; then ADDI/SUBI/MULI; ST d, or an INT compare and a coil
// (after a contact, or not). A record only for the whole run; a partial one is left to the
// records of its own instructions.
template <uint8_t Ref16>
bool Idiom(uint32_t ip, const Ins& first, Rec& rec, uint32_t& len)
{
    using namespace inplace;
    uint32_t at = ip;
    uint8_t pre = 0;
    Ins ld = first;
    if (first.op == OP_CONTACT) {
        at += first.len;
        if (!DecodeIns<Ref16>(at, ld))
            return false;
        pre = 1;
    }
    if (ld.op != OP_LD_WORD)
        return false;
    Ins second, op, last;
    at += ld.len;
    if (!DecodeIns<Ref16>(at, second) || (second.op != OP_LD_IMM && second.op != OP_LD_WORD))
        return false;
    at += second.len;
    if (!DecodeIns<Ref16>(at, op))
        return false;
    at += op.len;
    if (!DecodeIns<Ref16>(at, last))
        return false;
    at += last.len;
    const bool imm = second.op == OP_LD_IMM;
    const uint32_t b = imm ? second.b : second.a;
    Kind k;
    if (op.op >= OP_ADD_I && op.op <= OP_MUL_I && last.op == OP_ST_WORD && !pre) {
        k = static_cast<Kind>((imm ? ADD_K : ADD_W) + (op.op - OP_ADD_I));
        rec = {k, 0, 0, 0, ip, ld.a, b, last.a};
    } else if (op.op >= OP_EQ_I && op.op <= OP_GE_I && last.op == OP_COIL) {
        k = static_cast<Kind>((imm ? EQ_K : EQ_W) + (op.op - OP_EQ_I));
        rec = {k, last.mask, 0, pre, ip, ld.a, b, last.a};
    } else {
        return false;
    }
    len = at - ip;
    return true;
}

template <uint8_t Ref16>
bool DecodeRec(uint32_t ip, Rec& rec, uint32_t& len)
{
    Ins first;
    if (!DecodeIns<Ref16>(ip, first))
        return false;
    if (Idiom<Ref16>(ip, first, rec, len))
        return true;
    if (first.op == inplace::OP_CONTACT) {
        Ins coil;
        if (DecodeIns<Ref16>(ip + first.len, coil) && coil.op == inplace::OP_COIL) {
            rec = {CONTACT_COIL, first.mask, coil.mask, 0, ip, first.a, coil.a, 0};
            len = first.len + coil.len;
            return true;
        }
    }
    const Kind k = Single(first.op);
    if (k == KIND_COUNT)
        return false;
    rec = {k, first.mask, 0, 0, ip, first.a, first.b, 0};
    len = first.len;
    return true;
}

void Drop()
{
    std::free(slot);
    std::free(pool);
    slot = nullptr;
    pool = nullptr;
    slot_words = pool_count = pool_capacity = 0;
    have = false;
}

// Room for records up to count; false when the memory is not there.
bool Grow(uint32_t count)
{
    if (count <= pool_capacity)
        return true;
    const uint32_t most = MaxRecords(key.words);
    if (count > most)
        return false;
    const uint32_t want = std::min(pool_capacity ? 2 * pool_capacity : 256, most);
    void* p = std::realloc(pool, sizeof(Rec) * static_cast<size_t>(want));
    if (!p)
        return false;
    pool = static_cast<Rec*>(p);
    pool_capacity = want;
    return true;
}

}  // namespace

bool Use(uint8_t ref16)
{
    const Key want {logic_program, logic_words, ref16, enabled, generation};
    if (!enabled || !logic_program)
        return false;
    if (have && key == want)
        return true;
    const uint32_t entries = logic_words + 1;
    if (entries > slot_words || entries < slot_words / 4) {  // a much smaller program gives memory back
        std::free(slot);
        slot = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * static_cast<size_t>(entries)));
        if (!slot) {
            Drop();
            return false;
        }
        slot_words = entries;
    }
    std::memset(slot, 0, sizeof(uint32_t) * static_cast<size_t>(entries));
    slot[logic_words] = SLOT_GENERAL;  // the end: the fetch there stops the program
    pool_count = SLOT_FIRST_REC;       // the first entries are the markers, never records
    if (pool_capacity > MaxRecords(logic_words)) {  // nor records it could not fill
        std::free(pool);
        pool = nullptr;
        pool_capacity = 0;
    }
    key = want;
    if (!Grow(SLOT_FIRST_REC)) {
        Drop();
        return false;
    }
    have = true;
    return true;
}

uint32_t Decode(uint32_t ip)
{
    if (slot[ip] != SLOT_UNDECODED)
        return slot[ip];
    const uint32_t first = pool_count;
    // The run: a record for each offset reached, until one that has its record already or that
    // is general; then the record that leaves the run (none when the run is empty).
    for (;;) {
        // Room for this record and the one that may have to end the run after it.
        if (!Grow(pool_count + 2)) {
            if (pool_count == first)
                return slot[ip] = SLOT_GENERAL;
            pool[pool_count++] = {EXIT, 0, 0, 0, ip, 0, 0, 0};  // the room kept for it
            break;
        }
        const uint32_t e = slot[ip];
        if (e >= SLOT_FIRST_REC) {
            pool[pool_count++] = {LINK, 0, 0, 0, ip, 0, e, 0};
            break;
        }
        Rec rec;
        uint32_t len = 0;
        if (e == SLOT_GENERAL || !(key.ref16 ? DecodeRec<1>(ip, rec, len) : DecodeRec<0>(ip, rec, len))) {
            slot[ip] = SLOT_GENERAL;
            if (pool_count == first)
                return SLOT_GENERAL;
            pool[pool_count++] = {EXIT, 0, 0, 0, ip, 0, 0, 0};
            break;
        }
        slot[ip] = pool_count;
        pool[pool_count++] = rec;
        ip += len;
    }
    return first;
}

uint32_t SlotWords() { return have ? key.words + 1 : 0; }
uint32_t RecordCount() { return have ? pool_count - SLOT_FIRST_REC : 0; }

void Changed() { ++generation; }

}  // namespace fast

void Logic_ProgramChanged() { fast::Changed(); }
