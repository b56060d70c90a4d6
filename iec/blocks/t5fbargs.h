// Pins of a block call: the argument words of the call (indexes of the actual variables, read
// little-endian from the code) and reads and writes of the variables they name. An index that
// lies outside its segment reads as 0 and is never written, so a damaged code cannot make a
// block reach outside the database. Standard blocks write through the lock test; the
// controller's own blocks write plainly.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/util.h"
#include "iec/vm/t5vmdb.h"
#include "iec/vm/t5vmfbl.h"

namespace t5fb {

class Pins {
public:
    Pins(T5VmDb* db, const uint16_t* args, bool lockTest = true)
        : db_(db), args_(reinterpret_cast<const uint8_t*>(args)), lockTest_(lockTest)
    {
    }

    T5VmDb* db() const { return db_; }
    uint16_t Word(unsigned k) const { return GetLe16(args_ + 2u * k); }

    uint8_t Bool(unsigned k) const { return Get<uint8_t>(T5SEG_DATA8, Word(k)) ? 1 : 0; }
    uint8_t U8(unsigned k) const { return Get<uint8_t>(T5SEG_DATA8, Word(k)); }
    int16_t Int(unsigned k) const { return Get<int16_t>(T5SEG_DATA16, Word(k)); }
    int32_t Dint(unsigned k) const { return Get<int32_t>(T5SEG_DATA32, Word(k)); }
    float Real(unsigned k) const { return Get<float>(T5SEG_DATA32, Word(k)); }
    uint32_t Time(unsigned k) const { return Get<uint32_t>(T5SEG_TIME, Word(k)); }
    double Lreal(unsigned k) const { return Get<double>(T5SEG_DATA64, Word(k)); }

    void SetBool(unsigned k, bool v) const { Put<uint8_t>(T5SEG_DATA8, T5LOCK_DATA8, Word(k), v ? 1 : 0); }
    void SetDint(unsigned k, int32_t v) const { Put<int32_t>(T5SEG_DATA32, T5LOCK_DATA32, Word(k), v); }
    void SetReal(unsigned k, float v) const { Put<float>(T5SEG_DATA32, T5LOCK_DATA32, Word(k), v); }
    void SetTime(unsigned k, uint32_t v) const { Put<uint32_t>(T5SEG_TIME, T5LOCK_TIME, Word(k), v); }
    void SetLreal(unsigned k, double v) const { Put<double>(T5SEG_DATA64, T5LOCK_DATA64, Word(k), v); }
    // Writes without the lock test (outputs the lock rule leaves out).
    void ForceBool(unsigned k, bool v) const { Put<uint8_t>(T5SEG_DATA8, 0, Word(k), v ? 1 : 0); }
    void ForceDint(unsigned k, int32_t v) const { Put<int32_t>(T5SEG_DATA32, 0, Word(k), v); }
    void ForceInt(unsigned k, int16_t v) const { Put<int16_t>(T5SEG_DATA16, 0, Word(k), v); }
    void ForceReal(unsigned k, float v) const { Put<float>(T5SEG_DATA32, 0, Word(k), v); }
    void ForceLreal(unsigned k, double v) const { Put<double>(T5SEG_DATA64, 0, Word(k), v); }

private:
    template <class T>
    T Get(unsigned seg, uint32_t index) const
    {
        T v{};
        if (index < db_->table[seg].capacity)
            std::memcpy(&v, T5_Seg(db_, seg) + sizeof(T) * index, sizeof v);
        return v;
    }
    template <class T>
    void Put(unsigned seg, uint8_t lockBit, uint32_t index, T v) const
    {
        if (index >= db_->table[seg].capacity)
            return;
        if (lockTest_ && lockBit && index < db_->table[T5SEG_LOCKFLAGS].capacity &&
            (T5_Seg(db_, T5SEG_LOCKFLAGS)[index] & lockBit))
            return;
        std::memcpy(T5_Seg(db_, seg) + sizeof(T) * index, &v, sizeof v);
    }

    T5VmDb* db_;
    const uint8_t* args_;
    bool lockTest_;
};

inline uint32_t Now(T5VmDb* db) { return T5_Status(db)->stamp; }

// An array pin: the first element and how many elements of `width` bytes really lie in the
// storage from there (the count word of the call, bounded by the segment or the complex-type
// segment that holds the array). Null when the array is not found.
void* Array(T5VmDb* db, uint16_t type, uint32_t index, uint32_t count, uint32_t* bounded);

// Elements of an INT array pin, which may lie unaligned in the complex-type segment.
inline int16_t GetInt(const void* array, uint32_t k)
{
    int16_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(array) + 2 * static_cast<size_t>(k), sizeof v);
    return v;
}
inline void PutInt(void* array, uint32_t k, int16_t v)
{
    std::memcpy(static_cast<uint8_t*>(array) + 2 * static_cast<size_t>(k), &v, sizeof v);
}

// A STRING pin's text as a NUL-terminated copy of its length (empty for an index without one).
inline void CopyText(T5VmDb* db, uint32_t index, char (&out)[256])
{
    const T5VMString* s = T5_String(db, index);
    const uint32_t n = s ? s->len : 0;
    if (n)
        std::memcpy(out, s->text, n);
    out[n] = 0;
}

// The answers every block of the library gives to the commands it has no work for.
inline int32_t Protocol(uint16_t command, uint32_t classId, uint32_t instSize, bool anyType)
{
    switch (command) {
    case T5FBCMD_GETID: return static_cast<int32_t>(classId);
    case T5FBCMD_INSTSIZE: return static_cast<int32_t>(instSize);
    case T5FBCMD_CANANYTYPE: return anyType ? 1 : 0;
    default: return 0;
    }
}

// The answer of a block without an instance to a command other than execute.
inline int32_t NoInstance(uint16_t command) { return command == T5FBCMD_CANANYTYPE ? 1 : 0; }

// A block without an instance: the work on execute, the protocol answer to the rest. Such
// blocks are the controller's own, so they write plainly.
template <class F>
int32_t Run(uint16_t command, T5VmDb* db, const uint16_t* args, F work)
{
    if (command != T5FBCMD_EXECUTE)
        return NoInstance(command);
    work(Pins(db, args, false));
    return 0;
}

}  // namespace t5fb
