// LOGFILECSV: appends the values of one of the application's variable lists to a text file as
// a line of quoted fields.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "iec/blocks/t5fbargs.h"
#include "iec/blocks/t5vmstfb.h"
#include "iec/blocks/t5vmstr.h"
#include "iec/comm/t5cs.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5tools.h"
#include "iec/vm/t5vmcode.h"

using t5fb::Pins;
using t5fb::Protocol;

namespace {

enum : int32_t { DONE = 0, NOCREATE = 1, NOAPPEND = 2, NOLISTS = 3, NOLIST = 4, BADLINE = 5 };

// The value of one list entry, or null when it lies outside its segment.
const uint8_t* Value(T5VmDb* db, uint16_t type, uint16_t index, uint32_t ctOffset)
{
    if (ctOffset == 0)
        return static_cast<const uint8_t*>(T5Tools_GetAnyParam(db, type, index, nullptr, nullptr));
    uint32_t width;
    if (!T5Tools_TypeClass(type, nullptr, nullptr, &width))
        return nullptr;
    const uint64_t bytes = T5_SegBytes(db->table[T5SEG_CTSEG]);
    const uint8_t* ct = T5_Seg(db, T5SEG_CTSEG);
    if (type == T5C_STRING)
        return ctOffset + 3ull <= bytes && ctOffset + 3ull + ct[ctOffset] <= bytes ? ct + ctOffset : nullptr;
    return ctOffset + static_cast<uint64_t>(width) <= bytes ? ct + ctOffset : nullptr;
}

template <class T>
T Load(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The field text of a value; false for a type the logger does not write.
bool Text(T5VmDb* db, uint16_t type, const uint8_t* p, std::string* out)
{
    char b[64];
    switch (type) {
    case T5C_BOOL: *out = *p ? "1" : "0"; return true;
    case T5C_SINT: std::snprintf(b, sizeof b, "%ld", static_cast<long>(Load<int8_t>(p))); break;
    case T5C_INT: std::snprintf(b, sizeof b, "%ld", static_cast<long>(Load<int16_t>(p))); break;
    case T5C_DINT: std::snprintf(b, sizeof b, "%ld", static_cast<long>(Load<int32_t>(p))); break;
    case T5C_USINT: std::snprintf(b, sizeof b, "%ld", static_cast<long>(*p)); break;
    case T5C_UINT: std::snprintf(b, sizeof b, "%ld", static_cast<long>(Load<uint16_t>(p))); break;
    case T5C_TIME: case T5C_UDINT: T5VMStr_UtoSZ(b, Load<uint32_t>(p)); break;
    case T5C_LINT: T5VMStr_LINTtoSZ(b, Load<int64_t>(p)); break;
    case T5C_ULINT: std::snprintf(b, sizeof b, "%" PRIu64, Load<uint64_t>(p)); break;
    case T5C_REAL: case T5C_LREAL: {
        std::snprintf(b, sizeof b, "%g", type == T5C_REAL ? static_cast<double>(Load<float>(p)) : Load<double>(p));
        const char point = static_cast<char>(T5_Status(db)->decimalChar);
        for (char* c = b; *c; ++c)
            if (*c == '.')
                *c = point;
        break;
    }
    case T5C_STRING: {
        const auto* s = reinterpret_cast<const T5VMString*>(p);
        out->assign(s->text, strnlen(s->text, s->max));
        return true;
    }
    default: return false;
    }
    *out = b;
    return true;
}

// A field between quotes, a quote inside doubled, so that any CSV reader gets the text back.
std::string Quoted(const std::string& text)
{
    std::string f = "\"";
    for (const char c : text) {
        f += c;
        if (c == '"')
            f += '"';
    }
    return f + '"';
}

int32_t WriteLine(T5VmDb* db, T5FileHandle file, uint32_t list)
{
    const T5Code* code = T5VMCode_OfDb(db);
    const uint8_t* lists = code ? T5VMCode_GetVLsts(code) : nullptr;
    if (!lists)
        return NOLISTS;
    const uint32_t at = static_cast<uint32_t>(lists - code->data);
    if (list >= T5VMCode_U16(code, at + 2ull))
        return NOLIST;
    const uint32_t l = T5VMCode_U32(code, at + 4ull + 4ull * list);
    if (!T5VMCode_At(code, l, 2))
        return BADLINE;
    const uint16_t n = T5VMCode_U16(code, l);
    if (!T5VMCode_At(code, l + 2ull, 8ull * n))
        return BADLINE;
    const char separator = static_cast<char>(T5_Status(db)->csvSeparator);
    for (uint32_t k = 0; k < n; ++k) {
        const uint64_t e = l + 2ull + 8ull * k;
        const uint16_t type = T5VMCode_U16(code, e);
        const uint8_t* p = Value(db, type, T5VMCode_U16(code, e + 2), T5VMCode_U32(code, e + 4));
        std::string text;
        if (!p || !Text(db, type, p, &text)) {
            T5File_Write(file, "\"", 1);  // the line stops after the opening quote
            return BADLINE;
        }
        std::string field = Quoted(text);
        if (k + 1 < n)
            field += separator;
        if (!T5File_Write(file, field.data(), static_cast<uint32_t>(field.size())))
            return BADLINE;
    }
    return T5File_Write(file, "\n", 1) ? DONE : BADLINE;
}

}  // namespace

// Pins: log 0, reset 1, list number 2, path 3; done 4, status 5.
int32_t T5stfb_LOGFILECSV(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return Protocol(cmd, 35, 2, false);
    auto* prev = static_cast<uint8_t*>(inst);  // log, reset
    Pins p(db, args);
    const uint8_t log = p.Bool(0), reset = p.Bool(1);
    const T5VMString* s = T5_String(db, p.Word(3));
    const std::string path = s ? std::string(s->text, std::min<uint32_t>(s->len, s->max)) : std::string();
    bool done = false;
    int32_t status = DONE;
    // An application's names keep the tool transfer's rule, as its file functions do; judged
    // only at an edge, when the file is opened.
    const auto refused = [&] { return path.empty() || T5FT_Refuses(path.c_str(), true); };
    if (reset && !prev[1]) {
        T5FileHandle f = refused() ? nullptr : T5File_Open(path.c_str(), 1);
        if (f)
            T5File_Close(f), done = true;
        else
            status = NOCREATE;
    } else if (log && !prev[0]) {
        T5FileHandle f = refused() ? nullptr : T5File_OpenAppend(path.c_str());
        if (!f) {
            status = NOAPPEND;
        } else {
            status = WriteLine(db, f, static_cast<uint32_t>(p.Dint(2)));
            T5File_Close(f);
            done = status == DONE;
        }
    }
    prev[0] = log, prev[1] = reset;
    p.SetBool(4, done);
    p.SetDint(5, status);
    return 0;
}
