// What every standard-function slot does with its argument list: the indexes (16-bit
// little-endian words inside the code) of the result and the inputs, the values behind them in
// their segments, and the result's lock test. A slot may rely on the build's sizing for the
// indexes the compiler put in the code; these accessors still refuse an index beyond its segment
// (reads give 0, writes are dropped), so a damaged code cannot reach past the database.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/util.h"
#include "iec/vm/t5vmdb.h"

namespace t5stf {

inline uint32_t Arg(const uint8_t* args, unsigned k) { return GetLe16(args + 2 * k); }

template <class T>
inline T* Cell(T5VmDb* db, unsigned seg, uint32_t index)
{
    if (index >= db->table[seg].capacity)
        return nullptr;
    return reinterpret_cast<T*>(T5_Seg(db, seg) + sizeof(T) * static_cast<uint64_t>(index));
}

template <class T>
inline T Get(T5VmDb* db, unsigned seg, uint32_t index)
{
    T v{};
    if (const T* p = Cell<T>(db, seg, index))
        std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
inline void Put(T5VmDb* db, unsigned seg, uint32_t index, T v)
{
    if (T* p = Cell<T>(db, seg, index))
        std::memcpy(p, &v, sizeof v);
}

inline bool Locked(T5VmDb* db, uint32_t index, uint8_t bit)
{
    return index < db->table[T5SEG_LOCKFLAGS].capacity && (T5_Seg(db, T5SEG_LOCKFLAGS)[index] & bit);
}

// The segment and lock bit of each width class, with the value's C++ type.
template <class V, unsigned S, uint8_t L>
struct WidthClass {
    using T = V;
    static constexpr unsigned seg = S;
    static constexpr uint8_t lock = L;
};
using D8 = WidthClass<uint8_t, T5SEG_DATA8, T5LOCK_DATA8>;
using D16 = WidthClass<uint16_t, T5SEG_DATA16, T5LOCK_DATA16>;
using D32 = WidthClass<uint32_t, T5SEG_DATA32, T5LOCK_DATA32>;
using D64 = WidthClass<uint64_t, T5SEG_DATA64, T5LOCK_DATA64>;
using TM = WidthClass<uint32_t, T5SEG_TIME, T5LOCK_TIME>;

// Input k of the class, read as V (the bits of a REAL or LREAL, a signed or unsigned integer).
template <class C, class V = typename C::T>
inline V In(T5VmDb* db, const uint8_t* args, unsigned k)
{
    static_assert(sizeof(V) == sizeof(typename C::T));
    return Get<V>(db, C::seg, Arg(args, k));
}

// The result args[0], left alone while it is locked.
template <class C, class V>
inline void Out(T5VmDb* db, const uint8_t* args, V v)
{
    static_assert(sizeof(V) == sizeof(typename C::T));
    const uint32_t r = Arg(args, 0);
    if (!Locked(db, r, C::lock))
        Put<V>(db, C::seg, r, v);
}

inline bool StringLocked(T5VmDb* db, const uint8_t* args) { return Locked(db, Arg(args, 0), T5LOCK_STRING); }

}  // namespace t5stf
