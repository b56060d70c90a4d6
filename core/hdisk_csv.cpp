// CSV register files: registers and variables read from files by row, by column or as a row
// count, and written as raw bytes or CSV lines with an optional header of item names.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/hdisk_cf.h"
#include "core/util.h"

// Element width in bits for types 0 to 8. NextText divides an entry by 8 to get the bytes each
// value of that type takes, except for bit values and the 8-bit type.
const uint8_t CF_TypeWidth[9] = {8, 16, 8, 32, 16, 16, 32, 32, 16};

namespace {

// Types 3 to 8 are handled by number in Store and Format. Type 10 is above the 0-8 range that the
// request checks allow, so it is reached only through the entries of an item list.
constexpr uint32_t kTypeText = 0, kTypeBinary = 1, kTypeBit = 2, kTypeI8 = 10;
constexpr uint32_t kFieldMax = 127;     // characters a field holds
constexpr uint32_t kTextEntryMax = 25;  // characters a text entry of an item list writes
constexpr uint32_t kColumnBytes = 2400; // a by-column read's buffer: 600 values of 32 bits

// ---- reading --------------------------------------------------------------------------------

struct Reader {
    FX_FILE file {};
    uint8_t buf[128];
    uint32_t len = 0, pos = 0;
    int16_t status = CF_OK;  // of the last file read: 0, -1 at the end, or an error

    // Returns the next byte as 0-255, refilling 128 bytes at a time, or -1 once input has stopped.
    // After the first non-OK status no further read is tried, so status then tells the caller why:
    // CF_EOF after a read of zero bytes, otherwise the error CF_Read returned.
    int Next()
    {
        if (pos == len) {
            if (status != CF_OK)
                return -1;
            uint32_t n = 0;
            status = CF_Read(&file, buf, sizeof buf, &n);
            if (status != CF_OK)
                return -1;
            len = n;
            pos = 0;
            if (n == 0) {
                status = CF_EOF;
                return -1;
            }
        }
        return buf[pos++];
    }
};
// The single reader behind every read path. OpenForRead resets it, so each read request starts
// from an empty buffer and an OK status.
Reader g_rd;

// One field; false when the file ended before any of it. Quotes are taken away from text only,
// and a field longer than the field buffer keeps its first 127 characters. end receives the
// character that ended the field (-1 for the end of the file).
bool ScanField(bool text, std::string& field, int& end)
{
    field.clear();
    bool quoted = false, started = false;
    for (;;) {
        const int c = end = g_rd.Next();
        // At the end of the file a field that has already begun still counts, so a last line
        // without a line feed still yields its value.
        if (c < 0)
            return started;
        // In text a quote only flips the quoted state and is dropped. Commas, CR and LF inside
        // quotes stay in the field, and a doubled quote leaves nothing. In other types a quote is
        // an ordinary character.
        if (text && c == '"') {
            quoted = !quoted;
            started = true;
            continue;
        }
        if (!quoted && (c == ',' || c == '\r' || c == '\n')) {
            // Before a field begins, CR and LF are passed over, but a comma ends an empty field:
            // "\r\n,5" gives an empty field first, then "5".
            if (started || c == ',')
                return true;
            continue;
        }
        // Only leading blanks are dropped; blanks after the first character are kept.
        if (!started && !quoted && (c == ' ' || c == '\t'))
            continue;
        started = true;
        // Characters past the limit are still consumed, so the next field starts after this
        // field's separator.
        if (field.size() < kFieldMax)
            field += static_cast<char>(c);
    }
}

bool ScanField(bool text, std::string& field)
{
    int end;
    return ScanField(text, field, end);
}

// Skips to just after the next separator of the kind asked for: LF only, or also "," outside
// quotes. The character that stopped it, or -1 at the end of the file.
int SkipSeparator(bool commas, bool& quoted)
{
    for (;;) {
        const int c = g_rd.Next();
        // A line feed ends the skip even inside quotes. Only the comma respects the quoted state,
        // which the caller carries across calls through quoted.
        if (c < 0 || c == '\n')
            return c;
        if (c == '"')
            quoted = !quoted;
        else if (c == ',' && commas && !quoted)
            return c;
    }
}

// A cursor over a requester's buffer, checked against its end: where read values go and where
// written ones come from. A bit run fills bits 0-15 of one word after the other.
template <typename Byte>
struct Cursor {
    Byte* base = nullptr;
    uint32_t size = 0;
    uint32_t at = 0;
    uint32_t bit = 0;  // next bit of a bit run, 0-15

    Byte* Take(uint32_t n)
    {
        // size - min(at, size) is the room left. It is 0 once at has moved past size, which Even
        // or a finished bit word can cause, so the subtraction never wraps.
        if (n > size - std::min(at, size))
            return nullptr;
        Byte* p = base + at;
        at += n;
        return p;
    }
    // Moves past a partly filled bit word, then rounds at up to an even offset: at 5 with bit 3
    // becomes 7, then 8. Item lists call it after each entry so the next entry starts on an even
    // offset.
    void Even()
    {
        if (bit) {
            bit = 0;
            at += 2;
        }
        at = (at + 1) & ~1u;
    }
};
using Dest = Cursor<uint8_t>;
using Source = Cursor<const uint8_t>;

// A field converted to the type and stored; false when the buffer has no room for it.
bool Store(Dest& d, uint32_t type, const std::string& f)
{
    const char* s = f.c_str();
    if (type == kTypeBit) {
        // Each new bit word is zeroed before its first bit, so unset bits read as 0. The word
        // takes 2 bytes however many bits are used.
        if (d.bit == 0) {
            if (d.at + 2 > d.size)
                return false;
            PutLe16(d.base + d.at, 0);
        }
        // Any nonzero integer sets the bit, and text that does not parse reads as 0. Bit 9 lands
        // in byte at+1 with mask 0x02.
        if (std::strtol(s, nullptr, 10) != 0)
            d.base[d.at + d.bit / 8] |= static_cast<uint8_t>(1u << (d.bit % 8));
        if (++d.bit == 16) {
            d.bit = 0;
            d.at += 2;
        }
        return true;
    }
    uint32_t v = 0, bytes = 2;
    switch (type) {
    case kTypeBinary:
        // Each character's low bit is shifted in and only the last 16 are kept, so "101" gives 5.
        for (char c : f)
            v = (v << 1 | (c & 1)) & 0xFFFF;
        break;
    // A signed decimal, kept as 32 bits in 4 bytes.
    case 3:
        v = static_cast<uint32_t>(static_cast<int32_t>(std::strtol(s, nullptr, 10)));
        bytes = 4;
        break;
    case 4:
        // Non-hex characters are skipped and the last four digits are kept, so "0x1F" reads as 31.
        // c | 0x20 folds capitals to lower case.
        for (char c : f)
            if (std::isxdigit(static_cast<unsigned char>(c)))
                v = (v << 4 | static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10)) & 0xFFFF;
        break;
    // Decimal values of types 5, 8 and 10 are cut to their low 16 or 8 bits: 70000 stored as type
    // 5 becomes 4464.
    case 5: v = static_cast<uint16_t>(std::strtol(s, nullptr, 10)); break;
    case 6: {
        // The float's own bit pattern is stored, 4 bytes, least significant byte first.
        const float x = static_cast<float>(std::strtod(s, nullptr));
        std::memcpy(&v, &x, 4);
        bytes = 4;
        break;
    }
    case 7:
        v = static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
        bytes = 4;
        break;
    case 8: v = static_cast<uint16_t>(std::strtoul(s, nullptr, 10)); break;
    case kTypeI8:
        v = static_cast<uint8_t>(std::strtol(s, nullptr, 10));
        bytes = 1;
        break;
    default:
        return false;
    }
    // When the value does not fit, nothing is written and at stays where it was.
    uint8_t* p = d.Take(bytes);
    if (!p)
        return false;
    if (bytes == 4)
        PutLe32(p, v);
    else if (bytes == 2)
        PutLe16(p, static_cast<uint16_t>(v));
    else
        *p = static_cast<uint8_t>(v);
    return true;
}

// Text stored NUL-terminated in a slot of slot bytes.
bool StoreText(Dest& d, const std::string& f, uint32_t slot)
{
    // The whole slot is taken. At most slot - 1 characters are copied and the rest is zero-filled,
    // so the text always ends in a NUL. A slot of 0 is refused.
    uint8_t* p = d.Take(slot);
    if (!p || slot == 0)
        return false;
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(f.size()), slot - 1);
    std::memcpy(p, f.data(), n);
    std::memset(p + n, 0, slot - n);
    return true;
}

// The request's 4-byte count, least significant byte first. When the area is missing, nothing is
// stored and GetCount reads 0, so running counts stay at 0.
void PutCount(const CfFileRequest* r, int32_t n)
{
    if (uint8_t* p = CF_AreaPtr(r->count_out, 4))
        PutLe32(p, static_cast<uint32_t>(n));
}

int32_t GetCount(const CfFileRequest* r)
{
    const uint8_t* p = CF_AreaPtr(r->count_out, 4);
    return p ? static_cast<int32_t>(GetLe32(p)) : 0;
}

// The request's file opened for reading; its status.
int16_t OpenForRead(const CfFileRequest* r)
{
    // The attributes are read first so failures get a precise status: not a file, no medium and a
    // bad name are told apart, and any other failure is reported as not found.
    const char* name = CF_AreaStr(r->name);
    if (!name)
        return CF_BAD_NAME;
    g_rd = Reader {};
    uint32_t attr = 0;
    const uint32_t fx = _fxe_file_attributes_read(CfDriveChk(name), name, &attr);
    if (fx == FX_NOT_A_FILE)
        return CF_NOT_FILE;
    if (fx == FX_MEDIA_NOT_OPEN)
        return CF_NO_MEDIUM;
    if (fx == FX_INVALID_NAME)
        return CF_BAD_NAME;
    if (fx != FX_SUCCESS)
        return CF_NOT_FOUND;
    return CF_Open(&g_rd.file, name, 0);
}

int16_t Finish(int16_t status)
{
    // Every path after a successful open ends here, closing the file and leaving the status in
    // CfStatus. Failures before the open set CfStatus directly.
    CF_Close(&g_rd.file);
    CfStatus = status;
    return status;
}

int16_t CF_ReadFileRowCount(CfFileRequest* r)
{
    int16_t s = OpenForRead(r);
    if (s != CF_OK)
        return CfStatus = s;
    int32_t rows = 0;
    // Counts line feeds, so a last line without one is not counted: "a\nb" gives 1, "a\nb\n" gives
    // 2.
    for (int c; (c = g_rd.Next()) >= 0;)
        rows += c == '\n';
    // Only CF_EOF shows that the whole file was read; any other status is a read error.
    if (g_rd.status != CF_EOF)
        return Finish(g_rd.status);
    uint8_t* p = CF_AreaPtr(r->data, 4);
    if (!p)
        return Finish(CF_BAD_NAME);
    PutLe32(p, static_cast<uint32_t>(rows));
    PutCount(r, 1);
    return Finish(CF_OK);
}

// The low 16 bits of w8 choose the item-table form, whose layout comes from the area that w9
// names.
bool HasItemTable(const CfFileRequest* r) { return (r->w8 & 0xFFFF) == CF_SUBTYPE_READ_TABLE; }

int16_t CF_ReadFileByRow(CfFileRequest* r)
{
    const bool table = HasItemTable(r);
    // A single text value is cut to count characters, which must stay below the 127-character
    // field limit. With a table, each entry gives its own size.
    if (r->type > 8 || (!table && r->type == kTypeText && r->count >= kFieldMax))
        return CfStatus = CF_BAD_NAME;
    int16_t s = OpenForRead(r);
    if (s != CF_OK)
        return CfStatus = s;
    Dest d {CF_AreaPtr(r->data, CF_AreaRoom(r->data)), CF_AreaRoom(r->data)};
    if (!d.base)
        return Finish(CF_BAD_NAME);
    bool quoted = false;
    // Skips selector values, each ending at a comma outside quotes or at a line feed, so selector
    // counts values, not rows. It is counted down in the request itself and is 0 afterwards.
    while (r->selector > 0) {
        if (SkipSeparator(true, quoted) < 0)
            return Finish(g_rd.status);
        --r->selector;
    }
    // Set to 0 before anything is stored, so after a failure count_out tells how many values were
    // stored.
    PutCount(r, 0);
    std::string f;
    if (!table) {
        if (r->type == kTypeText) {
            // Reads one field only, cuts it to count characters and stores it with its NUL;
            // count_out gets the number of characters. "hello" with count 3 stores "hel" and
            // reports 3.
            if (!ScanField(true, f))
                return Finish(g_rd.status);
            if (f.size() > r->count)
                f.resize(r->count);
            if (!StoreText(d, f, static_cast<uint32_t>(f.size()) + 1))
                return Finish(CF_BAD_NAME);
            PutCount(r, static_cast<int32_t>(f.size()));
            return Finish(CF_OK);
        }
        // count is counted down in the request as values are stored, so after a failure it holds
        // the number of values still wanted.
        while (r->count > 0) {
            if (!ScanField(false, f))
                return Finish(g_rd.status);
            if (!Store(d, r->type, f))
                return Finish(CF_BAD_NAME);
            PutCount(r, GetCount(r) + 1);
            --r->count;
        }
        return Finish(CF_OK);
    }
    const uint32_t items = r->w9;
    // Each entry is 4 bytes: byte 1 is the type and bytes 2-3 the element count n; entries with n
    // 0 are skipped. count still caps the total number of values over all entries.
    const uint32_t entries = CF_AreaRoom(items) / 4;
    for (uint32_t i = 0; i < entries && r->count > 0; ++i) {
        const uint8_t* e = CF_AreaPtr(items + 4 * i, 4);
        const uint32_t type = e[1], n = GetLe16(e + 2);
        if (n == 0)
            continue;
        // A text entry reads one field into an n-byte slot and counts as one value.
        if (type == kTypeText) {
            if (!ScanField(true, f))
                return Finish(g_rd.status);
            if (!StoreText(d, f, n))
                return Finish(CF_BAD_NAME);
            PutCount(r, GetCount(r) + 1);
            --r->count;
        } else {
            if (type > 8 && type != kTypeI8)
                return Finish(CF_BAD_NAME);
            for (uint32_t k = 0; k < n && r->count > 0; ++k) {
                if (!ScanField(false, f))
                    return Finish(g_rd.status);
                if (!Store(d, type, f))
                    return Finish(CF_BAD_NAME);
                PutCount(r, GetCount(r) + 1);
                --r->count;
            }
        }
        // Ends a partly filled bit word and evens the offset, so each entry starts on an even
        // offset.
        d.Even();
    }
    return Finish(CF_OK);
}

int16_t CF_ReadFileByColumn(CfFileRequest* r)
{
    const uint32_t sel = static_cast<uint32_t>(r->selector);
    // selector packs the first row in its low 16 bits and the last row in bits 16-30. count packs
    // the number of values in its high 16 bits (0 means 600) and the column in its low 16 bits.
    const uint32_t r1 = sel & 0xFFFF, r2 = (sel >> 16) & 0x7FFF;
    uint32_t n = r->count >> 16;
    const uint32_t column = r->count & 0xFFFF;
    if (n == 0)
        n = 600;
    if (r->type > 8 || (r->type == kTypeText && r->count >= kFieldMax) || r1 > r2)
        return CfStatus = CF_BAD_NAME;
    int16_t s = OpenForRead(r);
    if (s != CF_OK)
        return CfStatus = s;
    const uint32_t room = CF_AreaRoom(r->data);
    Dest d {CF_AreaPtr(r->data, room), room};
    if (!d.base)
        return Finish(CF_BAD_NAME);
    const uint32_t span = r2 - r1;
    // When the row range is shorter than the number of values asked for, the buffer (at most 2400
    // bytes) is zeroed first, and n is cut so no row is read twice.
    if (span < n)
        std::memset(d.base, 0, std::min(room, kColumnBytes));
    // Each row from r1 to r2 at most once.
    if (span + 1 < n)
        n = span + 1;
    PutCount(r, 0);
    uint32_t row = 0;
    std::string f;
    for (uint32_t k = 0; k < n; ++k) {
        // Rows are spread evenly over the range: r1 10, r2 20 and n 3 read rows 10, 15 and 20; n 1
        // reads only r1.
        const uint32_t want = n == 1 ? r1 : r1 + k * span / (n - 1);
        bool quoted = false;
        // row counts the line feeds passed so far, so only the gap to the wanted row is skipped.
        for (; row < want; ++row)
            if (SkipSeparator(false, quoted) < 0)
                return Finish(g_rd.status);
        // A line that ends before the column ends the whole read. If it ended at a line feed the
        // status stays OK, so the values stored so far are kept.
        for (uint32_t c = 0; c < column; ++c)
            if (SkipSeparator(true, quoted) != ',')
                return Finish(g_rd.status);
        int end;
        if (!ScanField(r->type == kTypeText, f, end))
            return Finish(g_rd.status);
        // When the field ended its line, the reader already sits on the next row; otherwise the
        // next row skip passes over the rest of the line.
        if (end == '\n')
            ++row;
        // A text column takes only the first wanted row and reports its characters in count_out.
        if (r->type == kTypeText) {
            if (f.size() > (r->count & 0xFFFF))
                f.resize(r->count & 0xFFFF);
            if (!StoreText(d, f, static_cast<uint32_t>(f.size()) + 1))
                return Finish(CF_BAD_NAME);
            PutCount(r, static_cast<int32_t>(f.size()));
            return Finish(CF_OK);
        }
        if (!Store(d, r->type, f))
            return Finish(CF_BAD_NAME);
        PutCount(r, GetCount(r) + 1);
    }
    return Finish(CF_OK);
}

// ---- writing --------------------------------------------------------------------------------

uint8_t write_buf[512];
// Bytes waiting in write_buf. CF_WriteFile sets it to 0 before writing, and each flush clears it.
uint32_t write_idx = 0;

// Binary gives 16 characters, most significant bit first, so 0x00A5 becomes "0000000010100101". A
// bit value picks one bit of the word at p. The other types use printf forms, with the float in
// %g, and an unknown type gives an empty string.
std::string Format(uint32_t type, const uint8_t* p, uint32_t bit)
{
    char b[25];
    switch (type) {
    case kTypeBinary: {
        const uint16_t v = GetLe16(p);
        for (int i = 0; i < 16; ++i)
            b[i] = (v & (0x8000u >> i)) ? '1' : '0';
        b[16] = 0;
        break;
    }
    case kTypeBit: std::snprintf(b, sizeof b, "%d", (p[bit / 8] >> (bit % 8)) & 1); break;
    case 3: std::snprintf(b, sizeof b, "%ld", static_cast<long>(static_cast<int32_t>(GetLe32(p)))); break;
    case 4: std::snprintf(b, sizeof b, "%hX", static_cast<unsigned short>(GetLe16(p))); break;
    case 5: std::snprintf(b, sizeof b, "%hd", static_cast<short>(GetLe16(p))); break;
    case 6: {
        const uint32_t bits = GetLe32(p);
        float v;
        std::memcpy(&v, &bits, 4);
        std::snprintf(b, sizeof b, "%g", static_cast<double>(v));
        break;
    }
    case 7: std::snprintf(b, sizeof b, "%lu", static_cast<unsigned long>(GetLe32(p))); break;
    case 8: std::snprintf(b, sizeof b, "%hu", static_cast<unsigned short>(GetLe16(p))); break;
    case kTypeI8: std::snprintf(b, sizeof b, "%d", static_cast<int8_t>(p[0])); break;
    default: b[0] = 0; break;
    }
    return b;
}

// Writes the value texts with their separators.
struct Writer {
    FX_FILE* file;
    const CfFileRequest* r;
    // Must be set before the first Value, because the separator after the last value depends on
    // it.
    uint32_t remaining;  // values still to write
    uint32_t on_line = 0;
    bool failed = false;

    void Out(const std::string& s)
    {
        // After the first failed write nothing more is written; the caller checks failed once at
        // the end.
        if (!failed && CfWriteBuffered(file, s.data(), static_cast<uint32_t>(s.size())) < 0)
            failed = true;
    }
    void Value(const std::string& s)
    {
        Out(s);
        --remaining;
        ++on_line;
        const uint32_t per_line = static_cast<uint32_t>(r->selector);
        // After the last value, the low byte of w8 chooses CRLF or a comma. Before that, CRLF
        // closes each line of selector values. Selector 3, seven values and a w8 low byte of 0
        // give "a,b,c\r\nd,e,f\r\ng,".
        const bool end = remaining == 0 ? (r->w8 & 0xFF) != 0 : per_line != 0 && on_line >= per_line;
        if (end)
            on_line = 0;
        Out(end ? "\r\n" : ",");
        // count_out counts values, not bytes.
        PutCount(r, GetCount(r) + 1);
    }
};

// The next element of a type as text; false when the data ends first.
bool NextText(Source& s, uint32_t type, std::string& out)
{
    // Bits are read from the word at s.at, 16 per word, and at moves on only when the word is used
    // up.
    if (type == kTypeBit) {
        if (s.at + 2 > s.size)
            return false;
        out = Format(type, s.base + s.at, s.bit);
        if (++s.bit == 16) {
            s.bit = 0;
            s.at += 2;
        }
        return true;
    }
    // The 8-bit type takes 1 byte; its number lies past the width table's nine entries.
    const uint32_t bytes = type == kTypeI8 ? 1 : CF_TypeWidth[type] / 8;
    const uint8_t* p = s.Take(bytes);
    if (!p)
        return false;
    out = Format(type, p, 0);
    return true;
}

// Text bytes as they stand, up to a NUL: a CSV line carries no NUL.
std::string Text(const uint8_t* p, uint32_t n)
{
    // Stops at the first NUL within the n bytes; without one, all n bytes are kept.
    const void* nul = std::memchr(p, 0, n);
    return std::string(reinterpret_cast<const char*>(p), nul ? static_cast<const uint8_t*>(nul) - p : n);
}

bool WriteHeader(Writer& w, const CfFileRequest* r)
{
    // The low 16 bits of w10 give the entry count. Each 8-byte entry holds the name's offset in
    // the names area (bytes 0-3), the name's length, the type and the element count.
    const uint32_t entries = r->w10 & 0xFFFF;
    std::string line;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* e = CF_AreaPtr(r->items + 8 * i, 8);
        if (!e)
            return false;
        const uint32_t len = e[4], type = e[5], n = GetLe16(e + 6);
        const char* name = reinterpret_cast<const char*>(CF_AreaPtr(r->names + GetLe32(e), len));
        if (!name && len)
            return false;
        std::string stored(name ? name : "", len);
        // A stored name may carry its own trailing comma, which serves as its separator. bare
        // drops it for array elements and for the last name, so the line does not end in a comma.
        std::string bare = !stored.empty() && stored.back() == ',' ? stored.substr(0, stored.size() - 1) : stored;
        const bool last = i + 1 == entries;
        // A non-text entry of more than one element gets one column per element. Names "A," and
        // "B,", with B last and two elements, give "A,B[0],B[1]".
        if (n > 1 && type != 0) {
            for (uint32_t k = 0; k < n; ++k) {
                line += bare + "[" + static_cast<char>('0' + k) + "]";
                if (!(last && k + 1 == n))
                    line += ",";
            }
        } else {
            line += last ? bare : stored;
        }
    }
    // The header goes out through Out, so it does not count in count_out.
    w.Out(line + "\r\n");
    return true;
}

int16_t WriteValues(Writer& w, const CfFileRequest* r)
{
    const uint32_t room = CF_AreaRoom(r->data);
    Source s {CF_AreaPtr(r->data, room), room};
    if (!s.base)
        return CF_BAD_NAME;
    std::string text;
    // The low 16 bits of w9 choose the item-list form; otherwise count values all of type r->type
    // are written.
    if ((r->w9 & 0xFFFF) != CF_SUBTYPE_WRITE_LIST) {
        if (r->type == kTypeText) {
            // Text takes count bytes, is cut at a NUL, and is quoted when it holds a comma.
            // count_out gets its characters: a,b is written with quotes and reports 5.
            const uint8_t* p = s.Take(r->count);
            if (!p)
                return CF_BAD_NAME;
            text = Text(p, r->count);
            if (text.find(',') != std::string::npos)
                text = "\"" + text + "\"";
            w.remaining = 1;
            w.Out(text);
            w.Out((r->w8 & 0xFF) ? "\r\n" : ",");
            PutCount(r, static_cast<int32_t>(text.size()));
            return CF_OK;
        }
        w.remaining = r->count;
        for (uint32_t i = 0; i < r->count; ++i) {
            if (!NextText(s, r->type, text))
                return CF_BAD_NAME;
            w.Value(text);
        }
        return CF_OK;
    }
    // Typed item list: every entry's elements in its own type.
    uint32_t total = 0;
    // The first pass totals the values, one for each nonempty text entry and n for each other
    // entry, so remaining knows which value is the last.
    for (uint32_t i = 0; i < r->count; ++i) {
        const uint8_t* e = CF_AreaPtr(r->items + 8 * i, 8);
        if (!e)
            return CF_BAD_NAME;
        total += e[5] == kTypeText ? (GetLe16(e + 6) ? 1 : 0) : GetLe16(e + 6);
    }
    w.remaining = total;
    for (uint32_t i = 0; i < r->count; ++i) {
        const uint8_t* e = CF_AreaPtr(r->items + 8 * i, 8);
        const uint32_t type = e[5], n = GetLe16(e + 6);
        if (n == 0)
            continue;
        if (type == kTypeText) {
            // A text entry writes at most its first 25 bytes, cut at a NUL, but steps over all n
            // bytes of its slot.
            const uint32_t take = std::min(n, kTextEntryMax);
            const uint8_t* p = s.Take(take);
            if (!p)
                return CF_BAD_NAME;
            s.at += n - take;
            w.Value(Text(p, take));
        } else {
            if (type > 8 && type != kTypeI8)
                return CF_BAD_NAME;
            for (uint32_t k = 0; k < n; ++k) {
                if (!NextText(s, type, text))
                    return CF_BAD_NAME;
                w.Value(text);
            }
        }
        // Matches the read side: the next entry starts at an even offset, and a bit run ends with
        // its word.
        s.Even();
    }
    return CF_OK;
}

}  // namespace

int CfWriteBuffered(FX_FILE* file, const void* data, uint32_t length)
{
    auto flush = [file] {
        uint32_t written = 0;
        // write_idx is reset even when the write fails, so those bytes are dropped.
        const bool ok = write_idx == 0 || CF_Write(file, write_buf, write_idx, &written) == CF_OK;
        write_idx = 0;
        return ok;
    };
    // A length of 0 only flushes what is waiting, returning 0 on success and -1 on failure.
    if (length == 0)
        return flush() ? 0 : -1;
    const auto* p = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < length;) {
        const uint32_t n = std::min<uint32_t>(length - i, sizeof write_buf - write_idx);
        std::memcpy(write_buf + write_idx, p + i, n);
        write_idx += n;
        i += n;
        // The buffer is written out each time its 512 bytes fill, so a 1200-byte call into an
        // empty buffer writes two full buffers and leaves 176 bytes waiting.
        if (write_idx == sizeof write_buf && !flush())
            return -1;
    }
    return static_cast<int>(length);
}

int16_t CF_ReadFile(int, CfFileRequest* request)
{
    if (!request || !CF_AreaStr(request->name))
        return CfStatus = CF_BAD_NAME;
    // selector -1 asks for the row count, any other negative value for a column, and 0 or more for
    // values starting at a given field.
    if (request->selector == -1)
        return CF_ReadFileRowCount(request);
    if (request->selector < 0)
        return CF_ReadFileByColumn(request);
    return CF_ReadFileByRow(request);
}

int16_t CF_WriteFile(int, CfFileRequest* r)
{
    const char* name = r ? CF_AreaStr(r->name) : nullptr;
    char dir[FX_NAME_MAX + 1], base[256], ext[15];
    // A request is refused unless format is 0 or 1, type is at most 8, count is nonzero, mode is 0
    // to 3 and the name has a base part.
    if (!name || CF_PathParse(dir, base, ext, name) != CF_OK || !base[0] || r->format > 1 || r->type > 8 ||
        r->count == 0 || r->mode > 3)
        return CfStatus = CF_BAD_NAME;
    FX_MEDIA* m = CfDriveChk(name);
    const bool on_a = m == &Cf_Media;
    uint32_t attr = 0;
    const uint32_t fx = _fxe_file_attributes_read(m, name, &attr);
    // An existing name that is not a file is reported as CF_NO_SPACE.
    if (fx == FX_NOT_A_FILE)
        return CfStatus = CF_NO_SPACE;
    // Kept off the stack and cleared for each request.
    static FX_FILE file;
    file = FX_FILE {};
    const bool exists = fx == FX_SUCCESS;
    bool created = false;
    uint32_t flags;
    // For an existing file, mode 0 refuses, mode 3 deletes it and opens with flags 0x02 as for a
    // new file, and modes 1 and 2 open it with flags 0x01. For a missing file, mode 1 fails with
    // not found and the other modes create it.
    if (exists) {
        if (r->mode == 0)
            return CfStatus = CF_EXISTS;
        if (r->mode == 3) {
            const uint32_t del = _fxe_file_delete(m, name);
            if (del != FX_SUCCESS)
                return CfStatus = CfDecode(m, del);
            flags = 0x02;
            created = true;
        } else {
            flags = 0x01;
        }
    } else {
        // For a new file on Cf_Media, the drive's status is checked first.
        if (on_a) {
            const int16_t st = CF_GetStatus(0);
            if (st != CF_OK)
                return CfStatus = st;
        }
        if (r->mode == 1)
            return CfStatus = CF_NOT_FOUND;
        flags = 0x02;
        created = true;
    }
    int16_t s = CF_Open(&file, name, flags);
    // If the path is invalid and has a directory part, the directory is made once and the open is
    // tried again.
    if (s != CF_OK && CfResult == FX_INVALID_PATH && dir[0]) {
        CF_MakeDir(0, dir);
        s = CF_Open(&file, name, flags);
    }
    if (s != CF_OK)
        return CfStatus = s;
    PutCount(r, 0);
    // Clears any bytes an earlier request left in the shared buffer.
    write_idx = 0;
    // Format 0 writes count raw bytes from data as they are.
    if (r->format == 0) {
        const uint8_t* p = CF_AreaPtr(r->data, r->count);
        uint32_t written = 0;
        s = p ? CF_Write(&file, p, r->count, &written) : CF_BAD_NAME;
        if (s == CF_OK)
            PutCount(r, static_cast<int32_t>(r->count));
    } else {
        Writer w {&file, r, 0};
        // A header of item names is written only for the item-list form, with the high half of w9
        // equal to 1 and a file just created, so appending never adds a second header.
        const bool header = (r->w9 & 0xFFFF) == CF_SUBTYPE_WRITE_LIST && (r->w9 >> 16) == 1 && created;
        if (header && !WriteHeader(w, r))
            s = CF_BAD_NAME;
        if (s == CF_OK)
            s = WriteValues(w, r);
        // A failed buffered write or final flush leaves s with whatever CfStatus then holds.
        if (s == CF_OK && (w.failed || CfWriteBuffered(&file, nullptr, 0) < 0))
            s = CfStatus;
    }
    // The file is always closed, but the close status counts only if nothing failed before.
    const int16_t c = CF_Close(&file);
    if (s == CF_OK)
        s = c;
    // When there was no space, count_out is set back to 0.
    if (s == CF_NO_SPACE)
        PutCount(r, 0);
    return CfStatus = s;
}
