#include "web/tarvi_data_binding.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/hdisk.h"
#include "core/web_state.h"
#include "core/plc_regs.h"
#include "core/util.h"
#include "iec/vm/t5vm.h"
#include "iec/vm/t5vmdb.h"
#include "iec/vm/t5vmmap.h"
#include "core/plc_state.h"
#include "web/tarvi_engine_request.h"
#include "web/tarvi_user_rights.h"

const char* const RegDataTypeName[TARVI_DT_COUNT] = {"INT32", "INT16", "INT8",    "UINT32", "UINT16", "UINT8",
                                                     "FLOAT32", "LREAL64", "CHAR", "BOOL",   "TIME"};

namespace {

struct RegRow {
    uint32_t last;
    uint32_t base;
    bool word;
};
// By register type, in the order of RegTypeNames; SR numbers past 192 are the ESR words.
constexpr RegRow kRegRows[REG_TYPES] = {
    {256, 0x400, false},   {256, 0x500, false},   {256, 0x600, false},   {256, 0x700, false},
    {32, 0x800, true},     {32, 0xA00, true},     {448, 0xC00, true},    {128, 0x1800, true},
    {2048, 0x2000, false}, {2048, 0x2800, false}, {2048, 0x3000, false}, {2048, 0x3800, false},
    {512, 0x4000, true},   {512, 0x6000, true},   {50240, 0x8000, true}, {16384, 0x10008000, false},
    {16384, 0x1001C000, false}, {256, 0x10030000, true}};

constexpr uint8_t kWidths[TARVI_DT_COUNT] = {32, 16, 8, 32, 16, 8, 32, 64, 8, 1, 48};

constexpr uint32_t kRefSr1 = 0xC00;
constexpr uint32_t kTokenMark = 0xC0000000u;
constexpr uint32_t kTokenComplex = 1u << 29;
constexpr int kInvalidData = 10000;
constexpr int kNotFound = 301;

struct Pair {
    char* address;
    TarviVariable* record;
};

struct Tables {
    uint32_t count;  // records in use
    uint32_t cursor;
    // The application the bindings were made for: its generation, and whether names were read as
    // its variables.
    uint32_t generation;
    bool iec;
    TarviVariable records[TARVI_VARIABLES];
    uint32_t next_free;  // where the search for a free record starts
    uint32_t pairs;
    Pair index[TARVI_VARIABLES];
    // By record: the place of its pair, so that an unsubscription finds the pair at once.
    uint16_t pair_of[TARVI_VARIABLES];
    // Pairs emptied by unsubscriptions since the index was last closed up: a request that lets
    // go of thousands of items moves the pairs once, before anything looks at them next.
    uint32_t holes;
    // The bound addresses hashed: a request naming thousands of them finds each at once rather
    // than by a walk through the pairs. Open addressing, at most half full; each slot holds its
    // record's number + 1, 0 when empty.
    uint16_t slots[2 * TARVI_VARIABLES];
    // By record: the slot its address hashes to, so that a removal (thousands in one request)
    // moves the entries after it back without hashing their addresses again.
    uint16_t home[TARVI_VARIABLES];
};
Tables g;
constexpr uint32_t kSlotMask = 2 * TARVI_VARIABLES - 1;
static_assert((kSlotMask & (kSlotMask + 1)) == 0, "the hash table's size is a power of two");
static_assert(kSlotMask <= UINT16_MAX, "a record's home slot fits its field");

// The text's hash, and in *length its length: one walk, two characters a step (the second read
// only after the first is not the end), as a request hashes thousands of addresses.
uint32_t HashOf(const char* text, size_t* length = nullptr)
{
    uint32_t h = 2166136261u;  // FNV-1a
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (;;) {
        if (!p[0])
            break;
        h = (h ^ p[0]) * 16777619u;
        if (!p[1]) {
            ++p;
            break;
        }
        h = (h ^ p[1]) * 16777619u;
        p += 2;
    }
    if (length)
        *length = static_cast<size_t>(reinterpret_cast<const char*>(p) - text);
    return h;
}

TarviVariable* Record(uint32_t slot) { return &g.records[g.slots[slot] - 1]; }

// The slot of the address, or of the empty place where it would go, from the slot it hashes to.
uint32_t SlotFrom(uint32_t home, const char* address)
{
    uint32_t i = home;
    while (g.slots[i] && std::strcmp(Record(i)->address, address) != 0)
        i = (i + 1) & kSlotMask;
    return i;
}

uint32_t SlotOf(const char* address) { return SlotFrom(HashOf(address) & kSlotMask, address); }

// Removal without markers: the entries after the freed slot that belong before it move back.
void HashErase(const TarviVariable* r)
{
    // The record's own slot, told by its number: the other records on the way are not read.
    const auto number = static_cast<uint16_t>(r - g.records + 1);
    uint32_t hole = g.home[number - 1];
    while (g.slots[hole] && g.slots[hole] != number)
        hole = (hole + 1) & kSlotMask;
    if (!g.slots[hole])
        return;
    g.slots[hole] = 0;
    for (uint32_t k = (hole + 1) & kSlotMask; g.slots[k]; k = (k + 1) & kSlotMask) {
        const uint32_t home = g.home[g.slots[k] - 1];
        if (((k - home) & kSlotMask) >= ((k - hole) & kSlotMask)) {
            g.slots[hole] = g.slots[k];
            g.slots[k] = 0;
            hole = k;
        }
    }
}

// A decimal number of digits only (at most 9 of them), at most `max`.
bool Number(std::string_view s, uint32_t max, uint32_t* out)
{
    if (s.empty() || s.size() > 9)
        return false;
    uint32_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > max)
        return false;
    *out = v;
    return true;
}

// A list of names, each measured once and filed under its first character: a page may
// subscribe thousands of addresses, and a part is compared only with the few names that start
// as it does (at most four).
template <int N>
struct NameList {
    static_assert(N <= 32, "a name's place is a bit of a mask");
    std::string_view names[N];
    uint32_t starting[256] = {};  // by first character: the names that start with it

    explicit NameList(const char* const* list)
    {
        for (int i = 0; i < N; ++i) {
            names[i] = list[i];
            starting[static_cast<unsigned char>(list[i][0])] |= 1u << i;
        }
    }
    // The place of the (non-empty) part, -1 when no name is the part; names are unlike each
    // other, so the first that is the part is the only one.
    int Find(std::string_view part) const
    {
        for (uint32_t m = starting[static_cast<unsigned char>(part[0])]; m; m &= m - 1) {
            const int i = __builtin_ctz(m);
            const std::string_view name = names[i];
            if (name.size() != part.size())
                continue;
            size_t k = 1;
            while (k < part.size() && name[k] == part[k])
                ++k;
            if (k == part.size())
                return i;
        }
        return -1;
    }
};

const NameList<REG_TYPES>& RegisterNames()
{
    static const NameList<REG_TYPES> list(RegTypeNames);
    return list;
}

const NameList<TARVI_DT_COUNT>& DataTypeNames()
{
    static const NameList<TARVI_DT_COUNT> list(RegDataTypeName);
    return list;
}

// The next part of a register address between underscores, empty ones skipped (false when none
// is left). A page may subscribe thousands at once: each character is looked at once, no copy,
// no library calls.
bool NextPart(const char*& p, const char* end, std::string_view* part)
{
    while (p != end && *p == '_')
        ++p;
    if (p == end)
        return false;
    const char* start = p;
    while (p != end && *p != '_')
        ++p;
    *part = std::string_view(start, static_cast<size_t>(p - start));
    return true;
}

// The next part as a number, as Number reads one.
bool NextNumber(const char*& p, const char* end, uint32_t max, uint32_t* out)
{
    std::string_view part;
    return NextPart(p, end, &part) && Number(part, max, out);
}

bool IecMode() { return ValtrixRuntime && valtrix_variables_enumerateded && pDB; }

uint32_t Now()
{
    const int64_t t = tarvi_engine_controller_time();
    return t < 0 ? 0 : static_cast<uint32_t>(t);
}

// Parts are read one after another and the first that fails refuses the address: every refusal
// has the same answer, so none is read past it.
int BindRegister(std::string_view whole, TarviVariable* r)
{
    if (whole.size() > TARVI_ADDRESS_MAX)
        return 0;
    const char* p = whole.data();
    const char* const end = p + whole.size();
    std::string_view name;
    if (!NextPart(p, end, &name))
        return 0;
    int type = RegisterNames().Find(name);
    if (type < 0)
        return 0;
    // With 32-bit register references the ladder's T and M are the extended ones.
    if (!RegTokLen_16b && type == REG_T)
        type = REG_ET;
    else if (!RegTokLen_16b && type == REG_M)
        type = REG_EM;
    uint32_t number = 0, bit = 0;
    // A bit past a word's 16 would reach the next register.
    if (!NextNumber(p, end, 0xFFFFFF, &number) || !NextNumber(p, end, 16, &bit) || !NextPart(p, end, &name))
        return 0;
    const int dt = DataTypeNames().Find(name);
    if (dt < 0)
        return 0;
    uint32_t width = kWidths[dt];
    if (dt == TARVI_DT_CHAR) {
        // The change check reads a text into a fixed area; what follows the width is not read.
        if (!NextNumber(p, end, TARVI_CHAR_MAX, &width) || width == 0)
            return 0;
    } else if (NextPart(p, end, &name)) {
        return 0;
    }
    uint32_t ref = 0;
    if (!EtnRdsPlcReg_Adr(&ref, static_cast<uint32_t>(type), number, 1))
        return 0;
    const bool word = type == REG_SR || type == REG_AI || type == REG_AQ || type == REG_R;
    if (bit && word && (dt <= TARVI_DT_UINT8 || dt == TARVI_DT_BOOL))
        ref += bit - 1;
    r->number = number;
    r->reference = ref;
    r->reg_type = static_cast<uint8_t>(type);
    r->bit = static_cast<uint8_t>(bit);
    r->data_type = static_cast<uint8_t>(dt);
    r->width = static_cast<uint16_t>(width);
    return 1;
}

// Byte offset of p inside segment seg, or false when it lies elsewhere.
bool OffsetIn(unsigned seg, const void* p, uint32_t* off)
{
    const T5DbTable& t = pDB->table[seg];
    const uint8_t* start = T5_DbBytes(pDB) + t.data;
    const auto* q = static_cast<const uint8_t*>(p);
    if (!t.data || q < start || q >= start + T5_SegBytes(t))
        return false;
    *off = static_cast<uint32_t>(q - start);
    return true;
}

int BindIec(const char* text, TarviVariable* r)
{
    char copy[TARVI_ADDRESS_MAX];
    if (std::strlen(text) > TARVI_ADDRESS_MAX - 1)
        return 0;
    std::strcpy(copy, text);
    uint32_t length = 0, bit = 0;
    bool has_length = false, has_bit = false;
    if (char* at = std::strrchr(copy, '@'); at && at[1] >= '0' && at[1] <= '9') {
        if (!Number(at + 1, 0xFFFF, &length))
            return 0;
        has_length = true;
        *at = 0;
    }
    uint32_t ref = kTokenMark;
    if (char* dot = std::strrchr(copy, '.'); dot && dot[1] >= '0' && dot[1] <= '9') {
        if (!Number(dot + 1, 63, &bit))
            return 0;
        has_bit = true;
        ref |= bit << 20;
        *dot = 0;
    }
    uint16_t code = 0;
    void* data = T5VmSyb_ParseSingle(pDB, copy, &code);
    const char* cursor = copy;
    if (!data || !Zelmar_T5VmSyb_GetMapItem(pDB, &cursor))
        return 0;
    uint32_t off = 0, index = 0, cls = 0;
    int dt = -1;
    const bool complex = OffsetIn(T5SEG_CTSEG, data, &off);
    auto place = [&](unsigned seg, uint32_t size, uint32_t c, int type) {
        if (!complex && !OffsetIn(seg, data, &off))
            return;
        index = complex ? off : off / size;
        cls = c;
        dt = type;
    };
    switch (code) {
    case T5C_BOOL: place(T5SEG_DATA8, 1, 6, TARVI_DT_BOOL); break;
    case T5C_DINT: place(T5SEG_DATA32, 4, 2, TARVI_DT_INT32); break;
    case T5C_REAL: place(T5SEG_DATA32, 4, 2, TARVI_DT_FLOAT32); break;
    case T5C_TIME: place(T5SEG_TIME, 4, 5, TARVI_DT_TIME); break;
    case T5C_SINT: place(T5SEG_DATA8, 1, 0, has_length ? TARVI_DT_CHAR : TARVI_DT_INT8); break;
    case T5C_INT: place(T5SEG_DATA16, 2, 1, TARVI_DT_INT16); break;
    case T5C_LREAL: place(T5SEG_DATA64, 8, 3, TARVI_DT_LREAL64); break;
    case T5C_USINT: place(T5SEG_DATA8, 1, 0, has_length ? TARVI_DT_CHAR : TARVI_DT_UINT8); break;
    case T5C_UINT: place(T5SEG_DATA16, 2, 1, TARVI_DT_UINT16); break;
    case T5C_UDINT: place(T5SEG_DATA32, 4, 2, TARVI_DT_UINT32); break;
    case T5C_STRING:
        if (complex)
            break;  // a string member has no string index of its own
        for (uint32_t i = 0; i < pDB->table[T5SEG_STRINGPTRS].capacity && dt < 0; ++i) {
            if (static_cast<void*>(T5_String(pDB, i)) == data) {
                index = i;
                cls = 4;
                dt = TARVI_DT_CHAR;
            }
        }
        break;
    default:
        break;  // 64-bit integers and other codes have no binding
    }
    if (dt < 0 || index > 0xFFFFF)
        return 0;
    ref |= index | (complex ? kTokenComplex : cls << 26);
    uint32_t width = 0;
    if (has_bit) {
        dt = TARVI_DT_BOOL;
        width = has_length ? length : 1;
    } else if (has_length && dt == TARVI_DT_BOOL) {
        width = length;
        if (length == 8 || length == 16 || length == 32 || length == 64)
            dt = length == 8 ? TARVI_DT_UINT8 : length == 16 ? TARVI_DT_UINT16
                 : length == 32 ? TARVI_DT_UINT32 : TARVI_DT_LREAL64;
    } else if (has_length) {
        width = dt == TARVI_DT_CHAR ? length : 8 * length;
    } else if (cls == 4) {
        width = static_cast<T5VMString*>(data)->max;
    } else {
        // Booleans are one bit; the database keeps TIME values in 32 bits.
        static constexpr uint16_t kByClass[7] = {8, 16, 32, 64, 0, 32, 1};
        width = kByClass[cls];
        if (complex)
            width = dt == TARVI_DT_BOOL ? 1 : dt == TARVI_DT_TIME ? 32 : kWidths[dt];
    }
    if (width == 0 || (dt == TARVI_DT_CHAR && width > TARVI_CHAR_MAX) || (dt != TARVI_DT_CHAR && width > 64))
        return 0;
    r->number = 0;
    r->reference = ref;
    r->reg_type = 0;
    r->bit = static_cast<uint8_t>(bit);
    r->data_type = static_cast<uint8_t>(dt);
    r->width = static_cast<uint16_t>(width);
    return 1;
}

uint32_t Bits(const TarviVariable* r) { return r->data_type == TARVI_DT_CHAR ? 8u * r->width : r->width; }

bool Printable(uint8_t c) { return c >= 0x20 && c <= 0x7E; }

void ConvertToAscii(char* text, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!Printable(static_cast<uint8_t>(text[i])))
            text[i] = static_cast<char>(0x80);
}

bool isAscii(const char* text, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (static_cast<uint8_t>(text[i]) < 0x20 || static_cast<uint8_t>(text[i]) > 0x7F)
            return false;
    return true;
}

int tarvi_check_updated_variable_value(TarviVariable* r)
{
    alignas(8) uint8_t area[TARVI_CHAR_MAX + 8] = {};
    if (!PlcReg_Get(area, r->reference, Bits(r)))
        return 0;
    switch (r->data_type) {
    case TARVI_DT_INT32: {
        int32_t v;
        std::memcpy(&v, area, 4);
        if (v == r->value.i32)
            return 0;
        r->value.i32 = v;
        return 1;
    }
    case TARVI_DT_INT16: {
        int16_t v;
        std::memcpy(&v, area, 2);
        if (v == r->value.i32)
            return 0;
        r->value.i32 = v;
        return 1;
    }
    case TARVI_DT_INT8: {
        const int32_t v = static_cast<int8_t>(area[0]);
        if (v == r->value.i32)
            return 0;
        r->value.i32 = v;
        return 1;
    }
    case TARVI_DT_UINT32: case TARVI_DT_UINT16: case TARVI_DT_UINT8: {
        uint32_t v;
        std::memcpy(&v, area, 4);
        if (v == r->value.u32)
            return 0;
        r->value.u32 = v;
        return 1;
    }
    case TARVI_DT_FLOAT32: {
        float v;
        std::memcpy(&v, area, 4);
        if (v == r->value.f)
            return 0;
        r->value.f = v;
        return 1;
    }
    case TARVI_DT_LREAL64: {
        double v;
        std::memcpy(&v, area, 8);
        if (v == r->value.d)
            return 0;
        r->value.d = v;
        return 1;
    }
    case TARVI_DT_TIME: {
        uint64_t u;
        std::memcpy(&u, area, 8);
        const double v = static_cast<double>(u);
        if (v == r->value.d)
            return 0;
        r->value.d = v;
        return 1;
    }
    case TARVI_DT_BOOL:
        if (area[0] == r->value.b)
            return 0;
        r->value.b = area[0];
        return 1;
    case TARVI_DT_CHAR: {
        char* text = reinterpret_cast<char*>(area);
        text[r->width] = 0;
        ConvertToAscii(text, std::strlen(text));
        if (!r->value.text || std::strcmp(text, r->value.text) == 0)
            return 0;
        std::memcpy(r->value.text, text, r->width + 1u);
        return 1;
    }
    default:
        return 0;
    }
}

TarviValue tarvi_fill_variable_value(const TarviVariable* r)
{
    TarviValue v {};
    switch (r->data_type) {
    case TARVI_DT_INT32: case TARVI_DT_INT16: case TARVI_DT_INT8:
        v.type = TARVI_VALUE_I32;
        v.payload.i32 = r->value.i32;
        break;
    case TARVI_DT_UINT32: case TARVI_DT_UINT16: case TARVI_DT_UINT8:
        v.type = TARVI_VALUE_U32;
        v.payload.u32 = r->value.u32;
        break;
    case TARVI_DT_FLOAT32:
        v.type = TARVI_VALUE_FLOAT;
        v.payload.f = r->value.f;
        break;
    case TARVI_DT_LREAL64: case TARVI_DT_TIME:
        v.type = TARVI_VALUE_DOUBLE;
        v.payload.d = r->value.d;
        break;
    case TARVI_DT_BOOL:
        v.type = TARVI_VALUE_BOOL;
        v.payload.boolean = r->value.b;
        break;
    case TARVI_DT_CHAR:
        v.type = TARVI_VALUE_TEXT;
        v.payload.text = r->value.text ? r->value.text : "";
        break;
    default:
        break;
    }
    return v;
}

void tarvi_notify_variable(const TarviVariable* r)
{
    if (!r->item)
        return;
    const TarviValue v = tarvi_fill_variable_value(r);
    const TarviTimestamp stamp {r->stamp, 0};
    tarvi_data_notify(r->item, &v, &stamp, r->status, nullptr, nullptr);
}

TarviVariable* Lookup(const char* address)
{
    if (!address || !*address)
        return nullptr;
    const uint32_t i = SlotOf(address);
    return g.slots[i] ? Record(i) : nullptr;
}

TarviVariable* tarvi_register_in_variable_list()
{
    // From where the last one was taken: a page subscribing thousands finds each free at once.
    for (uint32_t n = 0; n < TARVI_VARIABLES; ++n) {
        TarviVariable* r = &g.records[(g.next_free + n) % TARVI_VARIABLES];
        if (!r->address) {
            g.next_free = static_cast<uint32_t>(r - g.records + 1) % TARVI_VARIABLES;
            return r;
        }
    }
    return nullptr;
}

void Release(TarviVariable* r)
{
    if (r->data_type == TARVI_DT_CHAR)
        std::free(r->value.text);
    *r = {};
}

void AddPair(TarviVariable* r)
{
    g.pair_of[r - g.records] = static_cast<uint16_t>(g.pairs);
    g.index[g.pairs++] = {r->address, r};
}

// Closes up the emptied pairs, the others keeping their order: the index as it would stand had
// each pair been taken out at its unsubscription.
void Packed()
{
    if (!g.holes)
        return;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < g.pairs; ++i)
        if (g.index[i].record) {
            g.index[kept] = g.index[i];
            g.pair_of[g.index[kept].record - g.records] = static_cast<uint16_t>(kept);
            ++kept;
        }
    std::fill(g.index + kept, g.index + g.pairs, Pair {});
    g.pairs = kept;
    g.holes = 0;
}

// Writes the value text into the item; 0 or the error. Nothing is written or cached unless the
// whole text is a value the item can hold and the controller takes it.
int Store(TarviVariable* r, const char* text, uint32_t length)
{
    alignas(8) uint8_t out[TARVI_CHAR_MAX + 8] = {};
    const uint8_t dt = r->data_type;
    char* end = nullptr;
    errno = 0;
    decltype(r->value) next {};
    uint32_t bits = Bits(r);
    const bool empty = !text || !*text;
    if (dt <= TARVI_DT_INT8) {
        static constexpr long kMin[3] = {INT32_MIN, INT16_MIN, INT8_MIN}, kMax[3] = {INT32_MAX, INT16_MAX, INT8_MAX};
        const long long v = empty ? 0 : std::strtoll(text, &end, 10);
        if (empty || *end || errno || v < kMin[dt] || v > kMax[dt])
            return kInvalidData;
        next.i32 = static_cast<int32_t>(v);
        std::memcpy(out, &next.i32, 4);
    } else if (dt <= TARVI_DT_UINT8) {
        static constexpr uint32_t kMax[3] = {UINT32_MAX, UINT16_MAX, UINT8_MAX};
        const unsigned long long v = empty || text[0] == '-' ? 0 : std::strtoull(text, &end, 10);
        if (empty || text[0] == '-' || *end || errno || v > kMax[dt - TARVI_DT_UINT32])
            return kInvalidData;
        next.u32 = static_cast<uint32_t>(v);
        std::memcpy(out, &next.u32, 4);
    } else if (dt == TARVI_DT_FLOAT32) {
        const float v = empty ? 0 : std::strtof(text, &end);
        if (empty || *end || errno == ERANGE || !std::isfinite(v))
            return kInvalidData;
        next.f = v;
        std::memcpy(out, &v, 4);
    } else if (dt == TARVI_DT_LREAL64) {
        const double v = empty ? 0 : std::strtod(text, &end);
        if (empty || *end || errno == ERANGE || !std::isfinite(v))
            return kInvalidData;
        next.d = v;
        std::memcpy(out, &v, 8);
    } else if (dt == TARVI_DT_TIME) {
        const double v = empty ? 0 : std::strtod(text, &end);
        const double limit = std::ldexp(1.0, static_cast<int>(r->width));
        if (empty || *end || errno == ERANGE || !(v >= 0) || v >= limit)
            return kInvalidData;
        const uint64_t u = static_cast<uint64_t>(v);
        next.d = static_cast<double>(u);
        std::memcpy(out, &u, 8);
    } else if (dt == TARVI_DT_BOOL) {
        next.b = text && (text[0] == '1' || text[0] == 'T' || text[0] == 't') ? 1 : 0;
        out[0] = next.b;
        bits = 1;
    } else if (dt == TARVI_DT_CHAR) {
        if (!isAscii(text ? text : "", length))
            return kInvalidData;
        if (length > r->width)
            return 304;
        if (length)
            std::memcpy(out, text, length);
    } else {
        return kInvalidData;
    }
    // The page's word for SR1 (the local user) is kept whether or not the register takes it.
    if (r->reference == kRefSr1 && bits == 16)
        SYS_lastLocalUser = dt == TARVI_DT_CHAR ? GetLe16(out) : static_cast<uint16_t>(next.u32);
    // A register or variable the controller refuses keeps its value: nothing cached or told.
    if (!PlcReg_Set(r->reference, out, bits))
        return kInvalidData;
    if (dt == TARVI_DT_CHAR) {
        if (r->value.text) {
            std::memcpy(r->value.text, out, r->width);
            r->value.text[r->width] = 0;
            ConvertToAscii(r->value.text, std::strlen(r->value.text));
        }
    } else {
        r->value = next;
    }
    return 0;
}

// Binds a subscribed record's address again, for the application now running; its subscription
// and address stay, its cache starts afresh and the new value goes to the subscribers.
void Rebind(TarviVariable* r)
{
    TarviVariable fresh {};
    const bool ok = tarvi_parse_parameterized_variable(r->address, &fresh) != 0;
    if (ok && fresh.data_type == TARVI_DT_CHAR)
        fresh.value.text = static_cast<char*>(std::calloc(fresh.width + 1u, 1));
    fresh.address = r->address;
    fresh.item = r->item;
    Release(r);
    *r = fresh;
    if (!ok || (fresh.data_type == TARVI_DT_CHAR && !fresh.value.text)) {
        r->data_type = TARVI_DT_INT32;
        r->unbound = 1;
        return;
    }
    tarvi_check_updated_variable_value(r);
    r->stamp = Now();
    tarvi_notify_variable(r);
}

// Bindings belong to one application: a token or a variable's place means nothing in the next one,
// and a text read as a register before an application came names a variable after. Every entry
// point looks here first, so that nothing reads or writes through a binding made for another.
void FollowApplication()
{
    Packed();
    const uint32_t generation = valtrix_application_generation;
    const bool iec = IecMode();
    if (generation == g.generation && iec == g.iec)
        return;
    g.generation = generation;
    g.iec = iec;
    for (uint32_t i = 0; i < g.pairs; ++i)
        Rebind(g.index[i].record);
}

// The record of a subscribed address that names something in the running application.
TarviVariable* LookupBound(const char* address)
{
    FollowApplication();
    TarviVariable* r = Lookup(address);
    return r && !r->unbound ? r : nullptr;
}

// Binds the address of `length` characters (measured by the caller) into a record.
int Bind(const char* address, size_t length, TarviVariable* record)
{
    if (IecMode() && address[0] != '@')
        return BindIec(address, record);
    if (address[0] == '@')
        return BindRegister(std::string_view(address + 1, length - 1), record);
    return BindRegister(std::string_view(address, length), record);
}

}  // namespace

int EtnRdsPlcReg_Adr(uint32_t* out, uint32_t type, uint32_t number, uint32_t bit)
{
    if (type >= REG_TYPES || bit < 1 || bit > 16 || number < 1 || number > kRegRows[type].last)
        return 0;
    const RegRow& row = kRegRows[type];
    if (type == REG_SR && number > 192)
        *out = REF_ESR_FIRST + 16 * (number - 193) + (bit - 1);
    else
        *out = row.base + (row.word ? 16 * (number - 1) : number - 1) + (bit - 1);
    return 1;
}

int tarvi_parse_parameterized_variable(const char* address, TarviVariable* record)
{
    if (!address || !record)
        return 0;
    return Bind(address, std::strlen(address), record);
}

int tarvi_get_variable_pointer_list_index(const char* address)
{
    Packed();
    for (uint32_t i = 0; i < g.pairs; ++i)
        if (std::strcmp(g.index[i].address, address) == 0)
            return static_cast<int>(i);
    return -1;
}

uint32_t tarvi_bound_variable_count()
{
    Packed();
    return g.pairs;
}

const TarviVariable* tarvi_bound_variable(const char* address) { return Lookup(address); }

void tarvi_read_data_simple_cb(TarviRequestContext* ctx, TarviUser, const char* address)
{
    TarviVariable* r = LookupBound(address);
    if (!r) {
        tarvi_data_read_return(ctx, nullptr, nullptr, 0, nullptr, nullptr, kNotFound);
        return;
    }
    if (tarvi_check_updated_variable_value(r))
        r->stamp = Now();
    const TarviValue v = tarvi_fill_variable_value(r);
    const TarviTimestamp stamp {r->stamp, 0};
    tarvi_data_read_return(ctx, &v, &stamp, r->status, nullptr, nullptr, 0);
}

void tarvi_read_data_multi_cb(TarviRequestContext* ctx, TarviUser user, const char* const* addresses)
{
    for (size_t i = 0; addresses && addresses[i]; ++i)
        tarvi_read_data_simple_cb(ctx, user, addresses[i]);
}

void tarvi_write_data_simple_cb(TarviRequestContext* ctx, TarviUser user, const char* address, const char* value,
                                uint32_t length)
{
    if (address && std::strcmp(address, "KeepAliveVar") == 0) {
        tarvi_data_write_return(ctx, 0);
        return;
    }
    TarviVariable* r = LookupBound(address);
    if (!r) {
        tarvi_data_write_return(ctx, kNotFound);
        return;
    }
    if (!tarvi_user_may_write(user)) {
        tarvi_data_write_return(ctx, 405);
        return;
    }
    const int error = Store(r, value, length);
    if (error == 0) {
        r->status = 0;
        r->stamp = Now();
        tarvi_notify_variable(r);
    }
    tarvi_data_write_return(ctx, error);
}

void tarvi_write_data_multi_cb(TarviRequestContext* ctx, TarviUser user, const char* const* addresses,
                               const char* const* values, const uint32_t* lengths)
{
    for (size_t i = 0; addresses && addresses[i]; ++i)
        tarvi_write_data_simple_cb(ctx, user, addresses[i], values[i], lengths[i]);
}

void tarvi_subscribe_data_cb(TarviSubscriptionItem* item, TarviUser, const char* address, uint32_t* handle,
                             uint32_t* replace, int* error)
{
    *error = kNotFound;
    // Its length comes with its hash.
    size_t n = 0;
    const uint32_t home = address ? HashOf(address, &n) & kSlotMask : 0;
    if (!address || n > TARVI_ADDRESS_MAX)
        return;
    FollowApplication();
    // The address's place in the hash table: its record, or where a new one goes.
    const uint32_t slot = SlotFrom(home, address);
    if (g.slots[slot]) {
        TarviVariable* bound = Record(slot);
        if (bound->unbound)
            return;
        bound->item = item;
        *handle = static_cast<uint32_t>(bound - g.records) + 1;
        *replace = 1;
        *error = 0;
        tarvi_notify_variable(bound);
        return;
    }
    TarviVariable* r = tarvi_register_in_variable_list();
    if (!r || g.pairs >= TARVI_VARIABLES) {
        *error = 464;
        return;
    }
    TarviVariable bound {};
    if (!Bind(address, n, &bound))
        return;
    bound.address = static_cast<char*>(std::malloc(n + 1));
    if (bound.data_type == TARVI_DT_CHAR)
        bound.value.text = static_cast<char*>(std::calloc(bound.width + 1u, 1));
    if (!bound.address || (bound.data_type == TARVI_DT_CHAR && !bound.value.text)) {
        std::free(bound.address);
        Release(&bound);
        *error = 900;
        return;
    }
    std::memcpy(bound.address, address, n + 1);
    bound.item = item;
    *r = bound;
    AddPair(r);
    g.slots[slot] = static_cast<uint16_t>(r - g.records + 1);
    g.home[r - g.records] = static_cast<uint16_t>(home);
    ++g.count;
    *handle = static_cast<uint32_t>(r - g.records) + 1;
    *replace = 1;
    *error = 0;
    tarvi_check_updated_variable_value(r);
    r->stamp = Now();
    tarvi_notify_variable(r);
}

void tarvi_unsubscribe_data_cb(uint32_t handle, int* error)
{
    if (handle == 0 || handle > TARVI_VARIABLES)
        return;
    TarviVariable* r = &g.records[handle - 1];
    const uint32_t i = g.pair_of[handle - 1];
    if (!r->address || i >= g.pairs || g.index[i].record != r)
        return;
    HashErase(r);
    g.index[i] = {};
    ++g.holes;
    std::free(r->address);
    Release(r);
    --g.count;
    if (error)
        *error = 0;
}

void tarvi_automatic_update_variables()
{
    FollowApplication();
    if (g.pairs == 0) {
        g.cursor = 0;
        return;
    }
    if (g.cursor >= g.pairs)
        g.cursor = 0;
    TarviVariable* r = g.index[g.cursor++].record;
    if (r && r->address && !r->unbound && tarvi_check_updated_variable_value(r)) {
        r->stamp = Now();
        tarvi_notify_variable(r);
    }
}

void tarvi_data_binding_register()
{
    // The binding's own error: a value text the item cannot hold.
    tarvi_server_set_error_callback_simple([](int code) -> const char* {
        return code == kInvalidData ? "Invalid Data" : nullptr;
    });
    tarvi_server_set_basic_callbacks_simple(tarvi_read_data_simple_cb, tarvi_write_data_simple_cb);
    tarvi_server_set_basic_callbacks_multi(tarvi_read_data_multi_cb, tarvi_write_data_multi_cb);
    tarvi_server_set_advanced_callbacks(tarvi_subscribe_data_cb, tarvi_unsubscribe_data_cb);
}

void tarvi_data_binding_clear()
{
    Packed();
    for (uint32_t i = 0; i < g.pairs; ++i) {
        std::free(g.index[i].address);
        Release(g.index[i].record);
    }
    std::memset(g.index, 0, sizeof g.index);
    std::memset(g.slots, 0, sizeof g.slots);
    g.pairs = g.count = g.cursor = g.next_free = g.holes = 0;
}

int ConvertUTF16toUTF8(const uint16_t** source_start, const uint16_t* source_end, uint8_t** target_start,
                       uint8_t* target_end, int strict)
{
    constexpr uint32_t kHighFirst = 0xD800, kHighLast = 0xDBFF, kLowFirst = 0xDC00, kLowLast = 0xDFFF;
    int result = 0;
    const uint16_t* source = *source_start;
    uint8_t* target = *target_start;
    while (source < source_end) {
        const uint16_t* started = source;
        uint32_t ch = *source++;
        if (ch >= kHighFirst && ch <= kHighLast) {
            if (source == source_end) {
                source = started;
                result = 1;
                break;
            }
            const uint32_t low = *source;
            if (low >= kLowFirst && low <= kLowLast) {
                ch = ((ch - kHighFirst) << 10) + (low - kLowFirst) + 0x10000;
                ++source;
            } else if (strict) {
                source = started;
                result = 3;
                break;
            }
        } else if (strict && ch >= kLowFirst && ch <= kLowLast) {
            source = started;
            result = 3;
            break;
        }
        const int bytes = ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
        if (target_end - target < bytes) {
            source = started;
            result = 2;
            break;
        }
        static constexpr uint8_t kLead[5] = {0, 0x00, 0xC0, 0xE0, 0xF0};
        for (int i = bytes - 1; i > 0; --i) {
            target[i] = static_cast<uint8_t>(0x80 | (ch & 0x3F));
            ch >>= 6;
        }
        target[0] = static_cast<uint8_t>(kLead[bytes] | ch);
        target += bytes;
    }
    *source_start = source;
    *target_start = target;
    return result;
}
