// Date, time and string standard functions: adapters over the STRING runtime that turn the IEC
// positions (from 1) into the runtime's (from 0), the clock readings, and the string tables.
#include "iec/blocks/t5stfarg.h"
#include "iec/blocks/t5stfslots.h"
#include "iec/blocks/t5vmstr.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5vmcode.h"

using namespace t5stf;

namespace {

// An IEC position as the runtime's: positions below 1 act as 1.
int32_t Pos0(int32_t p) { return p < 1 ? 0 : p - 1; }

// Wraps the runtime's STRING, clock and string-table calls as IEC standard functions that write
// their result through argument 0 and return 1. Positions from the program go through Pos0 before
// MID, DELETE, INSERT and REPLACE reach the runtime, while ASCII converts its position its own
// way. Every function that writes a STRING checks that STRING's lock first and skips the call when
// it is locked. STRINGTABLE picks a table in the loaded code by storing its number and offset in
// the VM globals. LOADSTRING later reads entries from that stored offset and checks every read
// against the bounds of the code.
int32_t Dint(T5VmDb* db, const uint8_t* args, unsigned k) { return In<D32, int32_t>(db, args, k); }
void OutDint(T5VmDb* db, const uint8_t* args, int32_t v) { Out<D32>(db, args, v); }

// A field of a date stamp or a time of day.
template <class F>
int Field(T5VmDb* db, const uint8_t* args, F f)
{
    OutDint(db, args, f(Dint(db, args, 1)));
    return 1;
}

}  // namespace

int _STFS_DTCURDATE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    Out<D32>(db, args, T5RtClk_GetCurDateStamp());
    return 1;
}

int _STFS_DTCURTIME(T5VmDb* db, const uint8_t* args, uint32_t)
{
    Out<D32>(db, args, T5RtClk_GetCurTimeStamp());
    return 1;
}

// A date stamp keeps the day in its low byte, the month in the next byte and the year in the upper
// 16 bits: 0x00030201 gives day 1, month 2, year 3.
int _STFS_DTDAY(T5VmDb* db, const uint8_t* args, uint32_t) { return Field(db, args, [](int32_t d) { return d & 0xFF; }); }
int _STFS_DTMONTH(T5VmDb* db, const uint8_t* args, uint32_t) { return Field(db, args, [](int32_t d) { return d >> 8 & 0xFF; }); }
int _STFS_DTYEAR(T5VmDb* db, const uint8_t* args, uint32_t)
{
    // The year is shifted as an unsigned value, so a stamp with its top bit set never gives a
    // negative year.
    return Field(db, args, [](int32_t d) { return static_cast<int32_t>(static_cast<uint32_t>(d) >> 16); });
}
// A time of day counts milliseconds, so the hour is a plain division by 3600000.
int _STFS_DTHOUR(T5VmDb* db, const uint8_t* args, uint32_t) { return Field(db, args, [](int32_t t) { return t / 3600000; }); }
int _STFS_DTMIN(T5VmDb* db, const uint8_t* args, uint32_t)
{
    // Example: t = 3723004 gives 62 whole minutes less 60 for the hour, so minute 2; the seconds
    // give 3 and the milliseconds 4 in the same way.
    return Field(db, args, [](int32_t t) { return t / 60000 - (t / 3600000) * 60; });
}
int _STFS_DTSEC(T5VmDb* db, const uint8_t* args, uint32_t)
{
    return Field(db, args, [](int32_t t) { return t / 1000 - (t / 60000) * 60; });
}
int _STFS_DTMS(T5VmDb* db, const uint8_t* args, uint32_t) { return Field(db, args, [](int32_t t) { return t % 1000; }); }

int _STFS_DTFORMAT(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (StringLocked(db, args))
        return 1;
    uint32_t date = 0, time = 0;
    T5RtClk_GetCurDateTimeStamp(1, &date, &time, nullptr);
    // Argument 1 is the format STRING, and the runtime fills the result from the date and time
    // read just before.
    T5VMStr_DateFmt(db, Arg(args, 0), Arg(args, 1), date, time);
    return 1;
}

int _STFS_DAY_TIME(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (StringLocked(db, args))
        return 1;
    // The buffer starts empty, so a clock call that writes nothing still leaves a valid C string
    // to copy.
    char text[32] = "";
    T5RtClk_GetString(static_cast<uint32_t>(Dint(db, args, 1)), text);
    T5VMStr_AscForceC(db, Arg(args, 0), text);
    return 1;
}

int _STFS_LEFT(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (!StringLocked(db, args))
        T5VMStr_Left(db, Arg(args, 0), Arg(args, 1), Dint(db, args, 2));
    return 1;
}

int _STFS_RIGHT(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (!StringLocked(db, args))
        T5VMStr_Right(db, Arg(args, 0), Arg(args, 1), Dint(db, args, 2));
    return 1;
}

int _STFS_MID(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (!StringLocked(db, args))
        T5VMStr_Mid(db, Arg(args, 0), Arg(args, 1), Pos0(Dint(db, args, 3)), Dint(db, args, 2));
    return 1;
}

int _STFS_DELETE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (!StringLocked(db, args))
        T5VMStr_Delete(db, Arg(args, 0), Arg(args, 1), Pos0(Dint(db, args, 3)), Dint(db, args, 2));
    return 1;
}

int _STFS_INSERT(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (!StringLocked(db, args))
        T5VMStr_Insert(db, Arg(args, 0), Arg(args, 1), Arg(args, 2), Pos0(Dint(db, args, 3)));
    return 1;
}

int _STFS_REPLACE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (StringLocked(db, args))
        return 1;
    const uint32_t r = Arg(args, 0);
    const int32_t p = Pos0(Dint(db, args, 4));
    // REPLACE works in two steps at the same position: it deletes from the first STRING into the
    // result, then inserts the second STRING there. Example: "ABCDE", "xy", length 2, position 2
    // gives "ADE" and then "AxyDE".
    T5VMStr_Delete(db, r, Arg(args, 1), p, Dint(db, args, 3));
    // The insert reads from the same result it writes to.
    T5VMStr_Insert(db, r, r, Arg(args, 2), p);
    return 1;
}

int _STFS_FIND(T5VmDb* db, const uint8_t* args, uint32_t)
{
    OutDint(db, args, static_cast<int32_t>(T5VMStr_Find(db, Arg(args, 1), Arg(args, 2))));
    return 1;
}

int _STFS_CHAR(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (!StringLocked(db, args))
        T5VMStr_Char(db, Arg(args, 0), static_cast<uint32_t>(Dint(db, args, 1)) & 0xFF);
    return 1;
}

int _STFS_ASCII(T5VmDb* db, const uint8_t* args, uint32_t)
{
    // Position 0 and below name no character (they do not act as 1 here).
    const int32_t p = Dint(db, args, 2);
    // Position 1 reads the runtime's index 0.
    OutDint(db, args, p < 1 ? 0 : static_cast<int32_t>(T5VMStr_Ascii(db, Arg(args, 1), p - 1)));
    return 1;
}

int _STFS_MLEN(T5VmDb* db, const uint8_t* args, uint32_t)
{
    OutDint(db, args, static_cast<int32_t>(T5VMStr_GetLength(db, Arg(args, 1))));
    return 1;
}

int _STFS_F_LEN(T5VmDb* db, const uint8_t* args, uint32_t)
{
    // The length is truncated to 16 bits for the INT result.
    Out<D16>(db, args, static_cast<uint16_t>(T5VMStr_GetLength(db, Arg(args, 1))));
    return 1;
}

int _STFS_CRC16(T5VmDb* db, const uint8_t* args, uint32_t)
{
    Out<D16>(db, args, T5VMStr_Crc16(db, Arg(args, 1)));
    return 1;
}

int _STFS_HTOA(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (!StringLocked(db, args))
        T5VMStr_HtoA(db, Arg(args, 0), In<D32>(db, args, 1));
    return 1;
}

int _STFS_ATOH(T5VmDb* db, const uint8_t* args, uint32_t)
{
    Out<D32>(db, args, T5VMStr_AtoH(db, Arg(args, 1)));
    return 1;
}

int _STFS_NUMTOSTRING(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (!StringLocked(db, args))
        T5VMStr_NumToStr(db, Arg(args, 0), static_cast<uint16_t>(Arg(args, 1)), Arg(args, 2), Dint(db, args, 3),
                         Dint(db, args, 4));
    return 1;
}

int _STFS_STRINGTABLE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const int32_t n = Dint(db, args, 1);
    const T5Code* code = T5VMCode_OfDb(db);
    // A table number of 0 or less, or a code with no such table, leaves the globals unchanged.
    const uint8_t* table = code && n > 0 ? T5VMCode_GetStringTable(code, static_cast<uint32_t>(n)) : nullptr;
    if (table) {
        T5VmGlobals* g = T5_Globals(db);
        g->defStringTable = static_cast<uint32_t>(n);
        // The table is kept as an offset from the start of the code; LOADSTRING adds its entry
        // offsets to it.
        g->stringTable = static_cast<uint32_t>(table - code->data);
    }
    Out<D8>(db, args, static_cast<uint8_t>(table ? 1 : 0));
    return 1;
}

int _STFS_LOADSTRING(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (StringLocked(db, args))
        return 1;
    const uint32_t r = Arg(args, 0);
    const T5Code* code = T5VMCode_OfDb(db);
    const uint32_t table = T5_Globals(db)->stringTable;
    const auto id = static_cast<uint32_t>(Dint(db, args, 1));
    // With no table chosen (offset 0) or no code, the result is emptied.
    if (!code || !table) {
        T5VMStr_Empty(db, r);
        return 1;
    }
    // A table starts with its first and last id, followed by one 4-byte offset per id, counted
    // from the table's start. Example: first 100, last 105 and id 103 read the entry at table + 8
    // + 12.
    const uint32_t first = T5VMCode_U32(code, table), last = T5VMCode_U32(code, table + 4ull);
    const uint8_t* entry = id >= first && id <= last ? T5VMCode_At(code, table + 8ull + 4ull * (id - first), 4) : nullptr;
    // An id outside the range, or an entry offset of 0, yields the empty STRING.
    const uint32_t off = entry ? T5VMCode_U32(code, table + 8ull + 4ull * (id - first)) : 0;
    // The counted text, length byte and characters, must lie inside the code.
    const uint8_t* text = off ? T5VMCode_At(code, static_cast<uint64_t>(table) + off, 1) : nullptr;
    if (text && T5VMCode_At(code, static_cast<uint64_t>(table) + off, 1ull + text[0]))
        T5VMStr_Force(db, r, text);
    else
        T5VMStr_Empty(db, r);
    return 1;
}
