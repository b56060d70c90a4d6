/*
 * Sends e-mails from the controller. A downloaded table names an SMTP server, recipient groups,
 * message texts with register placeholders, optional card-file attachments and a trigger register
 * for each message. EtnEmailScan is the periodic entry point and moves the single global Conn
 * through idle, active and closing supervision states. While active it alternates between looking
 * for a set trigger and calling EtnEmailSmtpStep, which advances a numbered dialogue step by one
 * per call. Commands go into an outbox that Drain sends in pieces over an Ethernet TCP socket
 * (optionally upgraded with STARTTLS) or a cellular modem socket, and step 27 waits for the reply
 * that SmtpReplyFeed assembles. A failure sets status bits, step 28 closes the connection, and the
 * status is written to a register named by the server record before a retry pause begins.
 */
#include "net/email.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "board/board.h"
#include "board/board_net.h"
#include "board/board_ssl.h"
#include "core/cfmgr.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "core/util.h"
#include "iec/vm/t5vm.h"
#include "net/dns.h"
#include "net/enet.h"
#include "serial/atcmd.h"
#include "serial/cellular.h"
#include "serial/gsm.h"
#include "serial/modem.h"

namespace {

// Size of the e-mail section's header. The recipient table starts right after it, and Pos counts
// table offsets from its end.
constexpr uint32_t kSectionHeader = 100;
// The server record starts this many bytes into the section. EtnEmailLoadTable asks for this plus
// 52 bytes, which is the whole 100-byte header.
constexpr uint32_t kServerRecord = 48;
// Attachments are read in pieces of this many bytes. 912 is a multiple of 3, so a full piece
// encodes to 1216 Base64 characters with no padding mid-stream. That is exactly 16 lines of 76, so
// with CRLF breaks a piece is 1248 bytes and always ends on a line break, and the next piece
// starts a fresh line.
constexpr uint32_t kReadSize = 912;
// A failed attempt is tried again after this pause (100-microsecond ticks): retried at once, a
// refusing server would be asked thousands of times a second, until the controller ran out of
// local ports for new connections.
constexpr uint32_t kRetryPause = 100000;  // Base64 of it with its line breaks fills one transmit piece

// ---- table access ---------------------------------------------------------------------------

// Section position of a table offset, or UINT32_MAX when it lies before the section's tables.
uint32_t Pos(const EmailTable& t, uint32_t offset)
{
    // Header offsets are absolute, and t.base is the offset that maps to the first byte after the
    // header. For example, base 0x2000 and offset 0x2010 give position 116. The sum is done in 64
    // bits, so it cannot wrap, and positions at or past the section length are refused.
    const uint64_t p = uint64_t {kSectionHeader} + offset - t.base;
    return offset >= t.base && p < t.len ? static_cast<uint32_t>(p) : UINT32_MAX;
}

const uint8_t* Bytes(const EmailTable& t, uint32_t pos, uint64_t len)
{
    // Returns a pointer to len bytes at pos only if all of them lie inside the section. The
    // UINT32_MAX that Pos returns for a bad offset is always refused, and the 64-bit len keeps pos
    // + len from wrapping.
    return pos != UINT32_MAX && pos + len <= t.len ? t.sec + pos : nullptr;
}

// Each e-mail entry is 16 bytes. The code reads its text offset at +0, text length at +4, group
// byte at +8, subject length at +9, path length at +10, attachment mode at +11 and trigger
// register at +12.
const uint8_t* EmailEntry(const EmailTable& t, uint32_t i) { return i < t.emails ? t.email_tbl + 16 * i : nullptr; }

}  // namespace

// Parses the section whose start is given by the first four bytes of data. It fills t with
// pointers into data, so data must stay valid as long as t is used. On any failure t is left
// zeroed and false is returned.
bool EtnEmailLoadTable(const uint8_t* data, uint32_t size, EmailTable* t)
{
    *t = {};
    // There must be at least the 4-byte start offset.
    if (!data || size < 4)
        return false;
    const uint32_t start = GetLe32(data);
    // start <= size is checked first, so size - start cannot wrap. There must be room for the full
    // 100-byte header.
    if (start > size || size - start < kServerRecord + 52)
        return false;
    const uint8_t* s = data + start;
    const uint32_t len = GetLe32(s);
    // The section's own length must exceed 152, carry the marker and fit inside data.
    if (len <= 152 || GetLe32(s + 4) != EMAIL_MARKER || len > size - start)
        return false;
    t->sec = s;
    t->len = len;
    t->base = GetLe32(s + 8);
    t->server = s + kServerRecord;
    const uint32_t recipients_len = GetLe32(s + 12);
    // The recipient count is capped both by the header's byte length and by what fits after the
    // header. For example, len 500 allows at most (500 - 100) / 20 = 20 records of 20 bytes each.
    t->recipients = std::min<uint32_t>(recipients_len / 20, (len - kSectionHeader) / 20);
    t->recipient_tbl = s + kSectionHeader;
    // The group count is only used to place the placeholder index after the group area, at 8 bytes
    // per group.
    t->groups = GetLe32(s + 20) / 16;
    const uint32_t emails_pos = Pos(*t, GetLe32(s + 24));
    const uint32_t emails = GetLe32(s + 28) / 16;
    const uint32_t vars_pos = Pos(*t, GetLe32(s + 32));
    const uint32_t vars_len = GetLe32(s + 36);
    t->strings = Pos(*t, GetLe32(s + 40));
    // The e-mail table must fit. A variable table is checked only when its length is nonzero, so
    // an empty one may have an invalid offset.
    if (!Bytes(*t, emails_pos, uint64_t {emails} * 16) || (vars_len && !Bytes(*t, vars_pos, vars_len)))
        return false;
    t->email_tbl = s + emails_pos;
    t->emails = emails;
    t->variable_tbl = vars_len ? s + vars_pos : nullptr;
    t->variables = vars_len / 12;
    // The placeholder index holds 8 bytes per e-mail and follows the variables and the group area.
    // If it does not fit, placeholder_idx stays null and messages go out without field
    // substitution. Capping at UINT32_MAX makes Bytes refuse a position that overflowed.
    if (vars_pos != UINT32_MAX)
        t->placeholder_idx = Bytes(*t, static_cast<uint32_t>(std::min<uint64_t>(uint64_t {vars_pos} + vars_len +
                                                                                     uint64_t {t->groups} * 8,
                                                                                 UINT32_MAX)),
                                   uint64_t {emails} * 8);
    // t->strings may still be UINT32_MAX here. In that case every EtnEmailString call returns
    // null.
    return true;
}

// Returns len bytes of the string area at offset, which are not NUL-terminated, or null when the
// area is missing or the bytes run past the section.
const char* EtnEmailString(const EmailTable& t, uint32_t offset, uint32_t len)
{
    if (t.strings == UINT32_MAX)
        return nullptr;
    const uint64_t pos = uint64_t {t.strings} + offset;
    return pos + len <= t.len ? reinterpret_cast<const char*>(t.sec + pos) : nullptr;
}

// ---- registers ------------------------------------------------------------------------------

int EtnEmailPlcReg_Get(void* dest, uint32_t ref, uint32_t bits)
{
    // Registers in the plain range are always read. Any other reference is read only once the
    // runtime has enumerated its variables; otherwise 0 is returned and callers treat the register
    // as unreadable.
    const bool plain = ref >= REF_ORDINARY_FIRST && ref <= REF_ESR_LAST;
    if (!plain && !(ValtrixRuntime && valtrix_variables_enumerateded))
        return 0;
    return PlcReg_Get(dest, ref, bits);
}

// Returns a register's text, up to 257 bytes.
std::string EtnEmailGetRegStr(uint32_t ref)
{
    // The read starts at 257 bytes and shrinks by 16 while PlcReg_Ptr refuses the length. For
    // example, with 40 bytes left in the region, 257 down to 49 are refused and 33 is read. Once
    // 17 is refused the length drops straight to 1.
    uint32_t n = 257;
    const uint8_t* p = nullptr;
    // A text near the end of its region is read up to that end.
    while (n > 0 && !(p = PlcReg_Ptr(ref, 8 * n)))
        n = n > 16 ? n - 16 : n - 1;
    std::string s;
    // The text ends at a NUL, at the first of two spaces in a row, or after n bytes. A single
    // space is kept.
    for (uint32_t i = 0; p && i < n && p[i] != 0; ++i) {
        if (p[i] == ' ' && i + 1 < n && p[i + 1] == ' ')
            break;
        s.push_back(static_cast<char>(p[i]));
    }
    return s;
}

// True when the text has no control character and no DEL, which keeps it from breaking a command
// or header line. An empty text counts as clean.
bool EtnEmailCleanText(const std::string& text)
{
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// ---- value fields ---------------------------------------------------------------------------

namespace {

// Inserts the point of an integer text; false when the text does not fit W.
bool PlacePoint(std::string& text, uint32_t w, uint32_t p)
{
    // Here w is the field width and p counts the characters up to and including the point, so w -
    // p digits follow the point. The text must be shorter than w, because the point adds a
    // character.
    if (text.size() >= w)
        return false;
    const bool negative = !text.empty() && text[0] == '-';
    std::string digits = negative ? text.substr(1) : text;
    const uint32_t d = w - p;
    const uint32_t n = static_cast<uint32_t>(digits.size());
    // For example, w=6, p=2 and "12345" gives "1.2345". With "12", it gives "0.0012", or ".0012"
    // when p is 1 and no leading zero has room.
    if (n > d)
        digits.insert(n - d, ".");
    else
        digits = (p == 1 ? "." : "0.") + std::string(d - n, '0') + digits;
    // A negative text can end up one character longer than w, for example "-0.0012". The length
    // check in EtnEmailFormatValue then rejects it.
    text = (negative ? "-" : "") + digits;
    return true;
}

}  // namespace

// Formats one register value into out as exactly w characters plus a NUL, so out needs at least 33
// bytes. Returns false when the value's text is longer than the field. An unknown type gives an
// empty field and returns true.
bool EtnEmailFormatValue(const EmailVariable& v, const uint8_t* raw, char* out, size_t* out_len)
{
    // Four bytes are always read, whatever the type's width, so raw must hold at least that many.
    const uint32_t value = GetLe32(raw);
    // Must agree with FieldWidth, which places fields in the text by this same width.
    const uint32_t w = v.type == 0 ? 3 : std::min<uint32_t>(v.field, 32);
    char buf[64] = {};
    std::string text;
    switch (v.type) {
    // " ON" has a leading space so that both words fill the 3-character field.
    case 0: text = raw[0] ? " ON" : "OFF"; break;
    // Binary without leading zeros. For example, 5 becomes "101" and 0 becomes "0".
    case 1:
        for (int bit = 31; bit >= 0; --bit)
            if (!text.empty() || (value >> bit & 1))
                text.push_back(value >> bit & 1 ? '1' : '0');
        if (text.empty())
            text = "0";
        break;
    case 2: std::snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(value)); text = buf; break;
    case 3:
        // Width 8 sign-extends one byte, and any other width reads 16 bits. For example, raw 0xFF
        // at width 8 prints "-1".
        std::snprintf(buf, sizeof buf, "%d",
                      v.width == 8 ? static_cast<int>(static_cast<int8_t>(raw[0]))
                                   : static_cast<int>(static_cast<int16_t>(GetLe16(raw))));
        text = buf;
        break;
    case 4: std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(GetLe16(raw))); text = buf; break;
    case 5: std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(static_cast<int32_t>(value))); text = buf; break;
    case 6: std::snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(value)); text = buf; break;
    case 7: {
        float f;
        // The register's bits are taken as a float, not converted from an integer.
        std::memcpy(&f, &value, sizeof f);
        std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(f));
        text = buf;
        break;
    }
    case 8:
        // Type 8 copies w bytes of raw and shows non-printable bytes as spaces.
        for (uint32_t i = 0; i < w; ++i)
            text.push_back(raw[i] >= 0x20 && raw[i] < 0x7F ? static_cast<char>(raw[i]) : ' ');
        break;
    case 9:
        std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", static_cast<int>(value >> 24), static_cast<int>(value >> 16 & 0xFF),
                      static_cast<int>(value >> 8 & 0xFF), static_cast<int>(value & 0xFF));
        text = buf;
        break;
    default: *out_len = 0; out[0] = 0; return true;
    }
    // A decimal point is placed only in the integer types 3 to 6, and only when it fits the field.
    if (v.point != 0 && v.type >= 3 && v.type <= 6 && v.point <= w) {
        if (!PlacePoint(text, w, v.point))
            return false;
    } else if (v.type == 7) {
        if (v.point == 1 && !text.empty() && text[0] == '0')
            text.erase(0, 1);
        const size_t dot = text.find('.');
        if (dot != std::string::npos) {
            if (v.point == 0)
                text.resize(dot);
            else if (v.point <= w)
                text.resize(std::min(text.size(), dot + 1 + (w - v.point)));
        }
    }
    if (text.size() > w)
        return false;
    const size_t pad = w - text.size();
    std::string field;
    // Align bit 0 pads on the right. Bit 1 zero-fills with the sign kept in front, so w=6 and
    // "-12" give "-00012". The default is right-aligned with spaces.
    if (v.align & 1)
        field = text + std::string(pad, ' ');
    else if ((v.align & 2) && !text.empty() && text[0] == '-')
        field = "-" + std::string(pad, '0') + text.substr(1);
    else
        field = std::string(pad, (v.align & 2) ? '0' : ' ') + text;
    std::memcpy(out, field.data(), field.size());
    out[field.size()] = 0;
    *out_len = field.size();
    return true;
}

namespace {

// One placeholder: pos is the field's offset in the whole message text, and index is the variable
// that fills it.
struct Placeholder {
    uint32_t pos;
    uint32_t index;
};

// The entries of a placeholder list, in list order; entries naming no variable or no place in a
// text are dropped.
size_t ParsePlaceholders(const char* list, size_t list_len, size_t nvars, Placeholder* out, size_t room)
{
    // Only the first 140 characters of a list are read.
    list_len = std::min<size_t>(list_len, 140);
    size_t k = 0, n = 0;
    // A ":" at the list's start belongs to no entry.
    if (k < list_len && list[k] == ':')
        ++k;
    // An entry is "position:index:", with characters other than digits and colons ignored. For
    // example, ":12:0:40:2:" gives (12, 0) and (40, 2).
    while (k < list_len && n < room) {
        uint64_t number[2] = {0, 0};
        int colons = 0;
        bool digits = false;
        for (; k < list_len && colons < 2; ++k) {
            const char ch = list[k];
            if (ch >= '0' && ch <= '9') {
                // Numbers saturate at UINT32_MAX instead of wrapping. A saturated index fails the
                // nvars check, and a saturated position is dropped as well.
                number[colons] = std::min<uint64_t>(number[colons] * 10 + static_cast<uint64_t>(ch - '0'), UINT32_MAX);
                digits = true;
            } else if (ch == ':') {
                ++colons;
            }
        }
        // A third ":" ends the entry as well.
        while (k < list_len && list[k] == ':')
            ++k;
        // An unfinished entry, or two colons with no digits between them, ends the whole list, and
        // entries after it are lost.
        if (colons < 2 || !digits)
            break;
        if (number[1] < nvars && number[0] < UINT32_MAX)
            out[n++] = {static_cast<uint32_t>(number[0]), static_cast<uint32_t>(number[1])};
    }
    return n;
}

// The same width rule as EtnEmailFormatValue: 3 for ON/OFF and the configured width, at most 32,
// otherwise.
uint32_t FieldWidth(const EmailVariable& v) { return v.type == 0 ? 3 : std::min<uint32_t>(v.field, 32); }

}  // namespace

// Fills the placeholder fields that lie inside piece, which holds text bytes [begin, *end) of the
// message. Positions are relative to the whole text. *end may be moved back so that no field is
// split between two pieces.
void EtnEmailApplyPlaceholders(const char* list, size_t list_len, const EmailVariable* vars, size_t nvars,
                               char* piece, uint32_t begin, uint32_t* end)
{
    // At most 72 entries of a list are used.
    Placeholder entries[72];
    const size_t n = ParsePlaceholders(list, list_len, nvars, entries, std::size(entries));
    // A field that would reach past the piece's end ends the piece before it, so the next piece
    // starts with the field; cutting may leave another field across the new end.
    for (bool cut = true; cut;) {
        cut = false;
        for (size_t i = 0; i < n; ++i) {
            const Placeholder& p = entries[i];
            // For example, with a piece of 0 to 100 and a field at 95 that is 8 wide, *end becomes
            // 95. A field starting exactly at begin is never cut, so the piece cannot shrink to
            // nothing.
            if (p.pos >= begin && p.pos < *end && uint64_t {p.pos} + FieldWidth(vars[p.index]) > *end && p.pos > begin) {
                *end = p.pos;
                cut = true;
            }
        }
    }
    for (size_t i = 0; i < n; ++i) {
        const Placeholder& p = entries[i];
        const EmailVariable& v = vars[p.index];
        const uint32_t w = FieldWidth(v);
        // A field not wholly inside the piece keeps the template's characters. This includes a
        // field at begin that is wider than the piece.
        if (p.pos < begin || uint64_t {p.pos} + w > *end)
            continue;
        uint8_t raw[36] = {};
        // Characters are read 8 bits each, and other types read their width capped at 32. With 0
        // bits nothing is read and raw stays zero.
        const uint32_t bits = v.type == 8 ? 8 * w : std::min<uint32_t>(v.width, 32);
        // An unreadable register leaves the template's characters in place.
        if (bits != 0 && !EtnEmailPlcReg_Get(raw, v.ref, bits))
            continue;
        char field[40];
        size_t len = 0;
        char* at = piece + (p.pos - begin);
        // On success exactly w characters, or none for an unknown type, replace the template.
        if (EtnEmailFormatValue(v, raw, field, &len)) {
            std::memcpy(at, field, len);
        } else {
            // A value too long for its field turns the template's run of x, X and '.' into '>'
            // characters, for example "xxx.x" into ">>>>>", stopping at the piece's end.
            for (char* c = at; c < piece + (*end - begin) && (*c == 'x' || *c == 'X' || *c == '.'); ++c)
                *c = '>';
        }
    }
}

// ---- Base64 ---------------------------------------------------------------------------------

uint32_t EtnEmailBase64Encd(const uint8_t* in, uint8_t* out, uint32_t len, int breaks)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Input is capped at EMAIL_BUFFER bytes. out must hold 4/3 of the input, plus 2 bytes per 76
    // characters when breaks are on.
    len = std::min(len, EMAIL_BUFFER);
    uint32_t o = 0, column = 0;
    auto put = [&](char c) {
        out[o++] = static_cast<uint8_t>(c);
        // With breaks on, CRLF follows every 76th character. The column count restarts on each
        // call, so the input should be a multiple of 3 bytes long for the lines to stay aligned
        // across calls.
        if (breaks && ++column == 76) {
            out[o++] = '\r';
            out[o++] = '\n';
            column = 0;
        }
    };
    // The last group is padded with '='. For example, the single byte 0x4D encodes as "TQ==".
    for (uint32_t i = 0; i < len; i += 3) {
        const uint32_t n = std::min<uint32_t>(3, len - i);
        const uint32_t v = static_cast<uint32_t>(in[i]) << 16 | (n > 1 ? in[i + 1] << 8 : 0) | (n > 2 ? in[i + 2] : 0);
        put(kAlphabet[v >> 18 & 63]);
        put(kAlphabet[v >> 12 & 63]);
        put(n > 1 ? kAlphabet[v >> 6 & 63] : '=');
        put(n > 2 ? kAlphabet[v & 63] : '=');
    }
    // Returns the bytes written, line breaks included.
    return o;
}

// ---- SMTP replies ---------------------------------------------------------------------------

namespace {

// Finds word as a whole token, ignoring case in text. word itself must be upper case. A token
// starts at the beginning, after a space or after '=', and ends at the end or before a space, so
// "AUTH=LOGIN PLAIN" contains LOGIN.
bool HasWord(const char* text, size_t len, const char* word)
{
    const size_t w = std::strlen(word);
    for (size_t i = 0; i + w <= len; ++i) {
        if (i > 0 && text[i - 1] != ' ' && text[i - 1] != '=')
            continue;
        size_t j = 0;
        while (j < w && std::toupper(static_cast<unsigned char>(text[i + j])) == word[j])
            ++j;
        if (j == w && (i + w == len || text[i + w] == ' '))
            return true;
    }
    return false;
}

// Takes one finished reply line. It checks the "ddd" code and the '-' or ' ' separator, collects
// EHLO capabilities, and marks the reply done after its last line.
void EndLine(SmtpReply& r)
{
    const char* l = r.line;
    size_t n = r.line_len;
    // Trailing CRs are ignored, so both CRLF and bare LF line ends work.
    while (n > 0 && l[n - 1] == '\r')
        --n;
    ++r.lines;
    const bool coded = n >= 3 && std::isdigit(static_cast<unsigned char>(l[0])) &&
                       std::isdigit(static_cast<unsigned char>(l[1])) && std::isdigit(static_cast<unsigned char>(l[2])) &&
                       (n == 3 || l[3] == ' ' || l[3] == '-');
    // A line without a three-digit code and a proper separator ends the reply as malformed.
    if (!coded) {
        r.malformed = 1;
        r.done = 1;
        return;
    }
    const auto code = static_cast<uint16_t>((l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0'));
    // Every line of a multi-line reply must carry the same code.
    if (r.code != 0 && r.code != code)
        r.malformed = 1;
    r.code = code;
    if (n > 4) {
        const char* text = l + 4;
        const size_t len = n - 4;
        // STARTTLS counts only when it is the line's whole text.
        if (len == 8 && HasWord(text, len, "STARTTLS"))
            r.ext |= SMTP_EXT_STARTTLS;
        // The first four characters must be AUTH, for example "AUTH LOGIN PLAIN" or "AUTH=LOGIN".
        // The methods may then appear anywhere on the line.
        if (len >= 4 && HasWord(text, 4, "AUTH")) {
            if (HasWord(text, len, "LOGIN"))
                r.ext |= SMTP_EXT_AUTH_LOGIN;
            if (HasWord(text, len, "PLAIN"))
                r.ext |= SMTP_EXT_AUTH_PLAIN;
        }
    }
    // A reply of endless continuation lines ends as a malformed one.
    if (n == 3 || l[3] == ' ' || r.malformed || r.lines == 255)
        r.done = 1;
    if (r.lines == 255 && l[3] == '-')
        r.malformed = 1;
}

}  // namespace

// Feeds received bytes into r until the reply is done. It returns how many bytes were used, so
// bytes of a later reply stay behind for the next call.
size_t SmtpReplyFeed(SmtpReply& r, const uint8_t* data, size_t len)
{
    size_t k = 0;
    while (k < len && !r.done) {
        const char c = static_cast<char>(data[k++]);
        if (c == '\n') {
            EndLine(r);
            r.line_len = 0;
            continue;
        }
        // The text of an over-long line is not needed past its start.
        if (r.line_len < sizeof r.line - 1)
            r.line[r.line_len++] = c;
    }
    return k;
}

// ---- composition ----------------------------------------------------------------------------

namespace {

// The transmit buffer of composition: pieces go to the sink once full.
struct Frame {
    // Receives each full buffer through sink.put. A false result makes ok false for the rest of
    // the message.
    EmailSink sink;
    uint8_t buf[EMAIL_BUFFER];
    uint32_t len = 0;
    // Once false it stays false: Put stops copying, and every later Flush returns false.
    bool ok = true;
    bool line_start = true;  // dot-stuffing of the text

    // Hands the buffered bytes to the sink and empties the buffer, even when the sink fails.
    bool Flush()
    {
        if (len && ok)
            ok = sink.put(sink.ctx, buf, len);
        len = 0;
        return ok;
    }
    // Copies data in and flushes each time the buffer is full, so the sink gets full buffers and
    // one shorter last piece.
    void Put(const void* data, uint32_t n)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        while (n && ok) {
            if (len == sizeof buf)
                Flush();
            const uint32_t m = std::min<uint32_t>(n, sizeof buf - len);
            std::memcpy(buf + len, p, m);
            len += m;
            p += m;
            n -= m;
        }
    }
    void Put(const char* s) { Put(s, static_cast<uint32_t>(std::strlen(s))); }
    void Put(const std::string& s) { Put(s.data(), static_cast<uint32_t>(s.size())); }
    // Text lines of the body: one that starts with "." gets a second, so none ends the data.
    void PutText(const char* p, uint32_t n)
    {
        for (uint32_t i = 0; i < n && ok; ++i) {
            if (line_start && p[i] == '.')
                Put(".", 1);
            Put(p + i, 1);
            line_start = p[i] == '\n';
        }
    }
};

// Letters, digits, '+', ',', '-', '.', '_' and '@'. The range '@' to 'Z' adds only '@' to the
// alphanumerics.
bool AddressChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == ',' || c == '-' || c == '.' || c == '_' ||
           (c >= '@' && c <= 'Z');
}

// A recipient's address, cut at its first character that no address holds.
std::string RecipientAddress(const EmailTable& t, const uint8_t* r)
{
    // A recipient record holds the text's offset at +0, its length at +4 and its group at byte 16.
    // Length 0 means the offset is a register that holds the address text.
    const uint32_t where = GetLe32(r);
    const uint32_t len = GetLe32(r + 4);
    std::string text;
    if (len == 0) {
        text = EtnEmailGetRegStr(where);
        if (text.size() > 256)
            text.resize(256);
    } else if (const char* s = EtnEmailString(t, where, len)) {
        text.assign(s, len);
    }
    size_t n = 0;
    while (n < text.size() && AddressChar(text[n]))
        ++n;
    text.resize(n);
    return text;
}

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Control characters become spaces, so a subject cannot end its header line early. A null text
// gives an empty string.
std::string OneLine(const char* s, uint32_t n)
{
    std::string t(s ? s : "", s ? n : 0);
    for (char& c : t)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return t;
}

}  // namespace

// Walks the recipient records from *next and appends those whose group byte equals the e-mail's
// group byte, at most 256 of them. With one set, it appends just the first that fits and stops
// after it. Otherwise it appends all of them, each followed by ';'. Returns 1 when the walk
// reached the end, or when the e-mail does not exist.
int EtnEmailPutRecipients(const EmailTable& t, uint32_t email, int one, uint32_t* next, std::string& out,
                          uint32_t room)
{
    const uint8_t* e = EmailEntry(t, email);
    if (!e)
        return 1;
    const uint8_t group = e[8];
    const uint32_t last = std::min<uint32_t>(t.recipients, 256);
    uint32_t i = *next;
    for (; i < last; ++i) {
        const uint8_t* r = t.recipient_tbl + 20 * i;
        if (r[16] != group)
            continue;
        const std::string a = RecipientAddress(t, r);
        // Empty addresses are skipped, and so are addresses that would take the text past room
        // with 3 bytes to spare.
        if (a.empty() || out.size() + a.size() + 3 > room)
            continue;
        out += a;
        if (!one)
            out += ";";
        if (one) {
            ++i;
            break;
        }
    }
    *next = i;
    // For example, groups [1, 2, 1] and e-mail group 1 with one set: the first call appends record
    // 0 and returns 0 with next 1. The second appends record 2 and returns 1, because the walk
    // already reached the end.
    return i >= last ? 1 : 0;
}

// Writes the headers and the text part of one message to sink, filling the text's placeholders.
// The attachment part, when multipart is set, is added by the caller. Returns false for a missing
// e-mail or text, or when the sink failed.
bool EtnEmailPutMessage(const EmailCompose& c, int multipart, EmailSink sink)
{
    const EmailTable& t = *c.table;
    const uint8_t* e = EmailEntry(t, c.email);
    if (!e)
        return false;
    // The frame is static and reset on every call, so compositions must not overlap.
    static Frame f;
    f = Frame {};
    f.sink = sink;
    char line[160];
    // c.date holds second, minute, hour, day, month and year in that order. A month outside 1 to
    // 12 prints as "Jan", and the zone is always +0000.
    const uint16_t month = c.date[4];
    std::snprintf(line, sizeof line, "Date: %02d %s %04d %02d:%02d:%02d +0000\r\n", c.date[3],
                  month >= 1 && month <= 12 ? kMonths[month - 1] : "Jan", c.date[5], c.date[2], c.date[1], c.date[0]);
    f.Put(line);
    f.Put("From: ");
    f.Put(c.sender ? c.sender : "", c.sender ? c.sender_len : 0);
    f.Put("\r\n");
    std::string to;
    uint32_t next = 0;
    // The To header lists every recipient of the group, separated by ';'.
    EtnEmailPutRecipients(t, c.email, 0, &next, to, 1 << 16);
    f.Put("To: ");
    f.Put(to);
    f.Put("\r\n");
    const uint32_t text_off = GetLe32(e);
    const uint32_t text_len = GetLe32(e + 4);
    const uint8_t subject_len = e[9];
    const char* text = EtnEmailString(t, text_off, text_len);
    // The subject follows the text directly in the string area. A missing subject gives an empty
    // Subject header.
    const char* subject = EtnEmailString(t, text_off + text_len, subject_len);
    if (!text)
        return false;
    // A subject that would not fit in the current piece, together with 129 more bytes, starts a
    // new piece.
    if (f.len + subject_len + 129 >= EMAIL_BUFFER)
        f.Flush();
    f.Put("Subject: ");
    f.Put(OneLine(subject, subject_len));
    f.Put("\r\n");
    f.Put("MIME-Version: 1.0\r\n");
    if (multipart) {
        f.Put("Content-Type: multipart/mixed;\r\n");
        f.Put("\tboundary=\"");
        f.Put(EMAIL_BOUNDARY);
        f.Put("\"\r\n\r\n");
        f.Put("This is a message with multiple parts in MIME format.\r\n\r\n");
        f.Put("--");
        f.Put(EMAIL_BOUNDARY);
        f.Put("\r\n");
    }
    f.Put("Content-Type:text/plain; charset=US-ASCII \r\n\r\n");

    const char* list = nullptr;
    uint32_t list_len = 0;
    if (c.table->placeholder_idx) {
        // Each e-mail has an 8-byte index entry with the list's offset at +0 and its length at +4.
        // The entry exists because placeholder_idx was sized for every e-mail and the e-mail was
        // checked above.
        const uint8_t* idx = c.table->placeholder_idx + 8 * c.email;
        list_len = GetLe32(idx + 4);
        list = EtnEmailString(t, GetLe32(idx), list_len);
    }
    // The variable table is kept static and refilled on every call. Each 12-byte record holds the
    // register at +0, and bytes 4 to 8 fill the remaining fields in declaration order.
    static EmailVariable vars[EMAIL_BUFFER];
    const size_t nvars = std::min<size_t>(t.variables, std::size(vars));
    for (size_t i = 0; i < nvars; ++i) {
        const uint8_t* v = t.variable_tbl + 12 * i;
        vars[i] = {GetLe32(v), v[4], v[5], v[6], v[7], v[8]};
    }
    uint32_t done = 0;
    f.line_start = true;
    // At most ten pieces of text are sent, and text beyond them is left out. Each piece keeps 2
    // bytes free for the closing CRLF, plus 50 more under TLS.
    for (int piece = 0; piece < 10 && done < text_len && f.ok; ++piece) {
        const uint32_t reserve = 2 + (c.tls ? 50 : 0);
        uint32_t fit = EMAIL_BUFFER > f.len + reserve ? EMAIL_BUFFER - f.len - reserve : 0;
        // 33 is one more than the widest field, so a piece with at least this much room can hold
        // any field. Smaller room is flushed first to get a whole fresh piece.
        if (fit < 33 && text_len - done > fit) {
            f.Flush();
            fit = EMAIL_BUFFER - reserve;
        }
        uint32_t end = done + std::min(fit, text_len - done);
        char buf[EMAIL_BUFFER];
        std::memcpy(buf, text + done, end - done);
        if (list)
            EtnEmailApplyPlaceholders(list, list_len, vars, nvars, buf, done, &end);
        // A field that would not fit even a fresh piece is left as it is.
        if (end == done)
            end = done + std::min(fit, text_len - done);
        f.PutText(buf, end - done);
        done = end;
    }
    // A multipart message gets its ending from the attachment steps instead.
    if (!multipart)
        f.Put("\r\n");
    return f.Flush();
}

// ---- the client -----------------------------------------------------------------------------

namespace {

// Supervision 0 means the client was never started. Idle waits for run mode and the retry pause,
// active runs the dialogue, and closing tears it down.
constexpr uint8_t SUP_ACTIVE = 1, SUP_CLOSING = 3, SUP_IDLE = 4;
constexpr uint8_t ACT_FIND = 5, ACT_SEND = 6;
// F_BOUND marks a bound socket or a prepared modem request. F_MODEM and F_UNSERVED come from the
// server record's options, and F_RUN records run mode as of the last scan.
constexpr uint8_t F_BOUND = 0x01, F_MODEM = 0x02, F_UNSERVED = 0x04, F_RUN = 0x10;
constexpr uint8_t STEP_AFTER_EHLO = 31;  // chooses STARTTLS, AUTH or MAIL from the EHLO reply

// All state of the one client, shared by every step. EtnEmail_PowerUp clears it.
struct Conn {
    uint8_t flags;
    uint8_t supervision;
    uint8_t activity;
    // step is the current dialogue step, and last_cmd is the step whose command was last sent,
    // from which Fail takes the status's step field. next_step is where step 27 goes after an
    // accepted reply.
    uint8_t step, last_cmd, next_step;
    uint8_t discnt_armed;
    uint8_t sub_step;
    // Index in the card listing of the current attachment. It also serves as the start of the next
    // search in mode 2.
    uint16_t file_index;
    // The card's error code, or 1000 for a bad path or a failed open, or -3 for a busy card. Any
    // nonzero value is reported in the message.
    int16_t attach_error;
    uint32_t email;
    uint32_t next_recipient;
    uint8_t recipient_sent;
    uint16_t port;
    uint32_t server, dns_server;
    // status collects the bits of the current attempt. last_status keeps the last nonzero status,
    // which WriteStatus puts in the register.
    uint32_t status, last_status;
    // A copy of the table block's check value, which lets EtnEmailScan skip Ethernet scans until a
    // new table arrives.
    uint32_t table_check, table_size;
    uint8_t socket_failed;
    uint8_t retry_wait;
    uint32_t retry_stamp;
    NX_IP* ip;
    NX_PACKET_POOL* pool;
    NX_TCP_SOCKET sock;
    NX_UDP_SOCKET dns;
    uint16_t dns_id;
    // Length of the query past the 12-byte DNS header, given to DnsParseReply.
    uint32_t dns_question;
    uint32_t timer_stamp;
    uint8_t timer_set;
    uint8_t peer_closed;
    uint8_t closing;      // the close has begun: its time-out runs
    uint8_t run_entered;  // run mode was entered again while an attempt was still closing
    ModemConnRequest modem_request;
    EmailTable table;
    // Outbox: what a step queued, sent in pieces of at most one window.
    uint8_t out[EMAIL_OUTBOX];
    uint32_t out_len, out_sent;
    // Receive side.
    uint8_t rx[2048];
    uint32_t rx_len;
    SmtpReply reply;
    uint8_t ext;  // capabilities of the last EHLO reply
    // TLS.
    const BoardSsl* ssl;
    void* ssl_ctx;
    void* ssl_conn;
    uint8_t tls;  // the handshake is done: everything goes through the TLS layer
    std::string host;  // server host name, for the certificate check
    // Attachments.
    char path[260];
    // Offset in path where the file name starts, after the last '\\' or after a drive prefix like
    // "B:".
    uint32_t name_at;
    FX_FILE file;
    uint8_t read_buf[kReadSize];
    // The card writes the count of bytes read here, as a 32-bit little-endian value.
    uint8_t read_count[4];
    uint8_t file_open;  // an attachment's file is open on the card
    char file_name[300];
};

Conn g_conn {};
Conn& C() { return g_conn; }

// Reads the server record. Offsets used are +0 status register, +4 EHLO domain, +8 sender, +12
// user, +16 password, +24 server address or host name, +28 DNS server and +36 port. Bytes 40 to 45
// hold the text lengths, 46 the options and 48 the authentication flag.
uint32_t Server(uint32_t offset) { return GetLe32(C().table.server + offset); }
uint8_t ServerByte(uint32_t offset) { return C().table.server[offset]; }
uint8_t Options() { return ServerByte(46); }

// A text of the server record: from the string area, or (option bit 2) a register text.
std::string ServerText(uint32_t offset, uint32_t len_at)
{
    // In register mode, each text field holds a register whose text is read with
    // EtnEmailGetRegStr, and the length byte is not used.
    if (Options() & EMO_REGISTERS)
        return EtnEmailGetRegStr(Server(offset));
    const uint8_t len = ServerByte(len_at);
    const char* s = EtnEmailString(C().table, Server(offset), len);
    return s ? std::string(s, len) : std::string();
}

// ca names a trust file under the board's path, and an empty ca means the default trust paths.
// clear_auth allows authentication without TLS.
struct Settings {
    std::string ca;
    bool clear_auth = false;
};

// Reads "key value" lines. Unknown keys and malformed lines are ignored, and a missing file gives
// the defaults.
Settings ReadSettings()
{
    Settings s;
    FILE* f = std::fopen(Board_Path(EMAIL_SETTINGS).c_str(), "re");
    if (!f)
        return s;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        char key[32] = {}, value[480] = {};
        if (std::sscanf(line, "%31s %479s", key, value) != 2)
            continue;
        if (std::strcmp(key, "ca") == 0)
            s.ca = value;
        else if (std::strcmp(key, "clear_auth") == 0)
            s.clear_auth = std::strcmp(value, "1") == 0;
    }
    std::fclose(f);
    return s;
}

void SetStepField(uint32_t field)
{
    // Replaces only the 8-bit step field of the status and keeps every other bit.
    C().status = (C().status & ~(0xFFu << EMS_STEP_SHIFT)) | (field & 0xFF) << EMS_STEP_SHIFT;
}

// Ends the attempt: the status names the step whose command failed.
void Fail(uint32_t bits, uint16_t code = 0)
{
    // Sets the failure bits and names the failed step as last_cmd - 7; for example, a refused RCPT
    // (step 21) gives 14. A nonzero reply code goes in the 12-bit code field. Unsent text is
    // dropped, and step 28 closes the connection.
    Conn& c = C();
    c.status |= bits;
    if (c.last_cmd >= 7)
        SetStepField(c.last_cmd - 7u);
    if (code)
        c.status = (c.status & ~(0xFFFu << EMS_CODE_SHIFT)) | static_cast<uint32_t>(code & 0xFFF) << EMS_CODE_SHIFT;
    c.out_len = c.out_sent = 0;
    c.step = 28;
}

bool Queue(const void* data, uint32_t len)
{
    Conn& c = C();
    // All or nothing: text that does not fit in the outbox is not queued at all.
    if (len > sizeof c.out - c.out_len)
        return false;
    // The first text in an empty outbox arms the time-out that Drain checks.
    if (c.out_len == 0)
        EtnEmailTimer(EMAIL_TIMEOUT);
    std::memcpy(c.out + c.out_len, data, len);
    c.out_len += len;
    return true;
}

bool QueueSink(void*, const uint8_t* data, uint32_t len) { return Queue(data, len); }

// Queues a command and waits for its reply.
void Command(const std::string& text, uint8_t step, uint8_t next)
{
    // last_cmd is set before queueing, so a full outbox fails with the status naming this
    // command's step.
    Conn& c = C();
    c.last_cmd = step;
    c.next_step = next;
    if (!Queue(text.data(), static_cast<uint32_t>(text.size()))) {
        Fail(EMS_SEND);
        return;
    }
    // The reply parser is cleared, so each command reads a fresh reply.
    c.reply = {};
    c.step = 27;
    EtnEmailTimer(EMAIL_TIMEOUT);
}

bool Established() { return C().sock.nx_tcp_socket_state == NX_TCP_ESTABLISHED; }

void FreeTls()
{
    Conn& c = C();
    if (c.ssl && c.ssl_conn)
        c.ssl->SSL_free(c.ssl_conn);
    if (c.ssl && c.ssl_ctx)
        c.ssl->SSL_CTX_free(c.ssl_ctx);
    c.ssl_conn = c.ssl_ctx = nullptr;
    c.tls = 0;
}

uint32_t RunModeNow() { return SR(5) == 2; }

// A name for a resolver: nothing that could end a command or a quoted text.
bool ValidHostName(const std::string& h)
{
    // Between 1 and 253 characters, with nothing but letters, digits, '-', '.' and '_'.
    return !h.empty() && h.size() < 254 && std::all_of(h.begin(), h.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' || ch == '_';
    });
}

// ---- the modem transport --------------------------------------------------------------------

constexpr uint8_t kModemSocket = 2;  // the cellular modem's socket of the e-mail client
constexpr uint32_t kModemCode = 2;   // code field: the modem's connection did not come up

// IsModemSocketActive reports 0 for an open socket.
bool ModemSocketUp() { return IsModemSocketActive(at_status.port, kModemSocket) == 0; }

// The server's connection, over either transport.
bool ConnectionUp() { return (C().flags & F_MODEM) ? ModemSocketUp() : Established(); }

// The code field gets kModemCode instead of a server reply code, which marks the failure as the
// modem's.
void ModemFailed(uint32_t bits)
{
    Conn& c = C();
    c.status |= EMS_CONNECTION | bits;
    c.status = (c.status & ~(0xFFFu << EMS_CODE_SHIFT)) | kModemCode << EMS_CODE_SHIFT;
}

// Step 10 over the modem: socket 2 as a TCP client of the server. The modem takes several passes
// to open it, none of which is a failure: only a refused connect or the 60 s time-out ends the
// attempt.
int ModemConnect()
{
    // The first pass closes the stale socket, builds the connect request and marks the socket
    // bound. Later passes only repeat the connect request until it succeeds, is refused, or times
    // out.
    Conn& c = C();
    if (!(c.flags & F_BOUND)) {
        if (!c.timer_set)
            EtnEmailTimer(EMAIL_TIMEOUT);
        // A socket that an earlier dialogue left in use is closed first: what waits in it belongs
        // to that dialogue.
        if (ModemDataDisConnRequest(kModemSocket) != 0) {
            if (EtnEmailTimer(0))
                ModemFailed(EMS_CONNECT_TIMEOUT);
            return 0;
        }
        c.modem_request = {c.server, c.port, kModemSocket, MODEM_SOCK_CLIENT, {}};
        // A host name goes to the modem quoted. One that EtnEmailHostText refuses ends the attempt
        // as "no server".
        if (!c.host.empty() && !EtnEmailHostText(c.host, c.modem_request.host, sizeof c.modem_request.host)) {
            c.status |= EMS_NO_SERVER;
            return 0;
        }
        c.flags |= F_BOUND;
    } else if (socket_info_st[kModemSocket].flags & MSF_CONN_FAIL) {
        // The modem's connect command was refused; asked again, the socket would be retried
        // every second until the time-out.
        ModemFailed(0);
        return 0;
    }
    // A 0 result means the socket is open, and a connection failure left in the status by an
    // earlier pass is cleared.
    if (ModemDataConnRequest(&c.modem_request) == 0) {
        c.status &= ~EMS_CONNECTION;
        return 1;
    }
    if (EtnEmailTimer(0))
        ModemFailed(EMS_CONNECT_TIMEOUT);
    return 0;
}

// 1 once socket 2 is free again; a socket still opening is closed by the modem once it is open.
// A modem that never frees it (a socket command without an end) lets the close end after 60 s.
int ModemClose()
{
    // The first call arms the time-out, and later calls reuse it.
    Conn& c = C();
    if (!c.closing) {
        c.closing = 1;
        EtnEmailTimer(EMAIL_TIMEOUT);
    }
    // If the modem never frees the socket, the time-out ends the close anyway and the socket is
    // given up as closed.
    if (ModemDataDisConnRequest(kModemSocket) != 0 && !EtnEmailTimer(0))
        return 0;
    c.flags &= static_cast<uint8_t>(~F_BOUND);
    return 1;
}

}  // namespace

// Writes the host name in quotes, so "mail.example" becomes "\"mail.example\"". That needs name
// length + 3 bytes of room for the two quotes and the NUL.
bool EtnEmailHostText(const std::string& name, char* out, size_t room)
{
    // The modem's socket keeps this many characters of a name; a longer one would be cut and
    // another host reached.
    constexpr size_t kModemHostRoom = sizeof socket_info_st[0].host - 1;
    if (!ValidHostName(name) || name.size() > kModemHostRoom || name.size() + 3 > room)
        return false;
    std::snprintf(out, room, "\"%s\"", name.c_str());
    return true;
}

// ---- transport ------------------------------------------------------------------------------

int EtnEmailTimer(uint32_t ticks)
{
    // Any nonzero argument arms the timer, and the limit checked is always EMAIL_TIMEOUT. Called
    // with 0, it reports expiry and never expires while unarmed. Unsigned subtraction keeps this
    // right across a counter wrap.
    Conn& c = C();
    if (ticks) {
        c.timer_stamp = FPGA_GetFrt();
        c.timer_set = 1;
        return 0;
    }
    return c.timer_set && FPGA_GetFrt() - c.timer_stamp >= EMAIL_TIMEOUT;
}

// Without the TLS library, c.ssl stays null. STARTTLS is then never asked for, and TlsStart fails.
int email_openssl_initialize()
{
    const BoardSsl* api = nullptr;
    if (Board_SslLoad(&api) != BOARD_SSL_OK)
        return -1;
    C().ssl = api;
    return 0;
}

namespace {

// Result of a TLS read or write of r: what the call moved, 0 for a connection that only wants
// another call, -1 for one that failed or was closed.
int SslResult(const BoardSsl* ssl, void* conn, int r)
{
    if (r > 0)
        return r;
    const int e = ssl->SSL_get_error(conn, r);
    if (ssl->ERR_clear_error)
        ssl->ERR_clear_error();
    // Want-read and want-write mean the call must be made again later, so they give 0. Every other
    // error gives -1.
    return e == SSL_ERROR_WANT_READ_ || e == SSL_ERROR_WANT_WRITE_ ? 0 : -1;
}

}  // namespace

int EtnEmailTxSSL(void* conn, const uint8_t* data, uint32_t len)
{
    const BoardSsl* ssl = nullptr;
    if (!conn || Board_SslLoad(&ssl) != BOARD_SSL_OK)
        return -1;
    if (len == 0)
        return 0;
    // At most one buffer's worth is written per call. The return value tells the caller how much
    // was taken.
    const int n = static_cast<int>(std::min<uint32_t>(len, EMAIL_BUFFER));
    return SslResult(ssl, conn, ssl->SSL_write(conn, data, n));
}

int EtnEmailRxSSL(void* conn, uint8_t* buf, uint32_t room)
{
    const BoardSsl* ssl = nullptr;
    if (!conn || Board_SslLoad(&ssl) != BOARD_SSL_OK)
        return -1;
    if (room == 0)
        return 0;
    // The read is capped at 1 MiB so the length fits the int the library takes.
    const int n = static_cast<int>(std::min<uint32_t>(room, 1u << 20));
    return SslResult(ssl, conn, ssl->SSL_read(conn, buf, n));
}

void EtnEmailDisconnect(NX_TCP_SOCKET*)
{
    // The peer hung up: what it sent before is still read; the dialogue notices the end.
    C().peer_closed = 1;
}

namespace {

bool EtnEmailAllocTx(NX_PACKET** p)
{
    Conn& c = C();
    if (_nx_packet_allocate(c.pool, p, 0, 0) != NX_SUCCESS) {
        c.status |= EMS_NO_PACKET;
        return false;
    }
    c.status &= ~EMS_NO_PACKET;
    return true;
}

// Sends the next piece of the outbox: true when it went (or may be tried again), false after a
// failure that ends the attempt.
bool EtnEmailSend()
{
    // Sends at most one buffer's worth. Over the modem and TLS a piece that is not taken is
    // offered again on a later call. On Ethernet a missing packet or a full window does the same.
    Conn& c = C();
    const uint32_t n = std::min(c.out_len - c.out_sent, EMAIL_BUFFER);
    if (c.flags & F_MODEM) {
        if (!ModemSocketUp()) {
            Fail(EMS_CONNECTION);
            return false;
        }
        // The socket copies the piece; while an earlier one still waits it takes nothing, and
        // the piece goes on a later call.
        if (ModemDataSend(kModemSocket, c.out + c.out_sent, n, 1) == 0) {
            c.out_sent += n;
            c.status &= ~EMS_SEND;
        }
        return true;
    }
    if (c.tls) {
        const int w = EtnEmailTxSSL(c.ssl_conn, c.out + c.out_sent, n);
        if (w > 0) {
            c.out_sent += static_cast<uint32_t>(w);
            c.status &= ~EMS_SEND;
        }
        if (w >= 0)
            return true;  // nothing taken: the same piece again on the next call
        Fail(EMS_SEND);
        return false;
    }
    if (!Established()) {
        Fail(EMS_CONNECTION);
        return false;
    }
    c.status &= ~EMS_CONNECTION;
    NX_PACKET* p = nullptr;
    // With no packet free, EMS_NO_PACKET stays set and nothing is sent on this call.
    if (!EtnEmailAllocTx(&p))
        return true;
    if (_nx_packet_data_append(p, c.out + c.out_sent, n, c.pool, 0) != NX_SUCCESS) {
        _nx_packet_release(p);
        c.status |= EMS_NO_PACKET;
        return true;
    }
    const unsigned s = _nx_tcp_socket_send(&c.sock, p, 0);
    if (s == NX_SUCCESS) {
        c.out_sent += n;
        c.status &= ~EMS_SEND;
        return true;
    }
    if (s == NX_WINDOW_OVERFLOW)
        return true;  // the socket still hands over an earlier piece
    Fail(EMS_SEND);
    return false;
}

// Sends what the outbox holds, as far as the socket takes it; true once it is empty.
bool Drain()
{
    // Up to four pieces go per call, and the loop stops at the first piece that is not taken. Any
    // progress re-arms the time-out.
    Conn& c = C();
    const uint32_t start = c.out_sent;
    for (int n = 0; n < 4 && c.out_sent < c.out_len; ++n) {
        const uint32_t before = c.out_sent;
        if (!EtnEmailSend() || c.out_sent == before)
            break;
    }
    if (c.out_sent != start)
        EtnEmailTimer(EMAIL_TIMEOUT);
    if (c.out_sent < c.out_len) {
        // A connection that takes nothing for 60 s ends the attempt like a silent server.
        if (c.step != 28 && EtnEmailTimer(0))
            Fail(EMS_SEND);
        return false;
    }
    // The outbox is reset to its start only once it is empty, so Queue always appends after what
    // is pending.
    c.out_len = c.out_sent = 0;
    return true;
}

// Reads what arrived into the receive buffer; false when the connection is gone.
bool Receive()
{
    // Appends to rx and returns false once the connection is gone. Bytes that arrived before a
    // hang-up are still returned first.
    Conn& c = C();
    const uint32_t room = sizeof c.rx - c.rx_len;
    if (c.flags & F_MODEM) {
        // The modem hands over one byte per call, up to one buffer's worth per pass.
        for (uint32_t n = 0; n < std::min(room, EMAIL_BUFFER) && ModemCheckRecv(kModemSocket) == 1; ++n)
            c.rx[c.rx_len++] = static_cast<uint8_t>(ModemDataRecv(kModemSocket));
        return ModemSocketUp();
    }
    if (c.tls) {
        const int n = EtnEmailRxSSL(c.ssl_conn, c.rx + c.rx_len, room);
        if (n > 0)
            c.rx_len += static_cast<uint32_t>(n);
        return n >= 0;
    }
    if (c.sock.nx_tcp_socket_fd == -1)
        return false;
    NX_PACKET* p = nullptr;
    // A packet is taken only when rx has room for a whole one. Otherwise it stays queued for a
    // later pass.
    if (room >= NX_RECEIVE_MAX && _nx_tcp_socket_receive(&c.sock, &p, 0) == NX_SUCCESS) {
        const uint32_t n = std::min(p->nx_packet_length, room);
        std::memcpy(c.rx + c.rx_len, NxPacketRead(p), n);
        c.rx_len += n;
        _nx_packet_release(p);
        return true;
    }
    return !c.peer_closed;
}

// Reply codes each command step accepts. Connect and STARTTLS want 220; EHLO, MAIL and the end of
// data want 250; RCPT wants 250 or 251. AUTH wants 334 for LOGIN or 235 for PLAIN, the user wants
// 334, the password wants 235, and DATA wants 354.
bool Expected(uint8_t last, uint16_t code)
{
    switch (last) {
    case 10: case 30: return code == 220;
    case 16: case 20: case 25: return code == 250;
    case 21: return code == 250 || code == 251;
    case 17: return code == 334 || code == 235;
    case 18: return code == 334;
    case 19: return code == 235;
    case 22: return code == 354;
    default: return false;
    }
}

// Step 27: one reply.
void AwaitReply()
{
    // The reply is checked before the liveness result, so a final reply that arrived with a
    // hang-up still counts.
    Conn& c = C();
    const bool alive = Receive();
    if (c.rx_len) {
        const size_t used = SmtpReplyFeed(c.reply, c.rx, c.rx_len);
        // Bytes past the end of the reply stay in rx for the next command.
        std::memmove(c.rx, c.rx + used, c.rx_len - used);
        c.rx_len -= static_cast<uint32_t>(used);
    }
    if (c.reply.done) {
        const uint16_t code = c.reply.code;
        // A malformed reply, any 4xx or 5xx, or a code the command does not expect ends the
        // attempt. The reply code is kept in the status.
        if (c.reply.malformed || code / 100 == 4 || code / 100 == 5 || !Expected(c.last_cmd, code)) {
            Fail(EMS_REFUSED, code);
            return;
        }
        // The capabilities of the latest EHLO reply replace the earlier ones, including those from
        // before TLS.
        if (c.last_cmd == 16)
            c.ext = c.reply.ext;
        // AUTH PLAIN has its answer at once.
        c.step = c.last_cmd == 17 && code == 235 ? 20 : c.next_step;
        c.timer_set = 0;
        return;
    }
    if (!alive) {
        Fail(EMS_CONNECTION);
        return;
    }
    if (EtnEmailTimer(0))
        Fail(EMS_REPLY_TIMEOUT);
}

}  // namespace

namespace {

std::string Base64(const std::string& s)
{
    uint8_t out[2 * EMAIL_BUFFER];
    // No line breaks. At most one buffer's worth of input is encoded.
    const uint32_t n = EtnEmailBase64Encd(reinterpret_cast<const uint8_t*>(s.data()), out,
                                          static_cast<uint32_t>(std::min<size_t>(s.size(), EMAIL_BUFFER)), 0);
    return std::string(reinterpret_cast<char*>(out), n);
}

uint32_t RegisterValue(uint32_t ref, uint32_t bits)
{
    uint8_t raw[4] = {};
    // An unreadable register gives 0, which later counts as a missing server or port.
    return EtnEmailPlcReg_Get(raw, ref, bits) ? GetLe32(raw) : 0;
}

// Step 7: where the server is.
void TakeServer()
{
    // In register mode, the record's fields name registers holding the values. With the host-name
    // option, the address stays 0 and the name is resolved later, by DNS or by the modem.
    Conn& c = C();
    const uint8_t o = Options();
    c.host.clear();
    if (o & EMO_REGISTERS) {
        c.port = static_cast<uint16_t>(RegisterValue(Server(36), 16));
        c.dns_server = RegisterValue(Server(28), 32);
        c.server = (o & EMO_HOST_NAME) ? 0 : RegisterValue(Server(24), 32);
    } else {
        c.port = static_cast<uint16_t>(GetLe16(c.table.server + 36));
        c.dns_server = Server(28);
        c.server = (o & EMO_HOST_NAME) ? 0 : Server(24);
    }
    if (o & EMO_HOST_NAME)
        c.host = ServerText(24, 45);
}

void DnsQuery()
{
    Conn& c = C();
    // A bad name or a missing DNS server ends the attempt.
    if (!ValidHostName(c.host) || c.dns_server == 0) {
        Fail(EMS_NO_SERVER);
        return;
    }
    // If the socket cannot be made, the step stays at 8, so the query is tried again on the next
    // pass with EMS_DNS_SOCKET set.
    if (_nx_udp_socket_create(c.ip, &c.dns, "DNS Protocol", 0, 0x4000, 128, 5) != NX_SUCCESS ||
        _nx_udp_socket_bind(&c.dns, 0, 0) != NX_SUCCESS) {
        c.status |= EMS_DNS_SOCKET;
        return;
    }
    uint8_t q[DNS_MESSAGE_BYTES];
    // If no random ID is available, the free-running counter is mixed into the ID instead.
    if (!Board_Random(&c.dns_id, sizeof c.dns_id))
        c.dns_id = static_cast<uint16_t>(c.dns_id + FPGA_GetFrt());
    const size_t len = DnsBuildQuery(c.host.c_str(), c.dns_id, q);
    NX_PACKET* p = nullptr;
    if (len == 0) {
        Fail(EMS_NO_SERVER);
        return;
    }
    if (_nx_packet_allocate(c.pool, &p, 0, 0) != NX_SUCCESS) {
        c.status |= EMS_NO_PACKET;
        return;
    }
    if (_nx_packet_data_append(p, q, static_cast<uint32_t>(len), c.pool, 0) != NX_SUCCESS) {
        _nx_packet_release(p);
        c.status |= EMS_NO_PACKET;
        return;
    }
    if (_nx_udp_socket_send(&c.dns, p, c.dns_server, DNS_PORT) != NX_SUCCESS) {
        c.status |= EMS_SEND;
        return;
    }
    // From here the answer is awaited in step 9 under a fresh time-out.
    c.dns_question = static_cast<uint32_t>(len - 12);
    EtnEmailTimer(EMAIL_TIMEOUT);
    c.step = 9;
}

void DeleteDns()
{
    Conn& c = C();
    // A named socket is one that was created. Resetting the struct afterwards makes a second call
    // do nothing.
    if (c.dns.nx_udp_socket_name) {
        _nx_udp_socket_unbind(&c.dns);
        _nx_udp_socket_delete(&c.dns);
    }
    c.dns = NX_UDP_SOCKET {};
}

void DnsAnswer()
{
    Conn& c = C();
    // Up to eight datagrams are read per pass. The first one that matches ends the query, whether
    // or not it holds an address.
    for (int n = 0; n < 8; ++n) {
        NX_PACKET* p = nullptr;
        uint32_t from = 0;
        unsigned port = 0;
        if (_nx_udp_socket_receive_port_detail(&c.dns, &p, &from, &port) != NX_SUCCESS)
            break;
        // Only the server asked answers, and only to this query.
        const bool ours = from == c.dns_server && port == DNS_PORT && p->nx_packet_length >= 2 &&
                          GetBe16(NxPacketRead(p)) == c.dns_id;
        uint32_t a = 0;
        bool found = false;
        if (ours)
            found = DnsParseReply({NxPacketRead(p), p->nx_packet_length}, c.dns_id, c.dns_question, &a);
        _nx_packet_release(p);
        if (!ours)
            continue;
        DeleteDns();
        // An answer without an address, or with address 0, ends the attempt.
        if (!found || a == 0) {
            c.status |= EMS_DNS_NO_ADDRESS;
            c.step = 28;
            return;
        }
        c.server = a;
        c.step = 10;
        return;
    }
    if (EtnEmailTimer(0)) {
        c.status |= EMS_DNS_TIMEOUT;
        c.step = 28;
    }
}

}  // namespace

namespace {

// Returns 1 once the server's connection is up, and 0 while it is still coming up or after it
// failed, with the reason set in the status.
int EtnEmailConnect()
{
    Conn& c = C();
    if (c.flags & F_MODEM)
        return ModemConnect();
    // Over Ethernet, an unserved client never connects.
    if (c.flags & F_UNSERVED)
        return 0;
    // Interface 0's link always counts. Interface 2's link counts only when this client's IP
    // instance is interface 2.
    const bool link = Enet_LinkUp[0] || (Enet_LinkUp[2] && c.ip == &Enet_IpInstance[2]);
    if (!(c.flags & F_BOUND)) {
        if (!link)
            return 0;
        if (c.sock.nx_tcp_socket_name == nullptr || c.sock.nx_tcp_socket_fd == -1) {
            if (_nx_tcp_socket_create(c.ip, &c.sock, "Email Socket", 0, 0x4000, 128, EMAIL_BUFFER, nullptr,
                                      EtnEmailDisconnect) != NX_SUCCESS) {
                c.status |= EMS_CONNECTION;
                return 0;
            }
        }
        const unsigned b = _nx_tcp_client_socket_bind(&c.sock, 0, 0);
        if (b != NX_SUCCESS && b != NX_ALREADY_BOUND) {
            c.status |= EMS_CONNECTION;
            return 0;
        }
        c.flags |= F_BOUND;
        c.peer_closed = 0;
        Enet_ClientPortShow(c.ip);
        // The connect does not wait. Later passes see the socket become established.
        const unsigned s = _nx_tcp_client_socket_connect(&c.sock, c.server, c.port, 0);
        if (s != NX_SUCCESS && s != NX_IN_PROGRESS) {
            c.status |= EMS_CONNECTION;
            return 0;
        }
        EtnEmailTimer(EMAIL_TIMEOUT);
    }
    if (Established())
        return 1;
    // Leaving SYN_SENT without being established, or timing out, ends the connect.
    if (c.sock.nx_tcp_socket_state != NX_TCP_SYN_SENT || EtnEmailTimer(0))
        c.status |= EMS_CONNECT_TIMEOUT;
    return 0;
}

// 1 once the connection is closed.
int EtnEmailClose()
{
    // Tears the attempt down in order: open attachment file, TLS, modem socket, TCP socket, DNS
    // socket, then buffers. Returns 0 while the card or the modem still needs time, and is called
    // again on later passes.
    Conn& c = C();
    // An attempt that ended inside an attachment closes its file first.
    if (c.file_open) {
        // While the card has a request pending, or the close finds it busy, the close is tried
        // again on the next pass.
        if (CFEM_Result() == CF_PENDING || CFEM_Close(CF_Area(&c.file, sizeof c.file)) == CF_BUSY)
            return 0;
        c.file_open = 0;
    }
    FreeTls();
    if ((c.flags & F_MODEM) && !ModemClose())
        return 0;
    c.closing = 0;
    if (!(c.flags & F_MODEM) && (c.sock.nx_tcp_socket_fd != -1 || (c.flags & F_BOUND))) {
        // Disconnect and unbind keep the socket, so the next attempt can bind it again.
        _nx_tcp_socket_disconnect(&c.sock, 200);
        _nx_tcp_client_socket_unbind(&c.sock);
        c.flags &= static_cast<uint8_t>(~F_BOUND);
    }
    DeleteDns();
    c.out_len = c.out_sent = 0;
    c.rx_len = 0;
    c.timer_set = 0;
    return 1;
}

bool TlsStart()
{
    // Prepares a TLS client on the connected socket. It needs TLS 1.2 or later, checks the
    // server's certificate against the configured trust, and expects the certificate to name the
    // server.
    Conn& c = C();
    if (!c.ssl)
        return false;
    const Settings s = ReadSettings();
    c.ssl_ctx = c.ssl->SSL_CTX_new(c.ssl->TLS_client_method());
    if (!c.ssl_ctx)
        return false;
    c.ssl->SSL_CTX_ctrl(c.ssl_ctx, SSL_CTRL_SET_MIN_PROTO_VERSION_, TLS1_2_VERSION_, nullptr);
    c.ssl->SSL_CTX_set_verify(c.ssl_ctx, SSL_VERIFY_PEER_, nullptr);
    const bool trust = s.ca.empty() ? c.ssl->SSL_CTX_set_default_verify_paths(c.ssl_ctx) == 1
                                    : c.ssl->SSL_CTX_load_verify_locations(c.ssl_ctx, Board_Path(s.ca).c_str(), nullptr) == 1;
    if (!trust)
        return false;
    c.ssl_conn = c.ssl->SSL_new(c.ssl_ctx);
    if (!c.ssl_conn || c.ssl->SSL_set_fd(c.ssl_conn, c.sock.nx_tcp_socket_fd) != 1)
        return false;
    // The certificate must name the server: its host name, or the address it was reached at.
    char name[256];
    if (!c.host.empty()) {
        std::snprintf(name, sizeof name, "%s", c.host.c_str());
        // Only a host name is sent as the server name. An address is only checked against the
        // certificate.
        c.ssl->SSL_ctrl(c.ssl_conn, SSL_CTRL_SET_TLSEXT_HOSTNAME_, TLSEXT_NAMETYPE_host_name_, name);
    } else {
        std::snprintf(name, sizeof name, "%u.%u.%u.%u", c.server >> 24, c.server >> 16 & 0xFF, c.server >> 8 & 0xFF,
                      c.server & 0xFF);
    }
    return Board_SslExpectPeer(c.ssl, c.ssl->SSL_get0_param(c.ssl_conn), name) == 1;
}

// Step 15: one handshake call per pass.
void SSL_TheLoop()
{
    // On success, step 13 leads back to step 16, so EHLO is sent again over TLS and its reply
    // replaces the capabilities.
    Conn& c = C();
    const int r = c.ssl->SSL_connect(c.ssl_conn);
    if (r == 1) {
        c.tls = 1;
        c.timer_set = 0;
        c.step = 13;
        return;
    }
    const int e = c.ssl->SSL_get_error(c.ssl_conn, r);
    if (e != SSL_ERROR_WANT_READ_ && e != SSL_ERROR_WANT_WRITE_)
        Fail(EMS_CONNECTION);
    else if (EtnEmailTimer(0))
        Fail(EMS_REPLY_TIMEOUT);
}

bool AuthConfigured()
{
    // Byte 48 of the record turns authentication on. In register mode, an empty user register
    // turns it off.
    if (ServerByte(48) == 0)
        return false;
    return !(Options() & EMO_REGISTERS) || !EtnEmailGetRegStr(Server(16)).empty();
}

std::string EhloDomain()
{
    std::string d = ServerText(4, 40);
    if (!d.empty() && EtnEmailCleanText(d) && d.find(' ') == std::string::npos)
        return d;
    const uint32_t a = C().ip ? C().ip->nx_ip_address : 0;
    char lit[24];
    std::snprintf(lit, sizeof lit, "[%u.%u.%u.%u]", a >> 24, a >> 16 & 0xFF, a >> 8 & 0xFF, a & 0xFF);
    return lit;
}

void AfterEhlo()
{
    // Picks the step after EHLO in this order: STARTTLS, the port 587 rule, authentication, and
    // finally MAIL.
    Conn& c = C();
    // The TLS layer works on the Ethernet socket only: the modem's dialogue stays in clear.
    if (!c.tls && (c.ext & SMTP_EXT_STARTTLS) && c.ssl && !(c.flags & F_MODEM)) {
        Command("STARTTLS\r\n", 30, 11);
        return;
    }
    // Port 587 is for clients that protect their dialogue: never in clear there.
    if (!c.tls && c.port == 587) {
        // last_cmd 30 makes the status's step field read 23 for this failure.
        c.last_cmd = 30;
        Fail(EMS_SEND);
        return;
    }
    if (AuthConfigured()) {
        // Authentication in clear is allowed only when the settings file sets clear_auth to 1.
        if (!c.tls && !ReadSettings().clear_auth) {
            c.last_cmd = 17;
            Fail(EMS_SEND);
            return;
        }
        c.step = 17;
        return;
    }
    c.step = 20;
}

void PostOpen()
{
    Conn& c = C();
    // "B:" or "b:" selects drive 1, and any other path selects drive 0.
    const int drive = (c.path[0] == 'B' || c.path[0] == 'b') && c.path[1] == ':' ? 1 : 0;
    const int r = CFEM_Open(drive, CF_Area(&c.file, sizeof c.file), CF_Area(c.path, sizeof c.path));
    // A busy card records -3 and leaves the sub-step unchanged, so the open is asked for again on
    // the next pass.
    if (r == CF_BUSY) {
        c.attach_error = -3;
        return;
    }
    c.sub_step = 3;
}

std::string Trimmed(const char* s, size_t room)
{
    // List names are fixed fields padded with spaces.
    std::string t(s, strnlen(s, room));
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    return t;
}

// The file name as a header parameter: nothing that could end the line or the quotes.
std::string HeaderName(const char* s)
{
    // Control characters, quotes, backslashes and DEL become '_'.
    std::string t;
    for (const char* p = s; *p; ++p)
        t.push_back(static_cast<unsigned char>(*p) < 0x20 || *p == '"' || *p == '\\' || *p == 0x7F ? '_' : *p);
    return t;
}

void SetFileName(const char* name)
{
    // At most 299 characters are kept, always NUL-terminated.
    const size_t n = strnlen(name, sizeof C().file_name - 1);
    std::memcpy(C().file_name, name, n);
    C().file_name[n] = 0;
}

// The result of Queue is ignored: text that does not fit in the outbox is dropped.
void QueueText(const std::string& s) { Queue(s.data(), static_cast<uint32_t>(s.size())); }

// The card's answer to the attachment's last request: false while it is pending, and when it
// failed (its code kept as the attachment's error, the attachment given up).
bool CardAnswered(Conn& c)
{
    // Returns true only when the card finished without error. An error code is stored and sends
    // the attachment to sub-step 9.
    const int r = CFEM_Result();
    if (r == CF_PENDING)
        return false;
    if (r != 0) {
        c.attach_error = static_cast<int16_t>(r);
        c.sub_step = 9;
        return false;
    }
    return true;
}

// Step 24: one attachment sub-step per call.
void Attach()
{
    // Mode is byte 11 of the entry. 1 sends the named file, and 2 sends every file of the listing
    // in turn. 3 picks the oldest file and 4 the newest. The sub-steps run path and list (0),
    // choose (1), open (2, 3), part headers (4), read and encode (5, 6), close (7, 8), and end
    // (9).
    Conn& c = C();
    const uint8_t* e = EmailEntry(c.table, c.email);
    const uint8_t mode = e ? e[11] : 0;
    if (!e) {
        c.step = 25;
        return;
    }
    switch (c.sub_step) {
    case 0: {
        const uint32_t text_len = GetLe32(e + 4);
        const uint8_t path_len = e[10];
        // The path follows the text and the subject in the string area. Its length is byte 10.
        const char* p = EtnEmailString(c.table, GetLe32(e) + text_len + e[9], path_len);
        std::string path = p ? std::string(p, path_len) : std::string();
        // A path ending in '\\' gets "*.*" appended, so the whole folder is listed.
        if (!path.empty() && path.back() == '\\')
            path += "*.*";
        if (path.empty() || path.size() >= sizeof c.path || !EtnEmailCleanText(path)) {
            c.attach_error = 1000;
            c.sub_step = 9;
            return;
        }
        std::memcpy(c.path, path.c_str(), path.size() + 1);
        const size_t slash = path.rfind('\\');
        // The name starts after the last '\\'. Without one it starts after a "X:" drive prefix, or
        // at 0.
        c.name_at = slash == std::string::npos ? (path.size() > 1 && path[1] == ':' ? 2 : 0)
                                               : static_cast<uint32_t>(slash + 1);
        SetFileName(c.path + c.name_at);
        if (mode == 1) {
            PostOpen();
            return;
        }
        const int drive = (path[0] == 'B' || path[0] == 'b') && path.size() > 1 && path[1] == ':' ? 1 : 0;
        if (CFEM_List(drive, CF_Area(c.path, sizeof c.path)) == CF_BUSY) {
            c.attach_error = -3;
            return;
        }
        c.sub_step = 1;
        return;
    }
    case 1: {
        if (!CardAnswered(c))
            return;
        const uint32_t count = std::min<uint32_t>(CFEM_ListCount(), CF_LIST_MAX);
        int chosen = -1;
        for (uint32_t i = c.file_index; i < count; ++i) {
            const CfListEntry* l = pEntryTbl[i];
            // Empty slots and entries with attribute bit 0x10 are skipped.
            if (!l || (l->attributes & 0x10))
                continue;
            if (chosen < 0) {
                chosen = static_cast<int>(i);
                // Mode 2 takes the first file at or after file_index.
                if (mode == 2)
                    break;
                continue;
            }
            const CfListEntry* b = pEntryTbl[chosen];
            // The date goes in the high half and the time in the low half, so one comparison
            // orders by both. On a tie the earlier entry stays.
            const uint32_t when = static_cast<uint32_t>(l->date) << 16 | l->time;
            const uint32_t best = static_cast<uint32_t>(b->date) << 16 | b->time;
            if ((mode == 3 && when < best) || (mode == 4 && when > best))
                chosen = static_cast<int>(i);
        }
        if (chosen < 0) {
            c.sub_step = 9;
            return;
        }
        c.file_index = static_cast<uint16_t>(chosen);
        const CfListEntry* l = pEntryTbl[chosen];
        std::string name = Trimmed(l->base, sizeof l->base);
        const std::string ext = Trimmed(l->ext, sizeof l->ext);
        if (!ext.empty())
            name += "." + ext;
        // The listed name replaces the pattern's name part. It must still fit in path with its
        // NUL.
        if (c.name_at + name.size() >= sizeof c.path) {
            c.attach_error = 1000;
            c.sub_step = 9;
            return;
        }
        std::memcpy(c.path + c.name_at, name.c_str(), name.size() + 1);
        SetFileName(name.c_str());
        c.sub_step = 2;
        return;
    }
    case 2: PostOpen(); return;
    case 3: {
        const int r = CFEM_Result();
        if (r == CF_PENDING)
            return;
        if (r != 0) {
            c.attach_error = 1000;
            c.sub_step = 9;
            return;
        }
        c.file_open = 1;
        c.sub_step = 4;
        return;
    }
    case 4:
        QueueText(std::string("\r\n--") + EMAIL_BOUNDARY + "\r\n");
        QueueText("Content-Type: application/octet-stream \r\n");
        QueueText("Content-Transfer-Encoding: base64 \r\n");
        QueueText("Content-Disposition: attachment; \r\n");
        QueueText("\tfilename=\"" + HeaderName(c.file_name) + "\"\r\n\r\n");
        c.sub_step = 5;
        return;
    case 5:
        if (!ConnectionUp()) {
            // The connection went: the file is closed, and the end of the data finds it gone.
            c.sub_step = 7;
            return;
        }
        // The count is cleared so that a read which reports nothing counts as 0 bytes.
        std::memset(c.read_count, 0, sizeof c.read_count);
        if (CFEM_Read(CF_Area(&c.file, sizeof c.file), CF_Area(c.read_buf, sizeof c.read_buf), kReadSize,
                      CF_Area(c.read_count, sizeof c.read_count)) == CF_BUSY)
            return;
        c.sub_step = 6;
        return;
    case 6: {
        const int r = CFEM_Result();
        if (r == CF_PENDING)
            return;
        // -1 is taken like success, with whatever count the card wrote.
        if (r != 0 && r != -1) {
            c.attach_error = static_cast<int16_t>(r);
            c.sub_step = 7;
            return;
        }
        const uint32_t n = std::min<uint32_t>(GetLe32(c.read_count), kReadSize);
        if (n) {
            uint8_t b64[EMAIL_BUFFER + 64];
            Queue(b64, EtnEmailBase64Encd(c.read_buf, b64, n, 1));
        }
        // A short piece is the end of the file.
        c.sub_step = n == kReadSize ? 5 : 7;
        return;
    }
    case 7:
        if (CFEM_Close(CF_Area(&c.file, sizeof c.file)) != CF_BUSY) {
            c.file_open = 0;
            c.sub_step = 8;
        }
        return;
    case 8: {
        if (!CardAnswered(c))
            return;
        // In mode 2, the folder is listed again from the next index. This repeats until no file is
        // left or the index reaches CF_LIST_MAX.
        if (mode == 2 && c.file_index + 1 < CF_LIST_MAX) {
            ++c.file_index;
            c.sub_step = 0;
            return;
        }
        c.sub_step = 9;
        return;
    }
    default: {
        if (c.attach_error != 0) {
            char code[16], line[64];
            // The code is printed with at least two digits and left-aligned in three columns, so
            // -3 gives "-3 " and 1000 gives "1000".
            std::snprintf(code, sizeof code, "%02d", c.attach_error);
            std::snprintf(line, sizeof line, "\r\n\r\n\r\nAttachment Error:%-3s\r\n", code);
            QueueText(line);
        }
        // The closing boundary ends the multipart body whether or not any file went out.
        QueueText(std::string("\r\n--") + EMAIL_BOUNDARY + "--\r\n");
        c.step = 25;
        return;
    }
    }
}

void ClearTrigger()
{
    const uint8_t* e = EmailEntry(C().table, C().email);
    // The trigger register is at +12 of the entry. A reference of 0 means there is nothing to
    // clear.
    const uint32_t ref = e ? GetLe32(e + 12) : 0;
    const uint8_t zero = 0;
    // Only a message the server accepted clears its trigger. A failed attempt leaves it set, so it
    // is tried again after the pause.
    if (ref)
        PlcReg_Set(ref, &zero, 1);
}

int EtnEmailFindTrigger()
{
    Conn& c = C();
    const uint32_t count = std::min<uint32_t>(c.table.emails, 256);
    // The search starts at the last e-mail and stops at the first set trigger, over at most 256
    // entries. With none set, the next search starts again from 0.
    for (uint32_t i = c.email; i < count; ++i) {
        uint8_t v = 0;
        if (EtnEmailPlcReg_Get(&v, GetLe32(c.table.email_tbl + 16 * i + 12), 1) && v) {
            c.email = i;
            return 1;
        }
    }
    c.email = 0;
    return 0;
}

void EtnEmailSmtpStep()
{
    // Runs one dialogue step per call.
    Conn& c = C();
    // A step's text goes out before the dialogue moves on.
    if (c.out_sent < c.out_len && c.step != 28) {
        if (!Drain())
            return;
    }
    switch (c.step) {
    case 7:
        c.recipient_sent = 0;
        c.ext = 0;
        c.last_cmd = 0;
        TakeServer();
        // DNS is used only over Ethernet with a host name. The modem resolves names itself.
        c.step = (c.flags & F_MODEM) || !(Options() & EMO_HOST_NAME) ? 10 : 8;
        break;
    case 8: DnsQuery(); break;
    case 9: DnsAnswer(); break;
    case 10:
        // Over the modem a host name goes to the modem, which resolves it.
        if ((c.server == 0 && !((c.flags & F_MODEM) && !c.host.empty())) || c.port == 0) {
            c.status |= EMS_NO_SERVER;
            c.step = 28;
            break;
        }
        // The first reply awaited is the server's greeting, checked as the reply to "command" 10.
        if (EtnEmailConnect() == 1) {
            c.rx_len = 0;
            c.reply = {};
            c.last_cmd = 10;
            c.next_step = 16;
            c.step = 27;
            EtnEmailTimer(EMAIL_TIMEOUT);
        } else if (c.status & EMS_NO_SERVER) {
            c.step = 28;
        } else if (c.status & (EMS_CONNECTION | EMS_CONNECT_TIMEOUT)) {
            c.last_cmd = 10;
            Fail(0);
        }
        break;
    case 11:
        // Nothing the server sent before the handshake counts after it.
        c.rx_len = 0;
        // last_cmd 15 makes a TLS failure read as step 8 in the status.
        c.last_cmd = 15;
        if (!TlsStart()) {
            Fail(EMS_CONNECTION);
            break;
        }
        EtnEmailTimer(EMAIL_TIMEOUT);
        c.step = 15;
        break;
    case 13: c.step = 16; break;
    case 15: SSL_TheLoop(); break;
    case 16: Command("EHLO " + EhloDomain() + "\r\n", 16, STEP_AFTER_EHLO); break;
    case STEP_AFTER_EHLO: AfterEhlo(); break;
    case 17: {
        const std::string user = ServerText(12, 42);
        const std::string pass = ServerText(16, 43);
        // AUTH LOGIN is used when the server offers it or offers no PLAIN. PLAIN sends NUL, user,
        // NUL and password in one Base64 line.
        if ((c.ext & SMTP_EXT_AUTH_LOGIN) || !(c.ext & SMTP_EXT_AUTH_PLAIN))
            Command("AUTH LOGIN\r\n", 17, 18);
        else
            Command("AUTH PLAIN " + Base64(std::string(1, '\0') + user + std::string(1, '\0') + pass) + "\r\n", 17, 20);
        break;
    }
    case 18: Command(Base64(ServerText(12, 42)) + "\r\n", 18, 19); break;
    case 19: Command(Base64(ServerText(16, 43)) + "\r\n", 19, 20); break;
    case 20: {
        const std::string from = ServerText(8, 41);
        // A sender with control characters or angle brackets could break out of the MAIL command,
        // so it ends the attempt instead.
        if (!EtnEmailCleanText(from) || from.find_first_of("<>") != std::string::npos) {
            c.last_cmd = 20;
            Fail(EMS_SEND);
            break;
        }
        Command("MAIL FROM:<" + from + ">\r\n", 20, 21);
        break;
    }
    case 21: {
        std::string to;
        // One recipient per RCPT. When the last one is sent, the walk is already exhausted and
        // DATA follows.
        const int exhausted = EtnEmailPutRecipients(c.table, c.email, 1, &c.next_recipient, to, EMAIL_BUFFER - 12);
        if (!to.empty()) {
            c.recipient_sent = 1;
            // A field left by an earlier recipient's failure is cleared once a recipient is sent.
            SetStepField(0);
            Command("RCPT TO:<" + to + ">\r\n", 21, exhausted ? 22 : 21);
        } else if (exhausted) {
            if (!c.recipient_sent)
                SetStepField(EMS_NO_RECIPIENT);
            c.step = 22;
        }
        break;
    }
    case 22: Command("DATA\r\n", 22, 23); break;
    case 23: {
        const uint8_t* e = EmailEntry(c.table, c.email);
        // Attachment modes 1 to 4 make the message multipart.
        const bool multipart = e && e[11] >= 1 && e[11] <= 4;
        const std::string sender = ServerText(8, 41);
        EmailCompose m {&c.table, c.email, c.tls, sender.data(), static_cast<uint32_t>(sender.size()), {}};
        for (int i = 0; i < 6; ++i)
            m.date[i] = SR(212 + static_cast<uint32_t>(i));
        c.last_cmd = 23;
        // The message is queued through QueueSink. A piece that does not fit in the outbox ends
        // the attempt.
        if (!EtnEmailPutMessage(m, multipart, {nullptr, QueueSink})) {
            Fail(EMS_SEND);
            break;
        }
        c.sub_step = 0;
        c.file_index = 0;
        c.attach_error = 0;
        c.step = multipart ? 24 : 25;
        break;
    }
    case 24: Attach(); break;
    // Ends the data with a dot on its own line. The server's 250 confirms the message.
    case 25: Command("\r\n.\r\n", 25, 26); break;
    case 26:
        // The server took the message: it is not sent again.
        ClearTrigger();
        c.last_cmd = 26;
        // QUIT is sent without waiting for its reply.
        Queue("QUIT\r\n", 6);
        c.step = 28;
        break;
    case 27: AwaitReply(); break;
    case 28:
        // QUIT goes out when the socket takes it at once; the close does not wait for it.
        if (c.out_sent < c.out_len && !(c.status & 0xFFF))
            Drain();
        if (SR(163) == 13)
            GSMGPRSInfo.flags_d |= GSM_D_EMAIL;
        if (EtnEmailClose())
            c.step = 29;
        break;
    default: break;
    }
    // Text this step queued starts out at once, instead of waiting for the next pass.
    if (c.out_sent < c.out_len && c.step != 28)
        Drain();
}

bool LoadTable()
{
    Conn& c = C();
    // Only as many bytes as the block both holds and has room for are parsed.
    const uint32_t size = std::min<uint32_t>(sms_table_bl.size, sms_table_bl.capacity);
    c.table_check = sms_table_bl.check;
    c.table_size = sms_table_bl.size;
    if (!EtnEmailLoadTable(sms_table_bl.data, size, &c.table)) {
        c.status |= EMS_NO_TABLE;
        return false;
    }
    const uint8_t o = Options();
    // F_BOUND and F_RUN survive a reload. The transport flags are rebuilt from the options.
    c.flags = static_cast<uint8_t>((c.flags & (F_BOUND | F_RUN)) | ((o & EMO_MODEM) ? F_MODEM : 0) |
                                   ((o & EMO_UNSERVED) ? F_UNSERVED : 0));
    if (c.flags & F_MODEM)
        GSMGPRSParmInit();
    return true;
}

void WriteStatus()
{
    Conn& c = C();
    if (c.status & EMS_NO_TABLE)
        return;
    // last_status keeps the latest nonzero status, so a later pass with status 0 does not clear
    // the register.
    if (c.status != 0 && c.status != c.last_status)
        c.last_status = c.status;
    if (!c.table.server)
        return;
    const uint32_t ref = Server(0);
    // The same register rule as EtnEmailPlcReg_Get: plain references always, others only once the
    // runtime has enumerated its variables.
    const bool plain = ref >= REF_ORDINARY_FIRST && ref <= REF_ESR_LAST;
    if (!plain && !(ValtrixRuntime && valtrix_variables_enumerateded))
        return;
    uint8_t v[4];
    PutLe32(v, c.last_status);
    PlcReg_Set(ref, v, 32);
}

}  // namespace

void EtnEmail_PowerUp()
{
    Conn& c = C();
    // Frees TLS and the sockets before the state is cleared, so no handle is lost.
    FreeTls();
    // A client that was started holds its socket; one never started holds none.
    if (c.supervision != 0)
        _nx_tcp_socket_delete(&c.sock);
    DeleteDns();
    c = Conn {};
}

unsigned EtnEmailInit(NX_IP* ip, NX_PACKET_POOL* pool)
{
    // Creates the TCP socket on ip. It returns the creation result and enters idle supervision
    // only on success.
    Conn& c = C();
    // Started again (a new address): nothing of an earlier connection is kept.
    if (c.supervision != 0) {
        EtnEmailClose();
        _nx_tcp_socket_delete(&c.sock);
        // A modem socket still closing is waited for by the next connect.
        c.closing = 0;
        c.flags &= static_cast<uint8_t>(~F_BOUND);
    }
    c.supervision = 0;
    c.step = 0;
    c.ip = ip;
    c.pool = pool;
    c.sock = NX_TCP_SOCKET {};
    c.sock.nx_tcp_socket_fd = -1;
    const unsigned s = _nx_tcp_socket_create(ip, &c.sock, "Email Socket", 0, 0x4000, 128, EMAIL_BUFFER, nullptr,
                                             EtnEmailDisconnect);
    // After a failed creation, socket_failed keeps EtnEmailScan from running any supervision until
    // power-up.
    if (s != NX_SUCCESS) {
        c.status |= EMS_SOCKET;
        c.socket_failed = 1;
        return s;
    }
    Enet_ClientPortSync(ip);
    c.supervision = SUP_IDLE;
    email_openssl_initialize();
    return s;
}

// The periodic driver. Modem and unserved clients run only when caller is 0. The Ethernet client
// runs when caller is 1, and when caller is 0 only after a new table arrived.
int EtnEmailScan(int caller)
{
    Conn& c = C();
    const bool other = (c.flags & (F_MODEM | F_UNSERVED)) != 0;
    if (other && caller == 1)
        return 0;
    if (!other && caller == 0 && sms_table_bl.check == c.table_check)
        return 0;
    const bool run = RunModeNow();
    const bool was_run = (c.flags & F_RUN) != 0;
    // A modem socket may still be closing when run mode is entered again: what that attempt
    // left is cleared all the same.
    if (run && !was_run && c.supervision == SUP_CLOSING)
        c.run_entered = 1;
    if (!c.socket_failed && c.supervision != 0) {
        switch (c.supervision) {
        case SUP_IDLE:
            if (!run)
                break;
            // Entering run mode clears the old status and the retry pause. In run mode a nonzero
            // status holds the client idle until run mode is entered again.
            if (!was_run || c.run_entered) {
                c.last_status = 0;
                c.status = 0;
                c.retry_wait = 0;
                c.run_entered = 0;
            } else if (c.status != 0) {
                break;
            }
            // After a failure, a new attempt waits kRetryPause ticks. The unsigned difference
            // handles a counter wrap.
            if (c.retry_wait && FPGA_GetFrt() - c.retry_stamp < kRetryPause)
                break;
            c.retry_wait = 0;
            // A table that fails to load sets EMS_NO_TABLE, and the client stays idle.
            if (LoadTable()) {
                c.activity = ACT_FIND;
                c.supervision = SUP_ACTIVE;
            }
            break;
        case SUP_ACTIVE:
            // Leaving run mode closes the attempt, and so does any status whose part from
            // EMS_CODE_SHIFT up is not 1.
            if ((c.status != 0 && (c.status >> EMS_CODE_SHIFT) != 1) || !run) {
                c.supervision = SUP_CLOSING;
                break;
            }
            if (c.activity == ACT_FIND) {
                if (EtnEmailFindTrigger()) {
                    c.next_recipient = 0;
                    c.step = 7;
                    c.activity = ACT_SEND;
                } else if ((c.flags & F_MODEM) && GSMGPRSInfo.requester == GSM_USER_EMAIL) {
                    GSMGPRSInfo.requester = 0;
                }
            } else {
                EtnEmailSmtpStep();
                // Step 29 ends one attempt. The client goes back to finding triggers, starting
                // from the same e-mail.
                if (c.step == 29) {
                    if (c.status == 0)
                        c.last_status = 0;
                    c.activity = ACT_FIND;
                }
            }
            break;
        case SUP_CLOSING:
            if (EtnEmailClose()) {
                // If run mode was entered during the close, the old attempt's result is cleared
                // rather than reported.
                if (c.run_entered)
                    c.status = c.last_status = 0;
                WriteStatus();
                // A failed attempt starts the retry pause.
                if (c.status != 0) {
                    c.retry_wait = 1;
                    c.retry_stamp = FPGA_GetFrt();
                }
                c.status = 0;
                c.supervision = SUP_IDLE;
            }
            break;
        default: break;
        }
    }
    // F_RUN is updated after the switch, so the next scan can tell that run mode was just entered.
    c.flags = static_cast<uint8_t>(run ? (c.flags | F_RUN) : (c.flags & ~F_RUN));
    if (!run)
        return 0;
    WriteStatus();
    return 0;
}

// Counts only an established Ethernet socket, not a modem connection.
unsigned EtnEmailConnCnt() { return Established() ? 1 : 0; }

// Closes the current attempt. The first call jumps to step 28, and later calls step on until the
// close finishes, then return 1 and re-arm.
int EtnEmailDiscnt()
{
    Conn& c = C();
    if (!c.discnt_armed) {
        c.discnt_armed = 1;
        c.step = 28;
    }
    EtnEmailSmtpStep();
    if (c.step == 29) {
        c.discnt_armed = 0;
        return 1;
    }
    return 0;
}

// A copy of the client's state fields for display or diagnostics.
EtnEmailConnState EtnEmailState()
{
    const Conn& c = C();
    return {c.flags, c.supervision, c.activity, c.step, c.last_cmd, c.next_step, c.status, c.last_status,
            c.server, c.dns_server, c.port, c.email};
}
