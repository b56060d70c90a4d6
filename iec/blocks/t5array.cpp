#include "iec/blocks/t5array.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "iec/blocks/t5fbargs.h"
#include "iec/vm/t5tools.h"

using t5fb::Pins;
using t5fb::Run;

namespace {

// --- STRING arrays ---

// A STRING array: records of max + 3 bytes one after another in the complex-type segment, or
// one string variable per element index otherwise; either way only the elements that really lie
// in their storage.
class Strings {
public:
    Strings(T5VmDb* db, uint32_t index, uint32_t count) : db_(db), index_(index)
    {
        uint8_t inCt = 0;
        auto* first = static_cast<uint8_t*>(T5Tools_GetStringArray(db, index, &inCt));
        if (!first)
            return;
        ct_ = inCt;
        if (ct_) {
            const uint8_t* end = T5_Seg(db, T5SEG_CTSEG) + T5_SegBytes(db->table[T5SEG_CTSEG]);
            if (end - first < 3)
                return;
            first_ = first;
            stride_ = first[0] + 3u;
            n_ = static_cast<uint32_t>(std::min<uint64_t>(count, static_cast<uint64_t>(end - first) / stride_));
        } else {
            while (n_ < count && T5_String(db, index + n_))
                ++n_;
        }
        found_ = ct_ ? first_ != nullptr : T5_String(db, index) != nullptr;
    }
    bool Found() const { return found_; }
    uint32_t Size() const { return n_; }
    T5VMString* At(uint32_t k) const
    {
        if (ct_)
            return reinterpret_cast<T5VMString*>(first_ + static_cast<size_t>(stride_) * k);
        return T5_String(db_, index_ + k);
    }

private:
    T5VmDb* db_;
    uint32_t index_;
    bool ct_ = false, found_ = false;
    uint8_t* first_ = nullptr;
    uint32_t stride_ = 0, n_ = 0;
};

std::string Text(const T5VMString* s) { return std::string(s->text, std::min(s->len, s->max)); }

// Stores text clipped to the record's maximum, with its length and a NUL.
void Assign(T5VMString* s, const std::string& text)
{
    const size_t n = std::min<size_t>(text.size(), s->max);
    std::memcpy(s->text, text.data(), n);
    s->len = static_cast<uint8_t>(n);
    s->text[n] = 0;
}

std::string_view View(const T5VMString* s) { return {s->text, std::min(s->len, s->max)}; }

// Unsigned bytes over the shorter length, then the shorter is smaller.
int StrCmp(std::string_view a, std::string_view b)
{
    const size_t n = std::min(a.size(), b.size());
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c)
        return c < 0 ? -1 : 1;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// --- numbers ---

template <class T>
T Load(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
int Order(const uint8_t* a, const uint8_t* b)
{
    const T x = Load<T>(a), y = Load<T>(b);
    return x < y ? -1 : y < x ? 1 : 0;
}

// The order of two elements of a numeric type.
int Compare(uint16_t type, const uint8_t* a, const uint8_t* b)
{
    switch (type) {
    case T5C_SINT: return Order<int8_t>(a, b);
    case T5C_INT: return Order<int16_t>(a, b);
    case T5C_DINT: return Order<int32_t>(a, b);
    case T5C_LINT: return Order<int64_t>(a, b);
    case T5C_BOOL: case T5C_USINT: return Order<uint8_t>(a, b);
    case T5C_UINT: return Order<uint16_t>(a, b);
    case T5C_UDINT: case T5C_TIME: return Order<uint32_t>(a, b);
    case T5C_ULINT: return Order<uint64_t>(a, b);
    case T5C_REAL: return Order<float>(a, b);
    case T5C_LREAL: return Order<double>(a, b);
    default: return 0;
    }
}

// Equality of ARFIND and ARCOUNT: bit patterns, except LREAL compared as numbers.
bool Equal(uint16_t type, const uint8_t* a, const uint8_t* b, uint32_t width)
{
    if (type == T5C_LREAL)
        return Load<double>(a) == Load<double>(b);
    return std::memcmp(a, b, width) == 0;
}

bool Handled(uint16_t type)
{
    uint32_t width;
    return T5Tools_TypeClass(type, nullptr, nullptr, &width);
}

// A numeric array pin: the type code 0, the array 1 and its count 2.
struct Numbers {
    uint8_t* p = nullptr;
    uint32_t n = 0;     // the call's count, bounded by the storage
    uint32_t room = 0;  // elements in the storage, at least element 0 when it exists
    uint32_t width = 0;
    Numbers(T5VmDb* db, const Pins& pins)
    {
        const uint16_t type = pins.Word(0);
        if (!T5Tools_TypeClass(type, nullptr, nullptr, &width) || width == 0)
            return;
        p = static_cast<uint8_t*>(t5fb::Array(db, type, pins.Word(1), std::max<uint32_t>(pins.Word(2), 1), &room));
        if (!p || room == 0)
            p = nullptr, room = 0;
        n = std::min<uint32_t>(pins.Word(2), room);
    }
    uint8_t* At(uint32_t k) const { return p + static_cast<size_t>(width) * k; }
};

// Searching from a start index: the number of equal elements, and the first one's index (-1).
void Search(T5VmDb* db, const Pins& p, int32_t* first, int32_t* count)
{
    *first = -1, *count = 0;
    const uint16_t type = p.Word(0);
    const int32_t start = p.Dint(4);
    if (type == T5C_STRING) {
        const Strings a(db, p.Word(1), p.Word(2));
        const T5VMString* v = T5_String(db, p.Word(3));
        if (!a.Found() || !v || start < 0 || static_cast<uint32_t>(start) >= a.Size())
            return;
        const std::string want = Text(v);
        for (uint32_t k = static_cast<uint32_t>(start); k < a.Size(); ++k) {
            if (Text(a.At(k)) == want) {
                if (*first < 0)
                    *first = static_cast<int32_t>(k);
                ++*count;
            }
        }
        return;
    }
    const Numbers a(db, p);
    const auto* v = static_cast<const uint8_t*>(T5Tools_GetAnyParam(db, type, p.Word(3), nullptr, nullptr));
    if (!a.p || !v || start < 0 || static_cast<uint32_t>(start) >= a.n)
        return;
    for (uint32_t k = static_cast<uint32_t>(start); k < a.n; ++k) {
        if (Equal(type, a.At(k), v, a.width)) {
            if (*first < 0)
                *first = static_cast<int32_t>(k);
            ++*count;
        }
    }
}

// ARMIN (sign -1) and ARMAX (sign 1): the result variable is operand 3.
void Extreme(T5VmDb* db, const Pins& p, int sign)
{
    const uint16_t type = p.Word(0);
    if (type == T5C_STRING) {
        const Strings a(db, p.Word(1), p.Word(2));
        T5VMString* result = T5_String(db, p.Word(3));
        if (!a.Found() || !result)
            return;
        std::string best = sign < 0 && a.Size() > 0 ? Text(a.At(0)) : std::string();
        for (uint32_t k = 0; k < a.Size(); ++k)
            if (StrCmp(Text(a.At(k)), best) == sign)
                best = Text(a.At(k));
        Assign(result, best);
        return;
    }
    const Numbers a(db, p);
    auto* result = static_cast<uint8_t*>(T5Tools_GetAnyParam(db, type, p.Word(3), nullptr, nullptr));
    if (!a.p || !result)
        return;
    const uint8_t* best = a.At(0);
    for (uint32_t k = 1; k < a.n; ++k)
        if (Compare(type, a.At(k), best) == sign)
            best = a.At(k);
    std::memmove(result, best, a.width);
}

// The elements at `slots` in ascending order by their comparison, equal elements in their order.
template <class Less>
std::vector<uint32_t> SortedOrder(std::vector<uint32_t> slots, Less less)
{
    std::stable_sort(slots.begin(), slots.end(), less);
    return slots;
}

// The elements an exchange sort moves: a REAL or LREAL that is no number is neither smaller nor
// larger than any element, so it is never exchanged and keeps its place while the others are
// sorted around it. Leaving it out also keeps the comparison a strict order.
std::vector<uint32_t> Movable(uint16_t type, const Numbers& a)
{
    std::vector<uint32_t> slots;
    slots.reserve(a.n);
    for (uint32_t k = 0; k < a.n; ++k)
        if (!(type == T5C_REAL && std::isnan(Load<float>(a.At(k)))) &&
            !(type == T5C_LREAL && std::isnan(Load<double>(a.At(k)))))
            slots.push_back(k);
    return slots;
}

// The exchanges move equal elements too, and a REAL's or LREAL's 0.0 and -0.0 are equal but not
// alike, so their order among the zeros is the exchanges' own. Followed through the passes it
// depends only on where the zeros and the negative elements lie: from the first zero on, each
// later zero joins the run of zeros at the front, and each later negative element takes the
// run's first zero to its end (the pass that takes that element away leaves the zero in its
// place). The zeros of the sorted order are put in that order.
void ZerosAsExchanged(uint16_t type, const Numbers& a, const std::vector<uint32_t>& slots, std::vector<uint32_t>& order)
{
    static constexpr uint8_t ZERO[8] = {};
    const auto sign = [&](uint32_t k) { return Compare(type, a.At(k), ZERO); };
    std::deque<uint32_t> run;
    for (uint32_t k : slots) {
        const int c = sign(k);
        if (c == 0) {
            run.push_back(k);
        } else if (c < 0 && !run.empty()) {
            run.push_back(run.front());
            run.pop_front();
        }
    }
    const auto zeros = std::find_if(order.begin(), order.end(), [&](uint32_t k) { return sign(k) == 0; });
    std::copy(run.begin(), run.end(), zeros);
}

}  // namespace

int32_t ARSORT(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) {
        const uint16_t type = p.Word(0);
        if (type == T5C_STRING) {
            const Strings a(db, p.Word(1), p.Word(2));
            p.ForceBool(3, a.Found());
            if (a.Size() < 2)
                return;
            // Compared where they lie; each text is moved once, into an element that keeps its
            // own maximum.
            std::vector<uint32_t> all(a.Size());
            std::iota(all.begin(), all.end(), 0u);
            const std::vector<uint32_t> order = SortedOrder(
                std::move(all), [&a](uint32_t x, uint32_t y) { return StrCmp(View(a.At(x)), View(a.At(y))) < 0; });
            std::vector<std::string> texts;
            texts.reserve(a.Size());
            for (uint32_t k : order)
                texts.push_back(Text(a.At(k)));
            for (uint32_t k = 0; k < a.Size(); ++k)
                Assign(a.At(k), texts[k]);
            return;
        }
        const Numbers a(db, p);
        p.ForceBool(3, a.p != nullptr || !Handled(type));
        if (a.n < 2)
            return;
        const std::vector<uint32_t> slots = Movable(type, a);
        std::vector<uint32_t> order =
            SortedOrder(slots, [&a, type](uint32_t x, uint32_t y) { return Compare(type, a.At(x), a.At(y)) < 0; });
        if (type == T5C_REAL || type == T5C_LREAL)
            ZerosAsExchanged(type, a, slots, order);
        const std::vector<uint8_t> before(a.p, a.p + static_cast<size_t>(a.n) * a.width);
        for (size_t k = 0; k < slots.size(); ++k)
            std::memcpy(a.At(slots[k]), before.data() + static_cast<size_t>(order[k]) * a.width, a.width);
    });
}

int32_t ARMIN(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) { Extreme(db, p, -1); });
}

int32_t ARMAX(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) { Extreme(db, p, 1); });
}

int32_t ARFILL(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) {
        const uint16_t type = p.Word(0);
        if (type == T5C_STRING) {
            const Strings a(db, p.Word(1), p.Word(2));
            const T5VMString* v = T5_String(db, p.Word(3));
            p.ForceBool(4, a.Found() && v);
            if (a.Found() && v) {
                const std::string text = Text(v);
                for (uint32_t k = 0; k < a.Size(); ++k)
                    Assign(a.At(k), text);
            }
            return;
        }
        if (!Handled(type)) {
            p.ForceBool(4, true);
            return;
        }
        const Numbers a(db, p);
        const auto* v = static_cast<const uint8_t*>(T5Tools_GetAnyParam(db, type, p.Word(3), nullptr, nullptr));
        p.ForceBool(4, a.p && v);
        if (a.p && v) {
            uint8_t value[8];
            std::memcpy(value, v, a.width);  // the value may itself be an element of the array
            for (uint32_t k = 0; k < a.n; ++k)
                std::memcpy(a.At(k), value, a.width);
        }
    });
}

int32_t ARFIND(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) {
        int32_t first, count;
        Search(db, p, &first, &count);
        p.ForceDint(5, first);
    });
}

int32_t ARCOUNT(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) {
        int32_t first, count;
        Search(db, p, &first, &count);
        p.ForceDint(5, count);
    });
}
