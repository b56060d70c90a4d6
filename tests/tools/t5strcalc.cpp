// Answers STRING questions with the IEC runtime's STRING routines, one line in, one line out, so
// that a test can hold them against its own reading of the operations. A STRING argument is
// "MAX:HEX" (its maximum length and its characters in hexadecimal, empty for no characters);
// the destination D is always STRING 0 and may hold a text before the call. Answers are
// "RESULT|HEX" with the destination's characters (or the array bytes of the to* forms), or
// "bad" when a record breaks its invariants and "error" for a line that cannot be parsed.
//   ascii S POS | compare A B | find A B | crc16 S | atoh S | atoul S | atolint S | atoi S | atod S
//   sztolint HEX | icmp HEX HEX | nicmp HEX HEX N
//   copy D S | ascforcec D HEX | dbforce D UNIT... | empty D | char D CODE | cat D A B
//   left D S N | right D S N | mid D S POS N | delete D S POS N | insert D A B POS | htoa D V
//   datefmt D F DATE TIME | numtostr D TYPE VALUE WIDTH DECIMALS
//   itoa|utoa|linttoa|bootoa|ftoa|dtoa|tmrtoa D V
//   fromd8|fromd16|fromd32 D COUNT N HEX | tod8|tod16|tod32 S COUNT
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "iec/blocks/t5vmstr.h"
#include "iec/vm/t5vmdb.h"

namespace {

constexpr uint32_t STRINGS = 4, RECORD = 258, CAP = 300;
alignas(8) uint8_t g_db[64 * 1024];

T5VmDb* Db() { return reinterpret_cast<T5VmDb*>(g_db); }

void Build()
{
    std::memset(g_db, 0, sizeof g_db);
    uint32_t at = sizeof(T5VmDb);
    auto seg = [&at](unsigned n, uint16_t elem, uint16_t cap, uint32_t raw = 0) {
        T5DbTable& t = Db()->table[n];
        t = {at, raw, elem, 0, cap, cap};
        at += T5_SegBytes(t);
    };
    seg(T5SEG_LOCKFLAGS, 1, 16);
    seg(T5SEG_DATA8, 1, CAP);
    seg(T5SEG_DATA16, 2, CAP);
    seg(T5SEG_DATA32, 4, CAP);
    seg(T5SEG_DATA64, 8, 16);
    seg(T5SEG_TIME, 4, 16);
    seg(T5SEG_STRINGPTRS, 4, STRINGS);
    seg(T5SEG_STRINGBUF, 0, 0, STRINGS * RECORD);
    for (uint32_t i = 0; i < STRINGS; ++i)
        T5_Wr32(T5_Seg(Db(), T5SEG_STRINGPTRS) + 4 * i, Db()->table[T5SEG_STRINGBUF].data + i * RECORD);
}

std::string FromHex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const void* data, size_t n)
{
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<const uint8_t*>(data)[i]);
        out += b;
    }
    return out;
}

// "MAX:HEX" into STRING i; the text is written raw, as a record the application holds.
void Put(uint32_t i, const std::string& arg)
{
    const size_t colon = arg.find(':');
    const auto max = static_cast<uint32_t>(std::stoul(arg.substr(0, colon)));
    std::string text = colon == std::string::npos ? "" : FromHex(arg.substr(colon + 1));
    if (max > 255 || text.size() > max)
        throw std::invalid_argument("string");
    T5VMString* s = T5_String(Db(), i);
    std::memset(s, 0, RECORD);
    s->max = static_cast<uint8_t>(max);
    s->len = static_cast<uint8_t>(text.size());
    std::memcpy(s->text, text.data(), text.size());
}

std::string Dst()
{
    const T5VMString* s = T5_String(Db(), 0);
    if (s->len > s->max || s->text[s->len] != 0)
        return "bad";
    return ToHex(s->text, s->len);
}

template <class T>
void Store(uint16_t type, T value)
{
    const unsigned seg = type == T5C_TIME ? T5SEG_TIME
                         : sizeof(T) == 1 ? T5SEG_DATA8
                         : sizeof(T) == 2 ? T5SEG_DATA16
                         : sizeof(T) == 4 ? T5SEG_DATA32
                                          : T5SEG_DATA64;
    std::memcpy(T5_Seg(Db(), seg), &value, sizeof value);
}

void StoreValue(uint16_t type, const std::string& v)
{
    switch (type) {
    case T5C_BOOL: case T5C_USINT: Store<uint8_t>(type, static_cast<uint8_t>(std::stoul(v))); break;
    case T5C_SINT: Store<int8_t>(type, static_cast<int8_t>(std::stol(v))); break;
    case T5C_INT: Store<int16_t>(type, static_cast<int16_t>(std::stol(v))); break;
    case T5C_UINT: Store<uint16_t>(type, static_cast<uint16_t>(std::stoul(v))); break;
    case T5C_DINT: Store<int32_t>(type, static_cast<int32_t>(std::stol(v))); break;
    case T5C_UDINT: case T5C_TIME: Store<uint32_t>(type, static_cast<uint32_t>(std::stoul(v))); break;
    case T5C_REAL: Store<float>(type, std::stof(v)); break;
    case T5C_LINT: Store<int64_t>(type, std::stoll(v)); break;
    case T5C_ULINT: Store<uint64_t>(type, std::stoull(v)); break;
    case T5C_LREAL: Store<double>(type, std::stod(v)); break;
    default: break;  // no segment: the routine is asked anyway
    }
}

std::string Answer(const std::vector<std::string>& a)
{
    Build();
    const std::string& op = a.at(0);
    T5VmDb* db = Db();
    auto num = [&a](size_t i) { return std::stoll(a.at(i), nullptr, 0); };
    auto i32 = [&num](size_t i) { return static_cast<int32_t>(num(i)); };
    auto u32 = [&num](size_t i) { return static_cast<uint32_t>(num(i)); };
    auto result = [](long long r, const std::string& text) { return std::to_string(r) + "|" + text; };
    // Readers: one or two STRING arguments in 1 and 2.
    if (op == "ascii") return Put(1, a.at(1)), result(T5VMStr_Ascii(db, 1, i32(2)), "");
    if (op == "compare") return Put(1, a.at(1)), Put(2, a.at(2)), result(T5VMStr_Compare(db, 1, 2), "");
    if (op == "find") return Put(1, a.at(1)), Put(2, a.at(2)), result(T5VMStr_Find(db, 1, 2), "");
    if (op == "crc16") return Put(1, a.at(1)), result(T5VMStr_Crc16(db, 1), "");
    if (op == "atoh") return Put(1, a.at(1)), result(T5VMStr_AtoH(db, 1), "");
    if (op == "atoul") return Put(1, a.at(1)), result(T5VMStr_AtoUL(db, 1), "");
    if (op == "atolint") return Put(1, a.at(1)), result(T5VMStr_AtoLINT(db, 1), "");
    if (op == "atoi") return Put(1, a.at(1)), result(T5VMStr_AtoI(db, 1), "");
    if (op == "atod") {
        Put(1, a.at(1));
        char b[64];
        std::snprintf(b, sizeof b, "%.17g", T5VMStr_AtoD(db, 1));
        return std::string(b) + "|";
    }
    if (op == "sztolint") return result(T5VMStr_SZtoLINT(FromHex(a.at(1)).c_str()), "");
    if (op == "icmp") return result(T5VMStr_ICmp(FromHex(a.at(1)).c_str(), FromHex(a.at(2)).c_str()), "");
    if (op == "nicmp")
        return result(T5VMStr_NICmp(FromHex(a.at(1)).c_str(), FromHex(a.at(2)).c_str(), u32(3)), "");
    // Writers into STRING 0.
    Put(0, a.at(1));
    long long r = 0;
    std::string out;
    if (op == "copy") Put(1, a.at(2)), T5VMStr_Copy(db, 0, 1);
    else if (op == "ascforcec") T5VMStr_AscForceC(db, 0, a.at(2) == "null" ? nullptr : FromHex(a.at(2)).c_str());
    else if (op == "dbforce") {
        std::vector<uint8_t> units;
        for (size_t i = 2; i < a.size(); ++i) {
            const auto u = static_cast<uint16_t>(num(i));
            units.push_back(static_cast<uint8_t>(u));
            units.push_back(static_cast<uint8_t>(u >> 8));
        }
        T5VMStr_DBForce(db, 0, units.data());
    } else if (op == "empty") T5VMStr_Empty(db, 0);
    else if (op == "char") T5VMStr_Char(db, 0, u32(2));
    else if (op == "cat") Put(1, a.at(2)), Put(2, a.at(3)), T5VMStr_Cat(db, 0, 1, 2);
    else if (op == "left") Put(1, a.at(2)), T5VMStr_Left(db, 0, 1, i32(3));
    else if (op == "right") Put(1, a.at(2)), T5VMStr_Right(db, 0, 1, i32(3));
    else if (op == "mid") Put(1, a.at(2)), T5VMStr_Mid(db, 0, 1, i32(3), i32(4));
    else if (op == "delete") Put(1, a.at(2)), T5VMStr_Delete(db, 0, 1, i32(3), i32(4));
    else if (op == "insert") Put(1, a.at(2)), Put(2, a.at(3)), T5VMStr_Insert(db, 0, 1, 2, i32(4));
    else if (op == "htoa") T5VMStr_HtoA(db, 0, u32(2));
    else if (op == "datefmt") Put(1, a.at(2)), T5VMStr_DateFmt(db, 0, 1, u32(3), u32(4));
    else if (op == "numtostr") {
        const auto type = static_cast<uint16_t>(num(2));
        StoreValue(type, a.at(3));
        r = T5VMStr_NumToStr(db, 0, type, 0, i32(4), i32(5));
    } else if (op == "itoa") T5VMStr_ItoA(db, 0, i32(2));
    else if (op == "utoa") T5VMStr_UtoA(db, 0, u32(2));
    else if (op == "tmrtoa") T5VMStr_TmrtoA(db, 0, u32(2));
    else if (op == "linttoa") T5VMStr_LINTtoA(db, 0, std::stoll(a.at(2)));
    else if (op == "bootoa") T5VMStr_BootoA(db, 0, static_cast<uint8_t>(num(2)));
    else if (op == "ftoa") T5VMStr_FtoA(db, 0, std::stof(a.at(2)));
    else if (op == "dtoa") T5VMStr_DtoA(db, 0, std::stod(a.at(2)));
    else if (op.rfind("fromd", 0) == 0) {
        const std::string bytes = a.size() > 4 ? FromHex(a.at(4)) : "";
        const int width = std::stoi(op.substr(5)) / 8;
        const unsigned seg = width == 1 ? T5SEG_DATA8 : width == 2 ? T5SEG_DATA16 : T5SEG_DATA32;
        std::memcpy(T5_Seg(db, seg), bytes.data(), std::min<size_t>(bytes.size(), width * CAP));
        r = width == 1 ? T5VMStr_FromD8(db, 0, i32(2), 0, i32(3))
            : width == 2 ? T5VMStr_FromD16(db, 0, i32(2), 0, i32(3))
                         : T5VMStr_FromD32(db, 0, i32(2), 0, i32(3));
    } else if (op.rfind("tod", 0) == 0) {
        const int width = std::stoi(op.substr(3)) / 8;
        const unsigned seg = width == 1 ? T5SEG_DATA8 : width == 2 ? T5SEG_DATA16 : T5SEG_DATA32;
        Put(1, a.at(1));
        r = width == 1 ? T5VMStr_ToD8(db, 1, 0, i32(2)) : width == 2 ? T5VMStr_ToD16(db, 1, 0, i32(2)) : T5VMStr_ToD32(db, 1, 0, i32(2));
        return result(r, ToHex(T5_Seg(db, seg), static_cast<size_t>(r) * width));
    } else
        throw std::invalid_argument(op);
    return result(r, Dst());
}

}  // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::vector<std::string> args;
        for (std::string w; in >> w;)
            args.push_back(w);
        std::string out;
        try {
            out = Answer(args);
        } catch (const std::exception&) {
            out = "error";
        }
        std::cout << out << '\n';
    }
    return 0;
}
