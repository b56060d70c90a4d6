/*
 * Tests the e-mail client from its parts up to whole dialogues. The first parts cover base64
 * encoding, formatting of register values into fields, placeholder substitution, SMTP reply
 * parsing, text checks, loading of the messaging table and composing a message. The register
 * helpers write values little-endian through PlcReg_Set, and TableBuilder lays out the table byte
 * image that EtnEmailLoadTable reads. The client tests need a table copied into sms_table_bl, then
 * EtnEmailInit, then repeated passes of EtnEmailScan, EnetThread and one step of the loopback
 * FakeSmtp, with FakeClock ticks driving the timeouts. The TLS hooks run over a socket pair
 * between two sessions made in the fixture.
 */
#include "net/email.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "board/board_ssl.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/util.h"
#include "net/enet.h"
#include "net_test_util.h"
#include "serial/cellular.h"
#include "test_root.h"

namespace {

constexpr uint32_t kR = 0x8000;  // reference of R1
// Register n sits 16 reference units after register n-1, so R(1) is kR itself and R(3) is 0x8000 +
// 2 * 16 = 0x8020.
uint32_t R(uint32_t n) { return kR + (n - 1) * 16; }

void SetWord(uint32_t n, uint16_t v)
{
    uint8_t b[2];
    // The value goes into the register image low byte first, matching how the formatter and text
    // reader take bytes back out.
    PutLe16(b, v);
    PlcReg_Set(R(n), b, 16);
}

void SetDword(uint32_t n, uint32_t v)
{
    uint8_t b[4];
    // PutLe32 stores the low 16 bits first, ahead of the high 16 bits.
    PutLe32(b, v);
    PlcReg_Set(R(n), b, 32);
}

std::string B64(const std::string& in, int breaks)
{
    // Four times the e-mail buffer leaves room for the 4/3 growth of base64 plus line breaks for
    // any input these tests pass.
    uint8_t out[4 * EMAIL_BUFFER];
    // Only the n characters the encoder reports are kept, since the rest of out is never written.
    const uint32_t n = EtnEmailBase64Encd(reinterpret_cast<const uint8_t*>(in.data()), out,
                                          static_cast<uint32_t>(in.size()), breaks);
    return std::string(reinterpret_cast<char*>(out), n);
}

TEST(EmailBase64, StandardAlphabetPaddingAndLineBreaks)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
        {std::string("\0user\0pw", 8), "AHVzZXIAcHc="}, {"\xff\xfe\xfd", "//79"},
    };
    // The input with embedded zero bytes is built with an explicit length, so its NULs reach the
    // encoder and must come out as the 'A' characters of zero bits.
    for (const auto& c : cases)
        EXPECT_EQ(B64(c.in, 0), c.out) << c.in;
    // 57 bytes make one full line of 76 characters; breaks end it, and the next starts afresh.
    const std::string line(57, 'a');
    // 57 bytes is 19 groups of three, each giving four characters, so 76 characters and no
    // padding.
    const std::string one = B64(line, 0);
    ASSERT_EQ(one.size(), 76u);
    EXPECT_EQ(B64(line, 1), one + "\r\n");
    // The two bytes left over start a new line and take one '=' of padding. By the same count, the
    // 912 bytes below make 1216 characters, which is 16 lines of 76, and each line ends in a CRLF,
    // adding 32 bytes.
    EXPECT_EQ(B64(line + "ab", 1), one + "\r\nYWI=");
    // 912 bytes, the attachment read, fill whole lines.
    EXPECT_EQ(B64(std::string(912, 'x'), 1).size(), 1216u + 32u);
}

std::string Format(EmailVariable v, uint32_t value, bool* fits = nullptr)
{
    // The value sits little-endian in the first four bytes of a zeroed 36-byte register image,
    // which is the form EtnEmailFormatValue reads.
    uint8_t raw[36] = {};
    PutLe32(raw, value);
    char out[40] = {};
    size_t n = 0;
    const bool ok = EtnEmailFormatValue(v, raw, out, &n);
    if (fits)
        *fits = ok;
    // When the formatter returns false, the contents of out are not used. A marker string is
    // returned instead, so the text cases can tell a refusal apart from an empty field.
    return ok ? std::string(out, n) : std::string("<no fit>");
}

uint32_t FloatBits(float f)
{
    uint32_t u;
    // memcpy copies the float's bit pattern into an integer, so float fields get the same raw
    // bytes the registers would hold.
    std::memcpy(&u, &f, sizeof u);
    return u;
}

TEST(EmailValueField, TypesWidthsPointsAndAlignment)
{
    // The expected texts pin down each type. With one bit and type 0 the field reads " ON" or
    // "OFF", three characters even when W is 9. Type 1 gives binary digits, type 2 lowercase hex,
    // and types 3 and 5 are signed at their bit width, so 0xFF in 8 bits reads -1. Type 6 is
    // unsigned 32-bit, type 7 is float, type 9 is dotted address and type 10 is empty. Align 0
    // pads on the left with blanks, 1 on the right, and 2 with zeros after the sign.
    const struct {
        EmailVariable v;
        uint32_t value;
        const char* text;
    } cases[] = {
        // ref, bits, type, W, align, point
        {{0, 1, 0, 0, 0, 0}, 1, " ON"},
        {{0, 1, 0, 9, 0, 0}, 0, "OFF"},
        {{0, 16, 1, 8, 0, 0}, 5, "     101"},
        {{0, 16, 1, 4, 0, 0}, 0, "   0"},
        {{0, 16, 2, 4, 0, 0}, 0xBEEF, "beef"},
        {{0, 8, 3, 4, 0, 0}, 0xFF, "  -1"},
        {{0, 16, 3, 6, 0, 0}, 0xFFFE, "    -2"},
        {{0, 16, 4, 4, 0, 0}, 7, "   7"},
        {{0, 16, 4, 4, 2, 0}, 7, "0007"},
        {{0, 16, 4, 4, 1, 0}, 7, "7   "},
        {{0, 16, 4, 4, 0, 2}, 5, "0.05"},
        {{0, 16, 4, 3, 0, 1}, 5, ".05"},
        {{0, 16, 4, 6, 0, 4}, 12345, "123.45"},
        {{0, 32, 5, 8, 0, 0}, static_cast<uint32_t>(-70000), "  -70000"},
        {{0, 32, 5, 8, 2, 0}, static_cast<uint32_t>(-70), "-0000070"},
        {{0, 32, 6, 10, 0, 0}, 3000000000u, "3000000000"},
        {{0, 32, 7, 6, 0, 4}, FloatBits(12.345678f), " 12.34"},
        {{0, 32, 7, 4, 0, 0}, FloatBits(12.5f), "  12"},
        {{0, 32, 7, 4, 1, 1}, FloatBits(0.5f), ".500"},
        {{0, 32, 9, 15, 0, 0}, 0xC0A80011, "   192.168.0.17"},
        {{0, 32, 10, 4, 0, 0}, 1, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Format(c.v, c.value), c.text) << int(c.v.type) << " " << c.value;
    // Values wider than their field do not fit.
    const struct {
        EmailVariable v;
        uint32_t value;
    } wide[] = {
        {{0, 16, 4, 3, 0, 0}, 1234},
        {{0, 16, 4, 4, 0, 2}, 1234},  // 12.34 needs five
        {{0, 32, 9, 7, 0, 0}, 0xC0A80011},
        {{0, 32, 7, 3, 0, 1}, FloatBits(123.0f)},
    };
    for (const auto& c : wide) {
        bool fits = true;
        Format(c.v, c.value, &fits);
        EXPECT_FALSE(fits) << int(c.v.type) << " " << c.value;
    }
}

TEST(EmailValueField, TextFieldReadsItsCharactersFromTheRegisters)
{
    // Type 8 with W 5 takes the first five raw bytes as characters, so the sixth byte 'z' is left
    // out.
    EmailVariable v {0, 0, 8, 5, 0, 0};
    uint8_t raw[36] = {'L', 'O', 'T', '-', '7', 'z'};
    char out[40];
    size_t n = 0;
    ASSERT_TRUE(EtnEmailFormatValue(v, raw, out, &n));
    EXPECT_EQ(std::string(out, n), "LOT-7");
    // A control character of a register text never reaches the message.
    raw[1] = '\r';
    // The carriage return comes out as a blank in the same place, so the field keeps its width.
    ASSERT_TRUE(EtnEmailFormatValue(v, raw, out, &n));
    EXPECT_EQ(std::string(out, n), "L T-7");
}

std::string Apply(const std::string& text, const std::string& list, const std::vector<EmailVariable>& vars,
                  uint32_t begin, uint32_t* end)
{
    // Positions in the list count from the start of the whole text, while the buffer holds only
    // [begin, end). The call gets begin so it can map one onto the other, and it may lower *end.
    std::string piece = text.substr(begin, *end - begin);
    EtnEmailApplyPlaceholders(list.data(), list.size(), vars.data(), vars.size(), piece.data(), begin, end);
    // Only the part up to the possibly lowered end is returned, which is what would be sent as
    // this piece.
    return piece.substr(0, *end - begin);
}

TEST(EmailPlaceholders, FieldsWrittenOverTheirPlaceholdersWithinTheTextAndTables)
{
    SetWord(1, 42);
    SetWord(2, 65000);
    SetDword(3, 0xC0A80001);
    // Variable 1 at width 3 cannot hold 65000. The expected texts show that its placeholder run is
    // then filled with '>'.
    const std::vector<EmailVariable> vars = {
        {R(1), 16, 4, 4, 0, 0},
        {R(2), 16, 4, 3, 0, 0},  // 65000 does not fit three characters
        {R(3), 32, 9, 11, 0, 0},
    };
    const std::string text = "Level xxxx, speed XXX. End";
    const struct {
        const char* list;
        const char* out;
    } cases[] = {
        {"6:0:18:1:", "Level   42, speed >>>> End"},  // "." is a placeholder character too
        {":6:0:", "Level   42, speed XXX. End"},         // a leading ":" counts for nothing
        {"6:0:::18:1:", "Level   42, speed >>>> End"},   // a third ":" ends an entry
        {"6:7:18:9:", "Level xxxx, speed XXX. End"},     // indexes past the variable table
        {"600:0:99999999999:1:", "Level xxxx, speed XXX. End"},  // positions past the text
        {"6:0", "Level xxxx, speed XXX. End"},           // an entry without its end
    };
    for (const auto& c : cases) {
        // With no field reaching past the end of the text, end must come back unchanged in every
        // case.
        uint32_t end = static_cast<uint32_t>(text.size());
        EXPECT_EQ(Apply(text, c.list, vars, 0, &end), c.out) << c.list;
        EXPECT_EQ(end, text.size());
    }
    // A field that would reach past the piece ends the piece before it; the next piece has it.
    uint32_t end = 8;
    EXPECT_EQ(Apply(text, "6:0:", vars, 0, &end), "Level ");
    EXPECT_EQ(end, 6u);
    end = static_cast<uint32_t>(text.size());
    EXPECT_EQ(Apply(text, "6:0:", vars, 6, &end), "  42, speed XXX. End");
    // The cut comes first: a field listed after the one that ends the piece still gets its value.
    end = 20;
    // The field at 18 runs to 21, past an end of 20, so end drops to 18. The field at 6, listed
    // after it, is still written.
    EXPECT_EQ(Apply(text, "18:1:6:0:", vars, 0, &end), "Level   42, speed ");
    EXPECT_EQ(end, 18u);
    // The list is read up to its 140th character only.
    std::string list(137, ' ');
    // 137 blanks plus "6:0:" is 141 characters. Reading stops at 140, so the entry loses its
    // closing ':' and counts as an entry without its end, leaving the text unchanged.
    list += "6:0:";
    end = static_cast<uint32_t>(text.size());
    EXPECT_EQ(Apply(text, list, vars, 0, &end), text);
}

std::string Feed(SmtpReply& r, const std::string& s, size_t* used = nullptr)
{
    // SmtpReplyFeed returns how many bytes it consumed. Anything after a finished reply is left
    // for the next reply, and Feed returns that tail.
    const size_t n = SmtpReplyFeed(r, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    if (used)
        *used = n;
    return s.substr(n);
}

TEST(SmtpReplyParser, LinesCodesCapabilitiesAndWhatBelongsToTheNextReply)
{
    // The ext expectations show how capabilities are matched. AUTH methods are found in either the
    // "AUTH " or "auth=" form, CRAM-MD5 sets no flag, and STARTTLSX or X-LOGIN do not count as
    // STARTTLS or LOGIN.
    const struct {
        std::string in;
        bool done, malformed;
        uint16_t code;
        uint8_t ext;
        std::string rest;
    } cases[] = {
        {"220 mail ready\r\n", true, false, 220, 0, ""},
        {"250-mail\r\n250-STARTTLS\r\n250-AUTH PLAIN LOGIN\r\n250 HELP\r\n", true, false, 250,
         SMTP_EXT_STARTTLS | SMTP_EXT_AUTH_LOGIN | SMTP_EXT_AUTH_PLAIN, ""},
        {"250-mail\r\n250-auth=login\r\n250 8BITMIME\r\n", true, false, 250, SMTP_EXT_AUTH_LOGIN, ""},
        {"250-mail\r\n250-AUTH CRAM-MD5 PLAIN\r\n250 SIZE\r\n", true, false, 250, SMTP_EXT_AUTH_PLAIN, ""},
        {"250-mail\r\n250-STARTTLSX\r\n250 X-LOGIN\r\n", true, false, 250, 0, ""},
        {"354\r\n", true, false, 354, 0, ""},
        {"250 ok\n221 bye\r\n", true, false, 250, 0, "221 bye\r\n"},      // a bare line feed ends a line
        {"250-first\r\n", false, false, 250, 0, ""},                      // continued
        {"250 ok", false, false, 0, 0, ""},                                // the line is not complete
        {"hello\r\n", true, true, 0, 0, ""},
        {"25\r\n", true, true, 0, 0, ""},
        {"250-a\r\n550 b\r\n", true, true, 550, 0, ""},                     // codes of one reply differ
        {"550 5.1.1 no such user\r\n", true, false, 550, 0, ""},
    };
    for (const auto& c : cases) {
        SmtpReply r {};
        EXPECT_EQ(Feed(r, c.in), c.rest) << c.in;
        EXPECT_EQ(bool(r.done), c.done) << c.in;
        EXPECT_EQ(bool(r.malformed), c.malformed) << c.in;
        // The code is only checked for a complete, well-formed reply, because the table's code for
        // other inputs is not something the test expects to hold.
        if (c.done && !c.malformed) {
            EXPECT_EQ(r.code, c.code) << c.in;
        }
        EXPECT_EQ(r.ext, c.ext) << c.in;
    }
}

TEST(SmtpReplyParser, ReplyInPiecesAndOverlongLines)
{
    SmtpReply r {};
    const std::string whole = "250-mail.plant.test\r\n250-STARTTLS\r\n250 OK\r\n";
    // Feeding one byte at a time checks that the parser keeps its state across calls and only
    // reports done at the final CRLF.
    for (char ch : whole) {
        EXPECT_FALSE(r.done);
        Feed(r, std::string(1, ch));
    }
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.code, 250);
    EXPECT_EQ(r.ext, SMTP_EXT_STARTTLS);

    SmtpReply l {};
    // A 5000-character continuation line is accepted, so a line longer than any buffer must not
    // mark the reply malformed.
    Feed(l, "250-" + std::string(5000, 'x') + "\r\n250 ok\r\n");
    EXPECT_TRUE(l.done);
    EXPECT_FALSE(l.malformed);
    // Continuation lines without end make a malformed reply after a bounded count.
    SmtpReply m {};
    std::string many;
    for (int i = 0; i < 300; ++i)
        many += "250-x\r\n";
    size_t used = 0;
    Feed(m, many, &used);
    EXPECT_TRUE(m.done);
    EXPECT_TRUE(m.malformed);
    // Parsing stops at the line where the bound is hit, so fewer than all 2100 bytes of the 300
    // lines are consumed.
    EXPECT_LT(used, many.size());
}

TEST(EmailText, ControlCharactersRefused)
{
    EXPECT_TRUE(EtnEmailCleanText("plc@plant.test"));
    EXPECT_TRUE(EtnEmailCleanText(""));
    // CR LF is refused, as are a lone LF, a tab and DEL, so no address can carry a second SMTP
    // command. An empty text passes.
    for (const char* bad : {"a@b\r\nRCPT TO:<x@y>", "a\nb", "a\tb", "a\x7f"})
        EXPECT_FALSE(EtnEmailCleanText(bad)) << bad;
}

TEST(EmailText, RegisterTextEndsAtZeroOrTwoBlanksAndHoldsAtMost257)
{
    const struct {
        std::string regs, text;
    } cases[] = {
        {std::string("abc\0def", 7), "abc"},
        {"one two  three", "one two"},
        {std::string(300, 'a'), std::string(257, 'a')},
    };
    for (const auto& c : cases) {
        // Each case is padded with zeros to 320 bytes and stored as 160 registers from R(100), two
        // bytes per register with the low byte first.
        std::vector<uint8_t> bytes(c.regs.begin(), c.regs.end());
        bytes.resize(320, 0);
        for (size_t i = 0; i < bytes.size(); i += 2)
            SetWord(100 + static_cast<uint32_t>(i / 2), static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8));
        EXPECT_EQ(EtnEmailGetRegStr(R(100)), c.text);
    }
    // At the end of the register image the text stops with it.
    EXPECT_LE(EtnEmailGetRegStr(R(50240)).size(), 2u);
}

// The messaging table as the programming tool writes it: an SMS section header of 100 bytes
// without SMS, then the e-mail section.
struct TableBuilder {
    // Each vector collects one table. The string area holds every text, and offsets into it are
    // what the other records store. The 52 server bytes go into the section header at byte 48, and
    // base is the address that header offsets count from.
    std::vector<uint8_t> strings;
    std::vector<uint8_t> recipients, emails, vars, index;
    uint8_t server[52] = {};
    uint32_t base = 0x1000;

    uint32_t Str(const std::string& s)
    {
        // A string's offset is its position in the string area at the moment it is appended.
        // Strings are stored without terminators.
        const auto at = static_cast<uint32_t>(strings.size());
        strings.insert(strings.end(), s.begin(), s.end());
        return at;
    }
    // Each value is written as four bytes, low byte first, like every multi-byte field of the
    // table.
    static void Le(std::vector<uint8_t>& v, uint32_t x)
    {
        for (int i = 0; i < 4; ++i)
            v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    }
    void Recipient(const std::string& address, uint8_t group)
    {
        // A recipient record is 20 bytes: the address offset, its length, 8 zero bytes, the group
        // and 3 bytes of padding. The load test relies on that size of 20.
        Le(recipients, Str(address));
        Le(recipients, static_cast<uint32_t>(address.size()));
        recipients.resize(recipients.size() + 8);
        recipients.push_back(group);
        recipients.resize(recipients.size() + 3);
    }
    void Email(const std::string& text, const std::string& subject, const std::string& path, uint8_t mode,
               uint8_t group, uint32_t trigger, const std::string& list)
    {
        // Text, subject and path are stored back to back, so one offset and the three lengths
        // locate all of them.
        const uint32_t at = Str(text + subject + path);
        Le(emails, at);
        Le(emails, static_cast<uint32_t>(text.size()));
        emails.push_back(group);
        emails.push_back(static_cast<uint8_t>(subject.size()));
        emails.push_back(static_cast<uint8_t>(path.size()));
        emails.push_back(mode);
        Le(emails, trigger);
        // Each e-mail's placeholder list goes into the index table in the same order as the e-mail
        // records, 8 bytes per entry.
        Le(index, Str(list));
        Le(index, static_cast<uint32_t>(list.size()));
    }
    void Var(uint32_t ref, uint8_t bits, uint8_t type, uint8_t w, uint8_t align, uint8_t point)
    {
        Le(vars, ref);
        // A variable record is 12 bytes: the reference, then bits, type, width, align and point,
        // then three zero bytes.
        for (uint8_t b : {bits, type, w, align, point, uint8_t(0), uint8_t(0), uint8_t(0)})
            vars.push_back(b);
    }
    std::vector<uint8_t> Build()
    {
        std::vector<uint8_t> sec(100);
        // A section position p maps to base + p - 100, so the first byte after the 100-byte
        // section header sits at base.
        const auto off = [&](size_t pos) { return static_cast<uint32_t>(base + pos - 100); };
        std::memcpy(sec.data() + 48, server, sizeof server);
        sec.insert(sec.end(), recipients.begin(), recipients.end());
        const size_t emails_at = sec.size();
        sec.insert(sec.end(), emails.begin(), emails.end());
        const size_t vars_at = sec.size();
        sec.insert(sec.end(), vars.begin(), vars.end());
        // The index table gets no header field of its own; it sits directly after the variable
        // table.
        sec.insert(sec.end(), index.begin(), index.end());
        const size_t strings_at = sec.size();
        sec.insert(sec.end(), strings.begin(), strings.end());
        // The size at byte 0 is written last, after all records and strings have been appended, so
        // it covers the whole section.
        PutLe32(&sec[0], static_cast<uint32_t>(sec.size()));
        PutLe32(&sec[4], EMAIL_MARKER);
        PutLe32(&sec[8], base);
        PutLe32(&sec[12], static_cast<uint32_t>(recipients.size()));
        PutLe32(&sec[20], 0);
        PutLe32(&sec[24], off(emails_at));
        PutLe32(&sec[28], static_cast<uint32_t>(emails.size()));
        PutLe32(&sec[32], off(vars_at));
        PutLe32(&sec[36], static_cast<uint32_t>(vars.size()));
        PutLe32(&sec[40], off(strings_at));
        // The table starts with a 100-byte SMS section that holds only its size and tag. The
        // e-mail section follows it.
        std::vector<uint8_t> table(100);
        PutLe32(&table[0], 100);
        PutLe32(&table[4], 0x4E4F534D);
        table.insert(table.end(), sec.begin(), sec.end());
        return table;
    }
};

std::string Compose(const EmailTable& t, uint32_t email, int multipart)
{
    std::string out;
    EmailCompose c {&t, email, 0, "plc@plant.test", 14, {5, 4, 3, 2, 1, 2026}};
    // The sink appends every block to out and returns true, so composing never stops on a write
    // failure.
    const bool ok = EtnEmailPutMessage(c, multipart, {&out, [](void* ctx, const uint8_t* d, uint32_t n) {
                                                          static_cast<std::string*>(ctx)->append(
                                                              reinterpret_cast<const char*>(d), n);
                                                          return true;
                                                      }});
    EXPECT_TRUE(ok);
    return out;
}

TEST(EmailMessage, HeadersTextWithValuesAndDotStuffing)
{
    SetWord(1, 42);
    TableBuilder b;
    b.Recipient("ops@plant.test", 1);
    // A blank in an address ends it, so only "night" is sent.
    b.Recipient("night shift@plant.test", 1);  // cut at the blank
    b.Recipient("other@plant.test", 2);
    b.Recipient("boss@plant.test", 1);
    b.Var(R(1), 16, 4, 4, 0, 0);
    b.Email("Level xxxx\r\n.\r\n..two\r\nend", "Alarm\r\nBcc: x@y", "", 0, 1, R(10), "6:0:");
    const std::vector<uint8_t> table = b.Build();
    EmailTable t;
    ASSERT_TRUE(EtnEmailLoadTable(table.data(), static_cast<uint32_t>(table.size()), &t));
    EXPECT_EQ(t.recipients, 4u);
    EXPECT_EQ(t.emails, 1u);
    // Group 1 takes three of the four addresses, each followed by ';'. The CRLF in the subject
    // turns into two blanks, so no Bcc header can be injected. In the text, lines that start with
    // '.' get another '.', and a final CRLF is added.
    EXPECT_EQ(Compose(t, 0, 0),
              "Date: 02 Jan 2026 03:04:05 +0000\r\n"
              "From: plc@plant.test\r\n"
              "To: ops@plant.test;night;boss@plant.test;\r\n"
              "Subject: Alarm  Bcc: x@y\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type:text/plain; charset=US-ASCII \r\n\r\n"
              "Level   42\r\n..\r\n...two\r\nend\r\n");

    // RCPT takes one address of the group per call, and says when the table is exhausted.
    uint32_t next = 0;
    std::vector<std::string> got;
    int exhausted = 0;
    // The loop records what each call gives, including the last one. The third call both returns
    // the final address and reports that the table is exhausted.
    while (!exhausted) {
        std::string one;
        exhausted = EtnEmailPutRecipients(t, 0, 1, &next, one, EMAIL_BUFFER);
        got.push_back(one);
    }
    EXPECT_EQ(got, (std::vector<std::string> {"ops@plant.test", "night", "boss@plant.test"}));
}

TEST(EmailMessage, MultipartHeadersAndLongTextCutAfterTenPieces)
{
    TableBuilder b;
    b.Recipient("ops@plant.test", 0);
    const std::string text(20000, 'a');
    // Mode 4 with a path and multipart set sends the MIME multipart form. The 20000-character text
    // is longer than ten pieces can carry.
    b.Email(text, "S", "A:\\LOGS\\", 4, 0, R(10), "");
    const std::vector<uint8_t> table = b.Build();
    EmailTable t;
    ASSERT_TRUE(EtnEmailLoadTable(table.data(), static_cast<uint32_t>(table.size()), &t));
    const std::string m = Compose(t, 0, 1);
    EXPECT_NE(m.find("Content-Type: multipart/mixed;\r\n\tboundary=\"TqOLuVKO__DW_OKVuLOqT\"\r\n\r\n"
                     "This is a message with multiple parts in MIME format.\r\n\r\n--TqOLuVKO__DW_OKVuLOqT\r\n"
                     "Content-Type:text/plain; charset=US-ASCII \r\n\r\n"),
              std::string::npos);
    // The body starts after the blank line that ends the text part's headers, at the first "aaa".
    const size_t body = m.find("\r\n\r\naaa") + 4;
    const size_t sent = m.size() - body;
    EXPECT_LT(sent, text.size());
    // At most ten pieces are sent, each a little under EMAIL_BUFFER, so the text sent is shorter
    // than the whole but longer than ten pieces less 400 bytes each.
    EXPECT_GT(sent, 10u * (EMAIL_BUFFER - 400));
    EXPECT_EQ(m.substr(body), std::string(sent, 'a'));
}

TEST(EmailTable, SectionsAndTablesOutsideTheBlockRefused)
{
    TableBuilder b;
    b.Recipient("ops@plant.test", 0);
    b.Email("x", "s", "", 0, 0, R(10), "");
    const std::vector<uint8_t> good = b.Build();
    EmailTable t;
    ASSERT_TRUE(EtnEmailLoadTable(good.data(), static_cast<uint32_t>(good.size()), &t));
    const struct {
        size_t at;
        uint32_t value;
    } breaks[] = {
        {0, 0xFFFFFF00},            // e-mail section beyond the block
        {100, 152},                 // section too short
        {100, 0x100000},            // section longer than the block
        {104, 0x12345678},          // marker
        {100 + 28, 0x10000},        // e-mail table past the section
        {100 + 24, 0},              // e-mail table before the base
        {100 + 36, 0xFFFFFFF0},     // variable table past the section
    };
    // Each case changes one 32-bit header field of a table that loads. Every change must make the
    // load fail instead of letting the reader go out of the block.
    for (const auto& c : breaks) {
        std::vector<uint8_t> bad = good;
        PutLe32(&bad[c.at], c.value);
        EXPECT_FALSE(EtnEmailLoadTable(bad.data(), static_cast<uint32_t>(bad.size()), &t)) << c.at;
    }
    // A recipient count beyond the section is cut to what it holds.
    std::vector<uint8_t> many = good;
    // The recipient field holds a byte count, 20 per record. Setting it to 100000 records must cut
    // the count so every record still lies inside the section.
    PutLe32(&many[100 + 12], 20 * 100000);
    ASSERT_TRUE(EtnEmailLoadTable(many.data(), static_cast<uint32_t>(many.size()), &t));
    EXPECT_LE(100 + 20 * t.recipients, t.len);
    // Texts outside the string area are not read.
    EXPECT_EQ(EtnEmailString(t, 0xFFFFFFF0, 32), nullptr);
    EXPECT_EQ(EtnEmailString(t, 0, 0x7FFFFFFF), nullptr);
}

// ---- the client on loopback ----------------------------------------------------------------

// A mail server on the test's loopback that answers each command line by the first rule whose
// prefix it starts with, and keeps everything it received.
struct FakeSmtp {
    // The listener is set up by Start. conn is the one accepted client, and -1 means none. got
    // keeps every byte received across all connections, while line keeps the partial line until
    // its LF.
    int listener = -1, conn = -1;
    uint16_t port = 0;
    int connections = 0;
    bool closed = false;  // the client hung up
    std::string got, line;
    std::vector<std::pair<std::string, std::string>> rules;

    bool Start()
    {
        // The listener is nonblocking, so Step can be called on every pass without waiting for a
        // client.
        listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        // Port 0 lets the kernel pick a free port, and getsockname then reads back the one it
        // chose.
        a.sin_addr.s_addr = htonl(0x7F000001);
        socklen_t n = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return false;
        port = ntohs(a.sin_port);
        return true;
    }
    void Say(const std::string& text) { send(conn, text.data(), text.size(), MSG_NOSIGNAL); }
    void Step()
    {
        if (conn < 0) {
            // A new connection is only accepted after the previous one has closed, and each
            // accepted connection is counted and greeted with 220.
            conn = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (conn < 0)
                return;
            ++connections;
            closed = false;
            Say("220 test ESMTP\r\n");
        }
        char b[4096];
        // A nonblocking recv with no data returns a negative value, and the loop below then does
        // nothing. Only 0, an orderly close by the client, ends the connection.
        const ssize_t n = recv(conn, b, sizeof b, 0);
        if (n == 0) {
            close(conn);
            conn = -1;
            closed = true;
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            got.push_back(b[i]);
            line.push_back(b[i]);
            if (b[i] != '\n')
                continue;
            // Rules are tried in order and the first prefix that starts the line wins. A line
            // matching no rule gets no answer, which the tests use to make the client wait.
            for (const auto& [prefix, reply] : rules)
                if (line.rfind(prefix, 0) == 0) {
                    Say(reply);
                    break;
                }
            line.clear();
        }
    }
    ~FakeSmtp()
    {
        if (conn >= 0)
            close(conn);
        if (listener >= 0)
            close(listener);
    }
};

class EmailClient : public ::testing::Test {
protected:
    FakeSmtp server;

    void SetUp() override
    {
        // Tests are skipped when the loopback network cannot be started, so they never fail for
        // lack of it.
        const std::string why = nettest::StartOnLoopback();
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(server.Start());
        Enet_IpInstance[0].nx_ip_address = 0x7F000001;
        Enet_LinkUp[0] = 1;
        SR_Put(5, 2);
    }

    // The messaging table with one e-mail to ops@plant.test, sent while M1 is set; status in R50.
    static void Load(uint16_t port, uint8_t options = 0)
    {
        // The server block starts with the status register R(50) at byte 0. It holds the server
        // address at 24, the port at 36, the from-address offset at 8 with its length of 14 at 41,
        // and the options at 46.
        TableBuilder b;
        PutLe32(b.server, R(50));
        PutLe32(b.server + 24, 0x7F000001);
        PutLe16(b.server + 36, port);
        PutLe32(b.server + 8, b.Str("plc@plant.test"));
        b.server[41] = 14;
        b.server[46] = options;
        b.Recipient("ops@plant.test", 1);
        b.Email("text", "subject", "", 0, 1, Trigger(), "");
        const std::vector<uint8_t> table = b.Build();
        std::memcpy(sms_table_bl.data, table.data(), table.size());
        sms_table_bl.size = static_cast<uint32_t>(table.size());
        // The table is copied into the messaging block along with its size and a CRC16 over the
        // same bytes.
        sms_table_bl.check = crc16(table.data(), table.size());
    }
    // The trigger is the first M bit, and the test sets or reads it one bit wide.
    static uint32_t Trigger() { return plc_regions[REG_M].first; }
    static void SetTrigger(uint8_t on) { PlcReg_Set(Trigger(), &on, 1); }
    static uint8_t TriggerBit()
    {
        uint8_t v = 0;
        PlcReg_Get(&v, Trigger(), 1);
        return v;
    }

    void Pass(int caller)
    {
        // Each pass runs the client's scan first, then the network thread and then one server
        // step, so data sent in a pass can be answered in the same pass.
        EtnEmailScan(caller);
        EnetThread(0);
        server.Step();
    }
    bool RunUntil(const std::function<bool()>& pred, int caller = 1)
    {
        return nettest::RunUntil([&] { Pass(caller); }, pred, std::chrono::seconds(20));
    }
};

TEST_F(EmailClient, HandshakeThatNeverEndsTimesOutAtTheTlsStep)
{
    const BoardSsl* ssl = nullptr;
    if (Board_SslLoad(&ssl) != BOARD_SSL_OK)
        GTEST_SKIP() << "no TLS library";
    // The server accepts STARTTLS but never speaks TLS, so the client stays in its handshake step.
    server.rules = {{"EHLO", "250-test\r\n250 STARTTLS\r\n"}, {"STARTTLS", "220 go ahead\r\n"}};
    Load(server.port);
    ASSERT_EQ(EtnEmailInit(&Enet_IpInstance[0], &EnetPacketPoolCtrl), NX_SUCCESS);
    SetTrigger(1);
    // The server took STARTTLS and then says nothing: the client goes on calling the handshake.
    ASSERT_TRUE(RunUntil([] { return EtnEmailState().step == 15; })) << server.got;
    EXPECT_EQ(server.got.substr(0, 5), "EHLO ");
    EXPECT_NE(server.got.find("STARTTLS\r\n"), std::string::npos);
    // Ten ticks short of EMAIL_TIMEOUT, twenty more passes must leave the step unchanged and the
    // status empty.
    FakeClock::AdvanceTicks(EMAIL_TIMEOUT - 10);
    for (int i = 0; i < 20; ++i)
        Pass(1);
    EXPECT_EQ(EtnEmailState().step, 15);
    EXPECT_EQ(EtnEmailState().status, 0u);
    FakeClock::AdvanceTicks(10);
    ASSERT_TRUE(RunUntil([] { return EtnEmailState().last_status != 0; }));
    // Once the last ten ticks pass, the timeout is recorded with the step counted from 7, so 15 -
    // 7 = 8 in the step field. The trigger stays set, so the e-mail is still pending.
    EXPECT_EQ(EtnEmailState().last_status, EMS_REPLY_TIMEOUT | (15u - 7) << EMS_STEP_SHIFT);
    EXPECT_EQ(TriggerBit(), 1);
    // The connection is given up.
    ASSERT_TRUE(RunUntil([&] { return server.closed; }));
}

TEST_F(EmailClient, RestartBitClosesTheDialogueAndTheEmailGoesOnANewConnection)
{
    server.rules = {{"EHLO", "250 test\r\n"}};  // MAIL FROM is never answered
    Load(server.port);
    ASSERT_EQ(EtnEmailInit(&Enet_IpInstance[0], &EnetPacketPoolCtrl), NX_SUCCESS);
    SetTrigger(1);
    ASSERT_TRUE(RunUntil([&] { return server.got.find("MAIL FROM:<plc@plant.test>\r\n") != std::string::npos; }));
    EXPECT_EQ(EtnEmailConnCnt(), 1u);
    // One step per call until the close is done; then it rearms for the next restart.
    int calls = 0;
    // Each EtnEmailDiscnt call takes one step of the close and returns 1 once the close is done. A
    // hundred calls bound the wait.
    while (EtnEmailDiscnt() != 1)
        ASSERT_LT(++calls, 100);
    EXPECT_EQ(EtnEmailState().step, 29);
    EXPECT_EQ(EtnEmailConnCnt(), 0u);
    // Caller 0 drives the passes here until the fake server sees the client hang up.
    ASSERT_TRUE(RunUntil([&] { return server.closed; }, 0));
    EXPECT_EQ(TriggerBit(), 1);
    EXPECT_EQ(EtnEmailDiscnt(), 1) << "rearmed: a second restart closes again";
    // The e-mail was not sent: it goes again, on a new connection.
    server.rules = {{"EHLO", "250 test\r\n"}, {"MAIL", "250 ok\r\n"}, {"RCPT", "250 ok\r\n"}, {"DATA", "354 go\r\n"},
                    {".", "250 queued\r\n"}};
    // With every command now answered, success clears the trigger. The second connection count
    // shows the retry opened a new connection.
    ASSERT_TRUE(RunUntil([] { return TriggerBit() == 0; })) << server.got;
    EXPECT_EQ(server.connections, 2);
    EXPECT_EQ(EtnEmailState().last_status, 0u);
}

TEST_F(EmailClient, PendingModemConnectionIsNoFailureUntilItsTimeOut)
{
    // EMO_MODEM sends the connection over the modem path. Nothing reaches the loopback server,
    // which is checked at the end.
    Load(server.port, EMO_MODEM);
    ASSERT_EQ(EtnEmailInit(&Enet_IpInstance[0], &EnetPacketPoolCtrl), NX_SUCCESS);
    // The controller scan notices the new table and drives the modem path from then on; the
    // supervisor leaves it alone.
    ASSERT_TRUE(RunUntil([] { return EtnEmailState().flags & 0x02; }, 0));
    SetTrigger(1);
    ASSERT_TRUE(RunUntil([] { return EtnEmailState().step == 10; }, 0));
    // The modem is not ready: its socket does not come up. The attempt waits, with nothing in
    // the status, for 60 s; the supervisor's calls change nothing.
    for (int i = 0; i < 50; ++i) {
        EtnEmailScan(1);
        EtnEmailScan(0);
        // Fifty steps of (EMAIL_TIMEOUT - 100) / 50 ticks total at most EMAIL_TIMEOUT - 100, which
        // stays inside the connect timeout.
        FakeClock::AdvanceTicks((EMAIL_TIMEOUT - 100) / 50);
    }
    EXPECT_EQ(EtnEmailState().step, 10);
    EXPECT_EQ(EtnEmailState().status, 0u);
    FakeClock::AdvanceTicks(200);
    ASSERT_TRUE(RunUntil([] { return EtnEmailState().last_status != 0; }, 0));
    // The extra 200 ticks pass the timeout. The status combines the connection and connect-timeout
    // flags with step 10 - 7 = 3 and code 2.
    EXPECT_EQ(EtnEmailState().last_status,
              EMS_CONNECTION | EMS_CONNECT_TIMEOUT | (10u - 7) << EMS_STEP_SHIFT | 2u << EMS_CODE_SHIFT);
    EXPECT_EQ(TriggerBit(), 1);
    EXPECT_EQ(server.connections, 0) << "nothing went over the Ethernet";
}

TEST_F(EmailClient, AttemptStillClosingWhenRunModeIsEnteredAgainLeavesNoStatus)
{
    Load(server.port, EMO_MODEM);
    ASSERT_EQ(EtnEmailInit(&Enet_IpInstance[0], &EnetPacketPoolCtrl), NX_SUCCESS);
    SetTrigger(1);
    ASSERT_TRUE(RunUntil([] { return EtnEmailState().step == 10; }, 0));
    // One pass before and one after a full EMAIL_TIMEOUT of ticks is enough to make the connect
    // attempt fail.
    Pass(0);
    FakeClock::AdvanceTicks(EMAIL_TIMEOUT);
    Pass(0);
    ASSERT_NE(EtnEmailState().status, 0u);
    // The attempt failed while the modem still holds its socket: the close waits for the modem.
    socket_info_st[2].state = MSS_ACTIVE;
    ASSERT_TRUE(RunUntil([] { return EtnEmailState().supervision == 3; }, 0));
    for (int i = 0; i < 5; ++i)
        Pass(0);
    EXPECT_NE(nettest::Word(R(50)), 0);
    // SR 5 goes to 0 and back to 2 while the close is still waiting for the modem socket.
    SR_Put(5, 0);
    Pass(0);
    SR_Put(5, 2);
    Pass(0);
    socket_info_st[2].state = MSS_FREE;
    SetTrigger(0);
    ASSERT_TRUE(RunUntil([] { return EtnEmailState().supervision == 1; }, 0));
    for (int i = 0; i < 5; ++i)
        Pass(0);
    // After the socket is freed and the trigger cleared, neither last_status nor R50 may still
    // hold the failed attempt's status.
    EXPECT_EQ(EtnEmailState().last_status, 0u);
    EXPECT_EQ(nettest::Word(R(50)), 0);
}

TEST(EmailHostText, NamesQuotedForTheModemOthersRefused)
{
    char out[64];
    ASSERT_TRUE(EtnEmailHostText("mail.plant.test", out, sizeof out));
    // A valid name comes back wrapped in double quotes.
    EXPECT_STREQ(out, "\"mail.plant.test\"");
    // The name is refused if it is empty, holds a quote, CR/LF or a blank, or is 40 characters
    // long. 39 characters are accepted.
    for (const std::string& bad : {std::string(), std::string("mail\".plant"), std::string("mail\r\nAT+CMGS"),
                                  std::string("a b"), std::string(40, 'a')})
        EXPECT_FALSE(EtnEmailHostText(bad, out, sizeof out)) << bad;
    EXPECT_TRUE(EtnEmailHostText(std::string(39, 'a'), out, sizeof out));
    // "abc" with its two quotes and terminator needs 6 bytes, more than the 5 given.
    EXPECT_FALSE(EtnEmailHostText("abc", out, 5)) << "no room for the quotes";
}

// ---- the dialogue's TLS hooks ----

// A TLS session between a client and a server of the test over a socket pair, neither waiting,
// the server's certificate made with openssl in a scratch folder.
class EmailTlsHooks : public ::testing::Test {
protected:
    // root is a scratch folder that holds the key and certificate. fds[0] belongs to the server
    // session and fds[1] to the client, and TearDown releases each one that was made.
    ScratchRoot root;
    const BoardSsl* ssl = nullptr;
    int fds[2] = {-1, -1};
    void* client_ctx = nullptr;
    void* server_ctx = nullptr;
    void* client = nullptr;
    void* server = nullptr;

    void SetUp() override
    {
        if (Board_SslLoad(&ssl) != BOARD_SSL_OK)
            GTEST_SKIP() << "no TLS library";
        const std::string key = root.path() + "/smtp.key", cert = root.path() + "/smtp.pem";
        // The certificate is a self-signed P-256 one, valid for two days, and made by the openssl
        // command line. The tests are skipped when that command fails.
        const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                 "-subj /CN=smtp.test -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0)
            GTEST_SKIP() << "openssl cannot make a certificate";
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        server_ctx = ssl->SSL_CTX_new(ssl->TLS_server_method());
        client_ctx = ssl->SSL_CTX_new(ssl->TLS_client_method());
        ASSERT_EQ(ssl->SSL_CTX_use_certificate_file(server_ctx, cert.c_str(), SSL_FILETYPE_PEM_), 1);
        ASSERT_EQ(ssl->SSL_CTX_use_PrivateKey_file(server_ctx, key.c_str(), SSL_FILETYPE_PEM_), 1);
        server = ssl->SSL_new(server_ctx);
        client = ssl->SSL_new(client_ctx);
        ASSERT_EQ(ssl->SSL_set_fd(server, fds[0]), 1);
        ASSERT_EQ(ssl->SSL_set_fd(client, fds[1]), 1);
        bool client_done = false, server_done = false;
        // Both ends are nonblocking, so connect and accept are called in turns until each returns
        // 1, for at most 1000 rounds.
        for (int k = 0; k < 1000 && !(client_done && server_done); ++k) {
            client_done = client_done || ssl->SSL_connect(client) == 1;
            server_done = server_done || ssl->SSL_accept(server) == 1;
        }
        ASSERT_TRUE(client_done && server_done);
    }
    void TearDown() override
    {
        // Sessions are freed before their contexts, and descriptors still open are closed last.
        for (void* c : {client, server})
            if (c)
                ssl->SSL_free(c);
        for (void* x : {client_ctx, server_ctx})
            if (x)
                ssl->SSL_CTX_free(x);
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    // What the server reads of the client's, as far as there is.
    std::string ServerReads()
    {
        std::string got;
        char buf[4096];
        // Reading goes on until some data has arrived and a read then returns nothing, or until
        // 1000 tries have passed.
        for (int k = 0; k < 1000; ++k) {
            const int n = ssl->SSL_read(server, buf, sizeof buf);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            else if (!got.empty())
                break;
        }
        return got;
    }
};

TEST_F(EmailTlsHooks, CopyBetweenTheCallerAndTheConnection)
{
    uint8_t buf[64] = {};
    // With no session, both hooks return -1.
    EXPECT_EQ(EtnEmailTxSSL(nullptr, buf, 4), -1);
    EXPECT_EQ(EtnEmailRxSSL(nullptr, buf, sizeof buf), -1);
    // Nothing has come yet, and no room takes nothing: try again.
    EXPECT_EQ(EtnEmailRxSSL(client, buf, sizeof buf), 0);
    EXPECT_EQ(EtnEmailRxSSL(client, buf, 0), 0);

    const std::string ehlo = "EHLO plc.plant.test\r\n";
    EXPECT_EQ(EtnEmailTxSSL(client, reinterpret_cast<const uint8_t*>(ehlo.data()), static_cast<uint32_t>(ehlo.size())),
              static_cast<int>(ehlo.size()));
    EXPECT_EQ(ServerReads(), ehlo);
    // A piece never exceeds the window.
    const std::vector<uint8_t> big(3 * EMAIL_BUFFER, 'x');
    // One call sends at most EMAIL_BUFFER bytes of the 3 * EMAIL_BUFFER given and returns that
    // count, leaving the rest to the caller.
    EXPECT_EQ(EtnEmailTxSSL(client, big.data(), static_cast<uint32_t>(big.size())), static_cast<int>(EMAIL_BUFFER));
    EXPECT_EQ(ServerReads().size(), EMAIL_BUFFER);

    // The reply, into a buffer smaller than it: the rest on the next call.
    const std::string reply = "250 smtp.test\r\n";
    ASSERT_EQ(ssl->SSL_write(server, reply.data(), static_cast<int>(reply.size())), static_cast<int>(reply.size()));
    int n = 0;
    // The reply may take a few calls to arrive, so reads of 4 bytes are retried until one returns
    // data.
    for (int k = 0; k < 100 && n == 0; ++k)
        n = EtnEmailRxSSL(client, buf, 4);
    ASSERT_EQ(n, 4);
    // The 15-character reply was read 4 bytes at a time at first, so the next call returns the
    // remaining 11.
    EXPECT_EQ(EtnEmailRxSSL(client, buf + 4, sizeof buf - 4), static_cast<int>(reply.size() - 4));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), reply.size()), reply);

    // The server closes its end: the connection is gone.
    ssl->SSL_shutdown(server);
    close(fds[0]);
    fds[0] = -1;
    n = 0;
    // After the server shuts down and closes its end, the read loop ends on -1, the sign that the
    // connection is gone.
    for (int k = 0; k < 100 && n == 0; ++k)
        n = EtnEmailRxSSL(client, buf, sizeof buf);
    EXPECT_EQ(n, -1);
}

}  // namespace
