/*
 * Runs an SMS engine from a configuration section. SMS_Start checks the section and sets up its
 * tables; afterwards each SMS_Scanner call, once the modem is ready and its resource manager
 * grants it to SMS, takes one step of a receive pass or a send pass. A receive pass lists the
 * modem's messages, matches each sender against the contacts, parses the text against the
 * templates of the sender's groups into PLC registers, may answer "ACK", and deletes the message.
 * A send pass sends the filled template of each send entry whose trigger bit rose to every contact
 * of its group. Both passes share the single Engine E and report through its status bytes. A
 * second transport drives modems that answer "AT$" commands over a serial port, keeping its state
 * in L between calls.
 */
#include "serial/sms.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/pgm_port.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "drivers/sci.h"
#include "serial/atcmd.h"
#include "serial/cellular.h"
#include "serial/gsm.h"

namespace {

constexpr uint32_t kSecond = 10000;  // 100-us ticks

// Reads a little-endian 32-bit value from the configuration section.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The part of the section [pos, pos + bytes) named by a header offset, or null outside it.
const uint8_t* At(const uint8_t* data, uint32_t len, uint32_t base, uint32_t offset, uint64_t bytes)
{
    // Header offsets are counted from base, and the section's data follows a 100-byte header.
    // Example: base 0x1000, offset 0x1040 and 32 bytes give position 164, or null when 164 + 32
    // exceeds len. The sums are 64-bit, so they cannot wrap.
    const uint64_t pos = 100ull + offset - base;
    if (offset < base || pos + bytes > len)
        return nullptr;
    return data + pos;
}

// A text of the string area, or nothing when it lies outside.
bool Str(const SmsSetup& s, uint32_t off, uint32_t len, std::string* out)
{
    // Written as a subtraction, so off + len never overflows.
    if (off > s.strings_len || len > s.strings_len - off)
        return false;
    out->assign(reinterpret_cast<const char*>(s.strings + off), len);
    return true;
}

// ref counts bits, so character i is read 8 bits further on. The text ends at a zero byte, at a
// failed read, or after chars characters.
std::string RegText(uint32_t ref, uint32_t chars)
{
    std::string t;
    for (uint32_t i = 0; i < chars; ++i) {
        uint8_t c = 0;
        if (!SMSPlcReg_Get(&c, ref + 8 * i, 8) || c == 0)
            break;
        t.push_back(static_cast<char>(c));
    }
    return t;
}

// Template characters that an overlong value may overwrite with '>'.
bool Placeholder(char c) { return c == 'x' || c == 'X' || c == '.'; }

struct Engine {
    SmsEngineState st {SMS_MAGIC_OFF, {}, 0, true, false, 0, false};
    SmsSetup setup;
    // -1 never equals a 16-bit check, so the first SMS_Start always sets up the tables.
    int32_t crc = -1;
    uint32_t size = 0;
    uint32_t status_ref = 0, storage_ref = 0;
    // Seconds between receive listings, taken from header byte 57.
    uint8_t interval = 1;
    bool check_ok = false;
    // One flag per send entry. It is set when the entry's trigger is seen high and cleared when
    // the trigger is seen low or the entry's sending ends, so a trigger held high sends only once.
    std::vector<uint8_t> history = std::vector<uint8_t>(SMS_TABLE_MAX);
    // Sending.
    uint32_t send_index = 0, member = 0;
    bool sending = false;
    std::string text, number;
    // Storage that Arg copies numbers and texts into; num_rec, text_rec and index_rec point here.
    char num_buf[24], text_buf[SMS_TEXT_MAX + 1];
    AtArgRecord num_rec {}, text_rec {};
    // Receiving.
    uint32_t timer = 0;
    // Buffer for the modem's listing; its first two bytes hold a little-endian length.
    uint8_t list[1100];
    SmsListEntry entry;
    std::vector<uint8_t> groups;
    char index_buf[4];
    AtArgRecord index_rec {};
    // Keeping the modem after a cycle while the stay-connected bit is set.
    uint32_t linger_passes = 0, linger_start = 0;
    uint32_t delay_start = 0;
};
Engine E;

void Count(int at)
{
    // Status bytes at and at + 1 hold a little-endian 16-bit counter that wraps from 65535 to 0.
    // Counter 8 counts sent messages, counter 10 received entries, and counter 4 unknown senders.
    uint16_t v = static_cast<uint16_t>(E.st.status[at] | E.st.status[at + 1] << 8);
    ++v;
    E.st.status[at] = static_cast<uint8_t>(v);
    E.st.status[at + 1] = static_cast<uint8_t>(v >> 8);
}

void WriteStatus()
{
    // Writes 96 bits, 12 status bytes, when a status register is configured.
    if (E.status_ref)
        SMSPlcReg_Set(E.status_ref, E.st.status, 96);
}

void Store(const std::string& t)
{
    if (!E.storage_ref)
        return;
    // The text is cut to SMS_STORE_CHARS and padded with zero bytes.
    uint8_t b[SMS_STORE_CHARS] = {};
    std::memcpy(b, t.data(), std::min<size_t>(t.size(), SMS_STORE_CHARS));
    SMSPlcReg_Set(E.storage_ref, b, 8 * SMS_STORE_CHARS);
}

void ClearTriggers()
{
    // Treats every send trigger as new and clears the stored text.
    std::fill(E.history.begin(), E.history.end(), 0);
    Store("");
}

std::string ContactNumber(uint32_t i)
{
    // A contact entry is 20 bytes: a 32-bit reference or offset, a length at byte 4 and a group at
    // byte 16. Length 0 means the number is read from registers at the reference, up to 21
    // characters. Otherwise it comes from the string area, and an out-of-range text gives an empty
    // number.
    const uint8_t* c = E.setup.contact_tbl + 20 * i;
    std::string n;
    if (c[4] == 0)
        n = RegText(Le32(c), 21);
    else if (!Str(E.setup, Le32(c), c[4], &n))
        n.clear();
    return n;
}

AtArgRecord Arg(char* buf, size_t cap, const std::string& s)
{
    // Cuts the string to cap - 1 characters and adds a terminator; for example, cap 24 keeps 23
    // characters of a 30-character string.
    const size_t n = std::min(s.size(), cap - 1);
    std::memcpy(buf, s.data(), n);
    buf[n] = 0;
    return AtArgRecord {static_cast<uint16_t>(n), static_cast<uint16_t>(cap), buf, nullptr};
}

// The contact of the current send entry's group after member m, or the contact count.
uint32_t NextMember(uint32_t from, uint8_t group)
{
    for (uint32_t i = from; i < E.setup.contacts; ++i)
        if (E.setup.contact_tbl[20 * i + 16] == group)
            return i;
    return E.setup.contacts;
}

void PrepareSMS()
{
    SmsSetup& s = E.setup;
    // With no send entries, the engine goes straight back to receiving.
    if (s.sent == 0) {
        E.st.receive = true;
        E.st.send = false;
        return;
    }
    // A send entry is 16 bytes: text offset, text length, the group at byte 8 and the trigger
    // bit's reference at byte 12.
    const uint8_t* entry = s.sent_tbl + 16 * E.send_index;
    const uint8_t group = entry[8];
    const uint32_t trigger = Le32(entry + 12);
    if (!E.sending) {
        uint8_t bit = 0;
        SMSPlcReg_Get(&bit, trigger, 1);
        // A low trigger rearms the entry. A high trigger starts a send only if the entry has not
        // already fired.
        if (!(bit & 1)) {
            E.history[E.send_index] = 0;
        } else if (!E.history[E.send_index]) {
            E.history[E.send_index] = 1;
            std::string t;
            // The template is cut to SMS_TEXT_MAX, its fields are filled from registers, and
            // characters that would end or cancel the modem's text are blanked.
            if (Str(s, Le32(entry), std::min<uint32_t>(Le32(entry + 4), SMS_TEXT_MAX), &t))
                E.text = SmsCleanText(SmsFillText(s, t, s.sent_fields ? s.sent_fields + 8 * E.send_index : nullptr));
            else
                E.text.clear();
            E.member = NextMember(0, group);
            E.sending = true;
        }
        // Entries that do not start a send are stepped over, one per call. After the last one the
        // engine returns to receiving.
        if (!E.sending) {
            if (++E.send_index >= s.sent) {
                E.send_index = 0;
                E.st.receive = true;
                E.st.send = false;
            }
            return;
        }
    }
    while (E.member < s.contacts) {
        const std::string n = SmsCleanNumber(ContactNumber(E.member));
        if (!n.empty())
            break;
        // A number that cannot be sent counts as a refused message.
        E.st.status[1] = static_cast<uint8_t>((E.st.status[1] | 0x40) & ~0x80);
        E.member = NextMember(E.member + 1, group);
    }
    if (E.member < s.contacts) {
        E.num_rec = Arg(E.num_buf, sizeof E.num_buf, SmsCleanNumber(ContactNumber(E.member)));
        E.text_rec = Arg(E.text_buf, sizeof E.text_buf, E.text);
        // 0 means the send is still in progress, so the same contact is tried again next call. 1
        // clears both failure flags, stores the text and counts it. Any other result sets 0x40,
        // and 0x80 is set only for 2.
        const int r = SendSMSTelit(&E.num_rec, &E.text_rec);
        if (r == 0)
            return;
        if (r == 1) {
            E.st.status[1] &= static_cast<uint8_t>(~0xC0);
            Store(E.text);
            Count(8);
        } else {
            E.st.status[1] = static_cast<uint8_t>((E.st.status[1] | 0x40) & (r == 2 ? 0xFF : ~0x80));
            if (r == 2)
                E.st.status[1] |= 0x80;
            WriteStatus();
        }
        E.member = NextMember(E.member + 1, group);
        if (E.member < s.contacts)
            return;
    }
    // The group is finished. The trigger register is cleared, so the PLC must set it again to
    // resend, and the next entry follows.
    E.sending = false;
    E.history[E.send_index] = 0;
    const uint8_t zero = 0;
    SMSPlcReg_Set(trigger, &zero, 1);
    if (++E.send_index >= s.sent) {
        E.send_index = 0;
        E.st.receive = true;
        E.st.send = false;
    }
}

// Status flag 4: the modem's message store lists more than one answer holds. Its first messages
// are still taken, one a list, until the rest fits.
void StoreFull(bool full)
{
    if (full)
        E.st.status[1] |= 0x10;
    else
        E.st.status[1] &= static_cast<uint8_t>(~0x10);
}

// A received entry counted, and the groups of the contacts whose number sent it; false when
// no contact did (counted as a stranger's).
bool SenderKnown()
{
    const SmsSetup& s = E.setup;
    // Several matching contacts can add the same group more than once, which std::find in
    // ApplyEntry tolerates.
    Count(10);
    E.groups.clear();
    for (uint32_t i = 0; i < s.contacts; ++i)
        if (SmsSenderMatches(ContactNumber(i), E.entry.sender))
            E.groups.push_back(s.contact_tbl[20 * i + 16]);
    if (E.groups.empty())
        Count(4);
    return !E.groups.empty();
}

// The entry's message tried on every received-message entry of the sender's groups; true when
// the last one tried asks for an answer.
bool ApplyEntry()
{
    const SmsSetup& s = E.setup;
    bool answer = false;
    for (uint32_t i = 0; i < s.received; ++i) {
        const uint8_t* r = s.recv_tbl + 16 * i;
        if (std::find(E.groups.begin(), E.groups.end(), r[9]) == E.groups.end())
            continue;
        // Each entry parses a fresh copy of the text. On success, a reply replaces message with
        // the filled template, which is then stored with "R-"; the entry's register at byte 12 is
        // set to 1. Byte 8 forces an answer even without "RV".
        std::string message = E.entry.text;
        bool reply = false;
        if (ParseSMS(s, i, message, &reply)) {
            Store("R-" + message);
            const uint8_t one = 1;
            SMSPlcReg_Set(Le32(r + 12), &one, 1);
            answer = reply || r[8];
        } else {
            answer = false;
        }
    }
    return answer;
}

void ReceiveSMSTelit()
{
    SmsSetup& s = E.setup;
    // Ends a receive pass: the next one starts from state 0, and the send pass runs next.
    auto done = [] {
        E.st.recv_state = 0;
        E.st.send = true;
    };
    // Each call takes one step. State 0 arms the timer, 1 lists and parses, 4 applies the entry, 5
    // sends "ACK", and 3 deletes the message.
    switch (E.st.recv_state) {
    case 0:
        E.timer = FPGA_GetFrt();
        E.st.recv_state = 1;
        // With no receive entries, receiving is switched off until PrepareSMS finishes a send
        // pass.
        if (s.received == 0) {
            E.st.receive = false;
            E.st.send = true;
        }
        return;
    case 1: {
        // Unsigned subtraction keeps the wait right across a wrap of the free-running timer.
        if (FPGA_GetFrt() - E.timer < E.interval * kSecond)
            return;
        uint16_t offset = 0;
        const bool listing = ModemListingSms();
        // A nonzero result means no listing is ready yet. A listing that was running before this
        // call and is not running after it ends the pass.
        if (ReceiveSMS(E.list, sizeof E.list - 1, &offset) != 0) {
            if (listing && !ModemListingSms()) {
                StoreFull(false);
                done();
            }
            return;
        }
        // The length is capped at 1097 (sizeof list - 3). A listing of 6 bytes or less, or one
        // whose first entry starts past its end, holds no entry.
        uint32_t count = std::min<uint32_t>(E.list[0] | E.list[1] << 8, sizeof E.list - 3);
        StoreFull(ModemSmsListFull());
        if (count <= 6 || offset >= count) {
            done();
            return;
        }
        const char* first = reinterpret_cast<const char*>(E.list + 2 + offset);
        if (ModemSmsListFull()) {
            // Of a list cut off at the buffer's end, the first entry is whole when the next
            // entry's tag follows it.
            static constexpr char kTag[] = "\r\n+CMGL: ";
            const char* end = first + (count - offset);
            const char* next = std::search(first, end, kTag, kTag + sizeof kTag - 1);
            if (next != end)
                count = offset + static_cast<uint32_t>(next - first) + 2;
        }
        if (!SmsParseListEntry(first, count - offset, &E.entry)) {
            // An entry whose sender or text cannot be read is deleted, so it cannot keep the
            // messages after it from being read; one without even an index ends the list.
            if (E.entry.index.empty())
                done();
            else
                E.st.recv_state = 3;
            return;
        }
        E.st.send = false;
        // A stranger's message goes straight to deletion.
        E.st.recv_state = SenderKnown() ? 4 : 3;
        return;
    }
    case 4:
        E.st.recv_state = ApplyEntry() ? 5 : 3;
        return;
    case 5: {
        // A sender that cannot be cleaned into a number gets no answer but is still deleted.
        const std::string n = SmsCleanNumber(E.entry.sender);
        if (!n.empty()) {
            E.num_rec = Arg(E.num_buf, sizeof E.num_buf, n);
            E.text_rec = Arg(E.text_buf, sizeof E.text_buf, "ACK");
            // 0 means the send is in progress; any other result counts the answer and moves on to
            // deletion.
            if (SendSMSTelit(&E.num_rec, &E.text_rec) == 0)
                return;
            Count(8);
        }
        E.st.recv_state = 3;
        return;
    }
    case 3:
    default:
        E.index_rec = Arg(E.index_buf, sizeof E.index_buf, E.entry.index);
        // Until DeleteSMS returns 0 the state stays 3, so the delete is tried again next call.
        if (DeleteSMS(&E.index_rec) == 0)
            done();
        return;
    }
}

}  // namespace

const SmsEngineState& SmsState() { return E.st; }

bool SmsCfgSetUp(const uint8_t* data, uint32_t size, SmsSetup* s)
{
    *s = {};
    if (size < 100)
        return false;
    const uint32_t len = Le32(data);
    if (len < 100 || len > size || Le32(data + 4) != SMS_MAGIC_VALID)
        return false;
    // Header layout: the section length at 0, the magic at 4, the base at 8, then byte sizes and
    // offsets of the contact (12), receive (16, 20), send (24, 28), variable (32, 36) and string
    // (40, 44) tables.
    const uint32_t base = Le32(data + 8);
    s->sec = data;
    s->len = len;
    // Counts come from byte sizes by division, so a partial entry is ignored; for example, 50
    // bytes of contacts give 2 contacts.
    s->contacts = Le32(data + 12) / 20;
    s->received = Le32(data + 20) / 16;
    s->sent = Le32(data + 28) / 16;
    s->variables = Le32(data + 36) / 12;
    // The contact table sits right after the 100-byte header rather than at an offset.
    if (100ull + 20ull * s->contacts > len)
        return false;
    s->contact_tbl = data + 100;
    s->recv_tbl = At(data, len, base, Le32(data + 16), 16ull * s->received);
    s->sent_tbl = At(data, len, base, Le32(data + 24), 16ull * s->sent);
    s->var_tbl = At(data, len, base, Le32(data + 32), 12ull * s->variables);
    s->strings_len = Le32(data + 44);
    s->strings = At(data, len, base, Le32(data + 40), s->strings_len);
    if (!s->recv_tbl || !s->sent_tbl || !s->var_tbl || !s->strings)
        return false;
    // The field lists follow the variable table; a table that leaves them out has no placeholders.
    const uint64_t fields = 100ull + Le32(data + 32) - base + 12ull * s->variables;
    // Each receive entry, then each send entry, has an 8-byte field-list reference (offset and
    // length in the string area).
    if (fields + 8ull * (s->received + s->sent) <= len) {
        s->recv_fields = data + fields;
        s->sent_fields = data + fields + 8ull * s->received;
    }
    return true;
}

int SMSTableCheck(const SmsSetup& s)
{
    // Tables larger than SMS_TABLE_MAX are rejected, since history has that many flags.
    if (s.contacts > SMS_TABLE_MAX || s.received > SMS_TABLE_MAX || s.sent > SMS_TABLE_MAX)
        return 0;
    auto inside = [&](uint32_t off, uint32_t len) { return off <= s.strings_len && len <= s.strings_len - off; };
    for (uint32_t i = 0; i < s.contacts; ++i) {
        const uint8_t* c = s.contact_tbl + 20 * i;
        // Contacts with length 0 name a register, so only string-area contacts are range-checked.
        if (c[4] && !inside(Le32(c), c[4]))
            return 0;
    }
    for (uint32_t i = 0; i < s.received; ++i)
        if (!inside(Le32(s.recv_tbl + 16 * i), Le32(s.recv_tbl + 16 * i + 4)))
            return 0;
    for (uint32_t i = 0; i < s.sent; ++i)
        if (!inside(Le32(s.sent_tbl + 16 * i), Le32(s.sent_tbl + 16 * i + 4)))
            return 0;
    return 1;
}

SmsVariable SmsVariableAt(const SmsSetup& s, uint32_t index)
{
    // Type 0xFF marks "no variable", and callers skip or reject it.
    if (index >= s.variables)
        return {0, 0, 0xFF, 0, 0, 0};
    const uint8_t* v = s.var_tbl + 12 * index;
    // A variable entry is 12 bytes: a 32-bit register reference followed by five single-byte
    // settings.
    return {Le32(v), v[4], v[5], v[6], v[7], v[8]};
}

std::string GetDataFromReg(const SmsVariable& v)
{
    uint8_t b[8] = {};
    // A bit count of 0 means 16, and counts are capped at 32.
    const uint32_t bits = std::min<uint32_t>(v.bits ? v.bits : 16, 32);
    char t[48] = "";
    auto u32 = [&] { return static_cast<uint32_t>(Le32(b)); };
    switch (v.type) {
    case SMS_BIT:
        SMSPlcReg_Get(b, v.ref, 1);
        // Three characters either way, matching the width 3 that DataFormat gives bits.
        return (b[0] & 1) ? " ON" : "OFF";
    case SMS_BINARY: {
        SMSPlcReg_Get(b, v.ref, bits);
        std::string s;
        // Most significant digit first, without leading zeros; a value of zero gives an empty
        // text.
        for (uint32_t x = u32() & (bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1); x; x >>= 1)
            s.insert(s.begin(), static_cast<char>('0' + (x & 1)));
        return s;
    }
    case SMS_HEX:
        SMSPlcReg_Get(b, v.ref, bits);
        std::snprintf(t, sizeof t, "%x", u32() & (bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1));
        break;
    case SMS_INT:
        if (v.bits == 8) {
            SMSPlcReg_Get(b, v.ref, 8);
            std::snprintf(t, sizeof t, "%d", static_cast<int8_t>(b[0]));
        } else {
            SMSPlcReg_Get(b, v.ref, 16);
            std::snprintf(t, sizeof t, "%d", static_cast<int16_t>(b[0] | b[1] << 8));
        }
        break;
    case SMS_UINT:
        SMSPlcReg_Get(b, v.ref, 16);
        std::snprintf(t, sizeof t, "%u", static_cast<unsigned>(b[0] | b[1] << 8));
        break;
    case SMS_DINT:
        SMSPlcReg_Get(b, v.ref, 32);
        std::snprintf(t, sizeof t, "%ld", static_cast<long>(static_cast<int32_t>(u32())));
        break;
    case SMS_UDINT:
        SMSPlcReg_Get(b, v.ref, 32);
        std::snprintf(t, sizeof t, "%lu", static_cast<unsigned long>(u32()));
        break;
    case SMS_REAL: {
        SMSPlcReg_Get(b, v.ref, 32);
        float f;
        const uint32_t x = u32();
        std::memcpy(&f, &x, 4);
        std::snprintf(t, sizeof t, "%f", static_cast<double>(f));
        // Keeps 10 characters; for example, "12345.678900" becomes "12345.6789".
        t[10] = 0;
        break;
    }
    case SMS_TEXT: return RegText(v.ref, std::min<uint32_t>(v.width, 31));
    case SMS_DOTTED:
        SMSPlcReg_Get(b, v.ref, 32);
        std::snprintf(t, sizeof t, "%u.%u.%u.%u", b[3], b[2], b[1], b[0]);
        break;
    default: return {};
    }
    return t;
}

void DataFormat(uint32_t position, std::string& text, std::string value, const SmsVariable& v)
{
    if (position >= text.size())
        return;
    // Integer types get an implied decimal point. Examples: "1234" with 2 decimals becomes
    // "12.34", "5" becomes "0.05", and "-7" with 1 decimal becomes "-0.7". Reals are only cut to
    // that many decimals.
    if (v.decimals) {
        const auto point = value.find('.');
        if (v.type == SMS_REAL) {
            if (point != std::string::npos && value.size() > point + 1 + v.decimals)
                value.resize(point + 1 + v.decimals);
        } else if (v.type >= SMS_INT && v.type <= SMS_UDINT) {
            const bool neg = !value.empty() && value[0] == '-';
            std::string digits = value.substr(neg ? 1 : 0);
            if (digits.size() <= v.decimals)
                digits.insert(0, v.decimals + 1 - digits.size(), '0');
            digits.insert(digits.size() - v.decimals, ".");
            value = (neg ? "-" : "") + digits;
        }
    }
    const uint32_t width = v.type == SMS_BIT ? 3 : v.width;
    const uint32_t room = std::min<uint32_t>(width, static_cast<uint32_t>(text.size()) - position);
    // A value wider than its field marks the placeholder characters from position onward with '>',
    // up to the first other character, instead of a truncated number.
    if (value.size() > width) {
        for (uint32_t i = position; i < position + room && Placeholder(text[i]); ++i)
            text[i] = '>';
        return;
    }
    std::string field;
    // Flag 0x01 pads on the right; otherwise the value is right-aligned with '0' padding under
    // flag 0x02 or spaces. Example: "42" in width 5 becomes "   42".
    if (v.flags & 0x01)
        field = value + std::string(width - value.size(), ' ');
    else
        field = std::string(width - value.size(), (v.flags & 0x02) ? '0' : ' ') + value;
    // Only the room left before the text's end is replaced, so the text keeps its length.
    text.replace(position, room, field.substr(0, room));
}

bool FieldExtractor(const char* text, uint32_t* cursor, uint32_t end, uint32_t pair[2])
{
    // Reads two numbers, a text position and a variable index, skipping any non-digit separators:
    // "3,0;12,1" yields (3, 0) and then (12, 1). Only the first 140 characters are searched, and
    // cursor is left after the pair for the next call.
    end = std::min<uint32_t>(end, 140);
    for (int k = 0; k < 2; ++k) {
        while (*cursor < end && !std::isdigit(static_cast<unsigned char>(text[*cursor])))
            ++*cursor;
        if (*cursor >= end)
            return false;
        uint32_t n = 0;
        while (*cursor < end && std::isdigit(static_cast<unsigned char>(text[*cursor])) && n < 100000)
            n = n * 10 + static_cast<uint32_t>(text[(*cursor)++] - '0');
        pair[k] = n;
    }
    return true;
}

std::string SmsFillText(const SmsSetup& s, const std::string& text, const uint8_t* field_entry)
{
    // The template is cut to SMS_TEXT_MAX before any field is placed.
    std::string out = text.substr(0, SMS_TEXT_MAX);
    std::string list;
    if (!field_entry || !Str(s, Le32(field_entry), Le32(field_entry + 4), &list))
        return out;
    uint32_t cursor = 0, pair[2];
    while (FieldExtractor(list.data(), &cursor, static_cast<uint32_t>(list.size()), pair)) {
        const SmsVariable v = SmsVariableAt(s, pair[1]);
        if (v.type != 0xFF)
            DataFormat(pair[0], out, GetDataFromReg(v), v);
    }
    return out;
}

int ParseSMS(const SmsSetup& s, uint32_t entry, std::string& message, bool* reply)
{
    *reply = false;
    if (entry >= s.received)
        return 0;
    const uint8_t* r = s.recv_tbl + 16 * entry;
    std::string tpl, list;
    if (!Str(s, Le32(r), Le32(r + 4), &tpl))
        return 0;
    if (!s.recv_fields || !Str(s, Le32(s.recv_fields + 8 * entry), Le32(s.recv_fields + 8 * entry + 4), &list))
        list.clear();
    struct Value {
        SmsVariable v;
        std::string text;
    };
    std::vector<Value> values;
    uint32_t cursor = 0, pair[2];
    bool more = FieldExtractor(list.data(), &cursor, static_cast<uint32_t>(list.size()), pair);
    size_t ti = 0, mi = 0;
    // Walks the template and the message together. Fields come in list order, each taken when the
    // template cursor reaches its position; spaces in the message where the template has none are
    // skipped; other characters must match, ignoring case.
    const std::string& m = message;
    while (ti < tpl.size()) {
        if (more && ti == pair[0]) {
            const SmsVariable v = SmsVariableAt(s, pair[1]);
            if (v.type == 0xFF || values.size() >= SMS_FIELDS_MAX)
                return 0;
            while (mi < m.size() && m[mi] == ' ')
                ++mi;
            std::string val;
            // Collects at most width characters of the kinds that suit the type, stopping at the
            // first other character.
            while (mi < m.size() && val.size() < std::max<uint32_t>(v.width, 1)) {
                const char c = m[mi];
                const auto u = static_cast<unsigned char>(c);
                bool ok;
                switch (v.type) {
                case SMS_BIT: ok = std::strchr("ONFonf", c) && c; break;
                case SMS_BINARY: ok = c == '0' || c == '1'; break;
                case SMS_HEX: ok = std::isxdigit(u); break;
                case SMS_UINT:
                case SMS_UDINT: ok = std::isdigit(u) || c == '.'; break;
                case SMS_INT:
                case SMS_DINT: ok = std::isdigit(u) || c == '-' || c == '.'; break;
                case SMS_REAL: ok = std::isdigit(u) || c == '-' || c == '.'; break;
                case SMS_DOTTED: ok = std::isdigit(u) || c == '.'; break;
                default: ok = true; break;
                }
                if (!ok)
                    break;
                ++mi;
                // A decimal point in an integer field is dropped, so "12.34" is stored as 1234,
                // reversing the point that DataFormat inserts.
                if (c == '.' && v.type >= SMS_INT && v.type <= SMS_UDINT)
                    continue;
                val.push_back(c);
            }
            values.push_back({v, val});
            // The template skips the field's whole width and the spaces after it, however many
            // characters the message supplied.
            ti += std::max<uint32_t>(v.width, 1);
            while (ti < tpl.size() && tpl[ti] == ' ')
                ++ti;
            more = FieldExtractor(list.data(), &cursor, static_cast<uint32_t>(list.size()), pair);
            continue;
        }
        if (mi < m.size() && m[mi] == ' ' && tpl[ti] != ' ') {
            ++mi;
            continue;
        }
        if (mi >= m.size() || std::tolower(static_cast<unsigned char>(m[mi])) !=
                                  std::tolower(static_cast<unsigned char>(tpl[ti])))
            return 0;
        ++ti;
        ++mi;
    }
    while (mi < m.size() && m[mi] == ' ')
        ++mi;
    // "RV" (any case) after the matched text asks for the current values as an answer.
    const bool rv = mi + 2 <= m.size() && std::toupper(static_cast<unsigned char>(m[mi])) == 'R' &&
                    std::toupper(static_cast<unsigned char>(m[mi + 1])) == 'V';
    // Values are converted and written only after the whole template has matched.
    for (const auto& [v, t] : values) {
        uint8_t b[32] = {};
        uint32_t bits = v.bits ? v.bits : 16;
        char* end = nullptr;
        switch (v.type) {
        case SMS_BIT: {
            std::string up = t;
            for (auto& c : up)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (up != "ON" && up != "OFF")
                return 0;
            b[0] = up == "ON";
            bits = 1;
            break;
        }
        case SMS_BINARY:
        case SMS_HEX:
        case SMS_UINT:
        case SMS_UDINT:
        case SMS_INT:
        case SMS_DINT: {
            if (t.empty())
                return 0;
            // Binary, hex and plain integers parse in bases 2, 16 and 10; UDINT uses base 0,
            // following strtoll's prefix rules.
            const int base = v.type == SMS_BINARY ? 2 : v.type == SMS_HEX ? 16 : v.type == SMS_UDINT ? 0 : 10;
            const long long x = std::strtoll(t.c_str(), &end, base);
            if (*end)
                return 0;
            const uint32_t u = static_cast<uint32_t>(x);
            bits = v.type == SMS_INT ? (v.bits == 8 ? 8 : 16) : v.type == SMS_UINT ? 16
                   : (v.type == SMS_DINT || v.type == SMS_UDINT) ? 32 : std::min<uint32_t>(bits, 32);
            // Stored little-endian in 32 bits, of which bits are written: 8 or 16 for INT, 16 for
            // UINT, 32 for DINT and UDINT.
            for (int k = 0; k < 4; ++k)
                b[k] = static_cast<uint8_t>(u >> (8 * k));
            break;
        }
        case SMS_REAL: {
            const float f = std::strtof(t.c_str(), &end);
            if (t.empty() || *end)
                return 0;
            std::memcpy(b, &f, 4);
            bits = 32;
            break;
        }
        case SMS_TEXT:
            std::memcpy(b, t.data(), std::min<size_t>(t.size(), sizeof b));
            bits = 8 * std::min<uint32_t>(std::max<uint32_t>(v.width, 1), sizeof b);
            break;
        case SMS_DOTTED: {
            unsigned a[4];
            char extra;
            // A fifth conversion means characters follow the fourth number, so only four parts,
            // each at most 255, pass. They are stored reversed, as GetDataFromReg reads them.
            if (std::sscanf(t.c_str(), "%u.%u.%u.%u%c", &a[0], &a[1], &a[2], &a[3], &extra) != 4 || a[0] > 255 ||
                a[1] > 255 || a[2] > 255 || a[3] > 255)
                return 0;
            for (int k = 0; k < 4; ++k)
                b[3 - k] = static_cast<uint8_t>(a[k]);
            bits = 32;
            break;
        }
        default: return 0;
        }
        if (!SMSPlcReg_Set(v.ref, b, bits))
            return 0;
    }
    if (rv) {
        // The reply repeats the template with the registers' present values.
        message = SmsFillText(s, tpl, s.recv_fields ? s.recv_fields + 8 * entry : nullptr);
        *reply = true;
    }
    return 1;
}

bool SmsSenderMatches(const std::string& contact, const std::string& sender)
{
    auto digits = [](const std::string& n) {
        std::string d;
        for (char c : n)
            if (std::isdigit(static_cast<unsigned char>(c)))
                d.push_back(c);
        const auto nz = d.find_first_not_of('0');
        return nz == std::string::npos ? std::string() : d.substr(nz);
    };
    // Only digits are compared, without leading zeros.
    const std::string c = digits(contact), s = digits(sender);
    if (c.empty() || s.empty())
        return false;
    if (c == s)
        return true;
    // A contact of at least SMS_SUFFIX_MIN digits also matches the end of a longer sender.
    // Example: contact "0123456" becomes "123456", and sender "+44123456" becomes "44123456",
    // which ends with it.
    return c.size() >= SMS_SUFFIX_MIN && s.size() > c.size() && s.compare(s.size() - c.size(), c.size(), c) == 0;
}

std::string SmsCleanNumber(const std::string& number)
{
    std::string n;
    for (size_t i = 0; i < number.size(); ++i) {
        const auto u = static_cast<unsigned char>(number[i]);
        // Any quote, control or non-ASCII character rejects the whole number; a quote would end
        // the quoted argument of +CMGS.
        if (u == '"' || u < 0x20 || u > 0x7E)
            return {};
        // Spaces and other punctuation are dropped, and '+' is kept only before anything else is
        // kept: "+1 (555) 010" becomes "+1555010". More than 20 characters give an empty number.
        if (std::isdigit(u) || (u == '+' && n.empty()))
            n.push_back(static_cast<char>(u));
    }
    return n.size() > 20 ? std::string() : n;
}

std::string SmsCleanText(std::string text)
{
    // 0x1A ends a message text and 0x1B cancels the prompt in this transport, so neither may
    // appear in a text.
    for (auto& c : text)
        if (c == 0x1A || c == 0x1B)
            c = ' ';
    return text;
}

bool SmsParseListEntry(const char* list, uint32_t length, SmsListEntry* e)
{
    *e = {};
    uint32_t i = 0;
    // An entry starts with an index of one or two digits and a comma. When a later check fails,
    // the index stays set, so the caller can still delete the entry.
    while (i < length && i < 2 && std::isdigit(static_cast<unsigned char>(list[i])))
        e->index.push_back(list[i++]);
    if (e->index.empty() || i >= length || list[i] != ',')
        return false;
    // The third field, between double quotes, is the sender.
    int commas = 0;
    // Example: 3,"REC UNREAD","+123",,"t"\r\nHello\r\n gives index "3", sender "+123" and text
    // "Hello". The quoted status is skipped whole, so a comma inside it does not count.
    while (i < length && commas < 2) {
        if (list[i] == '\r' || list[i] == '\n')
            return false;
        if (list[i] == '"') {  // a quoted field may hold commas
            ++i;
            while (i < length && list[i] != '"' && list[i] != '\r')
                ++i;
            if (i >= length || list[i] != '"')
                return false;
        } else if (list[i] == ',') {
            ++commas;
        }
        ++i;
    }
    if (i >= length || list[i] != '"')
        return false;
    ++i;
    while (i < length && list[i] != '"' && list[i] != '\r' && list[i] != '\n' && e->sender.size() < 32)
        e->sender.push_back(list[i++]);
    if (i >= length || list[i] != '"')
        return false;
    // The rest of the header line is skipped, and the text is the next line up to '\r', at most
    // SMS_TEXT_MAX characters.
    while (i < length && list[i] != '\n')
        ++i;
    if (i >= length)
        return false;
    ++i;
    while (i < length && list[i] != '\r' && e->text.size() < SMS_TEXT_MAX)
        e->text.push_back(list[i++]);
    return true;
}

void SmsSimPin(const uint8_t* data, uint32_t size)
{
    SmsSetup s;
    std::string pin;
    // Header byte 69 enables the PIN, which is read from the string area (offset 72, length 76, at
    // most 4 characters). In every other case an empty PIN is set.
    if (!SmsCfgSetUp(data, size, &s) || !data[69] || !Str(s, Le32(data + 72), std::min<uint32_t>(Le32(data + 76), 4), &pin))
        pin.clear();
    if (!AtConfigSet(AT_CFG_PIN, pin.data(), static_cast<uint16_t>(pin.size())))
        AtConfigSet(AT_CFG_PIN, "", 0);
}

namespace {

// The header's external modem: its user port (counted from 1) and serial settings, whose sixth
// byte takes its high nibble from byte 99 and always the programming protocol's nibble.
void ExternalModem(const uint8_t* data)
{
    const uint8_t n = data[92];
    ATPort = n >= 1 && n <= 2 ? static_cast<uint8_t>(n - 1) : GSM_NO_PORT;
    std::memcpy(ComportCfg, data + 93, 5);
    ComportCfg[5] = static_cast<uint8_t>((data[99] & 0x0F) << 4 | 0x01);
}

}  // namespace

void SMS_Start()
{
    // Never reads past the block's capacity, whatever size it reports.
    const uint32_t size = std::min<uint32_t>(sms_table_bl.size, sms_table_bl.capacity);
    const uint8_t* data = sms_table_bl.data;
    // SMS stays off without editor feature bit 0x02, without a full header, or with the off magic.
    if (!(NV_EditorFeatures & 0x02) || size < 100 || Le32(data) < 100 || Le32(data + 4) == SMS_MAGIC_OFF) {
        E.st.magic = SMS_MAGIC_OFF;
        GSMGPRSParmInit();
        return;
    }
    const uint16_t crc = static_cast<uint16_t>(sms_table_bl.check);
    // An unchanged table only rearms the triggers and keeps the engine's passes and status.
    if (crc == E.crc && size == E.size && E.st.magic == SMS_MAGIC_VALID) {
        ClearTriggers();
        return;
    }
    std::memset(E.st.status, 0, sizeof E.st.status);
    E.st.magic = SmsCfgSetUp(data, size, &E.setup) ? SMS_MAGIC_VALID : SMS_MAGIC_OFF;
    // Read even when setup fails, so a failed check can still be reported.
    E.status_ref = Le32(data + 60);
    E.storage_ref = Le32(data + 64);
    E.interval = data[57] ? data[57] : 1;
    E.st.start_delay = false;
    E.check_ok = false;
    if (E.st.magic != SMS_MAGIC_VALID && Le32(data + 4) == SMS_MAGIC_VALID) {
        // Tables outside their section fail the check as texts outside the string area do.
        E.st.status[1] |= 0x20;
        WriteStatus();
    }
    if (E.st.magic == SMS_MAGIC_VALID) {
        ExternalModem(data);
        // Mode 1 arms the 15-second start delay; SMS_Scanner ends it by requesting a first modem
        // reset.
        E.st.init_mode = data[70];
        if (E.st.init_mode == 1) {
            E.st.start_delay = true;
            E.delay_start = FPGA_GetFrt();
        }
        std::string t;
        // Header byte 68 enables a service-centre number from the string area (offset 48, length
        // 52, at most 16 characters).
        if (data[68] && Str(E.setup, Le32(data + 48), std::min<uint32_t>(Le32(data + 52), 16), &t))
            AtConfigSet(AT_CFG_SMSC, t.data(), static_cast<uint16_t>(t.size()));
        SmsSimPin(data, size);
        E.check_ok = SMSTableCheck(E.setup);
        if (!E.check_ok) {
            // The engine stops here, so the failed check is shown at once.
            E.st.magic = SMS_MAGIC_OFF;
            E.st.status[1] |= 0x20;
            WriteStatus();
        } else {
            GSMGPRSParmInit();
            // Messages go through the cellular option or an external modem; a configuration
            // that enables another kind of modem leaves SMS without one.
            if (!CellularOptionFitted() && !(GSMGPRSInfo.flags_b & GSM_B_EXTERNAL))
                E.st.magic = SMS_MAGIC_OFF;
            // The programming port is lent only to an external modem that SMS will use.
            else if (ExternalModemOnProgrammingPort())
                Cmd_Override = 1;
        }
    }
    // Remembered so that a later call with the same check and size only clears the triggers.
    E.crc = crc;
    E.size = size;
    E.st.receive = true;
    E.st.send = false;
    E.st.recv_state = 0;
    E.sending = false;
    E.send_index = 0;
    if (E.st.magic == SMS_MAGIC_VALID)
        ClearTriggers();
}

void SMS_Stop() {}

namespace {

// At the end of a send pass: the modem is released, unless the stay-connected bit keeps it for
// the linger time (seconds in the linger register) once two lists have run; then the bit is
// cleared and the modem released.
void Linger()
{
    const GSMGPRSInfo_St& g = GSMGPRSInfo;
    uint8_t stay = 0;
    if (!g.stay_ref || !SMSPlcReg_Get(&stay, g.stay_ref, 1) || !(stay & 1)) {
        E.linger_passes = 0;
        E.linger_start = 0;
        GSMGPRSRsrcMngr(GSM_USER_SMS, 4);
        return;
    }
    if (E.linger_passes < 2)
        return;
    if (!E.linger_start)
        E.linger_start = FPGA_GetFrt() | 1;
    uint8_t b[2] = {};
    SMSPlcReg_Get(b, g.linger_ref, 16);
    if (FPGA_GetFrt() - E.linger_start < static_cast<uint32_t>(b[0] | b[1] << 8) * kSecond)
        return;
    const uint8_t zero = 0;
    SMSPlcReg_Set(g.stay_ref, &zero, 1);
    E.linger_passes = 0;
    E.linger_start = 0;
    GSMGPRSRsrcMngr(GSM_USER_SMS, 4);
}

}  // namespace

void SMS_Scanner()
{
    GSMGPRSParmInit();
    if (E.st.magic != SMS_MAGIC_VALID)
        return;
    // Until the modem is initialised, each call re-marks a failed check, or ends the start delay
    // after 15 seconds.
    if (!CheckInit()) {
        if (!E.check_ok) {
            E.st.status[1] |= 0x20;
        } else if (E.st.start_delay && FPGA_GetFrt() - E.delay_start >= 15 * kSecond) {
            E.st.start_delay = false;
            GSMGPRSInfo.flags_b |= GSM_B_FIRST_RESET;
        }
        return;
    }
    // The step runs only when the resource manager returns 1 for SMS.
    if (GSMGPRSRsrcMngr(GSM_USER_SMS, 0) != 1)
        return;
    GSMGPRSRsrcMngr(GSM_USER_SMS, 3);
    if (E.st.receive) {
        E.st.send = false;
        ReceiveSMSTelit();
        // A receive pass that ended hands over to sending, and linger_passes counts such passes.
        if (E.st.send)
            ++E.linger_passes;
    }
    // Signal state goes into status bytes 2 and 3 on every granted call.
    const uint16_t signal = static_cast<uint16_t>(CheckSigSt());
    E.st.status[2] = static_cast<uint8_t>(signal);
    E.st.status[3] = static_cast<uint8_t>(signal >> 8);
    WriteStatus();
    if (!E.st.send)
        return;
    E.st.receive = false;
    PrepareSMS();
    // The modem is released or kept only once a send pass has finished all entries.
    if (E.st.receive && !E.sending)
        Linger();
}

// ---- the SMS transport of modems that answer "AT$" commands ----

namespace {

// Timeouts in 100-us ticks: 10 s for an answer and 50 s for a sent message's confirmation.
constexpr uint32_t kAnswerTicks = 10 * kSecond, kSentTicks = 50 * kSecond;
constexpr int kSendTries = 9;
// An answer is kept up to this length; past it the beginning and the last characters stay.
constexpr size_t kAnswerMax = 2048, kAnswerTail = 16;

struct EnforaLink {
    int port = 0;
    std::string line, answer;
    uint32_t start = 0, ticks = 0;
    uint8_t tx_state = 0, tries = 0;
    uint8_t rx_state = 0;
    // The unread list is read first, then the read list.
    bool read_list = false;  // the read messages' list, after the unread ones'
};
EnforaLink L;

const VcommDriver* LinkPort()
{
    const VcommDriver& d = Vcomm_Drv[L.port];
    // Null when the port's driver lacks any of the transmit or receive functions that are used.
    return d.PutnTx && d.CheckRx && d.GetRx ? &d : nullptr;
}

void LinkWrite(const std::string& bytes)
{
    const VcommDriver* d = LinkPort();
    if (!d)
        return;
    // Writes in chunks of at most 255 bytes, then starts transmission.
    for (size_t at = 0; at < bytes.size(); at += 255)
        d->PutnTx(L.port, reinterpret_cast<const uint8_t*>(bytes.data() + at),
                  static_cast<uint16_t>(std::min<size_t>(255, bytes.size() - at)));
    d->RtuTx(L.port);
}

void Expect(uint32_t ticks)
{
    // Clears both the answer and the partial line, and restarts the timer for the next response.
    L.answer.clear();
    L.line.clear();
    L.start = FPGA_GetFrt();
    L.ticks = ticks;
}

}  // namespace

int CommInit(int port)
{
    if (port < 0 || port >= SCI_PORTS)
        return 0;
    // Clears all link state, including tries and both state machines.
    L = EnforaLink {};
    L.port = port;
    const VcommDriver* d = LinkPort();
    if (!d)
        return 0;
    d->FlushRx(port);
    return 1;
}

void ATCommand(const char* text)
{
    // Stale input is flushed, so the answer holds only this command's response.
    if (const VcommDriver* d = LinkPort())
        d->FlushRx(L.port);
    LinkWrite(std::string("AT") + text + "\r");
    Expect(kAnswerTicks);
}

int GetResponseX(const char* expected)
{
    const VcommDriver* d = LinkPort();
    const std::string want = expected ? expected : "";
    while (d && d->CheckRx(L.port) == 1) {
        const int b = d->GetRx(L.port);
        if (b < 0)
            break;
        const char c = static_cast<char>(b);
        // At the cap, one character at kAnswerMax - kAnswerTail is removed before each append, so
        // the beginning and the last 16 characters stay.
        if (L.answer.size() >= kAnswerMax)
            L.answer.erase(kAnswerMax - kAnswerTail, 1);
        L.answer.push_back(c);
        // The prompt ends no line.
        if (want == "> " && L.answer.size() >= 2 && L.answer.compare(L.answer.size() - 2, 2, "> ") == 0)
            return 1;
        if (c != '\n' && c != '\r') {
            if (L.line.size() < 512)
                L.line.push_back(c);
            continue;
        }
        const std::string line = L.line;
        L.line.clear();
        // Returns 1 when OK follows an answer holding expected, 2 when it does not or on ERROR, 3
        // on timeout, and 0 while waiting. The timeout is checked only after the received bytes
        // are used up.
        if (line == "OK")
            return want.empty() || L.answer.find(want) != std::string::npos ? 1 : 2;
        if (line.find("ERROR") != std::string::npos)
            return 2;
    }
    return FPGA_GetFrt() - L.start >= L.ticks ? 3 : 0;
}

int SendNO(const char* number)
{
    // 0 means the number cleans to nothing, and no command is sent.
    const std::string n = SmsCleanNumber(number ? number : "");
    if (n.empty())
        return 0;
    ATCommand(("+CMGS=\"" + n + "\"").c_str());
    return 1;
}

void SendSMS(const char* text)
{
    std::string t = SmsCleanText(std::string(text ? text : "").substr(0, SMS_TEXT_MAX));
    // The text goes out after the prompt and is closed by 0x1A; the confirmation may take up to 50
    // s.
    LinkWrite(t + "\x1A");
    Expect(kSentTicks);
}

// Returns 0 while busy, 1 when sent, 2 after 9 failed tries, and 3 for an unusable number. State 0
// sends the number, 1 waits for the prompt, and 2 waits for "+CMGS: ".
int TransmitSMS(const char* number, const char* text)
{
    int r = 0;
    switch (L.tx_state) {
    case 0:
        if (!SendNO(number)) {
            L.tries = 0;
            return 3;
        }
        L.tx_state = 1;
        return 0;
    case 1:
        r = GetResponseX("> ");
        if (r == 0)
            return 0;
        if (r == 1) {
            SendSMS(text);
            L.tx_state = 2;
            return 0;
        }
        break;
    default:
        r = GetResponseX("+CMGS: ");
        if (r == 0)
            return 0;
        if (r == 1) {
            L.tx_state = L.tries = 0;
            return 1;
        }
        break;
    }
    // A prompt left open is cancelled before the next try.
    LinkWrite("\x1B");
    L.tx_state = 0;
    // Each failure, an error or a timeout, restarts from state 0 until kSendTries is reached; the
    // count resets on success or when giving up.
    if (++L.tries < kSendTries)
        return 0;
    L.tries = 0;
    return 2;
}

int ReceiveSMSEnfora()
{
    // Returns 1 when a pass has ended, or at once while the engine is off; otherwise 0.
    if (E.st.magic != SMS_MAGIC_VALID)
        return 1;
    auto ended = [] {
        L.rx_state = 0;
        L.read_list = false;
        return 1;
    };
    switch (L.rx_state) {
    case 0:
        ATCommand(L.read_list ? "+CMGL= \"REC READ\"" : "+CMGL= \"REC UNREAD\"");
        L.rx_state = 1;
        return 0;
    case 1: {
        const int r = GetResponseX(nullptr);
        if (r == 0)
            return 0;
        static constexpr char kTag[] = "+CMGL: ";
        const size_t at = r == 1 ? L.answer.find(kTag) : std::string::npos;
        if (at == std::string::npos) {
            // An unread list without an entry moves on to the read list. An error, a timeout or an
            // empty read list ends the pass.
            if (r != 1 || L.read_list)
                return ended();
            L.read_list = true;
            L.rx_state = 0;
            return 0;
        }
        const size_t first = at + sizeof kTag - 1;
        const size_t next = L.answer.find(std::string("\r\n") + kTag, first);
        // Only the first entry of the answer is parsed, up to and including the "\r\n" before the
        // next tag; after deletion the same list is requested again.
        const size_t end = next == std::string::npos ? L.answer.size() : next + 2;
        if (!SmsParseListEntry(L.answer.data() + first, static_cast<uint32_t>(end - first), &E.entry)) {
            if (E.entry.index.empty())
                return ended();
            L.rx_state = 4;
            return 0;
        }
        L.rx_state = SenderKnown() ? 2 : 4;
        return 0;
    }
    case 2:
        L.rx_state = ApplyEntry() ? 3 : 4;
        return 0;
    case 3: {
        // TransmitSMS cleans the sender itself. Any finished result counts the answer and moves on
        // to deletion.
        if (TransmitSMS(E.entry.sender.c_str(), "ACK") == 0)
            return 0;
        Count(8);
        L.rx_state = 4;
        return 0;
    }
    case 4:
        ATCommand(("+CMGD=" + E.entry.index).c_str());
        L.rx_state = 5;
        return 0;
    default:
        // Any finished answer to the delete, even a failure, starts the next listing.
        if (GetResponseX(nullptr) == 0)
            return 0;
        L.rx_state = 0;
        return 0;
    }
}
