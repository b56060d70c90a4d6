/*
 * Runs the IEC application's compiled code: T5VMTic_Run executes one program, or the exec buffer
 * as program 0, over the database's typed segments, together with the call stack, SFC steps and
 * transitions, external variables, locks and debugging state. Before each instruction the general
 * step may hand control to one of two quicker loops over the same frequent instructions.
 * RunDecoded works from a table decoded once per database, cached in a shared list and in each
 * thread and checked against a generation counter; RunFrequent decodes as it goes. Either loop
 * stops at the first instruction it cannot check and leaves it to the general step, which runs it
 * or stops with its log entry. Every run rebuilds a Vm from the database tables through LoadVm,
 * and T5VMTic_StepLimit counts the instructions of all three paths alike.
 */
#include "iec/vm/t5vmtic.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/util.h"
#include "iec/blocks/t5vmstf.h"
#include "iec/blocks/t5vmstr.h"
#include "iec/vm/t5vm.h"
#include "iec/vm/t5tools.h"
#include "iec/vm/t5vmcnv.h"
#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmfbl.h"
#include "iec/vm/t5vmlog.h"
#include "iec/vm/t5vmmap.h"
#include "iec/vm/t5vmprg.h"

// Instructions one run may execute, counted the same way by the general step and by both quick
// loops; 0 means no limit. A run that goes past it stops with the error flag set.
uint32_t T5VMTic_StepLimit = 0;
// Chooses the loops a run may use. GeneralOnly sends every instruction through the general step,
// and All lets a program run use the decoded form. Any other value, and program 0 under All, uses
// only the frequent loop besides the general step.
T5VMTicPath T5VMTic_Path = T5VMTicPath::All;

namespace {

// Marks an unassigned opcode value in OPERANDS; T5VMTic_OperandCount also returns it for values
// above T5OP_MAX.
constexpr uint8_t NONE = 0xFF;

// A run of consecutive opcodes, first to last, sharing one fixed operand count. Variable-length
// instructions add their own trailing words on top of it.
struct Range {
    uint16_t first, last;
    uint8_t operands;
};

// Every assigned opcode with the operand words of its fixed part.
constexpr Range ASSIGNED[] = {
    {1, 3, 2},       {4, 14, 3},      {19, 22, 3},     {27, 43, 3},     {44, 48, 2},     {55, 64, 3},
    {65, 66, 2},     {67, 67, 1},     {68, 68, 0},     {107, 107, 2},   {110, 112, 2},   {113, 121, 3},
    {126, 129, 3},   {134, 150, 3},   {151, 155, 2},   {161, 169, 3},   {187, 190, 1},   {193, 193, 2},
    {196, 197, 3},   {200, 200, 2},   {203, 204, 3},   {205, 205, 4},   {207, 207, 4},   {208, 209, 2},
    {234, 234, 0},   {256, 256, 3},   {257, 259, 0},   {260, 260, 2},   {261, 266, 1},   {267, 268, 2},
    {269, 270, 1},   {271, 272, 3},   {273, 278, 1},   {279, 280, 3},   {281, 282, 1},   {283, 284, 3},
    {285, 285, 2},   {286, 286, 3},   {287, 287, 2},   {288, 289, 2},   {290, 297, 3},   {300, 301, 3},
    {304, 309, 3},   {310, 311, 2},   {312, 315, 3},   {316, 317, 5},   {318, 319, 1},   {320, 321, 2},
    {322, 329, 3},   {332, 333, 3},   {336, 341, 3},   {342, 343, 2},   {344, 347, 3},   {348, 349, 2},
    {350, 357, 3},   {360, 361, 3},   {364, 369, 3},   {370, 371, 2},   {372, 375, 3},   {376, 377, 2},
    {378, 385, 3},   {388, 389, 3},   {392, 397, 3},   {398, 399, 2},   {400, 403, 3},   {404, 405, 2},
    {406, 407, 1},   {408, 409, 2},   {410, 411, 1},   {412, 412, 4},   {413, 413, 3},   {414, 415, 2},
    {416, 416, 1},   {417, 418, 3},   {419, 419, 2},   {420, 420, 1},   {421, 421, 2},   {422, 422, 3},
    {423, 423, 1},   {424, 435, 2},   {436, 437, 2},   {438, 438, 3},   {439, 439, 5},   {440, 440, 3},
    {441, 441, 2},   {442, 453, 2},   {454, 455, 1},   {456, 479, 3},   {480, 480, 9},   {481, 481, 2},
    {482, 505, 3},   {506, 506, 0},   {507, 508, 1},   {509, 511, 3},   {513, 515, 3},   {517, 519, 3},
    {521, 523, 3},   {525, 526, 0},   {527, 527, 3},   {528, 528, 1},   {529, 530, 2},   {531, 532, 3},
    {533, 533, 2},   {534, 534, 0},   {535, 535, 2},   {536, 539, 1},   {540, 541, 2},   {542, 542, 1},
    {543, 543, 2},   {544, 544, 3},   {545, 545, 2},   {546, 546, 1},   {547, 548, 2},   {549, 549, 1},
    {550, 551, 2},   {552, 552, 4},   {553, 553, 2},   {554, 554, 0},   {555, 555, 3},   {556, 563, 3},
    {564, 564, 0},   {565, 565, 1},   {566, 567, 3},   {568, 568, 6},   {569, 569, 2},
};

// Expands ASSIGNED at compile time into one entry per opcode value, with every value no range
// covers left at NONE. The general step and DecodeAt both read the result to learn how many words
// follow an opcode.
constexpr std::array<uint8_t, T5OP_MAX + 1> BuildOperands()
{
    std::array<uint8_t, T5OP_MAX + 1> t{};
    for (auto& v : t)
        v = NONE;
    // A later range that covered the same value would overwrite an earlier one.
    for (const Range& r : ASSIGNED)
        for (unsigned op = r.first; op <= r.last; ++op)
            t[op] = r.operands;
    return t;
}

// Fixed operand words of each opcode, or NONE where unassigned. Index 0 is NONE as well, since no
// range starts at 0.
constexpr std::array<uint8_t, T5OP_MAX + 1> OPERANDS = BuildOperands();

// Counts the unassigned values from 1 to T5OP_MAX, so the assertion below stops the build if a
// range is added, dropped or mistyped.
constexpr unsigned CountUnassigned()
{
    unsigned n = 0;
    for (unsigned op = 1; op <= T5OP_MAX; ++op)
        n += OPERANDS[op] == NONE;
    return n;
}
static_assert(CountUnassigned() == 158, "the instruction set leaves 158 values of 1..569 unassigned");

// Fixed results of a division by zero.
constexpr uint32_t REAL_DIV0 = 0x7CF0BDC2;                  // 1.0e37
constexpr uint64_t LREAL_DIV0 = 0x7FAC7B1F3CAC7433ull;     // 1.0e307
// Iterations a LOOP ... ENDLOOP pair may make. ENDLOOP counts down from this value and falls
// through when it reaches 0, so the body runs at most 1000000 times unless a jump leaves it.
constexpr uint32_t LOOP_COUNT = 1000000;

// A typed segment: p is its first byte and n its number of entries, not bytes. Every index check
// compares against n.
struct Seg {
    uint8_t* p;
    uint32_t n;
};

// Reads entry i as T through memcpy, so entries need no alignment. The index is not checked here;
// callers check it with In first.
template <class T>
inline T Ld(const Seg& s, uint32_t i)
{
    T v;
    std::memcpy(&v, s.p + sizeof(T) * i, sizeof(T));
    return v;
}

// Writes entry i as T and, like Ld, relies on the caller's index check.
template <class T>
inline void St(const Seg& s, uint32_t i, T v)
{
    std::memcpy(s.p + sizeof(T) * i, &v, sizeof(T));
}

// Reads a T at any address without alignment; used for CTSEG data and for the decoded loop's
// operands.
template <class T>
inline T LdAt(const void* p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// The state of one run, rebuilt by LoadVm on each call of T5VMTic_Run. It holds views and counts
// copied from the database tables, the window of code being run, and the scratch values
// instructions share: the pending complex-type destination, the loop counter and the failing
// index.
struct Vm {
    T5VmDb* db;
    T5VmStatus* st;
    // Views of the 8-bit, 16-bit, 32-bit, 64-bit and TIME segments. The opcode cases run REAL on
    // d32 and LREAL on d64, next to the integers.
    Seg d8, d16, d32, d64, tm;
    // One lock byte per variable index, each bit a T5LOCK_ flag of one segment, so one index can
    // be locked in several segments at once.
    uint8_t* lock;
    uint32_t nLock;
    // Entries in the STRINGPTRS table. StrIn also needs T5_String to find a record for the index.
    uint32_t nStr;
    uint8_t* ct;
    uint32_t ctSize;
    T5Program* prg;
    // Highest program number a run accepts. Programs are numbered from 1, so LoadVm keeps this
    // below the table's capacity.
    uint32_t nPrg;
    T5CallFrame* cs;
    uint32_t csLive;   // entries of the live stack
    uint16_t* depth;   // CALLSTACK used count
    T5SfcStep* steps;
    uint32_t nSteps;
    T5SfcTransition* trans;
    uint32_t nTrans;
    // Database offsets of the external variables, indexed from 1; an offset of 0 means no storage.
    uint32_t* xv;
    uint32_t nXv;
    T5FbInstance* fbi;
    // Block instances in use; instance numbers are valid from 1 to nFbi.
    uint32_t nFbi;
    T5CustomFunc* cf;
    uint32_t nCf;
    // The whole database as bytes, and below it its total size. These bound external variables and
    // STRING records found by offset.
    uint8_t* dbBytes;
    uint32_t dbSize;
    // The application's compiled code, shared by all programs. It is null when the database has
    // none, and then only the exec buffer can run.
    const uint8_t* code;
    uint32_t codeSize;
    // Code run as program 0: the caller's buffer or the database's EXECBUF segment.
    const uint8_t* exec;
    uint32_t execSize;
    // The program T5VMTic_Run was asked to run, whose run flags the SFC and program-control
    // instructions read. curProg is the program whose code executes now; it changes on sub-program
    // calls and returns.
    uint16_t runProg;
    uint16_t curProg;
    // Bounds of the code being run. start is the current program's first byte, and end is the end
    // of the whole code or of the exec buffer. Jumps and instruction lengths are checked against
    // both.
    const uint8_t* start;
    const uint8_t* end;
    // CTSEG offset set by opcode 533 for the next immediate whose destination is 0, or -1 when
    // none is pending.
    int64_t pending;
    // Iterations left in the innermost LOOP, and below it the address its body starts at.
    // loopStart stays null until a LOOP runs.
    uint32_t loopCount;
    const uint8_t* loopStart;
    uint32_t bad;   // the index that failed its bound check
};

// Little-endian word k of the instruction words starting at ip.
inline uint16_t Op(const uint8_t* ip, unsigned k) { return GetLe16(ip + 2 * k); }
// A 32-bit immediate spread over two words, high word first: words 0x0001 and 0x0002 give
// 0x00010002.
inline uint32_t Imm32(const uint8_t* ip, unsigned k) { return static_cast<uint32_t>(Op(ip, k)) << 16 | Op(ip, k + 1); }
// Four words, highest first, for the 64-bit immediates.
inline uint64_t Imm64(const uint8_t* ip, unsigned k)
{
    return static_cast<uint64_t>(Imm32(ip, k)) << 32 | Imm32(ip, k + 2);
}

// Replaces the low four bits of the status flags with T5FLAG_ERR, which marks the run as stopped
// on an error.
void ErrorStop(T5VmStatus* st) { st->flags = static_cast<uint16_t>((st->flags & ~0x000F) | T5FLAG_ERR); }

// Log entry with the position word of the instruction at `op`.
void Log(Vm& v, const uint8_t* op, uint16_t code, uint16_t arg)
{
    // The position word is the byte offset of the instruction's first operand from the program
    // start. An opcode at offset 10 logs 12, packed as 12 << 16 | curProg.
    const auto pos = static_cast<uint32_t>((op + 2) - v.start);
    T5VMLog_Push(v.db, code, arg, pos << 16 | v.curProg);
}

// Logs, then stops on error. It returns 0 so the general step can return its result directly.
int Fault(Vm& v, const uint8_t* op, uint16_t code, uint16_t arg)
{
    Log(v, op, code, arg);
    ErrorStop(v.st);
    return 0;
}

// Checks index i against a segment's entry count. On failure it records i as the index the general
// step reports with log code 32.
inline bool In(Vm& v, const Seg& s, uint32_t i)
{
    if (i < s.n)
        return true;
    v.bad = i;
    return false;
}

// Tests one segment's flag in the lock byte of index i.
inline bool Locked(const Vm& v, uint32_t i, uint8_t bit) { return v.lock[i] & bit; }

// --- families over one segment; false when an index lies outside it ---

template <class T, class F>
inline bool Unary(Vm& v, const uint8_t* o, const Seg& s, uint8_t bit, bool guard, F f)
{
    // Operand words are the destination, then the source. Both are checked before anything is
    // written; a guarded form with a locked destination skips only the store.
    const uint32_t d = Op(o, 0), a = Op(o, 1);
    if (!In(v, s, d) || !In(v, s, a))
        return false;
    if (!(guard && Locked(v, d, bit)))
        St<T>(s, d, f(Ld<T>(s, a)));
    return true;
}

template <class T, class F>
inline bool Binary(Vm& v, const uint8_t* o, const Seg& s, uint8_t bit, bool guard, F f)
{
    // d, a and b are the destination and the two sources, all in one segment.
    const uint32_t d = Op(o, 0), a = Op(o, 1), b = Op(o, 2);
    if (!In(v, s, d) || !In(v, s, a) || !In(v, s, b))
        return false;
    if (!(guard && Locked(v, d, bit)))
        St<T>(s, d, f(Ld<T>(s, a), Ld<T>(s, b)));
    return true;
}

template <class T, class F>
inline bool Compare(Vm& v, const uint8_t* o, const Seg& s, bool guard, F f)
{
    // The destination is a BOOL entry in d8 even when the operands lie in another segment. Its
    // index is therefore checked against d8 and its lock against the DATA8 flag, and the result is
    // stored as 1 or 0.
    const uint32_t d = Op(o, 0), a = Op(o, 1), b = Op(o, 2);
    if (!In(v, v.d8, d) || !In(v, s, a) || !In(v, s, b))
        return false;
    if (!(guard && Locked(v, d, T5LOCK_DATA8)))
        St<uint8_t>(v.d8, d, f(Ld<T>(s, a), Ld<T>(s, b)) ? 1 : 0);
    return true;
}

template <class T>
inline bool Move(Vm& v, const uint8_t* o, const Seg& s, uint8_t bit, bool guard)
{
    // A copy is a unary operation with the identity function.
    return Unary<T>(v, o, s, bit, guard, [](T a) { return a; });
}

// Division: a zero divisor logs `code` with the divisor's index and stores `fixed`.
template <class T, class F>
inline bool Divide(Vm& v, const uint8_t* op, const Seg& s, uint8_t bit, bool guard, uint16_t code, T fixed, F f)
{
    // Receives the opcode's address rather than the operands' so Log can compute the position
    // word; the operands start one word later.
    const uint8_t* o = op + 2;
    const uint32_t d = Op(o, 0), a = Op(o, 1), b = Op(o, 2);
    if (!In(v, s, d) || !In(v, s, a) || !In(v, s, b))
        return false;
    // A locked guarded destination is skipped before the divisor is read, so nothing is logged for
    // it.
    if (guard && Locked(v, d, bit))
        return true;
    const T y = Ld<T>(s, b);
    // A zero divisor stores the type's fixed value instead of dividing, logs the divisor's index,
    // and lets the run go on. For REAL this includes -0.0, which compares equal to 0.
    if (y == T(0)) {
        Log(v, op, code, static_cast<uint16_t>(b));
        St<T>(s, d, fixed);
    } else {
        St<T>(s, d, f(Ld<T>(s, a), y));
    }
    return true;
}

// Element base + DINT[i] of a segment; false (bad = i) outside it.
inline bool Element(Vm& v, const Seg& s, uint32_t base, uint32_t i, uint32_t* at)
{
    // The index variable must be a DINT entry. Its value is signed: base 10 with DINT[i] = -3
    // gives element 7.
    if (!In(v, v.d32, i))
        return false;
    const int64_t e = static_cast<int64_t>(base) + Ld<int32_t>(v.d32, i);
    // An element outside the segment reports the index variable, not the element, as the failing
    // index.
    if (e < 0 || e >= s.n) {
        v.bad = i;
        return false;
    }
    *at = static_cast<uint32_t>(e);
    return true;
}

template <class T>
inline bool ArrayRead(Vm& v, const uint8_t* o, const Seg& s, uint8_t bit, bool guard)
{
    // Operands are the destination, the base element and the index variable. The element is read
    // from the destination's own segment.
    const uint32_t d = Op(o, 0);
    uint32_t e;
    if (!In(v, s, d) || !Element(v, s, Op(o, 1), Op(o, 2), &e))
        return false;
    if (!(guard && Locked(v, d, bit)))
        St<T>(s, d, Ld<T>(s, e));
    return true;
}

template <class T>
inline bool ArrayWrite(Vm& v, const uint8_t* o, const Seg& s, uint8_t bit, bool guard)
{
    // Operands are the base element, the index variable and the source. A guarded write tests the
    // element's lock, not the source's.
    const uint32_t a = Op(o, 2);
    uint32_t e;
    if (!In(v, s, a) || !Element(v, s, Op(o, 0), Op(o, 1), &e))
        return false;
    if (!(guard && Locked(v, e, bit)))
        St<T>(s, e, Ld<T>(s, a));
    return true;
}

template <class T>
inline bool TestMask(Vm& v, const uint8_t* o, const Seg& s, bool guard)
{
    // Stores 1 in a BOOL when any bit of the mask is set in the value, else 0.
    return Compare<T>(v, o, s, guard, [](T a, T b) { return (a & b) != 0; });
}

template <class T>
inline bool SetMask(Vm& v, const uint8_t* o, const Seg& s, uint8_t bit, bool guard)
{
    // Operands are the target, the mask, and a BOOL that chooses whether the mask's bits are set
    // or cleared in the target.
    const uint32_t x = Op(o, 0), m = Op(o, 1), c = Op(o, 2);
    if (!In(v, s, x) || !In(v, s, m) || !In(v, v.d8, c))
        return false;
    if (guard && Locked(v, x, bit))
        return true;
    const T mask = Ld<T>(s, m);
    St<T>(s, x, Ld<uint8_t>(v.d8, c) ? static_cast<T>(Ld<T>(s, x) | mask) : static_cast<T>(Ld<T>(s, x) & ~mask));
    return true;
}

// Two's complement wrap without signed overflow.
template <class T>
struct Wrap {
    using U = std::make_unsigned_t<T>;
    // Arithmetic in the unsigned type wraps modulo 2^N, and converting back gives the two's
    // complement result: INT32_MAX + 1 gives INT32_MIN.
    static T Add(T a, T b) { return static_cast<T>(static_cast<U>(a) + static_cast<U>(b)); }
    static T Sub(T a, T b) { return static_cast<T>(static_cast<U>(a) - static_cast<U>(b)); }
    static T Mul(T a, T b) { return static_cast<T>(static_cast<U>(a) * static_cast<U>(b)); }
    static T Neg(T a) { return static_cast<T>(U{0} - static_cast<U>(a)); }
    // Called only with a non-zero divisor; each caller tests for zero before dividing.
    static T Div(T a, T b)
    {
        if constexpr (std::is_signed_v<T>) {
            if (b == T(-1))
                return Neg(a);  // the most negative value divided by -1 wraps to itself
        }
        return static_cast<T>(a / b);
    }
};

// Flips the sign bit instead of computing -a, so 0.0 becomes -0.0 and a NaN keeps its other bits.
float NegF(float a)
{
    uint32_t u;
    std::memcpy(&u, &a, 4);
    u ^= 0x80000000u;
    std::memcpy(&a, &u, 4);
    return a;
}

// The 64-bit counterpart of NegF, for LREAL.
double NegD(double a)
{
    uint64_t u;
    std::memcpy(&u, &a, 8);
    u ^= 0x8000000000000000ull;
    std::memcpy(&a, &u, 8);
    return a;
}

// Reinterprets a bit pattern as a float; it builds the fixed REAL result of a division by zero.
float Bits32(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Reinterprets a bit pattern as a double, for the fixed LREAL result.
double Bits64(uint64_t u)
{
    double f;
    std::memcpy(&f, &u, 8);
    return f;
}

// Real arithmetic in the shape of the integer families': the sign flipped bit-wise, no wrap.
struct RealOps {
    // Used with double only, when the LREAL opcodes pass RealOps to Arith.
    static double Neg(double a) { return NegD(a); }
    static double Add(double a, double b) { return a + b; }
    static double Sub(double a, double b) { return a - b; }
    static double Mul(double a, double b) { return a * b; }
    static double Div(double a, double b) { return a / b; }
};

// The 64-bit, LREAL, 16-bit and 8-bit operations share one layout from the first opcode of their
// type: negate, multiply, divide, add and subtract at +0 to +8; greater, greater or equal, equal
// and not equal at +12, +16, +18 and +20. Each comes in two forms, the first one guarded by its
// destination's lock. A zero divisor logs divCode and stores divFixed.
template <class T, class Ops = Wrap<T>>
bool Arith(Vm& v, const uint8_t* op, unsigned rel, const Seg& s, uint8_t bit, uint16_t divCode, T divFixed)
{
    // o addresses the operands; op is kept for Divide's log entry.
    const uint8_t* o = op + 2;
    // Even offsets are the guarded forms, so for the 64-bit family opcode 288 is the guarded
    // negate and 289 the unguarded one.
    const bool guard = rel % 2 == 0;
    // Dropping the low bit picks the operation. Opcode 305 is 288 + 17: the offset is odd, so
    // unguarded, and 16 selects greater or equal.
    switch (rel & ~1u) {
    case 0: return Unary<T>(v, o, s, bit, guard, Ops::Neg);
    case 2: return Binary<T>(v, o, s, bit, guard, Ops::Mul);
    case 4: return Divide<T>(v, op, s, bit, guard, divCode, divFixed, Ops::Div);
    case 6: return Binary<T>(v, o, s, bit, guard, Ops::Add);
    case 8: return Binary<T>(v, o, s, bit, guard, Ops::Sub);
    case 12: return Compare<T>(v, o, s, guard, [](T a, T b) { return a > b; });
    case 16: return Compare<T>(v, o, s, guard, [](T a, T b) { return a >= b; });
    case 18: return Compare<T>(v, o, s, guard, [](T a, T b) { return a == b; });
    // Offsets 20 and 21, the highest the callers pass, arrive here as not equal.
    default: return Compare<T>(v, o, s, guard, [](T a, T b) { return a != b; });
    }
}

// The unsigned forms: greater, greater or equal, multiply and divide from the first opcode of
// their type, and the same four guarded by their destination's lock four above.
template <class T>
bool UnsignedArith(Vm& v, const uint8_t* op, unsigned rel, const Seg& s, uint8_t bit, uint16_t divCode, T divFixed)
{
    const uint8_t* o = op + 2;
    // Offsets 4 to 7 are the guarded copies. Opcode 495 is 490 + 5: a guarded greater or equal on
    // the 16-bit segment.
    const bool guard = rel >= 4;
    switch (rel % 4) {
    case 0: return Compare<T>(v, o, s, guard, [](T a, T b) { return a > b; });
    case 1: return Compare<T>(v, o, s, guard, [](T a, T b) { return a >= b; });
    case 2: return Binary<T>(v, o, s, bit, guard, Wrap<T>::Mul);
    default: return Divide<T>(v, op, s, bit, guard, divCode, divFixed, Wrap<T>::Div);
    }
}

// --- strings ---

bool StrIn(Vm& v, uint32_t i)
{
    // A string index is valid when it is below the STRINGPTRS capacity and T5_String finds a
    // record for it. A failure records it as the failing index.
    if (i < v.nStr && T5_String(v.db, i))
        return true;
    v.bad = i;
    return false;
}

// T5VMStr_Compare's result narrowed to 16 bits; callers use only its sign.
int16_t StrCmp(Vm& v, uint32_t a, uint32_t b) { return static_cast<int16_t>(T5VMStr_Compare(v.db, a, b)); }

// A STRING record at a database offset, whole inside the database.
T5VMString* RecordAt(Vm& v, uint64_t off)
{
    // Offset 0 means no record. A record needs max + 3 bytes, checked in two steps because max is
    // read from the record itself.
    if (off == 0 || off + 3 > v.dbSize)
        return nullptr;
    auto* s = reinterpret_cast<T5VMString*>(v.dbBytes + off);
    return off + 3 + s->max <= v.dbSize ? s : nullptr;
}

// --- SFC ---

void UpdateElapsed(T5SfcStep& s, uint32_t now)
{
    // Adds the time since the last stamp to elapsed, modulo T5_MS_PER_DAY. With stamp = DAY - 100
    // and now = 50, elapsed grows by 150 across the wrap of the day.
    if (s.stamp != now) {
        s.elapsed = static_cast<uint32_t>((static_cast<uint64_t>(now) + s.elapsed + T5_MS_PER_DAY - s.stamp) % T5_MS_PER_DAY);
        s.stamp = now;
    }
}

// Run flags of the requested program, or 0 when the run is the exec buffer.
uint16_t RunFlags(const Vm& v) { return v.runProg ? v.prg[v.runProg].runFlags : 0; }

// --- external variables ---

// Storage of external variable x of `width` bytes (0: a STRING record); null outside.
void* XvAt(Vm& v, uint64_t x, uint32_t width)
{
    // Index 0 is not an external variable, and neither is any index at or above the table's
    // capacity.
    if (x == 0 || x >= v.nXv) {
        v.bad = static_cast<uint32_t>(x);
        return nullptr;
    }
    const uint32_t off = v.xv[x];
    // A width of 0 asks for a STRING record, which RecordAt bounds by its own max. Any other width
    // needs a non-zero offset whose bytes end inside the database.
    void* p = width ? (off && static_cast<uint64_t>(off) + width <= v.dbSize ? v.dbBytes + off : nullptr)
                    : static_cast<void*>(RecordAt(v, off));
    if (!p)
        v.bad = static_cast<uint32_t>(x);
    return p;
}

// Bytes per XV group: 8-bit, 16-bit, 32-bit, 64-bit, TIME, and 0 for STRING.
constexpr uint32_t XV_WIDTH[6] = {1, 2, 4, 8, 4, 0};
// The lock flag a guarded read tests on the destination variable, per group.
constexpr uint8_t XV_LOCK[6] = {T5LOCK_DATA8, T5LOCK_DATA16, T5LOCK_DATA32, T5LOCK_DATA64, T5LOCK_TIME, T5LOCK_STRING};

// Variable v of XV group g (0 8-bit .. 5 STRING): its address, null outside its segment.
void* GroupVar(Vm& v, unsigned g, uint32_t i)
{
    // Groups 0 to 4 map to these segments in XV_WIDTH's order; group 5 is the string table.
    const Seg* segs[5] = {&v.d8, &v.d16, &v.d32, &v.d64, &v.tm};
    if (g == 5) {
        if (!StrIn(v, i))
            return nullptr;
        return T5_String(v.db, i);
    }
    if (!In(v, *segs[g], i))
        return nullptr;
    return segs[g]->p + XV_WIDTH[g] * i;
}

// Strings copy through T5VMStr_CopyPtr; the other groups copy byte for byte by their width.
void XvCopy(void* dst, const void* src, unsigned g)
{
    if (g == 5)
        T5VMStr_CopyPtr(static_cast<T5VMString*>(dst), static_cast<const T5VMString*>(src));
    else
        std::memcpy(dst, src, XV_WIDTH[g]);
}

// x + DINT[i], or -1 when i lies outside the DINT segment.
int64_t XvIndex(Vm& v, uint32_t x, uint32_t i)
{
    // The result may still fall outside the XV table; callers check it against nXv.
    if (!In(v, v.d32, i))
        return -1;
    return static_cast<int64_t>(x) + Ld<int32_t>(v.d32, i);
}

// --- program switch ---

// Enters program p (0: the exec buffer) at `offset` bytes from its code start.
bool Enter(Vm& v, uint16_t p, uint32_t offset, const uint8_t** ip)
{
    // Program 0 is the exec buffer. The other programs start at their code offset and may run to
    // the end of the whole code.
    if (p == 0) {
        v.start = v.exec;
        v.end = v.exec + v.execSize;
    } else {
        if (p > v.nPrg || !v.code)
            return false;
        const uint32_t at = v.prg[p].code;
        // A program's code start must lie inside the code and be even, since instructions are
        // 16-bit words.
        if (at >= v.codeSize || (at & 1))
            return false;
        v.start = v.code + at;
        v.end = v.code + v.codeSize;
    }
    // curProg changes before the offset is checked. Every caller ends the run when Enter returns
    // false.
    v.curProg = p;
    // The entry offset must fall inside the code window and on a word boundary.
    if (offset >= static_cast<uint64_t>(v.end - v.start) || (offset & 1))
        return false;
    *ip = v.start + offset;
    return true;
}

bool JumpTo(const Vm& v, const uint8_t*& ip, int64_t offsetFromStart)
{
    // Targets are byte offsets from the current program's start. A negative, odd or past-the-end
    // target fails, and the general step then stops with log code 8.
    if (offsetFromStart < 0 || offsetFromStart >= v.end - v.start || (offsetFromStart & 1))
        return false;
    ip = v.start + offsetFromStart;
    return true;
}

// Relative jump by `rel` bytes from `base` (the address after the offset word).
bool JumpRel(const Vm& v, const uint8_t*& ip, const uint8_t* base, uint16_t rel)
{
    // rel is signed: base at offset 20 with rel 0xFFF0 lands at offset 4.
    return JumpTo(v, ip, (base - v.start) + static_cast<int16_t>(rel));
}

// Copies the database's segment addresses and capacities into v and resets the run's scratch
// state. It returns false when the live call stack has no room for the current depth, and the
// caller then stops on error.
bool LoadVm(Vm& v, T5VmDb* db, T5VmStatus* st, const uint8_t* exec, uint16_t prog)
{
    // Each segment view takes the table's capacity as its entry count.
    auto seg = [&](unsigned s) { return Seg{T5_Seg(db, s), db->table[s].capacity}; };
    v.db = db;
    v.st = st;
    v.d8 = seg(T5SEG_DATA8);
    v.d16 = seg(T5SEG_DATA16);
    v.d32 = seg(T5SEG_DATA32);
    v.d64 = seg(T5SEG_DATA64);
    v.tm = seg(T5SEG_TIME);
    v.lock = T5_Seg(db, T5SEG_LOCKFLAGS);
    v.nLock = db->table[T5SEG_LOCKFLAGS].capacity;
    v.nStr = db->table[T5SEG_STRINGPTRS].capacity;
    v.ct = T5_Seg(db, T5SEG_CTSEG);
    v.ctSize = T5_SegBytes(db->table[T5SEG_CTSEG]);
    v.prg = T5_Seg<T5Program>(db, T5SEG_PROGRAMS);
    v.nPrg = db->table[T5SEG_PROGRAMS].used;
    // Program numbers run from 1, so the highest usable number is one below the capacity; a used
    // count at or above it is clamped.
    if (v.nPrg >= db->table[T5SEG_PROGRAMS].capacity)
        v.nPrg = db->table[T5SEG_PROGRAMS].capacity ? db->table[T5SEG_PROGRAMS].capacity - 1u : 0;
    v.cs = T5_Seg<T5CallFrame>(db, T5SEG_CALLSTACK);
    // The live stack is the smaller of the status's configured size and the table's capacity.
    v.csLive = st->callStackSize < db->table[T5SEG_CALLSTACK].capacity ? st->callStackSize
                                                                       : db->table[T5SEG_CALLSTACK].capacity;
    // depth points into the table itself, so calls and returns update the database's used count
    // directly.
    v.depth = &db->table[T5SEG_CALLSTACK].used;
    v.steps = T5_Seg<T5SfcStep>(db, T5SEG_SFCSTEPS);
    v.nSteps = db->table[T5SEG_SFCSTEPS].capacity;
    v.trans = T5_Seg<T5SfcTransition>(db, T5SEG_SFCTRANS);
    v.nTrans = db->table[T5SEG_SFCTRANS].capacity;
    v.xv = T5_Seg<uint32_t>(db, T5SEG_XVPTRS);
    v.nXv = db->table[T5SEG_XVPTRS].capacity;
    v.fbi = T5_Seg<T5FbInstance>(db, T5SEG_FBINSTANCES);
    v.nFbi = db->table[T5SEG_FBINSTANCES].used;
    v.cf = T5_Seg<T5CustomFunc>(db, T5SEG_CUSTOMFUNCS);
    v.nCf = db->table[T5SEG_CUSTOMFUNCS].used;
    v.dbBytes = T5_DbBytes(db);
    v.dbSize = T5VM_GetTotalDBSize(db);
    const T5Code* c = T5VMCode_OfDb(db);
    v.code = c ? c->data : nullptr;
    v.codeSize = c ? c->size : 0;
    // A caller's buffer replaces EXECBUF's bytes, but execSize still comes from the EXECBUF table.
    v.exec = exec ? exec : T5_Seg(db, T5SEG_EXECBUF);
    v.execSize = T5_SegBytes(db->table[T5SEG_EXECBUF]);
    v.runProg = prog;
    v.curProg = prog;
    // Each run starts with no pending complex-type destination and no LOOP.
    v.pending = -1;
    v.loopCount = 0;
    v.loopStart = nullptr;
    v.bad = 0;
    // The depth restored from an earlier run must leave one live frame free.
    return v.csLive > 0 && *v.depth < v.csLive;
}

// A call of block instance n with its argument words; false when n names no instance.
bool CallInstance(Vm& v, uint32_t n, uint16_t cmd, const uint8_t* args, int32_t* result)
{
    // Instances are numbered from 1. A missing handler also counts as no instance.
    if (n == 0 || n > v.nFbi)
        return false;
    const T5BlockHandler h = T5VMFbl_Handler(v.fbi[n].handler);
    if (!h)
        return false;
    *result = h(cmd, v.db, T5_DbPtr(v.db, v.fbi[n].classData), T5_DbPtr(v.db, v.fbi[n].instData),
                reinterpret_cast<const uint16_t*>(args));
    return true;
}

// The instance number stored in CTSEG at DINT[ref]; -1 when outside.
int64_t InstanceAt(Vm& v, uint32_t ref)
{
    // The instance number is the 16-bit value at the CTSEG offset held in DINT[ref]. Both the
    // index and the two bytes must fit, or ref becomes the failing index.
    if (!In(v, v.d32, ref))
        return -1;
    const uint32_t off = Ld<uint32_t>(v.d32, ref);
    if (static_cast<uint64_t>(off) + 2 > v.ctSize) {
        v.bad = ref;
        return -1;
    }
    return LdAt<uint16_t>(v.ct + off);
}

// Pending complex-type destination of an immediate whose destination index is 0: the address
// of `width` bytes there (reset), or null with nothing pending. bad set when it lies outside.
uint8_t* PendingAt(Vm& v, uint32_t width, bool* outside)
{
    *outside = false;
    // The pending offset is used once: it is cleared even when the value does not fit.
    if (v.pending < 0)
        return nullptr;
    const int64_t off = v.pending;
    v.pending = -1;
    if (off + static_cast<int64_t>(width) > v.ctSize) {
        *outside = true;
        // A destination outside CTSEG reports index 0, the destination operand the pending offset
        // stands in for.
        v.bad = 0;
        return nullptr;
    }
    return v.ct + off;
}

// --- the frequent instructions ---
//
// Arithmetic, compares, logic and moves on the 32-bit and BOOL segments, the jumps, the loop and
// the block call run here back to back, each with its own fetch and jump and with the segments
// in locals, without the general step's bookkeeping. Every check of the general step is made
// here too, before anything is written; an instruction this loop does not run, or one that fails
// a check, is left to the general step at its opcode, which runs it (or stops with its fault)
// just as it would have.
// X(opcode, name, guarded): guarded forms leave a locked destination alone.
#define T5_FAST_OPS(X) \
    X(3, NotB, 0) X(112, NotB, 1) X(4, MulD, 0) X(113, MulD, 1) X(5, MulR, 0) X(114, MulR, 1) \
    X(6, DivD, 0) X(115, DivD, 1) X(7, DivR, 0) X(116, DivR, 1) X(8, AddD, 0) X(117, AddD, 1) \
    X(9, AddR, 0) X(118, AddR, 1) X(12, SubD, 0) X(120, SubD, 1) X(13, SubR, 0) X(121, SubR, 1) \
    X(19, GtD, 0) X(126, GtD, 1) X(20, GtR, 0) X(127, GtR, 1) X(27, GeD, 0) X(134, GeD, 1) \
    X(28, GeR, 0) X(135, GeR, 1) X(31, EqD, 0) X(138, EqD, 1) X(32, EqR, 0) X(139, EqR, 1) \
    X(35, EqB, 0) X(141, EqB, 1) X(36, NeD, 0) X(143, NeD, 1) X(37, NeR, 0) X(144, NeR, 1) \
    X(40, NeB, 0) X(146, NeB, 1) X(41, OrB, 0) X(148, OrB, 1) X(42, AndB, 0) X(149, AndB, 1) \
    X(43, XorB, 0) X(150, XorB, 1) X(44, MoveB, 0) X(151, MoveB, 1) X(398, MoveB, 1) \
    X(399, MoveB, 0) X(45, MoveD, 0) X(152, MoveD, 1) X(46, MoveD, 0) X(153, MoveD, 1) \
    X(65, JumpIf, 0) X(66, JumpIf, 0) X(67, Jump, 0) X(287, CallFb, 0) X(564, Loop, 0) \
    X(565, EndLoop, 0)

// Runs at most `budget` instructions when Counted, taking those it ran off it.
template <bool Counted>
[[gnu::noinline]] const uint8_t* RunFrequent(Vm& v, const uint8_t* ip, uint32_t& budget)
{
    constexpr uintptr_t FIXED_MAX = 8;  // opcode and three operands
    // Filled on the first call of any thread (the labels exist only inside this function).
    static std::atomic<bool> built {false};
    static std::mutex building;
    static const void* labels[T5OP_MAX + 2];  // the last for every value above the set
    // Double-checked set-up: the release store pairs with the acquire load, so a thread that sees
    // built also sees every label filled in.
    if (!built.load(std::memory_order_acquire)) {
        const std::lock_guard<std::mutex> hold(building);
        if (!built.load(std::memory_order_relaxed)) {
            // Every slot starts at slow, including the extra one for values above T5OP_MAX, so
            // only the opcodes T5_FAST_OPS lists run here.
            for (const void*& l : labels)
                l = &&slow;
// Points each listed opcode at its handler; for example, opcode 112 goes to op_NotB_1.
#define T5_FAST_LABEL(opc, name, g) labels[opc] = &&op_##name##_##g;
            T5_FAST_OPS(T5_FAST_LABEL)
#undef T5_FAST_LABEL
            built.store(true, std::memory_order_release);
        }
    }
    // Segment bases, counts, the lock table and the end are held in locals for the whole loop.
    uint8_t* const d8 = v.d8.p;
    uint8_t* const d32 = v.d32.p;
    const uint32_t n8 = v.d8.n, n32 = v.d32.n;
    const uint8_t* const lock = v.lock;
    const uint8_t* const end = v.end;
    // The last position with the fixed part of the longest instruction before the end.
    const uintptr_t last = reinterpret_cast<uintptr_t>(end) - FIXED_MAX;
    // A counted run takes one from left as it fetches each instruction.
    uint32_t left = budget;
    uint32_t loopCount = v.loopCount;  // the loop's state in registers, back in v at the end
    const uint8_t* loopStart = v.loopStart;
    // opc keeps its value after the fetch, so the conditional jump can tell 65 from 66.
    uint16_t opc;
    uint32_t d, a, b;

    // Fetches the opcode and jumps to its label. The code holds the fixed part of the longest
    // instruction here from there on; the last few words of the code are left to the general
    // step, which checks each instruction's length.
#define T5_NEXT                                                       \
    do {                                                              \
        if (reinterpret_cast<uintptr_t>(ip) > last || (Counted && left == 0)) \
            goto done;                                                \
        if (Counted)                                                  \
            --left;                                                   \
        opc = GetLe16(ip);                                            \
        goto* labels[std::min<unsigned>(opc, T5OP_MAX + 1)];          \
    } while (0)
    // The operands d, a, b of a three-operand instruction on segments of nd and nab entries.
#define T5_OPERANDS3(nd, nab)                                                        \
    d = Op(ip, 1), a = Op(ip, 2), b = Op(ip, 3);                                     \
    if (d >= (nd) || a >= (nab) || b >= (nab))                                       \
        goto slow;
// Stores into entry d unless the guarded form's destination is locked, then steps over the opcode
// and its three operands (8 bytes).
#define T5_STORE(G, bit, T, seg, value)                             \
    if (!((G) && (lock[d] & (bit))))                              \
        St<T>(Seg{seg, 0}, d, value);                            \
    ip += 8;                                                     \
    T5_NEXT;
// Three 32-bit operands, the destination included.
#define T5_BINARY_G(name, G, T, f)                                                                  \
    op_##name : {                                                                              \
        T5_OPERANDS3(n32, n32)                                                                 \
        T5_STORE(G, T5LOCK_DATA32, T, d32, f(Ld<T>(Seg{d32, 0}, a), Ld<T>(Seg{d32, 0}, b)))       \
    }
// The destination is in d8 and checked against n8; the sources are in the given segment.
#define T5_COMPARE_G(name, G, T, seg, n, f)                                                         \
    op_##name : {                                                                              \
        T5_OPERANDS3(n8, n)                                                                    \
        T5_STORE(G, T5LOCK_DATA8, uint8_t, d8, f(Ld<T>(Seg{seg, 0}, a), Ld<T>(Seg{seg, 0}, b)) ? 1 : 0) \
    }
// BOOL logic on the stored bytes, as the general step does it.
#define T5_LOGIC_G(name, G, f)                                                                      \
    op_##name : {                                                                              \
        T5_OPERANDS3(n8, n8)                                                                   \
        T5_STORE(G, T5LOCK_DATA8, uint8_t, d8, static_cast<uint8_t>(f(d8[a], d8[b])))             \
    }
// A zero divisor goes to the general step, which stores the fixed value and logs it. Nothing is
// written here first.
#define T5_DIVIDE_G(name, G, T, f)                                                                  \
    op_##name : {                                                                              \
        T5_OPERANDS3(n32, n32)                                                                 \
        if ((G) && (lock[d] & T5LOCK_DATA32)) {                                       \
            ip += 8;                                                                           \
            T5_NEXT;                                                                           \
        }                                                                                      \
        const T y = Ld<T>(Seg{d32, 0}, b);                                                     \
        if (y == T(0))                                                                         \
            goto slow; /* logged there */                                                      \
        St<T>(Seg{d32, 0}, d, f(Ld<T>(Seg{d32, 0}, a), y));                                    \
        ip += 8;                                                                               \
        T5_NEXT;                                                                               \
    }

// Each name yields two handlers: the unguarded _0 and the guarded _1.
#define T5_BINARY(name, ...) T5_BINARY_G(name##_0, false, __VA_ARGS__) T5_BINARY_G(name##_1, true, __VA_ARGS__)
#define T5_COMPARE(name, ...) T5_COMPARE_G(name##_0, false, __VA_ARGS__) T5_COMPARE_G(name##_1, true, __VA_ARGS__)
#define T5_LOGIC(name, ...) T5_LOGIC_G(name##_0, false, __VA_ARGS__) T5_LOGIC_G(name##_1, true, __VA_ARGS__)
#define T5_DIVIDE(name, ...) T5_DIVIDE_G(name##_0, false, __VA_ARGS__) T5_DIVIDE_G(name##_1, true, __VA_ARGS__)
    // Dispatches the first instruction. Each handler ends by dispatching the next, so control
    // leaves only through done or slow.
    T5_NEXT;
    T5_BINARY(MulD, int32_t, Wrap<int32_t>::Mul)
    T5_BINARY(AddD, int32_t, Wrap<int32_t>::Add)
    T5_BINARY(SubD, int32_t, Wrap<int32_t>::Sub)
    T5_BINARY(MulR, float, std::multiplies<float>{})
    T5_BINARY(AddR, float, std::plus<float>{})
    T5_BINARY(SubR, float, std::minus<float>{})
    T5_DIVIDE(DivD, int32_t, Wrap<int32_t>::Div)
    T5_DIVIDE(DivR, float, std::divides<float>{})
    T5_COMPARE(GtD, int32_t, d32, n32, std::greater<int32_t>{})
    T5_COMPARE(GeD, int32_t, d32, n32, std::greater_equal<int32_t>{})
    T5_COMPARE(EqD, int32_t, d32, n32, std::equal_to<int32_t>{})
    T5_COMPARE(NeD, int32_t, d32, n32, std::not_equal_to<int32_t>{})
    T5_COMPARE(GtR, float, d32, n32, std::greater<float>{})
    T5_COMPARE(GeR, float, d32, n32, std::greater_equal<float>{})
    T5_COMPARE(EqR, float, d32, n32, std::equal_to<float>{})
    T5_COMPARE(NeR, float, d32, n32, std::not_equal_to<float>{})
    T5_COMPARE(EqB, uint8_t, d8, n8, std::equal_to<uint8_t>{})
    T5_COMPARE(NeB, uint8_t, d8, n8, std::not_equal_to<uint8_t>{})
    T5_LOGIC(OrB, std::bit_or<uint8_t>{})
    T5_LOGIC(AndB, std::bit_and<uint8_t>{})
    T5_LOGIC(XorB, std::bit_xor<uint8_t>{})
#undef T5_BINARY
#undef T5_BINARY_G
#undef T5_COMPARE_G
#undef T5_LOGIC_G
#undef T5_DIVIDE_G
#undef T5_COMPARE
#undef T5_LOGIC
#undef T5_DIVIDE
#undef T5_OPERANDS3
#undef T5_STORE

    // Two-operand moves and the BOOL negation: d, a on one segment.
#define T5_UNARY_G(name, G, T, seg, n, bit, f)                                  \
    op_##name : {                                                          \
        d = Op(ip, 1), a = Op(ip, 2);                                      \
        if (d >= (n) || a >= (n))                                          \
            goto slow;                                                     \
        if (!((G) && (lock[d] & (bit))))                                   \
            St<T>(Seg{seg, 0}, d, f(Ld<T>(Seg{seg, 0}, a)));               \
        ip += 6;                                                           \
        T5_NEXT;                                                           \
    }
#define T5_UNARY(name, ...) T5_UNARY_G(name##_0, false, __VA_ARGS__) T5_UNARY_G(name##_1, true, __VA_ARGS__)
    T5_UNARY(NotB, uint8_t, d8, n8, T5LOCK_DATA8, [](uint8_t x) -> uint8_t { return x == 0; })
    T5_UNARY(MoveB, uint8_t, d8, n8, T5LOCK_DATA8, [](uint8_t x) { return x; })
    T5_UNARY(MoveD, uint32_t, d32, n32, T5LOCK_DATA32, [](uint32_t x) { return x; })
#undef T5_UNARY
#undef T5_UNARY_G

op_JumpIf_0 : {
    // Operands are the BOOL condition and a signed offset counted from the address after the
    // instruction (ip + 6).
    const uint32_t c = Op(ip, 1);
    if (c >= n8)
        goto slow;
    const uint8_t* to = ip + 6;
    // Opcode 65 jumps when the BOOL is non-zero, 66 when it is zero.
    if ((d8[c] != 0) == (opc == 65)) {
        // With ip at start + 20 and offset 10, the target is 26 + 10 = 36 bytes from the start.
        const int64_t at = (to - v.start) + static_cast<int16_t>(Op(ip, 2));
        // A target that JumpRel would refuse goes to the general step, which stops the run there.
        if (at < 0 || at >= end - v.start || (at & 1))
            goto slow;
        to = v.start + at;
    }
    ip = to;
    T5_NEXT;
}
op_Jump_0 : {
    // The offset counts from the address after the two-word instruction.
    const int64_t at = (ip + 4 - v.start) + static_cast<int16_t>(Op(ip, 1));
    if (at < 0 || at >= end - v.start || (at & 1))
        goto slow;
    ip = v.start + at;
    T5_NEXT;
}
op_CallFb_0 : {
    // Operands are the instance, the argument count n, then n argument words: 2 * (3 + n) bytes in
    // all.
    const uint32_t n = Op(ip, 2);
    // The argument words lie beyond the 8 bytes T5_NEXT checks, so their length is checked here.
    if (static_cast<uint64_t>(end - ip) < 2ull * (3 + n))
        goto slow;
    const uint32_t inst = Op(ip, 1);
    if (inst == 0 || inst > v.nFbi)
        goto slow;
    const T5FbInstance& fb = v.fbi[inst];
    const T5BlockHandler h = T5VMFbl_Handler(fb.handler);
    if (!h)
        goto slow;
    // The handler's result is not used for an execute call.
    h(T5FBCMD_EXECUTE, v.db, T5_DbPtr(v.db, fb.classData), T5_DbPtr(v.db, fb.instData),
      reinterpret_cast<const uint16_t*>(ip + 6));
    ip += 2 * (3 + n);
    T5_NEXT;
}
op_Loop_0 : {
    // LOOP has no operands. Its body starts right after the opcode, which is where ENDLOOP comes
    // back to.
    ip += 2;
    loopCount = LOOP_COUNT;
    loopStart = ip;
    T5_NEXT;
}
op_EndLoop_0 : {
    d = Op(ip, 1);
    if (d >= n32)
        goto slow;
    // With no LOOP seen, ENDLOOP falls through. Otherwise it jumps back until the count reaches 0.
    if (loopStart && --loopCount != 0) {
        ip = loopStart;
        T5_NEXT;
    }
    // Zeroes the DINT operand when the loop ends.
    St<int32_t>(Seg{d32, 0}, d, 0);
    ip += 4;
    T5_NEXT;
}
#undef T5_NEXT
// ip still addresses the instruction that was not run.
slow:
    if (Counted)
        ++left;  // the instruction is the general step's to run and count
// Reached when the budget runs out or ip is too near the end of the code; ip then addresses the
// next instruction.
done:
    if (Counted)
        budget = left;
    // The loop state goes back to v so the general step continues the same LOOP.
    v.loopCount = loopCount;
    v.loopStart = loopStart;
    return ip;
}

// --- the decoded form ---
//
// The same frequent instructions, decoded once per code and database: one entry per code word
// saying which instruction starts there with its operands checked against the segments, so the
// run needs no bound check, no end test and no opcode table of its own. An entry depends only on
// the code words from its own position on (and on the segment sizes), so a jump or a return from
// the general step may enter at any word: what runs there is what the general step would run
// there. Whatever an entry cannot prove (a zero divisor, a jump before the program's start, a
// missing block) is left to the general step at that instruction, with nothing written.
// K(kind, check): the operands' segments (d, a, b), or how the instruction is checked.
#define T5_DECODED_KINDS(K) \
    K(NotB_0, U8) K(NotB_1, U8) K(MoveB_0, U8) K(MoveB_1, U8) K(MoveD_0, U32) K(MoveD_1, U32) \
    K(MulD_0, B32) K(MulD_1, B32) K(MulR_0, B32) K(MulR_1, B32) K(DivD_0, B32) K(DivD_1, B32) \
    K(DivR_0, B32) K(DivR_1, B32) K(AddD_0, B32) K(AddD_1, B32) K(AddR_0, B32) K(AddR_1, B32) \
    K(SubD_0, B32) K(SubD_1, B32) K(SubR_0, B32) K(SubR_1, B32) \
    K(GtD_0, C32) K(GtD_1, C32) K(GtR_0, C32) K(GtR_1, C32) K(GeD_0, C32) K(GeD_1, C32) \
    K(GeR_0, C32) K(GeR_1, C32) K(EqD_0, C32) K(EqD_1, C32) K(EqR_0, C32) K(EqR_1, C32) \
    K(NeD_0, C32) K(NeD_1, C32) K(NeR_0, C32) K(NeR_1, C32) \
    K(EqB_0, B8) K(EqB_1, B8) K(NeB_0, B8) K(NeB_1, B8) K(OrB_0, B8) K(OrB_1, B8) \
    K(AndB_0, B8) K(AndB_1, B8) K(XorB_0, B8) K(XorB_1, B8) \
    K(JumpT, JC) K(JumpF, JC) K(Jump, J) K(CallFb, FB) K(Loop, LP) K(EndLoop, EL)

// How DecodeAt validates each kind. U8 and U32 take two operands in d8 or d32; B32 three in d32;
// C32 a d8 destination and d32 sources; B8 three in d8. JC and J are jumps, FB a block call, LP a
// LOOP and EL an ENDLOOP.
enum class Check : uint8_t { U8, U32, B32, C32, B8, JC, J, FB, LP, EL };

// Pairs of these (unguarded three-operand 32-bit arithmetic and compares) run as one entry: the
// first's entry runs both, the second's keeps its own kind for jumps that land on it. A zero
// divisor in either leaves it to the general step with the first done when it is the second.
// Two copies of one list, since a macro cannot expand itself.
// T5_PAIRABLE_A(ROW, CELL) gives CELL(x, y) for every pair x, y of the list.
#define T5_PAIRABLE_A(ROW, CELL) ROW(CELL, AddD) ROW(CELL, SubD) ROW(CELL, MulD) ROW(CELL, DivD) \
    ROW(CELL, AddR) ROW(CELL, SubR) ROW(CELL, MulR) ROW(CELL, DivR) ROW(CELL, GtD) ROW(CELL, GeD) \
    ROW(CELL, EqD) ROW(CELL, NeD) ROW(CELL, GtR) ROW(CELL, GeR) ROW(CELL, EqR) ROW(CELL, NeR)
#define T5_PAIRABLE_B(CELL, x) CELL(x, AddD) CELL(x, SubD) CELL(x, MulD) CELL(x, DivD) CELL(x, AddR) \
    CELL(x, SubR) CELL(x, MulR) CELL(x, DivR) CELL(x, GtD) CELL(x, GeD) CELL(x, EqD) CELL(x, NeD) \
    CELL(x, GtR) CELL(x, GeR) CELL(x, EqR) CELL(x, NeR)
#define T5_PAIR_ROW(CELL, x) T5_PAIRABLE_B(CELL, x)

// One value per decoded handler; RunDecoded uses it directly as the label index.
enum Kind : uint16_t {
    K_SLOW = 0,  // the general step's
#define T5_KIND_ENUM(k, c) K_##k,
    T5_DECODED_KINDS(T5_KIND_ENUM)
#undef T5_KIND_ENUM
    K_SINGLE_COUNT,
    // Pair kinds follow the single ones at K_PAIR_BASE + 16 * first + second. AddD followed by NeR
    // gives K_PAIR_BASE + 15, and GtD followed by DivD gives K_PAIR_BASE + 131.
    K_PAIR_BASE = K_SINGLE_COUNT,
    K_COUNT = K_PAIR_BASE + 16 * 16,
    // the frequent loop's names of the same kinds
    K_JumpIf_0 = K_JumpT, K_Jump_0 = K_Jump, K_CallFb_0 = K_CallFb, K_Loop_0 = K_Loop, K_EndLoop_0 = K_EndLoop
};

// The leading U8 stands for K_SLOW, which DecodeAt never looks up.
constexpr Check CHECKS[K_SINGLE_COUNT] = {
    Check::U8,
#define T5_KIND_CHECK(k, c) Check::c,
    T5_DECODED_KINDS(T5_KIND_CHECK)
#undef T5_KIND_CHECK
};

// Guarded kinds (a locked destination keeps its value) end in _1.
constexpr bool GuardedKind(Kind k)
{
    switch (k) {
// Decided from the kind's name at compile time: MoveD_1 is guarded, while MoveD_0 and JumpT are
// not.
#define T5_KIND_GUARD(kind, c) case K_##kind: return std::string_view(#kind).ends_with("_1");
        T5_DECODED_KINDS(T5_KIND_GUARD)
#undef T5_KIND_GUARD
    default: return false;
    }
}

// Each opcode T5_FAST_OPS lists gets its kind; every other opcode stays 0, which is K_SLOW.
constexpr std::array<uint16_t, T5OP_MAX + 1> BuildKinds()
{
    std::array<uint16_t, T5OP_MAX + 1> t{};
// T5_FAST_OPS maps both 65 and 66 to K_JumpIf_0, an alias of K_JumpT. Opcode 66 is then set to
// K_JumpF so the entry carries the sense of the test.
#define T5_OP_KIND(opc, name, g) t[opc] = K_##name##_##g;
    T5_FAST_OPS(T5_OP_KIND)
#undef T5_OP_KIND
    t[66] = K_JumpF;
    return t;
}

constexpr std::array<uint16_t, T5OP_MAX + 1> KINDS = BuildKinds();

// Place of a kind in the pairable list, -1 for the others.
constexpr int Pairable(uint16_t k)
{
    // Only the unguarded forms pair, because a pair's handlers store without looking at locks. The
    // order is T5_PAIRABLE_B's, matching the order of the pair labels.
    int i = 0;
#define T5_PAIR_INDEX(x, name) \
    if (k == K_##name##_0)     \
        return i;              \
    ++i;
    T5_PAIRABLE_B(T5_PAIR_INDEX, )
#undef T5_PAIR_INDEX
    return -1;
}
static_assert(Pairable(K_NeR_0) == 15 && Pairable(K_AddD_1) == -1);

// One code word's entry. Jumps keep their target's word in a and b (high, low), NO_TARGET when
// it lies outside the code or between words; a block call its instance in d and its argument
// count in a.
struct DecodedOp {
    // d, a and b hold the instruction's operand words as checked. A jump keeps its target word
    // split across a and b.
    uint16_t kind, d, a, b;
};
// Keeps an entry at 8 bytes, four times the size of a code word.
static_assert(sizeof(DecodedOp) == 8);

// All ones, above any word index the code can have, so RunDecoded's unsigned range test rejects
// it.
constexpr uint32_t NO_TARGET = 0xFFFFFFFF;
// Codes longer than this run without a decoded form (it takes four times the code's size).
constexpr uint32_t DECODED_CODE_MAX = 4u << 20;

// One decoding of one code, together with the sizes it was checked against.
struct Decoded {
    const uint8_t* code;
    uint32_t size, n8, n32, nLock;
    std::vector<DecodedOp> ops;  // one per code word and one past the end, all K_SLOW there

    // True while the code and the segment sizes DecodeAt checked against are unchanged. Any
    // difference makes DecodedFor decode again.
    bool Fits(const Vm& v) const
    {
        return code == v.code && size == v.codeSize && n8 == v.d8.n && n32 == v.d32.n && nLock == v.nLock;
    }
};

// Decodes the instruction at code word w, whether or not w starts an instruction in the program.
// It returns K_SLOW for whatever it cannot check.
DecodedOp DecodeAt(const Vm& v, uint32_t w)
{
    const uint8_t* ip = v.code + 2 * w;
    const uint32_t words = v.codeSize / 2 - w;  // from w to the end of the code
    const uint16_t opc = GetLe16(ip);
    // Values above T5OP_MAX, and opcodes the quick loops do not run, decode as slow.
    const Kind kind = opc <= T5OP_MAX ? static_cast<Kind>(KINDS[opc]) : K_SLOW;
    const DecodedOp slow{K_SLOW, 0, 0, 0};
    // The whole fixed part must lie inside the code.
    if (kind == K_SLOW || words < 1u + OPERANDS[opc])
        return slow;
    // Operand words past the end of the code read as 0; the check above keeps every word the kind
    // uses inside the code.
    const uint16_t d = words > 1 ? Op(ip, 1) : 0, a = words > 2 ? Op(ip, 2) : 0, b = words > 3 ? Op(ip, 3) : 0;
    // A guarded destination's lock flag is read without a check of its own.
    if (GuardedKind(kind) && d >= v.nLock)
        return slow;
    // Word index of a jump target, from the word after the offset word. A conditional jump at word
    // 100 with offset -8 gives byte 206 - 8 = 198, which is word 99.
    const auto target = [&](uint32_t after, uint16_t rel) {
        const int64_t at = 2 * static_cast<int64_t>(after) + static_cast<int16_t>(rel);
        return at < 0 || at >= v.codeSize || (at & 1) ? NO_TARGET : static_cast<uint32_t>(at / 2);
    };
    uint32_t to = 0;
    switch (CHECKS[kind]) {
    case Check::U8: return d < v.d8.n && a < v.d8.n ? DecodedOp{kind, d, a, 0} : slow;
    case Check::U32: return d < v.d32.n && a < v.d32.n ? DecodedOp{kind, d, a, 0} : slow;
    case Check::B32: return d < v.d32.n && a < v.d32.n && b < v.d32.n ? DecodedOp{kind, d, a, b} : slow;
    case Check::C32: return d < v.d8.n && a < v.d32.n && b < v.d32.n ? DecodedOp{kind, d, a, b} : slow;
    case Check::B8: return d < v.d8.n && a < v.d8.n && b < v.d8.n ? DecodedOp{kind, d, a, b} : slow;
    // Conditional jump: the condition is in d and the offset in a. A target outside the code is
    // kept as NO_TARGET.
    case Check::JC:
        if (d >= v.d8.n)
            return slow;
        to = target(w + 3, a);
        return DecodedOp{kind, d, static_cast<uint16_t>(to >> 16), static_cast<uint16_t>(to)};
    // Unconditional jump: its offset is the first operand.
    case Check::J:
        to = target(w + 2, d);
        return DecodedOp{kind, 0, static_cast<uint16_t>(to >> 16), static_cast<uint16_t>(to)};
    // Block call: the instance is in d and the argument count in a, and the argument words must
    // also lie in the code. The instance itself is checked each time the call runs.
    case Check::FB: return words >= 3u + a ? DecodedOp{kind, d, a, 0} : slow;
    case Check::LP: return DecodedOp{kind, 0, 0, 0};
    case Check::EL: return d < v.d32.n ? DecodedOp{kind, d, 0, 0} : slow;
    }
    return slow;
}

// Builds an entry for every code word, then rewrites the first of each adjacent pairable pair to
// its pair kind.
std::shared_ptr<const Decoded> Decode(const Vm& v)
{
    auto dec = std::make_shared<Decoded>();
    dec->code = v.code;
    dec->size = v.codeSize;
    dec->n8 = v.d8.n;
    dec->n32 = v.d32.n;
    dec->nLock = v.nLock;
    // The extra last entry stays K_SLOW, so stepping past the final instruction leaves the decoded
    // loop without an end test.
    dec->ops.resize(v.codeSize / 2 + 1, DecodedOp{K_SLOW, 0, 0, 0});
    for (uint32_t w = 0; w < v.codeSize / 2; ++w)
        dec->ops[w] = DecodeAt(v, w);
    // A pair's entry depends on its own and the next instruction's words only, so a jump may land
    // on either of a pair.
    for (uint32_t w = 0; w + 4 < v.codeSize / 2; ++w) {
        // The next instruction of a pairable one starts 4 words later. Its entry is read before it
        // is rewritten, so its own kind gives the column. A chain A, B, C gives pairs (A, B) and
        // (B, C), and running (A, B) continues at C.
        const int first = Pairable(dec->ops[w].kind), second = Pairable(dec->ops[w + 4].kind);
        if (first >= 0 && second >= 0)
            dec->ops[w].kind = static_cast<uint16_t>(K_PAIR_BASE + 16 * first + second);
    }
    return dec;
}

// The decoded forms, one per database, dropped when its code or segments change (a build, an
// on-line change) or it shuts down. Each thread keeps the last one it ran, checked against the
// generation, which every drop moves on (32 bits: lock-free on the board's core).
std::mutex g_decodedLock;
// One entry per database. The mutex guards the list, and the decoding that is made while it is
// held.
std::vector<std::pair<const T5VmDb*, std::shared_ptr<const Decoded>>> g_decoded;
// Starts at 1, so a thread's empty cache, which holds generation 0, never matches.
std::atomic<uint32_t> g_decodedGeneration{1};

// A thread's last decoded form. The shared pointer keeps it alive even after the list drops it.
struct LastDecoded {
    const T5VmDb* db = nullptr;
    uint32_t generation = 0;
    std::shared_ptr<const Decoded> dec;
};
thread_local LastDecoded t_lastDecoded;

// Removes the database's entry and moves the generation on under the lock. Every thread's cache
// then misses once and looks the list up again.
void DropDecoded(const T5VmDb* db)
{
    const std::lock_guard<std::mutex> hold(g_decodedLock);
    std::erase_if(g_decoded, [&](const auto& e) { return e.first == db; });
    g_decodedGeneration.fetch_add(1, std::memory_order_acq_rel);
}

// The decoded form of the run's code, made when first asked for; null when the code has none.
std::shared_ptr<const Decoded> DecodedFor(const Vm& v)
{
    // Databases without code, and codes above DECODED_CODE_MAX, run without the table.
    if (!v.code || v.codeSize > DECODED_CODE_MAX)
        return nullptr;
    LastDecoded& last = t_lastDecoded;
    const uint32_t generation = g_decodedGeneration.load(std::memory_order_acquire);
    // Taken without the lock when this thread ran the same database since the last drop and the
    // sizes still fit.
    if (last.db == v.db && last.generation == generation && last.dec->Fits(v))
        return last.dec;
    const std::lock_guard<std::mutex> hold(g_decodedLock);
    auto it = std::find_if(g_decoded.begin(), g_decoded.end(), [&](const auto& e) { return e.first == v.db; });
    if (it == g_decoded.end())
        it = g_decoded.insert(g_decoded.end(), {v.db, nullptr});
    // A new database, or one whose code or segment sizes changed without a drop, is decoded again.
    if (!it->second || !it->second->Fits(v))
        it->second = Decode(v);
    // The generation is read again under the lock. A drop holds the same lock, so this value
    // matches the list just searched.
    last = {v.db, g_decodedGeneration.load(std::memory_order_acquire), it->second};
    return last.dec;
}

// Runs the decoded form from ip while its entries say so; the position of the first instruction
// left to the general step. Counted, it runs at most `budget` instructions (a pair's two count
// two) and takes those it ran off it.
template <bool Counted>
[[gnu::noinline]] const uint8_t* RunDecoded(Vm& v, const Decoded& dec, const uint8_t* ip, uint32_t& budget)
{
    // Indexed by kind with no range check. Entries hold only kinds below K_COUNT, and the labels
    // follow Kind's order.
    static const void* const labels[K_COUNT] = {
        &&slow,
#define T5_KIND_LABEL(k, c) &&op_##k,
        T5_DECODED_KINDS(T5_KIND_LABEL)
#undef T5_KIND_LABEL
#define T5_PAIR_LABEL(x, y) &&pair_##x##_##y,
        T5_PAIRABLE_A(T5_PAIR_ROW, T5_PAIR_LABEL)
#undef T5_PAIR_LABEL
    };
    static_assert(std::size(labels) == K_COUNT);
    const uint8_t* const code = dec.code;
    // An ip outside the code, or between words, is returned unchanged for the general step to run.
    if (ip < code || ip > code + dec.size || ((ip - code) & 1))
        return ip;
    const DecodedOp* const ops = dec.ops.data();
    const DecodedOp* e = ops + (ip - code) / 2;
    // A K_SLOW entry is handed back at once as well.
    if (e->kind == K_SLOW)
        return ip;
    uint8_t* const d8 = v.d8.p;
    uint8_t* const d32 = v.d32.p;
    const uint8_t* const lock = v.lock;
    // Jumps land at or after the program's start, before the end of the code.
    const uint32_t startWord = static_cast<uint32_t>(v.start - code) / 2;
    const uint32_t targets = dec.size / 2 - startWord;
    uint32_t loopCount = v.loopCount;
    // The loop's start as a code word; NO_TARGET when it lies outside the code (ENDLOOP then
    // goes to the general step).
    uint32_t loopWord = 0;
    // A LOOP met earlier in this run, by either the general step or this loop, is continued here.
    const bool looping = v.loopStart != nullptr;
    if (looping)
        loopWord = v.loopStart >= code && v.loopStart < code + dec.size && !((v.loopStart - code) & 1)
                       ? static_cast<uint32_t>(v.loopStart - code) / 2
                       : NO_TARGET;
    // Set once a LOOP is known; ENDLOOP loops back only after one.
    bool loopSet = looping;

    uint32_t left = budget;
// A counted run takes one from left per entry, and a pair's handler takes its second count itself.
// No end test is needed, because the sentinel entry sends control to slow.
#define T5_DNEXT                     \
    do {                             \
        if (Counted) {               \
            if (left == 0)           \
                goto done;           \
            --left;                  \
        }                            \
        goto* labels[e->kind];       \
    } while (0)
// The operands were checked at decode time, so the loads index the segments directly.
#define T5_D32(T, i) LdAt<T>(d32 + sizeof(T) * (i))
#define T5_D8(i) d8[i]
    T5_DNEXT;

// width is the instruction's length in words, the step from its entry to the next instruction's
// entry.
#define T5_DSTORE(G, bit, T, seg, width, value)            \
    if (!((G) && (lock[e->d] & (bit))))                   \
        St<T>(Seg{seg, 0}, e->d, value);                  \
    e += width;                                          \
    T5_DNEXT;
#define T5_DBINARY_G(name, G, T, f) \
    op_##name : { T5_DSTORE(G, T5LOCK_DATA32, T, d32, 4, f(T5_D32(T, e->a), T5_D32(T, e->b))) }
// A 32-bit comparison that stores 1 or 0 into the d8 destination.
#define T5_DCOMPARE_G(name, G, T, f) \
    op_##name : { T5_DSTORE(G, T5LOCK_DATA8, uint8_t, d8, 4, f(T5_D32(T, e->a), T5_D32(T, e->b)) ? 1 : 0) }
// BOOL comparisons on d8 bytes.
#define T5_DCOMPARE8_G(name, G, f) \
    op_##name : { T5_DSTORE(G, T5LOCK_DATA8, uint8_t, d8, 4, f(T5_D8(e->a), T5_D8(e->b)) ? 1 : 0) }
#define T5_DLOGIC_G(name, G, f) \
    op_##name : { T5_DSTORE(G, T5LOCK_DATA8, uint8_t, d8, 4, static_cast<uint8_t>(f(T5_D8(e->a), T5_D8(e->b)))) }
// A locked guarded destination skips the instruction before the divisor is read, as Divide does in
// the general step.
#define T5_DDIVIDE_G(name, G, T, f)                                     \
    op_##name : {                                                      \
        if ((G) && (lock[e->d] & T5LOCK_DATA32)) {                     \
            e += 4;                                                    \
            T5_DNEXT;                                                  \
        }                                                              \
        const T y = T5_D32(T, e->b);                                   \
        if (y == T(0))                                                 \
            goto slow; /* logged there */                              \
        St<T>(Seg{d32, 0}, e->d, f(T5_D32(T, e->a), y));               \
        e += 4;                                                        \
        T5_DNEXT;                                                      \
    }
// Two-operand moves and the BOOL negation, each three words long.
#define T5_DUNARY_G(name, G, T, seg, bit, f)                           \
    op_##name : {                                                     \
        if (!((G) && (lock[e->d] & (bit))))                           \
            St<T>(Seg{seg, 0}, e->d, f(Ld<T>(Seg{seg, 0}, e->a)));    \
        e += 3;                                                       \
        T5_DNEXT;                                                     \
    }
// Generates the _0 and _1 handlers of one name.
#define T5_D2(M, name, ...) M(name##_0, false, __VA_ARGS__) M(name##_1, true, __VA_ARGS__)
    T5_D2(T5_DBINARY_G, MulD, int32_t, Wrap<int32_t>::Mul)
    T5_D2(T5_DBINARY_G, AddD, int32_t, Wrap<int32_t>::Add)
    T5_D2(T5_DBINARY_G, SubD, int32_t, Wrap<int32_t>::Sub)
    T5_D2(T5_DBINARY_G, MulR, float, std::multiplies<float>{})
    T5_D2(T5_DBINARY_G, AddR, float, std::plus<float>{})
    T5_D2(T5_DBINARY_G, SubR, float, std::minus<float>{})
    T5_D2(T5_DDIVIDE_G, DivD, int32_t, Wrap<int32_t>::Div)
    T5_D2(T5_DDIVIDE_G, DivR, float, std::divides<float>{})
    T5_D2(T5_DCOMPARE_G, GtD, int32_t, std::greater<int32_t>{})
    T5_D2(T5_DCOMPARE_G, GeD, int32_t, std::greater_equal<int32_t>{})
    T5_D2(T5_DCOMPARE_G, EqD, int32_t, std::equal_to<int32_t>{})
    T5_D2(T5_DCOMPARE_G, NeD, int32_t, std::not_equal_to<int32_t>{})
    T5_D2(T5_DCOMPARE_G, GtR, float, std::greater<float>{})
    T5_D2(T5_DCOMPARE_G, GeR, float, std::greater_equal<float>{})
    T5_D2(T5_DCOMPARE_G, EqR, float, std::equal_to<float>{})
    T5_D2(T5_DCOMPARE_G, NeR, float, std::not_equal_to<float>{})
    T5_D2(T5_DCOMPARE8_G, EqB, std::equal_to<uint8_t>{})
    T5_D2(T5_DCOMPARE8_G, NeB, std::not_equal_to<uint8_t>{})
    T5_D2(T5_DLOGIC_G, OrB, std::bit_or<uint8_t>{})
    T5_D2(T5_DLOGIC_G, AndB, std::bit_and<uint8_t>{})
    T5_D2(T5_DLOGIC_G, XorB, std::bit_xor<uint8_t>{})
    T5_D2(T5_DUNARY_G, NotB, uint8_t, d8, T5LOCK_DATA8, [](uint8_t x) -> uint8_t { return x == 0; })
    T5_D2(T5_DUNARY_G, MoveB, uint8_t, d8, T5LOCK_DATA8, [](uint8_t x) { return x; })
    T5_D2(T5_DUNARY_G, MoveD, uint32_t, d32, T5LOCK_DATA32, [](uint32_t x) { return x; })

    // Pairs: the first at e, the second at e + 4; a zero divisor leaves the general step the
    // instruction it is in, with the pair's first done when it is the second's.
#define T5_DO_ARITH(q, skip, T, f) St<T>(Seg{d32, 0}, (q)->d, f(T5_D32(T, (q)->a), T5_D32(T, (q)->b)));
#define T5_DO_CMP(q, skip, T, f) St<uint8_t>(Seg{d8, 0}, (q)->d, f(T5_D32(T, (q)->a), T5_D32(T, (q)->b)) ? 1 : 0);
#define T5_DO_DIV(q, skip, T, f)                                   \
    {                                                              \
        const T y_ = T5_D32(T, (q)->b);                            \
        if (y_ == T(0)) {                                          \
            if (Counted && (skip) == 0)                            \
                ++left; /* neither of the pair ran */              \
            e += (skip);                                           \
            goto slow;                                             \
        }                                                          \
        St<T>(Seg{d32, 0}, (q)->d, f(T5_D32(T, (q)->a), y_));      \
    }
#define T5_DO_AddD(q, skip) T5_DO_ARITH(q, skip, int32_t, Wrap<int32_t>::Add)
#define T5_DO_SubD(q, skip) T5_DO_ARITH(q, skip, int32_t, Wrap<int32_t>::Sub)
#define T5_DO_MulD(q, skip) T5_DO_ARITH(q, skip, int32_t, Wrap<int32_t>::Mul)
#define T5_DO_DivD(q, skip) T5_DO_DIV(q, skip, int32_t, Wrap<int32_t>::Div)
#define T5_DO_AddR(q, skip) T5_DO_ARITH(q, skip, float, std::plus<float>{})
#define T5_DO_SubR(q, skip) T5_DO_ARITH(q, skip, float, std::minus<float>{})
#define T5_DO_MulR(q, skip) T5_DO_ARITH(q, skip, float, std::multiplies<float>{})
#define T5_DO_DivR(q, skip) T5_DO_DIV(q, skip, float, std::divides<float>{})
#define T5_DO_GtD(q, skip) T5_DO_CMP(q, skip, int32_t, std::greater<int32_t>{})
#define T5_DO_GeD(q, skip) T5_DO_CMP(q, skip, int32_t, std::greater_equal<int32_t>{})
#define T5_DO_EqD(q, skip) T5_DO_CMP(q, skip, int32_t, std::equal_to<int32_t>{})
#define T5_DO_NeD(q, skip) T5_DO_CMP(q, skip, int32_t, std::not_equal_to<int32_t>{})
#define T5_DO_GtR(q, skip) T5_DO_CMP(q, skip, float, std::greater<float>{})
#define T5_DO_GeR(q, skip) T5_DO_CMP(q, skip, float, std::greater_equal<float>{})
#define T5_DO_EqR(q, skip) T5_DO_CMP(q, skip, float, std::equal_to<float>{})
#define T5_DO_NeR(q, skip) T5_DO_CMP(q, skip, float, std::not_equal_to<float>{})
#define T5_PAIR_HANDLER(x, y)       \
    pair_##x##_##y : {              \
        if (Counted) {              \
            if (left == 0)          \
                goto slow;          \
            --left;                 \
        }                           \
        T5_DO_##x(e, 0)             \
        T5_DO_##y(e + 4, 4)         \
        e += 8;                     \
        T5_DNEXT;                   \
    }
    T5_PAIRABLE_A(T5_PAIR_ROW, T5_PAIR_HANDLER)
#undef T5_PAIR_HANDLER
#undef T5_DO_ARITH
#undef T5_DO_CMP
#undef T5_DO_DIV
#undef T5_DO_AddD
#undef T5_DO_SubD
#undef T5_DO_MulD
#undef T5_DO_DivD
#undef T5_DO_AddR
#undef T5_DO_SubR
#undef T5_DO_MulR
#undef T5_DO_DivR
#undef T5_DO_GtD
#undef T5_DO_GeD
#undef T5_DO_EqD
#undef T5_DO_NeD
#undef T5_DO_GtR
#undef T5_DO_GeR
#undef T5_DO_EqR
#undef T5_DO_NeR
#undef T5_D2
#undef T5_DBINARY_G
#undef T5_DCOMPARE_G
#undef T5_DCOMPARE8_G
#undef T5_DLOGIC_G
#undef T5_DDIVIDE_G
#undef T5_DUNARY_G
#undef T5_DSTORE

op_JumpT:
op_JumpF: {
    // JumpT jumps on a non-zero BOOL, JumpF on zero; otherwise e steps over the three words.
    const bool taken = (d8[e->d] != 0) == (e->kind == K_JumpT);
    if (!taken) {
        e += 3;
        T5_DNEXT;
    }
    // The unsigned test below rejects words before startWord by wrap-around. With startWord 100
    // and targets 400, word 50 gives 50 - 100, which wraps far above 400; NO_TARGET fails the same
    // way.
    const uint32_t to = static_cast<uint32_t>(e->a) << 16 | e->b;
    if (to - startWord >= targets)  // before the program, or no target at all
        goto slow;
    e = ops + to;
    T5_DNEXT;
}
op_Jump: {
    const uint32_t to = static_cast<uint32_t>(e->a) << 16 | e->b;
    if (to - startWord >= targets)
        goto slow;
    e = ops + to;
    T5_DNEXT;
}
op_CallFb: {
    const uint32_t inst = e->d;
    // The decoding does not depend on the instance table, so each call checks the instance here.
    if (inst == 0 || inst > v.nFbi)
        goto slow;
    const T5FbInstance& fb = v.fbi[inst];
    const T5BlockHandler h = T5VMFbl_Handler(fb.handler);
    if (!h)
        goto slow;
    // The argument words follow the instance and the count: at the entry's index times 2, plus 6
    // bytes.
    h(T5FBCMD_EXECUTE, v.db, T5_DbPtr(v.db, fb.classData), T5_DbPtr(v.db, fb.instData),
      reinterpret_cast<const uint16_t*>(code + 2 * (e - ops) + 6));
    // Steps over the opcode, the instance, the count and a argument words.
    e += 3 + e->a;
    T5_DNEXT;
}
// The body starts at the next word, which becomes the loop word.
op_Loop: {
    e += 1;
    loopCount = LOOP_COUNT;
    loopWord = static_cast<uint32_t>(e - ops);
    loopSet = true;
    T5_DNEXT;
}
op_EndLoop: {
    // A count of 1 makes this ENDLOOP the last. Any other count loops back, including 0, which
    // wraps as it does in the general step.
    if (loopSet && loopCount != 1) {
        // A loop start outside the code is left to the general step.
        if (loopWord == NO_TARGET)
            goto slow;
        --loopCount;
        e = ops + loopWord;
        T5_DNEXT;
    }
    if (loopSet)
        --loopCount;
    // Ends the loop: the DINT operand is zeroed and e steps over the two words.
    St<int32_t>(Seg{d32, 0}, e->d, 0);
    e += 2;
    T5_DNEXT;
}
#undef T5_DNEXT
#undef T5_D32
#undef T5_D8
// e addresses the instruction left to the general step. When a pair's second divisor was zero, e
// was moved to the second after the first stored its result. When the first divisor was zero, both
// counts were given back.
slow:
    if (Counted)
        ++left;  // the instruction is the general step's to run and count
done:
    if (Counted)
        budget = left;
    v.loopCount = loopCount;
    // The loop start goes back to v only when this run knows it as a code word.
    if (loopSet && loopWord != NO_TARGET)
        v.loopStart = code + 2 * loopWord;
    // The code address of the entry reached.
    return code + 2 * (e - ops);
}
#undef T5_DECODED_KINDS
#undef T5_PAIRABLE_A
#undef T5_PAIRABLE_B
#undef T5_PAIR_ROW
#undef T5_FAST_OPS

}  // namespace

// Fixed operand words of an opcode, or NONE for an unassigned value or one above T5OP_MAX.
uint8_t T5VMTic_OperandCount(uint16_t opcode) { return opcode <= T5OP_MAX ? OPERANDS[opcode] : NONE; }

// Runs program prog (0 being the exec buffer) until it ends, pauses or stops. It returns 1 when
// the program ends or yields, and 0 when it stops on an error or a breakpoint or the exec buffer
// meets an unassigned opcode; st's flags tell which.
int T5VMTic_Run(T5VmDb* db, T5VmStatus* st, const uint8_t* code, uint32_t, uint16_t prog)
{
    Vm v;
    // A caller's code is used only for program 0; programs run from the database's code.
    if (!LoadVm(v, db, st, prog == 0 ? code : nullptr, prog)) {
        ErrorStop(st);
        return 0;
    }
    const uint8_t* ip = nullptr;
    const uint8_t* op = nullptr;
    // One time stamp for the whole run, so every SFC step timed in it uses the same now.
    const uint32_t now = st->stamp;

    if (prog == 0) {
        // The exec buffer starts at offset 0, with no call stack and no resume position. An empty
        // buffer returns 0 without the error flag.
        if (!Enter(v, 0, 0, &ip))
            return 0;
    } else {
        if (prog > v.nPrg) {
            ErrorStop(st);
            return 0;
        }
        // Puts back a call stack saved by an earlier pause, so the run may resume inside a
        // sub-program.
        T5VMPrg_RestoreCallStack(db, prog);
        uint16_t p = prog;
        // A non-zero depth resumes the program on top of the saved stack. Otherwise the stack is
        // reset to hold prog alone.
        if (*v.depth != 0 && *v.depth < v.csLive)
            p = v.cs[*v.depth].program;
        else
            v.cs[0].program = prog, *v.depth = 0;
        if (p == 0 || p > v.nPrg) {
            ErrorStop(st);
            return 0;
        }
        // The resume position is a word count. It is consumed here, so the next run starts from
        // the beginning unless something sets it again.
        const uint32_t resume = v.prg[p].resume;
        v.prg[p].resume = 0;
        // A new run clears the position a breakpoint left.
        st->stopProg = 0;
        st->stopOffset = 0;
        if (!Enter(v, p, 2 * resume, &ip)) {
            // A program whose code start or resume position lies outside the code.
            T5VMLog_Push(db, 8, 0, p);
            ErrorStop(st);
            return 0;
        }
    }

    uint32_t steps = 0;
    // Both settings are read once, so a change takes effect at the next run.
    const uint32_t limit = T5VMTic_StepLimit;
    const T5VMTicPath path = T5VMTic_Path;
    // Held for the run: a block it calls may build the database again.
    const std::shared_ptr<const Decoded> dec = prog != 0 && path == T5VMTicPath::All ? DecodedFor(v) : nullptr;
    // Each pass gives a quick loop its turn, then runs one instruction in the general step.
    for (;;) {
        // GeneralOnly leaves every instruction to the general step.
        if (path == T5VMTicPath::GeneralOnly) {
        } else if (dec) {
            // Most instructions the general step runs are followed by more of its own.
            const uint64_t at = static_cast<uint64_t>(ip - dec->code);
            // The decoded loop is entered only at a word with a decoded entry, and only while the
            // step count is under the limit.
            if (at < dec->size && !(at & 1) && dec->ops[at / 2].kind != K_SLOW) {
                if (!limit) {
                    uint32_t unlimited = 0;
                    ip = RunDecoded<false>(v, *dec, ip, unlimited);
                } else if (steps < limit) {
                    // The budget is what the limit leaves; what the loop did not use gives the new
                    // count.
                    uint32_t budget = limit - steps;
                    ip = RunDecoded<true>(v, *dec, ip, budget);
                    steps = limit - budget;
                }
            }
        } else if (!limit) {
            // Without a decoded form, the frequent loop checks each instruction as it reads it.
            uint32_t unlimited = 0;
            ip = RunFrequent<false>(v, ip, unlimited);
        } else if (steps < limit) {
            uint32_t budget = limit - steps;
            ip = RunFrequent<true>(v, ip, budget);
            steps = limit - budget;
        }
        // op keeps the instruction's address for the log and for the instructions that work from
        // their own position.
        op = ip;
        // Running off the end of the code or of the exec buffer stops the run with log code 8.
        if (v.end - ip < 2)
            return Fault(v, op, 8, 0);
        const uint16_t opc = GetLe16(ip);
        ip += 2;
        // An unassigned value logs code 8 with the opcode. Only a program run sets the error flag;
        // the exec buffer just returns 0.
        if (opc > T5OP_MAX || OPERANDS[opc] == NONE) {
            Log(v, op, 8, opc);
            if (v.curProg != 0)
                ErrorStop(st);
            return 0;
        }
        // All the fixed operands must lie inside the code before any is read.
        if (v.end - ip < 2 * OPERANDS[opc])
            return Fault(v, op, 8, opc);
        // The limit counts this instruction too, on top of the counts the quick loops added.
        if (limit && ++steps > limit) {
            ErrorStop(st);
            return 0;
        }
        const uint8_t* o = ip;
        bool ok = true;
        switch (opc) {
        // 32-bit, TIME, STRING and BOOL arithmetic
        case 1: case 110: ok = Unary<int32_t>(v, o, v.d32, T5LOCK_DATA32, opc == 110, Wrap<int32_t>::Neg); break;
        case 2: case 111: ok = Unary<float>(v, o, v.d32, T5LOCK_DATA32, opc == 111, NegF); break;
        case 3: case 112:
            ok = Unary<uint8_t>(v, o, v.d8, T5LOCK_DATA8, opc == 112, [](uint8_t a) -> uint8_t { return a == 0; });
            break;
        case 4: case 113: ok = Binary<int32_t>(v, o, v.d32, T5LOCK_DATA32, opc == 113, Wrap<int32_t>::Mul); break;
        case 5: case 114:
            ok = Binary<float>(v, o, v.d32, T5LOCK_DATA32, opc == 114, [](float a, float b) { return a * b; });
            break;
        case 6: case 115:
            // DINT division by zero stores INT32_MAX and logs code 12 with the divisor's index.
            ok = Divide<int32_t>(v, op, v.d32, T5LOCK_DATA32, opc == 115, 12, INT32_MAX, Wrap<int32_t>::Div);
            break;
        case 7: case 116:
            // REAL division by zero stores REAL_DIV0's value and logs code 12.
            ok = Divide<float>(v, op, v.d32, T5LOCK_DATA32, opc == 116, 12, Bits32(REAL_DIV0),
                               [](float a, float b) { return a / b; });
            break;
        case 8: case 117: ok = Binary<int32_t>(v, o, v.d32, T5LOCK_DATA32, opc == 117, Wrap<int32_t>::Add); break;
        case 9: case 118:
            ok = Binary<float>(v, o, v.d32, T5LOCK_DATA32, opc == 118, [](float a, float b) { return a + b; });
            break;
        // TIME addition wraps modulo 2^32.
        case 10: case 283: ok = Binary<uint32_t>(v, o, v.tm, T5LOCK_TIME, opc == 283, Wrap<uint32_t>::Add); break;
        // String concatenation: all three indices must name strings, and the guarded form leaves a
        // locked destination alone.
        case 11: case 119: {
            const uint32_t d = Op(o, 0), a = Op(o, 1), b = Op(o, 2);
            ok = StrIn(v, d) && StrIn(v, a) && StrIn(v, b);
            if (ok && !(opc == 119 && Locked(v, d, T5LOCK_STRING)))
                T5VMStr_Cat(db, d, a, b);
            break;
        }
        case 12: case 120: ok = Binary<int32_t>(v, o, v.d32, T5LOCK_DATA32, opc == 120, Wrap<int32_t>::Sub); break;
        case 13: case 121:
            ok = Binary<float>(v, o, v.d32, T5LOCK_DATA32, opc == 121, [](float a, float b) { return a - b; });
            break;
        case 14: case 284:
            ok = Binary<uint32_t>(v, o, v.tm, T5LOCK_TIME, opc == 284,
                                  [](uint32_t a, uint32_t b) { return a < b ? 0u : a - b; });
            break;

        // comparisons
        case 19: case 126: ok = Compare<int32_t>(v, o, v.d32, opc == 126, [](int32_t a, int32_t b) { return a > b; }); break;
        case 20: case 127: ok = Compare<float>(v, o, v.d32, opc == 127, [](float a, float b) { return a > b; }); break;
        // TIME comparisons are unsigned.
        case 21: case 129: ok = Compare<uint32_t>(v, o, v.tm, opc == 129, [](uint32_t a, uint32_t b) { return a > b; }); break;
        case 27: case 134: ok = Compare<int32_t>(v, o, v.d32, opc == 134, [](int32_t a, int32_t b) { return a >= b; }); break;
        case 28: case 135: ok = Compare<float>(v, o, v.d32, opc == 135, [](float a, float b) { return a >= b; }); break;
        case 29: case 137: ok = Compare<uint32_t>(v, o, v.tm, opc == 137, [](uint32_t a, uint32_t b) { return a >= b; }); break;
        case 31: case 138: ok = Compare<int32_t>(v, o, v.d32, opc == 138, [](int32_t a, int32_t b) { return a == b; }); break;
        case 32: case 139: ok = Compare<float>(v, o, v.d32, opc == 139, [](float a, float b) { return a == b; }); break;
        case 33: case 142: ok = Compare<uint32_t>(v, o, v.tm, opc == 142, [](uint32_t a, uint32_t b) { return a == b; }); break;
        case 35: case 141: ok = Compare<uint8_t>(v, o, v.d8, opc == 141, [](uint8_t a, uint8_t b) { return a == b; }); break;
        case 36: case 143: ok = Compare<int32_t>(v, o, v.d32, opc == 143, [](int32_t a, int32_t b) { return a != b; }); break;
        case 37: case 144: ok = Compare<float>(v, o, v.d32, opc == 144, [](float a, float b) { return a != b; }); break;
        case 38: case 147: ok = Compare<uint32_t>(v, o, v.tm, opc == 147, [](uint32_t a, uint32_t b) { return a != b; }); break;
        case 40: case 146: ok = Compare<uint8_t>(v, o, v.d8, opc == 146, [](uint8_t a, uint8_t b) { return a != b; }); break;
        // String comparisons. Opcodes 22, 30, 34 and 39, with their guarded forms 128, 136, 140
        // and 145, test greater, greater or equal, equal and not equal on the sign of
        // T5VMStr_Compare.
        case 22: case 128: case 30: case 136: case 34: case 140: case 39: case 145: {
            const uint32_t d = Op(o, 0), a = Op(o, 1), b = Op(o, 2);
            ok = In(v, v.d8, d) && StrIn(v, a) && StrIn(v, b);
            const bool guard = opc == 128 || opc == 136 || opc == 140 || opc == 145;
            if (ok && !(guard && Locked(v, d, T5LOCK_DATA8))) {
                const int16_t c = StrCmp(v, a, b);
                const bool r = (opc == 22 || opc == 128) ? c > 0 : (opc == 30 || opc == 136) ? c >= 0
                               : (opc == 34 || opc == 140)   ? c == 0
                                                             : c != 0;
                St<uint8_t>(v.d8, d, r);
            }
            break;
        }

        // BOOL logic on the bytes as stored
        case 41: case 148: ok = Binary<uint8_t>(v, o, v.d8, T5LOCK_DATA8, opc == 148, [](uint8_t a, uint8_t b) -> uint8_t { return a | b; }); break;
        case 42: case 149: ok = Binary<uint8_t>(v, o, v.d8, T5LOCK_DATA8, opc == 149, [](uint8_t a, uint8_t b) -> uint8_t { return a & b; }); break;
        case 43: case 150: ok = Binary<uint8_t>(v, o, v.d8, T5LOCK_DATA8, opc == 150, [](uint8_t a, uint8_t b) -> uint8_t { return a ^ b; }); break;

        // moves
        case 44: case 151: case 398: case 399: ok = Move<uint8_t>(v, o, v.d8, T5LOCK_DATA8, opc == 151 || opc == 398); break;
        // Both opcode pairs copy a 32-bit entry bit for bit.
        case 45: case 152: case 46: case 153: ok = Move<uint32_t>(v, o, v.d32, T5LOCK_DATA32, opc == 152 || opc == 153); break;
        case 47: case 155: ok = Move<uint32_t>(v, o, v.tm, T5LOCK_TIME, opc == 155); break;
        case 48: case 154: {
            const uint32_t d = Op(o, 0), a = Op(o, 1);
            ok = StrIn(v, d) && StrIn(v, a);
            if (ok && !(opc == 154 && Locked(v, d, T5LOCK_STRING)))
                T5VMStr_Copy(db, d, a);
            break;
        }
        // 64-bit copies: 310 and 342 are guarded, 311 and 343 are not.
        case 310: case 311: case 342: case 343: ok = Move<uint64_t>(v, o, v.d64, T5LOCK_DATA64, opc == 310 || opc == 342); break;
        case 370: case 371: ok = Move<uint16_t>(v, o, v.d16, T5LOCK_DATA16, opc == 370); break;

        // arrays
        case 55: case 161: case 400: case 401: ok = ArrayRead<uint8_t>(v, o, v.d8, T5LOCK_DATA8, opc == 161 || opc == 400); break;
        case 56: case 162: case 57: case 163: ok = ArrayRead<uint32_t>(v, o, v.d32, T5LOCK_DATA32, opc == 162 || opc == 163); break;
        case 58: case 165: ok = ArrayRead<uint32_t>(v, o, v.tm, T5LOCK_TIME, opc == 165); break;
        case 312: case 313: case 344: case 345: ok = ArrayRead<uint64_t>(v, o, v.d64, T5LOCK_DATA64, opc == 312 || opc == 344); break;
        case 372: case 373: ok = ArrayRead<uint16_t>(v, o, v.d16, T5LOCK_DATA16, opc == 372); break;
        case 60: case 166: case 402: case 403: ok = ArrayWrite<uint8_t>(v, o, v.d8, T5LOCK_DATA8, opc == 166 || opc == 402); break;
        case 61: case 167: case 62: case 168: ok = ArrayWrite<uint32_t>(v, o, v.d32, T5LOCK_DATA32, opc == 167 || opc == 168); break;
        case 63: case 256: ok = ArrayWrite<uint32_t>(v, o, v.tm, T5LOCK_TIME, opc == 256); break;
        case 314: case 315: case 346: case 347: ok = ArrayWrite<uint64_t>(v, o, v.d64, T5LOCK_DATA64, opc == 314 || opc == 346); break;
        case 374: case 375: ok = ArrayWrite<uint16_t>(v, o, v.d16, T5LOCK_DATA16, opc == 374); break;
        case 59: case 164: {
            // String array read: destination string, base string index and DINT index variable.
            const uint32_t d = Op(o, 0), i = Op(o, 2);
            ok = StrIn(v, d) && In(v, v.d32, i);
            if (!ok)
                break;
            // The element index is base + DINT[i] taken modulo 65536: base 65530 with DINT[i] = 10
            // gives 4.
            const uint32_t e = static_cast<uint16_t>(Op(o, 1) + Ld<uint32_t>(v.d32, i));
            // A missing element reports the index variable.
            if (!(ok = StrIn(v, e)))
                v.bad = i;
            else if (!(opc == 164 && Locked(v, d, T5LOCK_STRING)))
                T5VMStr_Copy(db, d, e);
            break;
        }
        case 64: case 169: {
            // String array write with base string index, DINT index variable and source. The
            // guarded form tests the element's lock.
            const uint32_t i = Op(o, 1), a = Op(o, 2);
            ok = StrIn(v, a) && In(v, v.d32, i);
            if (!ok)
                break;
            const uint32_t e = static_cast<uint16_t>(Op(o, 0) + Ld<uint32_t>(v.d32, i));
            if (!(ok = StrIn(v, e)))
                v.bad = i;
            else if (!(opc == 169 && Locked(v, e, T5LOCK_STRING)))
                T5VMStr_Copy(db, e, a);
            break;
        }

        // 64-bit, LREAL, 16-bit and 8-bit arithmetic
        case 288: case 289: case 290: case 291: case 292: case 293: case 294: case 295: case 296: case 297:
        case 300: case 301: case 304: case 305: case 306: case 307: case 308: case 309:
            // The 64-bit family from 288, in Arith's layout. A zero divisor logs code 18 and
            // stores INT64_MAX.
            ok = Arith<int64_t>(v, op, opc - 288, v.d64, T5LOCK_DATA64, 18, INT64_MAX);
            break;
        case 320: case 321: case 322: case 323: case 324: case 325: case 326: case 327: case 328: case 329:
        case 332: case 333: case 336: case 337: case 338: case 339: case 340: case 341:
            // The LREAL family from 320 on the same 64-bit segment. A zero divisor stores
            // LREAL_DIV0's value.
            ok = Arith<double, RealOps>(v, op, opc - 320, v.d64, T5LOCK_DATA64, 18, Bits64(LREAL_DIV0));
            break;
        case 348: case 349: case 350: case 351: case 352: case 353: case 354: case 355: case 356: case 357:
        case 360: case 361: case 364: case 365: case 366: case 367: case 368: case 369:
            // The 16-bit family from 348. A zero divisor logs code 22 and stores 32767.
            ok = Arith<int16_t>(v, op, opc - 348, v.d16, T5LOCK_DATA16, 22, int16_t{32767});
            break;
        case 376: case 377: case 378: case 379: case 380: case 381: case 382: case 383: case 384: case 385:
        case 388: case 389: case 392: case 393: case 394: case 395: case 396: case 397:
            // The 8-bit family from 376 on d8. A zero divisor logs code 21 and stores 127.
            ok = Arith<int8_t>(v, op, opc - 376, v.d8, T5LOCK_DATA8, 21, int8_t{127});
            break;

        // unsigned forms
        case 482: case 483: case 484: case 485: case 486: case 487: case 488: case 489:
            // Unsigned 8-bit forms from 482, in UnsignedArith's layout. A zero divisor stores 127
            // and logs code 21.
            ok = UnsignedArith<uint8_t>(v, op, opc - 482, v.d8, T5LOCK_DATA8, 21, uint8_t{127});
            break;
        case 490: case 491: case 492: case 493: case 494: case 495: case 496: case 497:
            ok = UnsignedArith<uint16_t>(v, op, opc - 490, v.d16, T5LOCK_DATA16, 22, uint16_t{32767});
            break;
        case 498: case 499: case 500: case 501: case 502: case 503: case 504: case 505:
            // Unsigned 32-bit forms. A zero divisor stores 0x7FFFFFFF and logs code 12.
            ok = UnsignedArith<uint32_t>(v, op, opc - 498, v.d32, T5LOCK_DATA32, 12, uint32_t{0x7FFFFFFF});
            break;
        case 556: case 557: case 558: case 559: case 560: case 561: case 562: case 563:
            // Unsigned 64-bit forms. A zero divisor stores UINT64_MAX.
            ok = UnsignedArith<uint64_t>(v, op, opc - 556, v.d64, T5LOCK_DATA64, 12, UINT64_MAX);
            break;

        // bit masks
        case 509: case 517: ok = TestMask<uint8_t>(v, o, v.d8, opc == 517); break;
        case 510: case 518: ok = TestMask<uint16_t>(v, o, v.d16, opc == 518); break;
        case 511: case 519: ok = TestMask<uint32_t>(v, o, v.d32, opc == 519); break;
        case 513: case 521: ok = SetMask<uint8_t>(v, o, v.d8, T5LOCK_DATA8, opc == 521); break;
        case 514: case 522: ok = SetMask<uint16_t>(v, o, v.d16, T5LOCK_DATA16, opc == 522); break;
        case 515: case 523: ok = SetMask<uint32_t>(v, o, v.d32, T5LOCK_DATA32, opc == 523); break;

        // BOOL set and reset
        case 261: case 263: case 262: case 264: {
            // 261 and 263 store 1, while 262 and 264 store 0; 263 and 264 respect the lock.
            const uint32_t d = Op(o, 0);
            if (!(ok = In(v, v.d8, d)))
                break;
            if (!((opc == 263 || opc == 264) && Locked(v, d, T5LOCK_DATA8)))
                St<uint8_t>(v.d8, d, opc == 261 || opc == 263);
            break;
        }

        // immediates; destination 0 writes at the pending complex-type destination
        case 404: case 405: case 267: case 268: case 271: case 272: case 279: case 280: case 316: case 317: {
            // Operands are the destination, then the value: one word for 8 and 16 bits, two for 32
            // bits and TIME, four for 64 bits.
            const uint32_t d = Op(o, 0);
            const Seg* s;
            uint8_t bit;
            uint64_t value;
            uint32_t width;
            bool guard;
            switch (opc) {
            // The 8-bit immediate takes only the low byte of its word.
            case 404: case 405: s = &v.d8, bit = T5LOCK_DATA8, width = 1, value = Op(o, 1) & 0xFF, guard = opc == 405; break;
            case 267: case 268: s = &v.d16, bit = T5LOCK_DATA16, width = 2, value = Op(o, 1), guard = opc == 268; break;
            case 271: case 272: s = &v.d32, bit = T5LOCK_DATA32, width = 4, value = Imm32(o, 1), guard = opc == 272; break;
            case 279: case 280: s = &v.tm, bit = T5LOCK_TIME, width = 4, value = Imm32(o, 1), guard = opc == 280; break;
            // 316 and 317 are the 64-bit pair, 317 guarded.
            default: s = &v.d64, bit = T5LOCK_DATA64, width = 8, value = Imm64(o, 1), guard = opc == 317; break;
            }
            // Destination 0 writes at the pending CTSEG offset. With nothing pending, the value is
            // dropped and the run goes on.
            if (d == 0) {
                bool outside;
                if (uint8_t* p = PendingAt(v, width, &outside))
                    std::memcpy(p, &value, width);  // little-endian: the low bytes first
                ok = !outside;
                break;
            }
            if (!(ok = In(v, *s, d)))
                break;
            if (!(guard && Locked(v, d, bit)))
                std::memcpy(s->p + width * d, &value, width);
            break;
        }
        case 408: case 409: {
            // String immediate: destination, word count n, then n words of text data that
            // T5VMStr_DBForce reads.
            const uint32_t d = Op(o, 0), n = Op(o, 1);
            // The n data words must lie inside the code.
            if (static_cast<uint64_t>(v.end - ip) < 2ull * (2 + n))
                return Fault(v, op, 8, opc);
            if (d == 0) {
                if (v.pending >= 0) {
                    const int64_t off = v.pending;
                    v.pending = -1;
                    // A pending CTSEG string record needs its three extra bytes and max characters
                    // inside CTSEG.
                    T5VMString* s = off + 3 <= v.ctSize ? reinterpret_cast<T5VMString*>(v.ct + off) : nullptr;
                    if (!s || off + 3 + s->max > v.ctSize) {
                        v.bad = 0;
                        ok = false;
                        break;
                    }
                    T5VMStr_DBForcePtr(s, o + 2);
                }
            } else if ((ok = StrIn(v, d))) {
                if (!(opc == 409 && Locked(v, d, T5LOCK_STRING)))
                    T5VMStr_DBForce(db, d, o + 2);
            }
            // Skips the data words; the fixed part is skipped after the switch.
            ip += 2 * n;
            break;
        }

        // locks
        case 265: case 406: case 269: case 273: case 281: case 318: case 410:
        case 266: case 407: case 270: case 274: case 282: case 319: case 411:
        case 454: case 455: {
            // Locks and unlocks by index into the lock table, each segment with its own flag bit.
            // 454 and 455 set or clear the XV flag directly, without touching the lock count.
            const uint32_t x = Op(o, 0);
            if (x >= v.nLock) {
                v.bad = x, ok = false;
                break;
            }
            if (opc == 454 || opc == 455) {
                if (opc == 454)
                    v.lock[x] |= T5LOCK_XV;
                else
                    v.lock[x] &= static_cast<uint8_t>(~T5LOCK_XV);
                break;
            }
            // Each unlock opcode follows its lock opcode.
            const bool lock = opc == 265 || opc == 406 || opc == 269 || opc == 273 || opc == 281 || opc == 318 ||
                              opc == 410;
            // An unlock opcode maps back to its lock opcode: 270 becomes 269, the 16-bit flag.
            const uint16_t k = lock ? opc : static_cast<uint16_t>(opc - 1);
            const uint8_t bit = k == 265 || k == 406 ? T5LOCK_DATA8 : k == 269 ? T5LOCK_DATA16
                                : k == 273             ? T5LOCK_DATA32
                                : k == 281             ? T5LOCK_TIME
                                : k == 318             ? T5LOCK_DATA64
                                                       : T5LOCK_STRING;
            if (lock)
                T5VMTic_LockVar(db, x, bit);
            else
                T5VMTic_UnlockVar(db, x, bit);
            break;
        }
        // Clears every lock at once, along with the count.
        case 554: T5VMTic_UnlockAllVars(db); break;

        // active timers
        case 275: case 277: case 276: case 278: {
            // 275 and 277 start the TIME entry as an active timer, 276 and 278 stop it; 277 and
            // 278 leave a locked one alone.
            const uint32_t x = Op(o, 0);
            if (!(ok = In(v, v.tm, x)))
                break;
            if ((opc == 277 || opc == 278) && Locked(v, x, T5LOCK_TIME))
                break;
            if (opc == 275 || opc == 277)
                T5VMTmr_StartTimer(db, v.tm.p + 4 * x);
            else
                T5VMTmr_StopTimer(db, v.tm.p + 4 * x);
            break;
        }

        // conversion
        case 205: case 207: {
            // The guarded form, 207, skips the conversion when the lock flag that
            // T5Tools_TypeClass gives for the type operand is set on the destination.
            const uint32_t d = Op(o, 0);
            uint8_t bit;
            if (opc == 207 && T5Tools_TypeClass(Op(o, 2), nullptr, &bit, nullptr) && d < v.nLock && Locked(v, d, bit))
                break;
            // A refused conversion reports the destination operand.
            if (!T5VMCnv_ConvertVars(db, Op(o, 0), Op(o, 1), Op(o, 2), Op(o, 3))) {
                v.bad = d, ok = false;
            }
            break;
        }

        // jumps
        case 65: case 66: {
            // Relative conditional jump. ip is moved past the instruction first, because the
            // offset counts from there.
            const uint32_t c = Op(o, 0);
            if (!(ok = In(v, v.d8, c)))
                break;
            ip += 4;
            // When not taken, ip already points after the instruction, and continue skips the
            // fixed-part advance.
            if ((Ld<uint8_t>(v.d8, c) != 0) == (opc == 65) && !JumpRel(v, ip, ip, Op(o, 1)))
                return Fault(v, op, 8, opc);
            continue;
        }
        case 67:
            // 67 is unconditional, its offset counted from the address after its one operand.
            ip += 2;
            if (!JumpRel(v, ip, ip, Op(o, 0)))
                return Fault(v, op, 8, opc);
            continue;
        case 528:
            // 528 jumps to an absolute byte offset from the program's start.
            if (!JumpTo(v, ip, Op(o, 0)))
                return Fault(v, op, 8, opc);
            continue;
        case 529: case 530: {
            // 529 jumps to an absolute offset when the BOOL is non-zero, 530 when it is zero. Not
            // taken, it falls through to the fixed-part advance.
            const uint32_t c = Op(o, 0);
            if (!(ok = In(v, v.d8, c)))
                break;
            if ((Ld<uint8_t>(v.d8, c) != 0) == (opc == 529)) {
                if (!JumpTo(v, ip, Op(o, 1)))
                    return Fault(v, op, 8, opc);
                continue;
            }
            break;
        }
        case 544: {
            // 544 jumps when the two DINTs are equal; the first operand is the target.
            const uint32_t a = Op(o, 1), b = Op(o, 2);
            if (!(ok = In(v, v.d32, a) && In(v, v.d32, b)))
                break;
            if (Ld<int32_t>(v.d32, a) == Ld<int32_t>(v.d32, b)) {
                if (!JumpTo(v, ip, Op(o, 0)))
                    return Fault(v, op, 8, opc);
                continue;
            }
            break;
        }
        case 543: {
            // Jump table: selector DINT, count n, then n absolute targets. The selector's low 16
            // bits choose one: with n = 3, DINT 0x00010002 picks the third. A selector of n or
            // more skips the table.
            const uint32_t sel = Op(o, 0), n = Op(o, 1);
            if (static_cast<uint64_t>(v.end - ip) < 2ull * (2 + n))
                return Fault(v, op, 8, opc);
            if (!(ok = In(v, v.d32, sel)))
                break;
            const uint32_t k = Ld<uint32_t>(v.d32, sel) & 0xFFFF;
            if (k < n) {
                if (!JumpTo(v, ip, Op(o, 2 + k)))
                    return Fault(v, op, 8, opc);
                continue;
            }
            ip += 2 * n;
            break;
        }
        case 545:
            // 545 jumps when none of the operand's bits is set in the run flags. The exec buffer
            // never jumps here.
            if (v.runProg && (RunFlags(v) & Op(o, 0)) == 0) {
                if (!JumpTo(v, ip, Op(o, 1)))
                    return Fault(v, op, 8, opc);
                continue;
            }
            break;
        case 546:
            // 546 replaces the requested program's run flags.
            if (v.runProg)
                v.prg[v.runProg].runFlags = Op(o, 0);
            break;
        case 550: {
            // 550 jumps when the transition's value is 0.
            const uint32_t t = Op(o, 0);
            if (t >= v.nTrans) {
                v.bad = t, ok = false;
                break;
            }
            if (v.trans[t].value == 0) {
                if (!JumpTo(v, ip, Op(o, 1)))
                    return Fault(v, op, 8, opc);
                continue;
            }
            break;
        }
        case 551: {
            // 551 zeroes the DINT and jumps when the requested program is being stopped.
            const uint32_t d = Op(o, 0);
            if (!(ok = In(v, v.d32, d)))
                break;
            if (v.runProg && (RunFlags(v) & T5PRG_SFCSTOP)) {
                St<int32_t>(v.d32, d, 0);
                if (!JumpTo(v, ip, Op(o, 1)))
                    return Fault(v, op, 8, opc);
                continue;
            }
            break;
        }

        // end of a program or return from a sub-program
        case 68: case 234:
            // END or RETURN. In a sub-program it pops a frame and resumes the caller at the saved
            // offset; at depth 0, or in the exec buffer, the run ends with 1.
            if (v.curProg != 0 && *v.depth > 0) {
                --*v.depth;
                const T5CallFrame& f = v.cs[*v.depth];
                if (!Enter(v, f.program, f.returnOffset, &ip))
                    return Fault(v, op, 8, opc);
                continue;
            }
            return 1;

        // calls
        case 285: {
            // Standard function call: function operand, word count n, then n words.
            // T5VMStf_Execute receives the operand words.
            const uint32_t n = Op(o, 1);
            if (static_cast<uint64_t>(v.end - ip) < 2ull * (2 + n))
                return Fault(v, op, 8, opc);
            // A refused call stops the run without a log entry.
            if (!T5VMStf_Execute(db, o)) {
                ErrorStop(st);
                return 0;
            }
            ip += 2 * n;
            break;
        }
        case 286: {
            // Custom function call: a number from 1 to nCf, a count n, then arguments from the
            // third operand word. A function without a handler is skipped.
            const uint32_t f = Op(o, 0), n = Op(o, 1);
            if (static_cast<uint64_t>(v.end - ip) < 2ull * (3 + n))
                return Fault(v, op, 8, opc);
            if (f == 0 || f > v.nCf) {
                v.bad = f, ok = false;
                break;
            }
            if (const T5BlockHandler h = T5VMFbl_Handler(v.cf[f].handler))
                h(T5FBCMD_EXECUTE, db, nullptr, nullptr, reinterpret_cast<const uint16_t*>(o + 4));
            ip += 2 * n;
            break;
        }
        case 287: case 535: {
            // Block call by instance number (287) or by an instance stored in CTSEG (535).
            const uint32_t n = Op(o, 1);
            if (static_cast<uint64_t>(v.end - ip) < 2ull * (2 + n))
                return Fault(v, op, 8, opc);
            int64_t inst = Op(o, 0);
            if (opc == 535 && (inst = InstanceAt(v, Op(o, 0))) < 0) {
                ok = false;
                break;
            }
            int32_t r;
            // An unknown instance stops the run with a trace message and no log entry.
            if (!CallInstance(v, static_cast<uint32_t>(inst), T5FBCMD_EXECUTE, o + 4, &r)) {
                T5EVSTRACE("Invalid FB index encoutered: %u", static_cast<unsigned>(inst));
                ErrorStop(st);
                return 0;
            }
            ip += 2 * n;
            break;
        }
        case 536: case 537: {
            // 536 asks a custom function, and 537 a CTSEG block instance, whether it takes any
            // argument type. A missing callee or a result of 0 stops the run with log code 8.
            int32_t r = 0;
            bool found;
            if (opc == 536) {
                const uint32_t f = Op(o, 0);
                const T5BlockHandler h = f && f <= v.nCf ? T5VMFbl_Handler(v.cf[f].handler) : nullptr;
                found = h != nullptr;
                if (found)
                    r = h(T5FBCMD_CANANYTYPE, db, nullptr, nullptr, nullptr);
            } else {
                const int64_t inst = InstanceAt(v, Op(o, 0));
                if (inst < 0) {
                    ok = false;
                    break;
                }
                found = CallInstance(v, static_cast<uint32_t>(inst), T5FBCMD_CANANYTYPE, nullptr, &r);
            }
            if (!found || r == 0) {
                T5EVSTRACE(opc == 536 ? "Argument type not supported by function"
                                      : "Argument type not supported by function block");
                return Fault(v, op, 8, 0);
            }
            break;
        }
        case 423: {
            const uint16_t p = Op(o, 0);
            // The live stack holds as many frames as the limit; a call that would need one more
            // is refused (one more would overwrite the first program's save area).
            if (*v.depth + 1u >= v.csLive)
                return Fault(v, op, 38, p);
            if (p == 0 || p > v.nPrg) {
                v.bad = p, ok = false;
                break;
            }
            // The return offset is the byte after this one-operand instruction, counted from the
            // caller's start and kept to 16 bits.
            const uint64_t back = (ip + 2) - v.start;
            v.cs[*v.depth] = {v.curProg, static_cast<uint16_t>(back)};
            ++*v.depth;
            // The new top frame names the callee, the program a resumed run starts in.
            v.cs[*v.depth].program = p;
            if (!Enter(v, p, 0, &ip))
                return Fault(v, op, 8, opc);
            continue;
        }
        case 422: {
            // Range check: DINT[x] must lie within the two unsigned 16-bit bounds, or the run logs
            // code 32 with x and stops. Bounds 0 and 10 refuse both -1 and 11.
            const uint32_t x = Op(o, 0);
            if (!(ok = In(v, v.d32, x)))
                break;
            const int32_t val = Ld<int32_t>(v.d32, x);
            if (val < static_cast<int32_t>(Op(o, 1)) || val > static_cast<int32_t>(Op(o, 2)))
                return Fault(v, op, 32, static_cast<uint16_t>(x));
            break;
        }

        // program control
        case 187: case 188: case 189: case 190: {
            // On program p, 187 starts, 188 suspends, 189 stops and 190 resumes.
            const uint32_t p = Op(o, 0);
            if (p == 0 || p > v.nPrg) {
                v.bad = p, ok = false;
                break;
            }
            T5Program& pr = v.prg[p];
            if (opc == 187) {
                // Starts only from idle: an SFC program (non-zero kind) gets SFCSTART, any other
                // program ACTIVE.
                if (pr.runFlags == 0)
                    pr.runFlags = pr.kind ? T5PRG_SFCSTART : T5PRG_ACTIVE;
            } else if (opc == 188) {
                // Only a running, unsuspended program is suspended.
                if (pr.runFlags == T5PRG_ACTIVE)
                    pr.runFlags = T5PRG_ACTIVE | T5PRG_SUSPENDED;
            } else if (opc == 189) {
                if (pr.runFlags & T5PRG_ACTIVE)
                    pr.runFlags &= ~T5PRG_SUSPENDED;
                // Stop: a plain program goes idle at once, while an SFC program is marked to stop.
                if (pr.kind == 0)
                    pr.runFlags = 0;
                else
                    pr.runFlags |= T5PRG_SFCSTOP;
            } else if ((pr.runFlags & (T5PRG_ACTIVE | T5PRG_SUSPENDED)) == (T5PRG_ACTIVE | T5PRG_SUSPENDED)) {
                pr.runFlags &= ~T5PRG_SUSPENDED;
            }
            break;
        }
        case 193: case 200: {
            // Status of program p into a DINT: 1 for active, 2 for suspended, 0 otherwise. 200
            // respects the destination's lock.
            const uint32_t d = Op(o, 0), p = Op(o, 1);
            if (!(ok = In(v, v.d32, d)))
                break;
            if (p == 0 || p > v.nPrg) {
                v.bad = p, ok = false;
                break;
            }
            if (opc == 200 && Locked(v, d, T5LOCK_DATA32))
                break;
            const uint16_t f = v.prg[p].runFlags;
            St<int32_t>(v.d32, d, f == T5PRG_ACTIVE ? 1 : (f & T5PRG_SUSPENDED) ? 2 : 0);
            break;
        }
        case 420: {
            // Program list of n program numbers; the run ends here in every case.
            const uint32_t n = Op(o, 0);
            if (static_cast<uint64_t>(v.end - ip) < 2ull * (1 + n))
                return Fault(v, op, 8, opc);
            if (v.runProg == 0) {
                ip += 2 * n;
                break;
            }
            // When the requested program is being stopped, each listed active program is marked to
            // stop as well, and the current program goes idle.
            if (RunFlags(v) & T5PRG_SFCSTOP) {
                for (uint32_t k = 0; k < n; ++k) {
                    const uint32_t p = Op(o, 1 + k);
                    if (p && p <= v.nPrg && (v.prg[p].runFlags & T5PRG_ACTIVE))
                        v.prg[p].runFlags |= T5PRG_SFCSTOP;
                }
                if (v.curProg)
                    v.prg[v.curProg].runFlags = 0;
            }
            return 1;
        }
        case 421: {
            // Runs the rest of the current program in only one cycle of every div. The counter
            // steps through 0 to div - 1, and the program continues only when it was at phase.
            // With div 4 and phase 1 it continues in the second of each four cycles and otherwise
            // ends the run with 1.
            const uint32_t div = Op(o, 0), phase = Op(o, 1);
            if (div > 1 && *v.depth == 0 && v.curProg) {
                T5Program& pr = v.prg[v.curProg];
                const uint32_t c = pr.divider;
                pr.divider = static_cast<uint16_t>((c + 1) % div);
                if (c != phase)
                    return 1;
            }
            break;
        }

        // SFC
        case 412: {
            // SFC step: takes one of three offsets, each counted from the word after it.
            const uint32_t s = Op(o, 0);
            if (s >= v.nSteps) {
                v.bad = s, ok = false;
                break;
            }
            if (v.runProg == 0)
                break;
            T5SfcStep& step = v.steps[s];
            const uint8_t* after;
            uint16_t rel;
            // An inactive step jumps past its actions by the third offset.
            if (step.state == 0) {
                after = o + 8, rel = Op(o, 3);
            } else if (step.state == 2) {
                step.state = 1, step.elapsed = 0, step.stamp = now;
                after = o + 4, rel = Op(o, 1);
            } else if (step.state == 3 || (step.state == 1 && (RunFlags(v) & T5PRG_SFCSTOP))) {
                step.state = 0;
                after = o + 6, rel = Op(o, 2);
            } else {
                // An active step only updates its elapsed time and runs on.
                if (step.state == 1)
                    UpdateElapsed(step, now);
                break;
            }
            if (!JumpRel(v, ip, after, rel))
                return Fault(v, op, 8, opc);
            continue;
        }
        case 413: case 417: {
            // 413 is a transition over the n steps listed after its three fixed words; 417 is one
            // over the single step in its third word.
            const uint32_t t = Op(o, 1);
            const uint32_t n = opc == 413 ? Op(o, 2) : 1;
            const unsigned first = opc == 413 ? 3 : 2;
            if (opc == 413 && static_cast<uint64_t>(v.end - ip) < 2ull * (3 + n))
                return Fault(v, op, 8, opc);
            if (t >= v.nTrans) {
                v.bad = t, ok = false;
                break;
            }
            if (v.runProg == 0) {
                // Without a requested program, the step list is skipped: n extra words for 413,
                // none for 417, whose step sits in its fixed part.
                ip += 2 * (n - (opc == 417));
                break;
            }
            // The transition can clear only when the program is not stopping and every listed step
            // is active.
            uint16_t value = (RunFlags(v) & T5PRG_SFCSTOP) ? 0 : 1;
            for (uint32_t k = 0; k < n; ++k) {
                const uint32_t s = Op(o, first + k);
                if (s >= v.nSteps) {
                    v.bad = s, ok = false;
                    break;
                }
                if (v.steps[s].state != 1)
                    value = 0;
            }
            if (!ok)
                break;
            v.trans[t].value = value;
            // A transition that cannot clear jumps by its first operand, counted from the word
            // after it.
            if (value == 0) {
                if (!JumpRel(v, ip, o + 2, Op(o, 0)))
                    return Fault(v, op, 8, opc);
                continue;
            }
            if (opc == 413)
                ip += 2 * n;
            break;
        }
        case 107: {
            // 107 sets a transition's value from a BOOL.
            const uint32_t t = Op(o, 0), c = Op(o, 1);
            if (!(ok = In(v, v.d8, c)))
                break;
            if (t >= v.nTrans) {
                v.bad = t, ok = false;
                break;
            }
            v.trans[t].value = Ld<uint8_t>(v.d8, c);
            break;
        }
        case 414: case 415: case 416: {
            // 416 lists initial steps after a count. 414 and 415 list, after a transition and a
            // count, the steps it deactivates (414) or activates (415).
            const unsigned first = opc == 416 ? 1 : 2;
            const uint32_t n = Op(o, first - 1);
            if (static_cast<uint64_t>(v.end - ip) < 2ull * (first + n))
                return Fault(v, op, 8, opc);
            // The list is skipped before it is checked, so a failure reports the bad step.
            ip += 2 * n;
            for (uint32_t k = 0; k < n && ok; ++k)
                if (Op(o, first + k) >= v.nSteps)
                    v.bad = Op(o, first + k), ok = false;
            if (!ok)
                break;
            if (opc == 416) {
                // Initial steps are set to state 2 only on the program's first cycle, when the run
                // flags are exactly SFCSTART; the program then becomes ACTIVE.
                if (v.runProg && RunFlags(v) == T5PRG_SFCSTART) {
                    v.prg[v.runProg].runFlags = T5PRG_ACTIVE;
                    for (uint32_t k = 0; k < n; ++k)
                        v.steps[Op(o, 1 + k)].state = 2;
                }
                break;
            }
            const uint32_t t = Op(o, 0);
            if (t >= v.nTrans) {
                v.bad = t, ok = false;
                break;
            }
            if (v.trans[t].value == 0)
                break;
            for (uint32_t k = 0; k < n; ++k)
                v.steps[Op(o, 2 + k)].state = opc == 414 ? 3 : 2;
            // An activation through a transition with a break flag clears RUN and BREAK and ends
            // the run with 1.
            if (opc == 415 && v.trans[t].breakFlag) {
                st->flags &= ~(T5FLAG_RUN | T5FLAG_BREAK);
                return 1;
            }
            break;
        }
        case 418: {
            // Single transition: when its value is set, the from step goes to state 3 and the to
            // step to state 2.
            const uint32_t t = Op(o, 0), from = Op(o, 1), to = Op(o, 2);
            if (t >= v.nTrans || from >= v.nSteps || to >= v.nSteps) {
                v.bad = t >= v.nTrans ? t : from >= v.nSteps ? from : to, ok = false;
                break;
            }
            if (v.trans[t].value) {
                v.steps[from].state = 3;
                v.steps[to].state = 2;
                if (v.trans[t].breakFlag) {
                    st->flags &= ~(T5FLAG_RUN | T5FLAG_BREAK);
                    return 1;
                }
            }
            break;
        }
        case 419: {
            // 419 sets a single initial step to state 2 on the program's first cycle.
            const uint32_t s = Op(o, 1);
            if (s >= v.nSteps) {
                v.bad = s, ok = false;
                break;
            }
            if (v.runProg && RunFlags(v) == T5PRG_SFCSTART) {
                v.prg[v.runProg].runFlags = T5PRG_ACTIVE;
                v.steps[s].state = 2;
                v.steps[s].elapsed = 0;
            }
            break;
        }
        case 547: case 548: {
            // 547 sets a step's state and resets its time when the new state is 1. 548 updates the
            // elapsed time (non-zero operand) or zeroes it, and restamps the step either way.
            const uint32_t s = Op(o, 0);
            if (s >= v.nSteps) {
                v.bad = s, ok = false;
                break;
            }
            T5SfcStep& step = v.steps[s];
            if (opc == 547) {
                step.state = Op(o, 1);
                if (step.state == 1)
                    step.elapsed = 0, step.stamp = now;
            } else {
                if (Op(o, 1))
                    UpdateElapsed(step, now);
                else
                    step.elapsed = 0;
                step.stamp = now;
            }
            break;
        }
        case 549: {
            // 549 ends the run when the transition has a break flag.
            const uint32_t t = Op(o, 0);
            if (t >= v.nTrans) {
                v.bad = t, ok = false;
                break;
            }
            if (v.trans[t].breakFlag) {
                st->flags &= ~(T5FLAG_RUN | T5FLAG_BREAK);
                return 1;
            }
            break;
        }
        case 208: case 209: {
            // 208 stores whether step s is in any state but 0, and 209 its elapsed time. Both skip
            // a locked destination.
            const uint32_t d = Op(o, 0), s = Op(o, 1);
            if (s >= v.nSteps) {
                v.bad = s, ok = false;
                break;
            }
            if (opc == 208) {
                if ((ok = In(v, v.d8, d)) && !Locked(v, d, T5LOCK_DATA8))
                    St<uint8_t>(v.d8, d, v.steps[s].state != 0);
            } else if ((ok = In(v, v.tm, d)) && !Locked(v, d, T5LOCK_TIME)) {
                if (v.steps[s].state == 1)
                    UpdateElapsed(v.steps[s], now);
                St<uint32_t>(v.tm, d, v.steps[s].elapsed);
            }
            break;
        }
        // 540 and 541 set break flags; index 0 sets every one.
        case 540: T5VMTic_SetSfcBreakS(db, Op(o, 0), Op(o, 1)); break;
        case 541: T5VMTic_SetSfcBreakT(db, Op(o, 0), Op(o, 1)); break;

        // edges
        case 196: case 197: case 203: case 204: {
            // Edge detection: d gets the edge and mem the input's last value. 197 and 204 detect a
            // rising edge, 196 and 203 a falling one; 203 and 204 respect the lock.
            const uint32_t d = Op(o, 0), in = Op(o, 1), mem = Op(o, 2);
            if (!(ok = In(v, v.d8, d) && In(v, v.d8, in) && In(v, v.d8, mem)))
                break;
            if ((opc == 203 || opc == 204) && Locked(v, d, T5LOCK_DATA8))
                break;
            const uint8_t x = Ld<uint8_t>(v.d8, in), m = Ld<uint8_t>(v.d8, mem);
            const bool rising = opc == 197 || opc == 204;
            // Rising: input 1 with memory 0 gives 1 once. After that mem holds 1, and the next
            // cycle gives 0.
            bool r = rising ? (x != 0 && m == 0) : (x == 0 && m != 0);
            // With T5OPT_CHANGE set no edge is reported, but the memory still follows the input.
            if (st->options & T5OPT_CHANGE)
                r = false;
            St<uint8_t>(v.d8, d, r);
            St<uint8_t>(v.d8, mem, x);
            break;
        }

        // complex types
        case 531: case 566:
            // Complex-type item copies; a non-zero result reports the offset-variable operand.
            if (T5VMTic_GetCTSegItem(db, Op(o, 0), Op(o, 1), Op(o, 2)))
                v.bad = Op(o, 2), ok = false;
            break;
        case 532: case 567:
            if (T5VMTic_SetCTSegItem(db, Op(o, 0), Op(o, 1), Op(o, 2)))
                v.bad = Op(o, 2), ok = false;
            break;
        // 533 sets the pending CTSEG offset that the next destination-0 immediate writes to.
        case 533: v.pending = Imm32(o, 0); break;
        case 555:
            if (T5VMTic_CTMemcpy(db, Op(o, 0), Op(o, 1), Op(o, 2)))
                v.bad = Op(o, 2), ok = false;
            break;
        case 538: case 539: {
            // A timer stored in CTSEG at the offset held in DINT[ref]: 538 starts it and 539 stops
            // it.
            const uint32_t ref = Op(o, 0);
            if (!(ok = In(v, v.d32, ref)))
                break;
            const uint32_t off = Ld<uint32_t>(v.d32, ref);
            if (static_cast<uint64_t>(off) + 4 > v.ctSize) {
                v.bad = ref, ok = false;
                break;
            }
            if (opc == 538)
                T5VMTmr_StartTimer(db, v.ct + off);
            else
                T5VMTmr_StopTimer(db, v.ct + off);
            break;
        }
        case 553: {
            // 553 turns a CTSEG offset held in a DINT into a database offset.
            const uint32_t d = Op(o, 0), ref = Op(o, 1);
            if (!(ok = In(v, v.d32, d) && In(v, v.d32, ref)))
                break;
            const uint32_t off = Ld<uint32_t>(v.d32, ref);
            if (off >= v.ctSize) {
                v.bad = ref, ok = false;
                break;
            }
            St<uint32_t>(v.d32, d, T5_DbOffset(db, v.ct + off));
            break;
        }
        case 552: {
            // 552 stores into DINT[d] the database offset of element Op2 + DINT[i] (kept to 16
            // bits) of the given type. An element beyond its segment's capacity reports i.
            const uint32_t d = Op(o, 0), type = Op(o, 1), i = Op(o, 3);
            if (!(ok = In(v, v.d32, d) && In(v, v.d32, i)))
                break;
            const uint32_t x = static_cast<uint16_t>(Op(o, 2) + Ld<uint32_t>(v.d32, i));
            unsigned seg;
            if (T5Tools_TypeClass(static_cast<uint16_t>(type), &seg, nullptr, nullptr) && x >= db->table[seg].capacity) {
                v.bad = i, ok = false;
                break;
            }
            St<uint32_t>(v.d32, d, T5_DbOffset(db, T5Tools_GetAnyParam(db, static_cast<uint16_t>(type), x, nullptr, nullptr)));
            break;
        }

        // external variables: read, write, immediate, guarded read, guarded write
        case 424: case 425: case 426: case 427: case 428: case 429:
        case 430: case 431: case 432: case 433: case 434: case 435:
        case 442: case 443: case 444: case 445: case 446: case 447:
        case 448: case 449: case 450: case 451: case 452: case 453: {
            // Six groups per block of opcodes. Opcode 450 is group (450 - 424) % 6 = 2, the 32-bit
            // group, and being 448 or above it is a guarded write.
            const unsigned g = (opc - 424) % 6;
            const bool write = (opc >= 430 && opc <= 435) || opc >= 448;
            const bool guard = opc >= 442;
            const uint32_t x = Op(o, 0), var = Op(o, 1);
            void* p = XvAt(v, x, XV_WIDTH[g]);
            void* q = p ? GroupVar(v, g, var) : nullptr;
            if (!(ok = q != nullptr))
                break;
            if (write) {
                // A guarded write tests the external variable's own XV lock, and an index beyond
                // the lock table counts as locked.
                if (!(guard && (x >= v.nLock || Locked(v, x, T5LOCK_XV))))
                    XvCopy(p, q, g);
            } else if (!(guard && Locked(v, var, XV_LOCK[g]))) {
                XvCopy(q, p, g);
            }
            break;
        }
        case 436: case 437: case 438: case 439: case 440: {
            // XV immediates: 436 is 8-bit, 437 16-bit, 438 32-bit, 439 64-bit and 440 TIME, each
            // with the matching immediate width.
            const unsigned g = opc - 436;
            void* p = XvAt(v, Op(o, 0), XV_WIDTH[g]);
            if (!(ok = p != nullptr))
                break;
            const uint64_t value = g == 0 ? (Op(o, 1) & 0xFF) : g == 1 ? Op(o, 1) : g == 3 ? Imm64(o, 1) : Imm32(o, 1);
            std::memcpy(p, &value, XV_WIDTH[g]);
            break;
        }
        case 441: {
            // XV string immediate: index, count n, then n text words forced into the record.
            const uint32_t n = Op(o, 1);
            if (static_cast<uint64_t>(v.end - ip) < 2ull * (2 + n))
                return Fault(v, op, 8, opc);
            auto* s = static_cast<T5VMString*>(XvAt(v, Op(o, 0), 0));
            if (!(ok = s != nullptr))
                break;
            T5VMStr_DBForcePtr(s, o + 2);
            ip += 2 * n;
            break;
        }
        case 456: case 457: case 458: case 459: case 460: case 461:
        case 462: case 463: case 464: case 465: case 466: case 467:
        case 468: case 469: case 470: case 471: case 472: case 473:
        case 474: case 475: case 476: case 477: case 478: case 479: {
            // Indexed external variables at Op0 + DINT[Op2]. Opcode 470 is group 2, at 468 or
            // above and below 474, so a guarded 32-bit read.
            const unsigned g = (opc - 456) % 6;
            const bool write = (opc >= 462 && opc <= 467) || opc >= 474;
            const bool guard = opc >= 468;
            const uint32_t var = Op(o, 1);
            const int64_t px = XvIndex(v, Op(o, 0), Op(o, 2));
            if (px < 0 || px >= v.nXv) {
                v.bad = Op(o, 2), ok = false;
                break;
            }
            void* p = XvAt(v, static_cast<uint64_t>(px), XV_WIDTH[g]);
            void* q = p ? GroupVar(v, g, var) : nullptr;
            if (!(ok = q != nullptr))
                break;
            if (write) {
                if (!(guard && (px >= v.nLock || Locked(v, static_cast<uint32_t>(px), T5LOCK_XV))))
                    XvCopy(p, q, g);
            } else if (!(guard && Locked(v, var, XV_LOCK[g]))) {
                XvCopy(q, p, g);
            }
            break;
        }

        // debugging
        case 506:
            // 506 records the current instruction as the program's resume point, in words.
            if (v.curProg)
                v.prg[v.curProg].resume = static_cast<uint32_t>((op - v.start) / 2);
            break;
        case 507: {
            // 507: a zero BOOL pauses the run, saving the call stack and ending with 1 so a later
            // run resumes at the point 506 recorded. A non-zero BOOL clears the resume point and
            // runs on.
            const uint32_t c = Op(o, 0);
            if (!(ok = In(v, v.d8, c)))
                break;
            if (Ld<uint8_t>(v.d8, c) != 0) {
                if (v.curProg)
                    v.prg[v.curProg].resume = 0;
                break;
            }
            if (v.curProg)
                T5VMPrg_SaveCallStack(db, v.curProg);
            return 1;
        }
        case 508: {
            // Breakpoint: taken when already stepping (BREAK set) or when one is set at this
            // position.
            const auto at = static_cast<uint16_t>(op - v.start);
            if (!(st->flags & T5FLAG_BREAK) && !T5VMPrg_IsBreakpoint(db, v.curProg, at, Op(o, 0)))
                break;
            // Stops in step mode, and the next run resumes after this one-operand instruction.
            st->flags = static_cast<uint16_t>((st->flags & ~T5FLAG_RUN) | T5FLAG_STEP | T5FLAG_BREAK);
            if (v.curProg)
                v.prg[v.curProg].resume = static_cast<uint32_t>((ip + 2 - v.start) / 2);
            st->stopOffset = at;
            st->stopProg = v.curProg;
            return 0;
        }
        case 525:
            // 525 asks for a step break when not running.
            if (!(st->flags & T5FLAG_RUN))
                st->flags |= T5FLAG_STEP | T5FLAG_BREAK;
            break;
        case 527: T5VMPrg_SetBreakpoint(db, Op(o, 0), Op(o, 1), Op(o, 2)); break;
        // 257 to 260 stop, run, step, and set the cycle period from a 32-bit immediate.
        case 257: st->flags &= ~(T5FLAG_RUN | T5FLAG_BREAK); break;
        case 258: st->flags = static_cast<uint16_t>((st->flags | T5FLAG_RUN) & ~(T5FLAG_ERR | T5FLAG_BREAK)); break;
        case 259: st->flags = static_cast<uint16_t>((st->flags | T5FLAG_STEP) & ~T5FLAG_BREAK); break;
        case 260: st->period = Imm32(o, 0); break;

        // sampling
        case 480: {
            // Sampling set-up: nine fixed words, the ninth counting the words that follow;
            // T5VMBsmp_Set receives all of them.
            const uint32_t n = Op(o, 8);
            if (static_cast<uint64_t>(v.end - ip) < 2ull * (9 + n))
                return Fault(v, op, 8, opc);
            T5VMBsmp_Set(db, o + 2);
            ip += 2 * n;
            break;
        }
        case 481: T5VMBsmp_Ctl(db, Op(o, 1)); break;

        // variable status
        case 568:
            // 568 writes both stamps from two 32-bit immediates; 569 clears them and the status
            // bits.
            T5Map_SetVSIDate(db, Op(o, 0), Op(o, 1), Imm32(o, 2));
            T5Map_SetVSITime(db, Op(o, 0), Op(o, 1), Imm32(o, 4));
            break;
        case 569:
            T5Map_SetVSIDate(db, Op(o, 0), Op(o, 1), 0);
            T5Map_SetVSITime(db, Op(o, 0), Op(o, 1), 0);
            T5Map_ResetSetVSIBits(db, Op(o, 0), Op(o, 1));
            break;

        // loop
        case 564:
            // The body starts right after the opcode, and each LOOP restarts the count.
            v.loopCount = LOOP_COUNT;
            v.loopStart = ip;
            break;
        case 565: {
            const uint32_t d = Op(o, 0);
            if (!(ok = In(v, v.d32, d)))
                break;
            if (v.loopStart && --v.loopCount != 0) {
                ip = v.loopStart;
                continue;
            }
            St<int32_t>(v.d32, d, 0);
            break;
        }

        // fillers
        case 526: case 534: case 542: break;

        default:
            // Every value the operand table assigns has a case above.
            Log(v, op, 8, opc);
            if (v.curProg != 0)
                ErrorStop(st);
            return 0;
        }
        // Any index check that failed ends the run with log code 32 and the index held in bad.
        if (!ok)
            return Fault(v, op, 32, static_cast<uint16_t>(v.bad));
        // Steps over the fixed operands; the variable-length cases have already added their
        // trailing words.
        ip += 2 * OPERANDS[opc];
    }
}

// Sets a lock flag and counts it; index 0 counts without setting a flag. Locking a flag already
// set, or an index beyond the table, changes nothing.
void T5VMTic_LockVar(T5VmDb* db, uint32_t index, uint8_t bit)
{
    T5VmStatus* st = T5_Status(db);
    uint8_t* lock = T5_Seg(db, T5SEG_LOCKFLAGS);
    if (index != 0) {
        if (index >= db->table[T5SEG_LOCKFLAGS].capacity || (lock[index] & bit))
            return;
        lock[index] |= bit;
    }
    // LOCKED stays set while the count is non-zero.
    ++st->lockCount;
    st->flags |= T5FLAG_LOCKED;
}

// Clears a flag and uncounts it. LOCKED is cleared when the count reaches 0, and a count already
// at 0 stays there.
void T5VMTic_UnlockVar(T5VmDb* db, uint32_t index, uint8_t bit, uint32_t)
{
    T5VmStatus* st = T5_Status(db);
    uint8_t* lock = T5_Seg(db, T5SEG_LOCKFLAGS);
    if (index != 0) {
        if (index >= db->table[T5SEG_LOCKFLAGS].capacity || !(lock[index] & bit))
            return;
        lock[index] &= static_cast<uint8_t>(~bit);
    }
    if (st->lockCount && --st->lockCount == 0)
        st->flags &= ~T5FLAG_LOCKED;
}

// Zeroes the whole lock table and the count.
void T5VMTic_UnlockAllVars(T5VmDb* db)
{
    std::memset(T5_Seg(db, T5SEG_LOCKFLAGS), 0, T5_SegBytes(db->table[T5SEG_LOCKFLAGS]));
    T5VmStatus* st = T5_Status(db);
    st->lockCount = 0;
    st->flags &= ~T5FLAG_LOCKED;
}

// Step 0 stands for every step from 1 up; an index at or above the capacity is ignored.
void T5VMTic_SetSfcBreakS(T5VmDb* db, uint32_t step, uint16_t value)
{
    const uint32_t cap = db->table[T5SEG_SFCSTEPS].capacity;
    T5SfcStep* s = T5_Seg<T5SfcStep>(db, T5SEG_SFCSTEPS);
    if (step == 0) {
        for (uint32_t i = 1; i < cap; ++i)
            s[i].breakFlag = value;
    } else if (step < cap) {
        s[step].breakFlag = value;
    }
}

// Transition 0 stands for every transition from 1 up; an index at or above the capacity is
// ignored.
void T5VMTic_SetSfcBreakT(T5VmDb* db, uint32_t transition, uint16_t value)
{
    const uint32_t cap = db->table[T5SEG_SFCTRANS].capacity;
    T5SfcTransition* t = T5_Seg<T5SfcTransition>(db, T5SEG_SFCTRANS);
    if (transition == 0) {
        for (uint32_t i = 1; i < cap; ++i)
            t[i].breakFlag = value;
    } else if (transition < cap) {
        t[transition].breakFlag = value;
    }
}

namespace {
// DINT[var] as an offset into CTSEG with `bytes` from there inside it; null otherwise.
uint8_t* CtVar(T5VmDb* db, uint32_t var, uint64_t bytes)
{
    // bytes is 64-bit, so the offset plus the length cannot wrap.
    if (var >= db->table[T5SEG_DATA32].capacity)
        return nullptr;
    const uint32_t off = T5_Rd32(T5_Seg(db, T5SEG_DATA32) + 4u * var);
    if (off + bytes > T5_SegBytes(db->table[T5SEG_CTSEG]))
        return nullptr;
    return T5_Seg(db, T5SEG_CTSEG) + off;
}
}  // namespace

// Copies DINT[sizeVar] bytes between two CTSEG places given by DINT offsets; memmove lets them
// overlap. It returns 1 when a variable or range lies outside, and the caller reports that.
int T5VMTic_CTMemcpy(T5VmDb* db, uint32_t dstVar, uint32_t srcVar, uint32_t sizeVar)
{
    if (sizeVar >= db->table[T5SEG_DATA32].capacity)
        return 1;
    const uint32_t size = T5_Rd32(T5_Seg(db, T5SEG_DATA32) + 4u * sizeVar);
    uint8_t* dst = CtVar(db, dstVar, size);
    uint8_t* src = CtVar(db, srcVar, size);
    if (!dst || !src)
        return 1;
    std::memmove(dst, src, size);
    return 0;
}

// Copies a variable into CTSEG at the offset held in DINT[offsetVar]. Types other than the six
// listed do nothing and return 0.
int T5VMTic_SetCTSegItem(T5VmDb* db, uint16_t width, uint32_t var, uint32_t offsetVar)
{
    unsigned seg;
    uint32_t w;
    if (width != T5C_BOOL && width != T5C_DINT && width != T5C_TIME && width != T5C_STRING && width != T5C_INT &&
        width != T5C_LINT)
        return 0;
    T5Tools_TypeClass(width, &seg, nullptr, &w);
    if (var >= db->table[seg].capacity)
        return 1;
    // The CTSEG record must hold three bytes beyond its own max, read from its first byte, before
    // the copy.
    if (width == T5C_STRING) {
        const T5VMString* src = T5_String(db, var);
        uint8_t* at = CtVar(db, offsetVar, 3);
        if (!src || !at || !CtVar(db, offsetVar, 3ull + at[0]))
            return 1;
        T5VMStr_CopyPtr(reinterpret_cast<T5VMString*>(at), src);
        return 0;
    }
    uint8_t* at = CtVar(db, offsetVar, w);
    if (!at)
        return 1;
    std::memcpy(at, T5_Seg(db, seg) + w * var, w);
    return 0;
}

// The reverse copy, from CTSEG into the variable. It is skipped for a locked variable, which still
// returns 0.
int T5VMTic_GetCTSegItem(T5VmDb* db, uint16_t width, uint32_t var, uint32_t offsetVar)
{
    unsigned seg;
    uint8_t bit;
    uint32_t w;
    if (width != T5C_BOOL && width != T5C_DINT && width != T5C_TIME && width != T5C_STRING && width != T5C_INT &&
        width != T5C_LINT)
        return 0;
    T5Tools_TypeClass(width, &seg, &bit, &w);
    if (var >= db->table[seg].capacity)
        return 1;
    // A variable beyond the lock table counts as unlocked.
    const bool locked = var < db->table[T5SEG_LOCKFLAGS].capacity && (T5_Seg(db, T5SEG_LOCKFLAGS)[var] & bit);
    if (width == T5C_STRING) {
        uint8_t* at = CtVar(db, offsetVar, 3);
        // The CTSEG text needs two bytes plus the count held in its second byte.
        if (!T5_String(db, var) || !at || !CtVar(db, offsetVar, 2ull + at[1]))
            return 1;
        if (!locked)
            T5VMStr_Force(db, var, at + 1);
        return 0;
    }
    uint8_t* at = CtVar(db, offsetVar, w);
    if (!at)
        return 1;
    if (!locked)
        std::memcpy(T5_Seg(db, seg) + w * var, at, w);
    return 0;
}

// Drops the database's decoded form and decodes it again at once, from a Vm built only for its
// sizes.
void T5VMTic_Init(T5VmDb* db)
{
    DropDecoded(db);
    // Decoded here rather than in the first cycle after a build or an on-line change.
    Vm v;
    // LoadVm's result is ignored; only the code and the segment counts matter to the decoding.
    LoadVm(v, db, T5_Status(db), nullptr, 0);
    // The result is cached both in the list and in this thread's slot.
    DecodedFor(v);
}
// Drops the decoded form; it is freed once no run or thread cache still holds it.
void T5VMTic_Exit(T5VmDb* db) { DropDecoded(db); }
// Does nothing.
void T5VMTic_ExeCtrl(T5VmDb*) {}
