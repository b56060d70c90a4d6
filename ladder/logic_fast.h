// The running program's pre-decoded form: what the scan loop runs without reading and checking
// operands again at every scan.
//
// Records are laid out in runs: from an offset on, the records of the instructions that follow
// one another, so that the scan goes from one to the next without looking anything up, and a
// run ends in a record that leaves it (for an offset that has a record in another run already, or
// whose instruction is general). A side table holds one entry per word offset of the program (and
// one for its end): not decoded yet, general, or the index of the record that starts there. The
// runs are made as the scan first reaches each offset, so a jump to any offset, the middle of an
// instruction or of an idiom included, uses that offset's own entry. A record is the instruction
// (or the instructions of a frequent idiom) at its offset, with its operands already resolved to
// image positions and checked. An offset whose instruction the general path could stop on
// because of an operand (a reference outside the image, words past the end of the program), or
// whose opcode is not among those below, is general: the scan loop reads and runs it as ever.
// What a record checks at run time (the stack depths its instructions need) it checks up front;
// when that fails the loop runs the same offset on the general path instead, which then stops
// exactly where and how it would have.
//
// The form belongs to one program image, reference mode and generation: a scan of any other, or
// after Logic_ProgramChanged(), starts the table again.
#pragma once

#include <cstdint>

namespace fast {

// Record kinds. CMP_* and ALU_* come in pairs: the second operand an immediate (K) or a
// register (W).
#define LOGIC_FAST_KINDS(X) \
    X(CONTACT)              \
    X(COIL)                 \
    X(COIL_PT)              \
    X(COIL_NT)              \
    X(COIL_SET)             \
    X(COIL_RESET)           \
    X(COIL_NOT)             \
    X(LD)                   \
    X(LDK)                  \
    X(ST)                   \
    X(MOV)                  \
    X(MOVK)                 \
    X(LDD)                  \
    X(LDKD)                 \
    X(STD)                  \
    X(CONTACT_COIL)         \
    X(ADD_K)                \
    X(SUB_K)                \
    X(MUL_K)                \
    X(ADD_W)                \
    X(SUB_W)                \
    X(MUL_W)                \
    X(EQ_K)                 \
    X(NE_K)                 \
    X(LT_K)                 \
    X(GT_K)                 \
    X(LE_K)                 \
    X(GE_K)                 \
    X(EQ_W)                 \
    X(NE_W)                 \
    X(LT_W)                 \
    X(GT_W)                 \
    X(LE_W)                 \
    X(GE_W)                 \
    X(SKIP)                 \
    X(LINK)                 \
    X(EXIT)

// The in-place instructions without operands, each a record of its own kind that runs the
// instruction itself: X(name, opcode, instruction of ladder/logic_inline.h).
#define LOGIC_FAST_PLAIN(X)          \
    X(NOT, 32, Not)                  \
    X(PF_ON, 33, PfOn)               \
    X(PF_OFF, 34, PfOff)             \
    X(OR, 35, Or)                    \
    X(AND, 36, And)                  \
    X(POP, 55, Pop)                  \
    X(REPUSH, 56, Repush)            \
    X(AND_NOT, 60, AndNot)           \
    X(OR_NOT, 61, OrNot)             \
    X(NAND, 62, Nand)                \
    X(NOR, 63, Nor)                  \
    X(BRANCH_OR, 64, BranchOr)       \
    X(BRANCH_AND, 65, BranchAnd)     \
    X(ADD_I, 120, AddI)              \
    X(SUB_I, 121, SubI)              \
    X(MUL_I, 122, MulI)              \
    X(ADD_D, 124, AddD)              \
    X(SUB_D, 125, SubD)              \
    X(MUL_D, 126, MulD)              \
    X(EQ_I, 160, EqI)                \
    X(NE_I, 161, NeI)                \
    X(LT_I, 162, LtI)                \
    X(GT_I, 163, GtI)                \
    X(LE_I, 164, LeI)                \
    X(GE_I, 165, GeI)                \
    X(EQ_D, 166, EqD)                \
    X(NE_D, 167, NeD)                \
    X(LT_D, 168, LtD)                \
    X(GT_D, 169, GtD)                \
    X(LE_D, 170, LeD)                \
    X(GE_D, 171, GeD)                \
    X(EQ_R, 172, EqR)                \
    X(NE_R, 173, NeR)                \
    X(LT_R, 174, LtR)                \
    X(GT_R, 175, GtR)                \
    X(LE_R, 176, LeR)                \
    X(GE_R, 177, GeR)

enum Kind : uint8_t {
#define LOGIC_FAST_ENUM(name) name,
    LOGIC_FAST_KINDS(LOGIC_FAST_ENUM)
#undef LOGIC_FAST_ENUM
#define LOGIC_FAST_PLAIN_ENUM(name, op, fn) PLAIN_##name,
    LOGIC_FAST_PLAIN(LOGIC_FAST_PLAIN_ENUM)
#undef LOGIC_FAST_PLAIN_ENUM
        KIND_COUNT
};

// One record, 20 bytes whatever the target: image positions as offsets, no pointers.
//   CONTACT      a byte, mask                  COIL_* a byte, mask (COIL the plain coil)
//   LD, ST       a word                        LDK    b value
//   LDD, STD     a first word of two           LDKD   b value
//   MOV          a destination, b source       MOVK   a destination, b value
//   CONTACT_COIL a contact byte, mask; b coil byte, mask2
//   ALU_*        a word; b value (K) or word (W); c destination word
//   CMP_*        a word; b value (K) or word (W); c coil byte, mask; pre 1 when a contact
//                leads the idiom (its power flow, replaced by the compare's, never counts)
//   SKIP         a the offset the skip goes to when the power flow is off
//   PLAIN_*      nothing: the instruction reads no operand
//   LINK         b the record to go on with (the one of offset ip)
//   EXIT         the general path (or the table) from offset ip on
struct Rec {
    uint8_t kind;
    uint8_t mask;
    uint8_t mask2;
    uint8_t pre;
    uint32_t ip;  // the word offset the record starts at
    uint32_t a;
    uint32_t b;
    uint32_t c;
};
static_assert(sizeof(Rec) == 20);

constexpr uint32_t SLOT_UNDECODED = 0;
constexpr uint32_t SLOT_GENERAL = 1;
constexpr uint32_t SLOT_FIRST_REC = 2;  // entries from here on index the records

// The table of the running program (the globals of ladder/logic_internal.h), kept or started
// again; false when no table could be had (the scan then takes the general path throughout).
bool Use(uint8_t ref16);

// Decodes the offset (a word index, at most the program's words) and the run that starts there,
// and gives its entry.
uint32_t Decode(uint32_t ip);

// Whether records are made at all (the general path throughout when false; for comparisons).
extern bool enabled;

// Starts the table again at the next scan.
void Changed();

// The table's current arrays (an entry for every offset up to the program's words).
extern uint32_t* slot;
extern Rec* pool;

// Words and records held now, for measurements.
uint32_t SlotWords();
uint32_t RecordCount();

}  // namespace fast
