// The controller's CAN network blocks for IEC applications: heartbeats, global data and remote
// I/O outputs through the network layer's T5Net_ operations, and the change of the station's
// node id with its duplicate-id test. An array's role on the network comes from the name it is
// published under in the application's variable map.
#include <algorithm>
#include <cstring>

#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "drivers/candrv.h"
#include "drivers/network.h"
#include "iec/blocks/t5ctlblocks.h"
#include "iec/blocks/t5fbargs.h"
#include "iec/vm/t5tools.h"
#include "iec/vm/t5vm.h"
#include "iec/vm/t5vmmap.h"

using t5fb::Pins;

namespace {

constexpr uint32_t SR_NODE = 29, SR_OWN_IDS = 61;
// The packing buffer: 32 words, 512 bits.
constexpr uint32_t PACKET_WORDS = 32, PACKET_BITS = PACKET_WORDS * 16;
constexpr int COUNT_FLAGS = NET_CHECK_ONLY | NET_OFFSET_CODES;

enum Kind : uint16_t { NONE = 0, AI = 1, AQ_AIG = 3, AQG = 4, QG = 5, IG = 6, I = 7, Q = 8 };

bool Analog(uint16_t kind) { return kind == AQ_AIG || kind == AQG; }
bool Served(uint16_t kind) { return kind >= AQ_AIG && kind <= IG; }

// Instance of the word blocks; NETPUTWORDEX keeps its first two bytes the other way round.
struct WordInstance {
    uint8_t a, b;  // request sent, first call (NETPUTWORDEX: first call, request sent)
    uint16_t kind;
};
static_assert(sizeof(WordInstance) == 4);

// An array pin seen as bytes: its first element, element width and the elements that really
// lie in the database (the call's count word bounded by the storage).
struct Span {
    uint8_t* p = nullptr;
    uint32_t width = 0;
    uint32_t n = 0;
    uint32_t Bytes() const { return n * width; }
};

Span ArrayPin(T5VmDb* db, uint16_t type, uint16_t index, uint32_t count)
{
    Span s;
    unsigned seg;
    if (!T5Tools_TypeClass(type, &seg, nullptr, &s.width) || s.width == 0)
        return {};
    s.p = static_cast<uint8_t*>(t5fb::Array(db, type, index, count, &s.n));
    if (!s.p)
        return {};
    return s;
}

// Plain word count of a count operand (the flags removed), bounded by `room`.
uint32_t Words(int16_t count, uint32_t room)
{
    return std::min(static_cast<uint16_t>(count) & ~static_cast<uint32_t>(COUNT_FLAGS), room);
}

// Digital data: elements (any width, non-zero = 1) packed to bits least significant first, and
// bits unpacked to elements of 0 or 1.
void Pack(const Span& a, uint32_t bits, uint8_t* packed)
{
    std::memset(packed, 0, 2 * PACKET_WORDS);
    for (uint32_t i = 0; i < bits; ++i) {
        const uint8_t* e = a.p + static_cast<size_t>(i) * a.width;
        if (std::any_of(e, e + a.width, [](uint8_t b) { return b != 0; }))
            packed[i / 8] = static_cast<uint8_t>(packed[i / 8] | 1u << (i % 8));
    }
}

void Unpack(const uint8_t* packed, uint32_t bits, const Span& a)
{
    for (uint32_t i = 0; i < bits; ++i) {
        uint8_t* e = a.p + static_cast<size_t>(i) * a.width;
        std::memset(e, 0, a.width);
        e[0] = (packed[i / 8] >> (i % 8)) & 1;
    }
}

// Bits a digital exchange of `words` words handles: no more than the array holds nor the buffer.
uint32_t Bits(const Span& a, uint32_t words) { return std::min({words * 16, a.n, PACKET_BITS}); }

PlcRegType Region(uint16_t kind)
{
    switch (kind) {
    case AQ_AIG: return REG_AIG;
    case AQG: return REG_AQG;
    case QG: return REG_QG;
    default: return REG_IG;
    }
}

// One put of the word blocks: the array's data to the kind's operation. With `shadow` set the
// words are first compared with the previous-scan image of the kind's register region, and
// unchanged words are only checked; words the network took are copied there.
void PutWords(uint16_t kind, int16_t node, const Span& a, int16_t offset, int16_t count, bool shadow, bool trigger)
{
    if (!Served(kind) || !a.p || offset < 0)
        return;
    const bool analog = Analog(kind);
    const int flags = static_cast<uint16_t>(count) & COUNT_FLAGS;
    uint32_t n;
    uint32_t word;
    uint8_t packed[2 * PACKET_WORDS];
    const uint8_t* data;
    if (analog) {
        n = Words(count, a.Bytes() / 2);
        word = static_cast<uint32_t>(offset);
        data = a.p;
    } else {
        n = Words(count, PACKET_WORDS);
        word = static_cast<uint32_t>(offset) / 16;
        Pack(a, Bits(a, n), packed);
        data = packed;
    }
    int sent = flags;
    uint8_t* old = nullptr;
    if (shadow) {
        const PlcRegType r = Region(kind);
        // The words must lie in the region, or the change test would read past it.
        if (word + n > Region_Size(r) / 2)
            return;
        old = old_reg + plc_regions[r].offset + 2 * static_cast<size_t>(word);
        if (!trigger && std::memcmp(old, data, 2 * static_cast<size_t>(n)) == 0)
            sent |= NET_CHECK_ONLY;
    }
    const int c = static_cast<int>(n) | sent;
    int ok = 0;
    switch (kind) {
    case AQ_AIG: ok = T5Net_PutAIG(node, static_cast<int>(word), data, c); break;
    case AQG: ok = T5Net_QueAQG(node, static_cast<int>(word), data, c & ~NET_OFFSET_CODES); break;
    case QG: ok = T5Net_QueQG(node, static_cast<int>(word), data, c & ~NET_OFFSET_CODES); break;
    case IG: ok = T5Net_PutIG(node, static_cast<int>(word), data, c); break;
    }
    if (ok == 1 && old)
        std::memcpy(old, data, 2 * static_cast<size_t>(n));
}

// The node's words into the array, once all of them are valid.
void GetWords(uint16_t kind, int16_t node, const Span& a, int16_t offset, int16_t count)
{
    if (!Served(kind) || !a.p || offset < 0)
        return;
    uint8_t buf[2 * PACKET_WORDS];
    if (Analog(kind)) {
        const uint32_t n = Words(count, std::min(a.Bytes() / 2, PACKET_WORDS));
        // Whole words only: the array may lie unaligned in the complex-type segment.
        if (n && T5Net_GetAQG(node, offset, buf, static_cast<int>(n)) == 1)
            std::memcpy(a.p, buf, 2 * static_cast<size_t>(n));
        return;
    }
    const uint32_t n = Words(count, PACKET_WORDS);
    if (n && T5Net_GetQG(node, offset / 16, buf, static_cast<int>(n)) == 1)
        Unpack(buf, Bits(a, n), a);
}

// The first-call work of the word blocks: the array's kind, traced once.
uint16_t FindKind(T5VmDb* db, uint16_t type, uint16_t index, const char* format)
{
    const uint16_t kind = static_cast<uint16_t>(T5Net_CheckPLCIndex(db, type, index));
    T5EVSTRACE(format, kind);
    return kind;
}

int32_t HeartbeatProtocol(uint16_t cmd, uint32_t inst) { return t5fb::Protocol(cmd, 0, inst, true); }

// SETCANID's state, shared by all its instances.
uint8_t dup_id_test_state = 0;
uint32_t dup_id_chk_frt = 0;
uint8_t retry = 0;
int16_t new_id = 0;

constexpr uint32_t TEST_WAIT_TICKS = 5000;

}  // namespace

int T5Net_CheckPLCIndex(T5VmDb* db, uint16_t type, uint32_t index)
{
    const void* data;
    switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: data = T5Tools_GetD8Array(db, index); break;
    case T5C_INT: case T5C_UINT: data = T5Tools_GetD16Array(db, index); break;
    case T5C_DINT: case T5C_UDINT: data = T5Tools_GetD32Array(db, index); break;
    case T5C_LINT: case T5C_ULINT: data = T5Tools_GetD64Array(db, index); break;
    default: return NONE;
    }
    const T5MapItem* item = data ? T5Map_GetByData(db, data) : nullptr;
    const char* name = item ? T5Map_GetSymbol(db, item) : nullptr;
    if (!name)
        return NONE;
    static const struct {
        const char* name;
        Kind kind;
    } names[] = {{"AI", AI}, {"AIG", AQ_AIG}, {"AQ", AQ_AIG}, {"AQG", AQG}, {"QG", QG}, {"IG", IG}, {"I", I}, {"Q", Q}};
    for (const auto& n : names)
        if (std::strcmp(n.name, name) == 0)
            return n.kind;
    return NONE;
}

// Pins: enable 0, node 1, period 2, done 3, status 4.
int32_t NETPUTHB(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return HeartbeatProtocol(cmd, 0);
    const Pins p(db, args, false);
    int done = 0;
    if (p.Bool(0)) {
        const int16_t node = p.Int(1);
        const uint16_t period = static_cast<uint16_t>(p.Int(2));
        done = (period & 1) ? T5Net_PutIHB(node, period & 0xFFFE) : T5Net_PutQHB(node, period);
    }
    p.ForceBool(3, done != 0);
    p.ForceInt(4, 0);
    return 0;
}

// Pins: enable 0, node 1, time-out 2, present 3, status 4.
int32_t NETGETHB(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    if (cmd == T5FBCMD_INITINSTANCE) {
        *static_cast<uint8_t*>(inst) = 0;
        return 0;
    }
    if (cmd != T5FBCMD_EXECUTE)
        return HeartbeatProtocol(cmd, 1);
    const Pins p(db, args, false);
    const int present = p.Bool(0) ? T5Net_GetQHB(p.Int(1), static_cast<uint16_t>(p.Int(2))) : 0;
    p.ForceBool(3, present != 0);
    p.ForceInt(4, 0);
    return 0;
}

// Pins: element type 0, node 1, array for its name 2, (its count) 3, offset 4, data array 5,
// element count 6, count 7.
int32_t NETGETWORD(uint16_t cmd, T5VmDb* db, void*, void* instance, const uint16_t* args)
{
    auto* in = static_cast<WordInstance*>(instance);
    if (cmd == T5FBCMD_INITINSTANCE) {
        *in = {0, 1, NONE};
        return 0;
    }
    if (cmd != T5FBCMD_EXECUTE)
        return HeartbeatProtocol(cmd, sizeof(WordInstance));
    const Pins p(db, args, false);
    const uint16_t type = p.Word(0);
    const int16_t node = p.Int(1);
    if (in->b) {
        in->kind = FindKind(db, type, p.Word(2), "NETGETW plc type %d.........\n");
        in->b = 0;
    }
    if (!Served(in->kind))
        return 0;
    if (!in->a) {
        in->a = static_cast<uint8_t>(Analog(in->kind) ? T5Net_ReqAQG(node) : T5Net_ReqQG(node));
        return 0;
    }
    GetWords(in->kind, node, ArrayPin(db, type, p.Word(5), p.Word(6)), p.Int(4), p.Int(7));
    return 0;
}

namespace {

// Pins of NETPUTWORD and NETPUTWORDEX: element type 0, node 1, data array 2, element count 3,
// array for its name 4, (its count) 5, offset 6, count 7; NETPUTWORDEX: trigger 8.
int32_t PutWordBlock(uint16_t cmd, T5VmDb* db, WordInstance* in, const uint16_t* args, bool ex)
{
    if (cmd == T5FBCMD_INITINSTANCE) {
        *in = ex ? WordInstance {1, 0, NONE} : WordInstance {0, 1, NONE};
        return 0;
    }
    if (cmd != T5FBCMD_EXECUTE)
        return HeartbeatProtocol(cmd, sizeof(WordInstance));
    uint8_t& first = ex ? in->a : in->b;
    const Pins p(db, args, false);
    const uint16_t type = p.Word(0);
    if (first) {
        in->kind = FindKind(db, type, p.Word(4), ex ? "NETPUTWEX plc type %dn" : "NETPUTW plc type %dn");
        first = 0;
    }
    PutWords(in->kind, p.Int(1), ArrayPin(db, type, p.Word(2), p.Word(3)), p.Int(6), p.Int(7), ex, ex && p.Bool(8));
    return 0;
}

// The remote-I/O blocks: the node's digital (or analog) words from word 0 into the array; a
// BOOL array takes them one bit per element.
int32_t GetRemote(uint16_t cmd, T5VmDb* db, uint8_t* requested, uint16_t type, const uint16_t* args, unsigned first,
                  bool analog)
{
    if (cmd != T5FBCMD_EXECUTE)
        return HeartbeatProtocol(cmd, 1);
    const Pins p(db, args, false);
    const int16_t node = p.Int(first);
    if (!*requested) {
        *requested = static_cast<uint8_t>(analog ? T5Net_ReqAQG(node) : T5Net_ReqQG(node));
        return 0;
    }
    const Span a = ArrayPin(db, type, p.Word(first + 1), p.Word(first + 2));
    if (!a.p)
        return 0;
    uint8_t buf[2 * PACKET_WORDS];
    const bool bits = type == T5C_BOOL;
    const uint32_t n = Words(p.Int(first + 3), std::min(bits ? PACKET_WORDS : a.Bytes() / 2, PACKET_WORDS));
    const int got = analog ? T5Net_GetAQG(node, 0, buf, static_cast<int>(n)) : T5Net_GetQG(node, 0, buf, static_cast<int>(n));
    if (got == 1 && n) {
        if (bits)
            Unpack(buf, Bits(a, n), a);
        else
            std::memcpy(a.p, buf, 2 * static_cast<size_t>(n));
    }
    T5Net_GetQHB(node, 2000);
    return 0;
}

// The local-output blocks: the array's words (a BOOL array's elements packed to bits) to the
// node's remote I/O outputs from word 0, then this station's heartbeat.
int32_t PutLocal(uint16_t cmd, T5VmDb* db, uint16_t type, const uint16_t* args, unsigned first, bool analog)
{
    if (cmd != T5FBCMD_EXECUTE)
        return HeartbeatProtocol(cmd, 0);
    const Pins p(db, args, false);
    const Span a = ArrayPin(db, type, p.Word(first + 1), p.Word(first + 2));
    if (!a.p)
        return 0;
    const int16_t node = p.Int(first);
    uint8_t packed[2 * PACKET_WORDS];
    const uint8_t* data = a.p;
    uint32_t n;
    if (type == T5C_BOOL) {
        n = Words(p.Int(first + 3), PACKET_WORDS);
        Pack(a, Bits(a, n), packed);
        data = packed;
    } else {
        n = Words(p.Int(first + 3), a.Bytes() / 2);
    }
    if (analog)
        T5Net_PutAIG(node, 0, data, static_cast<int>(n));
    else
        T5Net_PutIG(node, 0, data, static_cast<int>(n));
    T5Net_PutQHB(SR(SR_NODE), 1000);
    return 0;
}

}  // namespace

int32_t NETPUTWORD(uint16_t cmd, T5VmDb* db, void*, void* instance, const uint16_t* args)
{
    return PutWordBlock(cmd, db, static_cast<WordInstance*>(instance), args, false);
}

int32_t NETPUTWORDEX(uint16_t cmd, T5VmDb* db, void*, void* instance, const uint16_t* args)
{
    return PutWordBlock(cmd, db, static_cast<WordInstance*>(instance), args, true);
}

// Pins: element type 0, node 1, array 2, (its count) 3, count 4.
int32_t NETGETREMOTEI(uint16_t cmd, T5VmDb* db, void*, void* instance, const uint16_t* args)
{
    const uint16_t type = cmd == T5FBCMD_EXECUTE ? Pins(db, args).Word(0) : 0;
    return GetRemote(cmd, db, static_cast<uint8_t*>(instance), type, args, 1, false);
}

// Pins: node 0, array 1, (its count) 2, count 3.
int32_t NETGETREMOTEAI(uint16_t cmd, T5VmDb* db, void*, void* instance, const uint16_t* args)
{
    return GetRemote(cmd, db, static_cast<uint8_t*>(instance), T5C_INT, args, 0, true);
}

// Pins: element type 0, node 1, array 2, (its count) 3, count 4; BOOL and INT arrays only.
int32_t NETPUTLOCALQ(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    const uint16_t type = cmd == T5FBCMD_EXECUTE ? Pins(db, args).Word(0) : static_cast<uint16_t>(T5C_INT);
    if (type != T5C_BOOL && type != T5C_INT)
        return 0;
    return PutLocal(cmd, db, type, args, 1, false);
}

// Pins: node 0, array 1, (its count) 2, count 3.
int32_t NETPUTLOCALAQ(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return PutLocal(cmd, db, T5C_INT, args, 0, true);
}

void T5Net_EndIdTest()
{
    if (dup_id_test_state == 0)
        return;
    Plc_ResumeRxHandler();
    if (Net_Test(2) == NET_ST_TESTING)
        Net_Test(6);
    dup_id_test_state = 0;
}

// Pin: the new node id. One step of the change and its duplicate-id test per run.
int32_t SETCANID(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return cmd == T5FBCMD_CANANYTYPE ? 1 : 0;
    switch (dup_id_test_state) {
    case 0: {
        retry = 0;
        dup_id_chk_frt = 0;
        const int16_t id = Pins(db, args).Int(0);
        if (id <= 0 || id > 254 - static_cast<int>(SR(SR_OWN_IDS)) || id == static_cast<int16_t>(SR(SR_NODE)))
            return 0;
        new_id = id;
        SR_Put(SR_NODE, static_cast<uint16_t>(id));
        Plc_NetInit();
        Net_Test(3);
        Plc_StopRxHandler();
        dup_id_test_state = 1;
        return 0;
    }
    case 1:
        Net_ReqQG(new_id);
        dup_id_chk_frt = FPGA_GetFrt();
        dup_id_test_state = 2;
        return 0;
    case 2:
        Can_Isr(0);
        if (!_Can_GetEvent(0, 0))
            Net_RxHandler();
        if (Net_Status() & NET_ST_DUPLICATE) {
            Net_Test(4);
            dup_id_test_state = 3;
        } else if (FPGA_GetFrt() - dup_id_chk_frt > TEST_WAIT_TICKS) {
            dup_id_test_state = retry++ == 0 ? 1 : 3;
        }
        return 0;
    case 3:
        Plc_ResumeRxHandler();
        if (Net_Test(2) == NET_ST_TESTING)
            Net_Test(6);
        dup_id_test_state = 0;
        return 0;
    default:
        Plc_ResumeRxHandler();
        dup_id_test_state = 0;
        return 0;
    }
}
