// Application-control, system and variable standard functions: the application's own flags,
// the VM log and trace, its status figures, the variable map and the variables' status blocks.
#include <cstdio>
#include <string>

#include "iec/blocks/t5stfarg.h"
#include "iec/blocks/t5stfslots.h"
#include "iec/blocks/t5vmstr.h"
#include "iec/comm/t5asi.h"
#include "iec/comm/t5can.h"
#include "iec/comm/t5ea.h"
#include "iec/vm/t5heap.h"
#include "iec/vm/t5tools.h"
#include "iec/vm/t5vm.h"
#include "iec/vm/t5vmlog.h"
#include "iec/vm/t5vmmap.h"

using namespace t5stf;

namespace {

// Lets IEC programs control the running application and reach the VM's status, log, trace,
// variable map, CAN and AS-i layers. Most functions write their result through argument 0 and
// return 1. FATALSTOP (with TRUE) and the two register parameter functions return 0 instead, the
// return the existing comment ties to stopping the application. Several functions check their
// result's lock first and then do nothing at all. Variables reach the program as a DINT handle,
// which is the map item's offset in the VM database: GETVARBYNAME and GETVARBYADDR make it with
// HandleOf. ItemOf checks a handle against the map before the symbol, profile and type name
// functions read the item.
int32_t Dint(T5VmDb* db, const uint8_t* args, unsigned k) { return In<D32, int32_t>(db, args, k); }
bool Bool(T5VmDb* db, const uint8_t* args, unsigned k) { return In<D8>(db, args, k) != 0; }
void OutBool(T5VmDb* db, const uint8_t* args, bool v) { Out<D8>(db, args, static_cast<uint8_t>(v ? 1 : 0)); }
bool BoolLocked(T5VmDb* db, const uint8_t* args) { return Locked(db, Arg(args, 0), T5LOCK_DATA8); }
bool DintLocked(T5VmDb* db, const uint8_t* args) { return Locked(db, Arg(args, 0), T5LOCK_DATA32); }

// Bounds of a width or precision in an application's format: enough for any DINT's text.
constexpr unsigned FORMAT_FIELD_MAX = 64;

// PRINTF's format with the four DINTs. Only the integer conversions take a value; any other
// conversion, a length modifier or an oversized field is copied as it stands, so the format can
// never make the trace read memory through a value.
std::string Printf(const std::string& format, const int32_t (&values)[4])
{
    std::string out;
    unsigned next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        // A doubled percent sign becomes one percent sign and uses no value.
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < format.size() && std::string("-+ #0").find(format[j]) != std::string::npos)
            ++j;
        unsigned width = 0, precision = 0;
        // Digits stop being added once the field passes 64, so the number cannot overflow; the
        // digits left over make the field fail the check below.
        while (j < format.size() && format[j] >= '0' && format[j] <= '9' && width <= FORMAT_FIELD_MAX)
            width = width * 10 + static_cast<unsigned>(format[j++] - '0');
        if (j < format.size() && format[j] == '.') {
            ++j;
            while (j < format.size() && format[j] >= '0' && format[j] <= '9' && precision <= FORMAT_FIELD_MAX)
                precision = precision * 10 + static_cast<unsigned>(format[j++] - '0');
        }
        const bool integer = j < format.size() && std::string("diuxXoc").find(format[j]) != std::string::npos;
        // Example: "%999d" stops at width 99 with j on the third 9, which is not a conversion
        // letter, so the text stays "%999d". "%ld" stops on l, and a fifth conversion finds next
        // at 4, so both are also kept as text.
        if (!integer || width > FORMAT_FIELD_MAX || precision > FORMAT_FIELD_MAX || next >= 4) {
            out += '%';  // taken literally; the rest follows as plain text
            continue;
        }
        const std::string spec = format.substr(i, j - i + 1);
        // A width and a precision of at most 64 each fit in 144 bytes, and snprintf cuts anything
        // longer.
        char piece[2 * FORMAT_FIELD_MAX + 16];
        // The spec, from the percent sign to the letter, formats one DINT; the values are used in
        // order, and %c prints the value as a character.
        std::snprintf(piece, sizeof piece, spec.c_str(), values[next++]);
        out += piece;
        // i jumps to the conversion letter, and the loop's increment then moves past it.
        i = j;
    }
    return out;
}

// The map item a DINT handle names (its database offset), or null when it names none.
T5MapItem* ItemOf(T5VmDb* db, int32_t handle)
{
    // An offset of 0 or less is refused before any pointer is formed.
    if (handle <= 0)
        return nullptr;
    auto* item = static_cast<T5MapItem*>(T5_DbPtr(db, static_cast<uint32_t>(handle)));
    // The pointer is accepted only when the map confirms it is one of its items.
    return T5Map_CheckPointer(db, item) ? item : nullptr;
}

int32_t HandleOf(T5VmDb* db, T5MapItem* item) { return static_cast<int32_t>(T5_DbOffset(db, item)); }

// GETVARSYMBOL, GETVARPROFILE and GETVARTYPENAME store without the lock test.
template <class F>
int ItemText(T5VmDb* db, const uint8_t* args, F text)
{
    T5MapItem* item = ItemOf(db, Dint(db, args, 1));
    // A missing item and a null text both store an empty string.
    const char* s = item ? text(db, item) : nullptr;
    T5VMStr_AscForceC(db, Arg(args, 0), s ? s : "");
    return 1;
}

// The VSI functions: [result, type, variable, ...], nothing at all while the result is locked.
template <class F>
int Vsi(T5VmDb* db, const uint8_t* args, bool dintResult, F f)
{
    if (dintResult ? DintLocked(db, args) : BoolLocked(db, args))
        return 1;
    // Argument 1 is the type and argument 2 the variable, both passed as raw argument values; for
    // the BOOL functions any nonzero return counts as TRUE.
    const int64_t v = f(static_cast<uint16_t>(Arg(args, 1)), Arg(args, 2));
    if (dintResult)
        Out<D32>(db, args, static_cast<uint32_t>(v));
    else
        OutBool(db, args, v != 0);
    return 1;
}

uint32_t DatabaseBytes(T5VmDb* db)
{
    // Starts at the size of the database header and takes the farthest end of any table that has
    // data, so the figure does not depend on the order of the tables. Example: a table at offset
    // 4000 with 96 bytes makes the figure at least 4096.
    uint64_t end = sizeof(T5VmDb);
    for (const T5DbTable& t : db->table)
        if (t.data)
            end = std::max<uint64_t>(end, static_cast<uint64_t>(t.data) + T5_SegBytes(t));
    return static_cast<uint32_t>(end);
}

uint32_t SysInfo(T5VmDb* db, int32_t sel)
{
    const T5VmStatus* st = T5_Status(db);
    switch (sel) {
    // For selectors 0 to 5, each even selector gives the raw figure and the odd selector after it
    // gives the same figure divided by 1000.
    case 0: return st->period;
    case 1: return st->period / 1000;
    case 2: return st->lastCycle;
    case 3: return st->lastCycle / 1000;
    case 4: return st->maxCycle;
    case 5: return st->maxCycle / 1000;
    case 6: return st->stamp;
    case 7: return st->overruns;
    case 8: return st->cycleCount;
    case 9: return st->appInfo34;
    case 10: return st->appInfo16;
    case 11: return st->codePosWord;
    case 12: return st->appInfo20;
    case 13: return st->flags & T5FLAG_ERR ? 1 : 0;
    case 14: {
        T5Heap* heap = T5VM_GetHeap(db);
        const int32_t free = heap ? T5Heap_GetFreeSpace(heap) : 0;
        // A negative free-space figure reports 0.
        return free > 0 ? static_cast<uint32_t>(free) : 0;
    }
    case 15: return DatabaseBytes(db);
    case 16: return st->seconds;
    case 17: return st->options & T5OPT_CHANGE ? 1 : 0;
    case 18: return st->options & T5OPT_RETAINLOADED ? 1 : 0;
    case 19: return st->lockCount;
    case 20: {
        uint32_t n = 0;
        for (const T5Breakpoint& b : st->bkp)
            n += b.kind != 0 && b.kind != 3;
        return n;
    }
    // Unknown selectors, negative ones included, give 0.
    default: return 0;
    }
}

}  // namespace

int _STFS_CYCLESTOP(T5VmDb* db, const uint8_t* args, uint32_t)
{
    // Not an error: the programs after this one and later cycles wait for a start by the tool.
    if (Bool(db, args, 1))
        T5_Status(db)->flags &= static_cast<uint16_t>(~(T5FLAG_RUN | T5FLAG_BREAK | T5FLAG_STEP));
    // The result is TRUE even when the input is FALSE and nothing was stopped.
    OutBool(db, args, true);
    return 1;
}

int _STFS_FATALSTOP(T5VmDb* db, const uint8_t* args, uint32_t)
{
    // With TRUE the function returns 0 and writes no result.
    if (Bool(db, args, 1))
        return 0;
    OutBool(db, args, false);
    return 1;
}

int _STFS_ENABLEEVENTS(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const bool on = Bool(db, args, 1);
    T5VmStatus* st = T5_Status(db);
    // The NOEVENTS flag is the inverse of the input: TRUE clears it and FALSE sets it.
    st->flags = static_cast<uint16_t>(on ? st->flags & ~T5FLAG_NOEVENTS : st->flags | T5FLAG_NOEVENTS);
    OutBool(db, args, on);
    return 1;
}

int _STFS_LOGMESSAGE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    // The first two DINTs are cut to 16 bits; the third argument is passed unchanged.
    T5VMLog_Push(db, static_cast<uint16_t>(Dint(db, args, 1)), static_cast<uint16_t>(Dint(db, args, 2)),
                 In<D32>(db, args, 3));
    OutBool(db, args, true);
    return 1;
}

int _STFS_PRINTF(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (BoolLocked(db, args))
        return 1;
    // All four values are read whether or not the format uses them.
    const int32_t values[4] = {Dint(db, args, 2), Dint(db, args, 3), Dint(db, args, 4), Dint(db, args, 5)};
    const uint32_t f = Arg(args, 1);
    // The built text is given to the trace as the argument of "%s", so a percent sign left in it
    // is printed, not interpreted.
    T5EVSTRACE("%s", Printf(std::string(T5VMStr_GetText(db, f), T5VMStr_GetLength(db, f)), values).c_str());
    // The result is FALSE whatever was traced.
    OutBool(db, args, false);
    return 1;
}

int _STFS_GETSYSINFO(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (!DintLocked(db, args))
        Out<D32>(db, args, SysInfo(db, Dint(db, args, 1)));
    return 1;
}

int _STFS_SETCSVOPT(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (BoolLocked(db, args))
        return 1;
    const uint32_t sep = Arg(args, 1), dec = Arg(args, 2);
    // Each option must be exactly one character; if either one is wrong, neither is changed.
    const bool ok = T5VMStr_GetLength(db, sep) == 1 && T5VMStr_GetLength(db, dec) == 1;
    if (ok) {
        T5_Status(db)->csvSeparator = static_cast<uint8_t>(T5VMStr_GetText(db, sep)[0]);
        T5_Status(db)->decimalChar = static_cast<uint8_t>(T5VMStr_GetText(db, dec)[0]);
    }
    OutBool(db, args, ok);
    return 1;
}

int _STFS_GETVARBYNAME(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const uint32_t n = Arg(args, 1);
    const std::string name(T5VMStr_GetText(db, n), T5VMStr_GetLength(db, n));
    // An empty name is not looked up at all.
    Out<D32>(db, args, HandleOf(db, name.empty() ? nullptr : T5Map_GetBySymbol(db, name.c_str())));
    return 1;
}

int _STFS_GETVARBYADDR(T5VmDb* db, const uint8_t* args, uint32_t)
{
    Out<D32>(db, args, HandleOf(db, T5Map_GetByIndex(db, static_cast<uint16_t>(Arg(args, 1)), Arg(args, 2))));
    return 1;
}

int _STFS_GETVARSYMBOL(T5VmDb* db, const uint8_t* args, uint32_t) { return ItemText(db, args, T5Map_GetSymbol); }
int _STFS_GETVARPROFILE(T5VmDb* db, const uint8_t* args, uint32_t) { return ItemText(db, args, T5Map_GetProfileName); }
int _STFS_GETVARTYPENAME(T5VmDb* db, const uint8_t* args, uint32_t) { return ItemText(db, args, T5Map_GetTypeName); }

int _STFS_VSISTAMP(T5VmDb* db, const uint8_t* args, uint32_t)
{
    return Vsi(db, args, false, [&](uint16_t t, uint32_t v) { return T5Map_StampVSI(db, t, v); });
}

int _STFS_VSISTAMPGMT(T5VmDb* db, const uint8_t* args, uint32_t)
{
    return Vsi(db, args, false, [&](uint16_t t, uint32_t v) { return T5Map_StampVSIGMT(db, t, v); });
}

int _STFS_VSISETTIME(T5VmDb* db, const uint8_t* args, uint32_t)
{
    return Vsi(db, args, false,
               [&](uint16_t t, uint32_t v) { return T5Map_SetVSITime(db, t, v, In<D32>(db, args, 3)); });
}

int _STFS_VSIGETTIME(T5VmDb* db, const uint8_t* args, uint32_t)
{
    return Vsi(db, args, true, [&](uint16_t t, uint32_t v) { return T5Map_GetVSITime(db, t, v); });
}

int _STFS_VSISETDATE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    return Vsi(db, args, false,
               [&](uint16_t t, uint32_t v) { return T5Map_SetVSIDate(db, t, v, In<D32>(db, args, 3)); });
}

int _STFS_VSIGETDATE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    return Vsi(db, args, true, [&](uint16_t t, uint32_t v) { return T5Map_GetVSIDate(db, t, v); });
}

// A negative bit is no bit: it never reaches the map as a large unsigned number.
int _STFS_VSISETBIT(T5VmDb* db, const uint8_t* args, uint32_t)
{
    return Vsi(db, args, false, [&](uint16_t t, uint32_t v) {
        const int32_t bit = Dint(db, args, 3);
        return bit >= 0 && T5Map_SetVSIBit(db, t, v, static_cast<uint32_t>(bit), Bool(db, args, 4));
    });
}

int _STFS_VSIGETBIT(T5VmDb* db, const uint8_t* args, uint32_t)
{
    return Vsi(db, args, false, [&](uint16_t t, uint32_t v) {
        const int32_t bit = Dint(db, args, 3);
        // Bits above 63 are refused here, before the map is asked.
        return bit >= 0 && bit <= 63 && T5Map_GetVSIBit(db, t, v, static_cast<uint32_t>(bit));
    });
}

int _STFS_VSICOPY(T5VmDb* db, const uint8_t* args, uint32_t)
{
    return Vsi(db, args, false, [&](uint16_t t, uint32_t dst) {
        return T5Map_CopyVSI(db, t, dst, Arg(args, 3), Bool(db, args, 4), Bool(db, args, 5));
    });
}

// The register parameters are not kept on this controller: a call stops the application.
int _STFS_REGPARGET(T5VmDb*, const uint8_t*, uint32_t) { return 0; }
int _STFS_REGPARPUT(T5VmDb*, const uint8_t*, uint32_t) { return 0; }

int _STFS_CANSND(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (BoolLocked(db, args))
        return 1;
    const uint32_t port = Arg(args, 1), count = Arg(args, 5);
    const int32_t len = Dint(db, args, 3);
    // The data must hold at least len elements: a len of 9 against a USINT[8] sends nothing and
    // gives FALSE.
    const auto* data = static_cast<const uint8_t*>(T5Tools_GetArraySpan(db, T5C_USINT, Arg(args, 4), count));
    bool ok = false;
    if (data && len >= 0 && static_cast<uint32_t>(len) <= count) {
        const std::string name(T5VMStr_GetText(db, port), T5VMStr_GetLength(db, port));
        ok = T5VMCan_SendAppMsg(db, name.c_str(), static_cast<uint32_t>(Dint(db, args, 2)), static_cast<uint32_t>(len),
                                data, Bool(db, args, 6)) != 0;
    }
    OutBool(db, args, ok);
    return 1;
}

// The AS-i functions call the master's hardware layer; without an AS-i configuration they give
// FALSE or 0 and call nothing.
int _STFS_ASIREADPP(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const bool asi = T5VMAsi_MasterCount(db) != 0;
    // Only the low byte of the hardware result reaches the program.
    Out<D32>(db, args, static_cast<int32_t>(asi ? T5Asi_ReadPP(db, static_cast<uint16_t>(Dint(db, args, 1)),
                                                                static_cast<uint8_t>(Dint(db, args, 2))) & 0xFF
                                                : 0));
    return 1;
}

int _STFS_ASIWRITEPP(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const bool asi = T5VMAsi_MasterCount(db) != 0;
    // The && stops before the hardware call when no master is configured.
    OutBool(db, args, asi && T5Asi_WritePP(db, static_cast<uint16_t>(Dint(db, args, 1)), static_cast<uint8_t>(Dint(db, args, 2)),
                                           static_cast<uint8_t>(Dint(db, args, 3))) != 0);
    return 1;
}

int _STFS_ASISENDPAR(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const bool asi = T5VMAsi_MasterCount(db) != 0;
    OutBool(db, args, asi && T5Asi_SendParameter(db, static_cast<uint16_t>(Dint(db, args, 1)),
                                                 static_cast<uint8_t>(Dint(db, args, 2)), static_cast<uint8_t>(Dint(db, args, 3))) != 0);
    return 1;
}

int _STFS_ASIREADPI(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const bool asi = T5VMAsi_MasterCount(db) != 0;
    Out<D32>(db, args, static_cast<int32_t>(asi ? T5Asi_ReadPI(db, static_cast<uint16_t>(Dint(db, args, 1)),
                                                                static_cast<uint8_t>(Dint(db, args, 2))) & 0xFF
                                                : 0));
    return 1;
}

int _STFS_ASISTOREPI(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const bool asi = T5VMAsi_MasterCount(db) != 0;
    OutBool(db, args, asi && T5Asi_StorePI(db, static_cast<uint16_t>(Dint(db, args, 1))) != 0);
    return 1;
}
