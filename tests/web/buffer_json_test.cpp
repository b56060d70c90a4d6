// Buffers, the form dictionary and the two-pass JSON writer of the web HMI server.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "web/tarvi_buffer.h"
#include "web/tarvi_callbacks.h"
#include "web/tarvi_json.h"
#include "web/tarvi_options.h"

namespace {

// Every text the server reports through the error callback lands here, so a test can check both
// how many reports a call made and their exact wording.
std::vector<std::string> g_log;
void Capture(const char* text) { g_log.emplace_back(text); }

// Each test starts from freshly initialized global options whose error callback feeds g_log, and
// ends by releasing every buffer and the options.
class WebBuffer : public ::testing::Test {
protected:
    void SetUp() override
    {
        tarvi_options_initialize();
        tarvi_global_options.error_cb = Capture;
        // Cleared after setup, so only reports made by the test body are counted.
        g_log.clear();
    }
    void TearDown() override
    {
        // Releasing every buffer, pooled ones included, means the next test starts with an empty
        // pool. PoolSizesAndOverflow relies on this when it expects its first request to find
        // nothing pooled.
        tarvi_buffer_free_all();
        tarvi_options_free();
    }
};

// Measures, then writes into exactly the measured room, as every answer writer does.
template <typename F>
std::string TwoPass(F compose)
{
    // The first call has no output area and only measures. The string is then sized to exactly
    // that count, and the second call must write the same count into it. Every JSON check built on
    // TwoPass therefore also checks that measuring and writing agree.
    const size_t n = compose(nullptr, 0);
    std::string out(n, '\0');
    EXPECT_EQ(compose(out.data(), n), n) << "measuring and writing give the same count";
    return out;
}

}  // namespace

TEST_F(WebBuffer, PoolSizesAndOverflow)
{
    // The request wants 512 bytes with a maximum of 256, so it is refused with nullptr. Exactly
    // one report is made, and it names both sizes.
    EXPECT_EQ(tarvi_buffer_get(1, 512, 256, 0), nullptr);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0], "Buffer overflow - max size 256, wants 512");

    // This record comes back marked TARVI_MAGIC_POOLED rather than TARVI_MAGIC_NEW, which shows
    // the refused request still left a record in the pool.
    TarviBuffer* b = tarvi_buffer_get(1, 4096, 4096, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->magic, TARVI_MAGIC_POOLED) << "the refused record went to the pool and came back";
    tarvi_buffer_return(b);
    // A pooled record that keeps 4096 bytes serves the same call the empty pool refused.
    b = tarvi_buffer_get(1, 512, 256, 0);
    // The pooled record keeps its own 4096-byte capacity, but its maximum is the 256 of the
    // request that took it.
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, 4096u);
    EXPECT_EQ(b->maximum, 256u);
    // Returning the same record a second time is detected and reported through the error callback.
    tarvi_buffer_return(b);
    tarvi_buffer_return(b);
    EXPECT_EQ(g_log.back(), "DEBUG: Tried to free already freed buffer");

    // With the last argument 1, the record comes back as TARVI_MAGIC_NEW with exactly the 512
    // bytes asked for. This holds even though a pooled 4096-byte record was available.
    b = tarvi_buffer_get(1, 512, 0x800000, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->magic, TARVI_MAGIC_NEW);
    EXPECT_EQ(b->capacity, 512u);
    // Per the expectation messages, growing a 512-byte record to hold 600 rounds the need up to
    // 1024 and doubles it, giving 2048. Growing to 0x90000 rounds up to 0x100000 (1 MiB) and is
    // not doubled.
    ASSERT_EQ(tarvi_buffer_grow(b, 600), 0);
    EXPECT_EQ(b->capacity, 2048u) << "1024, doubled";
    ASSERT_EQ(tarvi_buffer_grow(b, 0x90000), 0);
    EXPECT_EQ(b->capacity, 0x100000u) << "no doubling at 1 MiB";
    // The 1 MiB storage is marked with 7s before the record is returned.
    std::memset(b->data, 7, 16);
    tarvi_buffer_return(b);
    // After that return, a request for 0 bytes gets a record with no storage and capacity 0. So
    // the 1 MiB area did not stay with the pooled record, and nothing is allocated until the first
    // put.
    b = tarvi_buffer_get(1, 0, 100, 0);
    EXPECT_EQ(b->data, nullptr) << "large storage is not pooled";
    EXPECT_EQ(b->capacity, 0u);
    // Putting one byte into a record without storage succeeds (0) and gives it storage. That
    // storage is pooled on return and handed out again with its first byte 0, even though 'x' was
    // written there.
    ASSERT_EQ(tarvi_buffer_put_data(b, "x", 1), 0);
    tarvi_buffer_return(b);
    b = tarvi_buffer_get(1, 0, 100, 0);
    ASSERT_NE(b->data, nullptr);
    EXPECT_EQ(b->data[0], 0) << "pooled storage comes back zero-filled";

    g_log.clear();
    // The maximum is lowered to 8 by hand. Both 9-byte puts fail with 1, but only one report is
    // logged. Afterwards tarvi_buffer_is_overflowed answers -1, so the overflow stays recorded on
    // the buffer.
    b->maximum = 8;
    EXPECT_EQ(tarvi_buffer_put_data(b, "123456789", 9), 1);
    EXPECT_EQ(tarvi_buffer_put_data(b, "123456789", 9), 1);
    EXPECT_EQ(g_log.size(), 1u) << "reported once per buffer";
    EXPECT_EQ(tarvi_buffer_is_overflowed(b), -1);
    tarvi_buffer_return(b);
}

TEST_F(WebBuffer, ChainsFilesAndDelimiters)
{
    // A chained header record carries a separate content record. Reading runs through the header's
    // bytes and then the content's, and splitting hands the content back.
    TarviBuffer* h = tarvi_buffer_get(TARVI_BUF_HEADER_CHAINED, 64, 1024, 0);
    TarviBuffer* c = tarvi_buffer_get(TARVI_BUF_DATA, 100, 1024, 0);
    ASSERT_TRUE(h && c);
    tarvi_buffer_put_text(h, "HTTP/1.0 200 OK\r\n\r\n");
    std::string body(100, 'b');
    tarvi_buffer_put_data(c, body.data(), 100);
    ASSERT_EQ(tarvi_buffer_put_chained_content(h, c), 0);
    // The header text is 19 bytes: a 17-byte status line and a 2-byte blank line. After chaining,
    // the header counts those 19 plus the content's 100.
    EXPECT_EQ(tarvi_buffer_available_data(h), 19u + 100u);
    const uint8_t* p = nullptr;
    // With the delimiter "\r\n", get_data returns the count up to and including the first
    // delimiter. Here that is the 15-character status plus 2, giving 17.
    EXPECT_EQ(tarvi_buffer_get_data(h, &p, nullptr, 0, "\r\n", 2), 17);
    // Advancing past all 19 bytes, blank line included, makes the next read start at the content.
    tarvi_buffer_get_advance(h, 19);
    // Without a delimiter the read returns all 100 content bytes, and p points straight into the
    // content record's own storage.
    EXPECT_EQ(tarvi_buffer_get_data(h, &p, nullptr, 0, nullptr, 0), 100);
    EXPECT_EQ(p, c->data);
    tarvi_buffer_get_advance(h, 100);
    // Once header and content are both consumed, get_data answers 0.
    EXPECT_EQ(tarvi_buffer_get_data(h, &p, nullptr, 0, nullptr, 0), 0);
    // Rewinding returns the read position to the start of the header, so all 119 bytes are
    // available again.
    tarvi_buffer_rewind(h);
    EXPECT_EQ(tarvi_buffer_available_data(h), 119u);
    TarviBuffer* split = nullptr;
    // Splitting detaches the content record and leaves the header as TARVI_BUF_OWN. From here on
    // the content is returned on its own, apart from h.
    ASSERT_EQ(tarvi_buffer_split_content(h, &split), 0);
    EXPECT_EQ(split, c);
    EXPECT_EQ(h->kind, TARVI_BUF_OWN);
    tarvi_buffer_return(split);

    TarviBuffer* plain = tarvi_buffer_get(TARVI_BUF_HEADER, 64, 1024, 0);
    TarviBuffer* unlinked = tarvi_buffer_get(1, 8, 8, 0);
    // Chaining onto a plain TARVI_BUF_HEADER fails and leaves its chain empty.
    EXPECT_EQ(tarvi_buffer_put_chained_content(plain, unlinked), -1) << "only kinds 7 and 8 chain";
    EXPECT_EQ(plain->chain, nullptr);
    tarvi_buffer_return(plain);
    tarvi_buffer_return(unlinked);

    TarviBuffer* r = tarvi_buffer_get(TARVI_BUF_DATA, 64, 1024, 0);
    tarvi_buffer_put_text(r, "GET / HTTP/1.0\r\nHost");
    // The request "GET / HTTP/1.0\r\nHost" yields 16, its first line with the delimiter. The
    // unfinished "Host" after it has no delimiter yet and is not counted.
    EXPECT_EQ(tarvi_buffer_get_data(r, &p, nullptr, 0, "\r\n", 2), 16);

    // A file behind a header, read through the scratch area piece by piece.
    char path[] = "/tmp/webbufXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string content(5000, 'f');
    ASSERT_EQ(write(fd, content.data(), content.size()), 5000);
    close(fd);
    TarviBuffer* f = tarvi_buffer_get(TARVI_BUF_FILE, 64, 1024, 0);
    tarvi_buffer_put_text(f, "HDR\r\n\r\n");
    ASSERT_EQ(tarvi_buffer_put_file(f, path), 0);
    // The count covers the 7 header bytes and the 5000 file bytes together.
    EXPECT_EQ(tarvi_buffer_available_data(f), 7u + 5000u);
    uint8_t scratch[4096];
    // File bytes need somewhere to be read into, so without a scratch area the read fails with -1.
    EXPECT_EQ(tarvi_buffer_get_data(f, &p, nullptr, 0, nullptr, 0), -1) << "a file needs a scratch area";
    uint64_t total = 0;
    // Each call yields at most one scratch area's worth of bytes, and the loop advances by exactly
    // what was yielded. The 5007 total shows that the header and every file byte came out once.
    for (long n; (n = tarvi_buffer_get_data(f, &p, scratch, sizeof scratch, nullptr, 0)) > 0;) {
        total += static_cast<uint64_t>(n);
        tarvi_buffer_get_advance(f, static_cast<uint32_t>(n));
    }
    EXPECT_EQ(total, 5007u);
    // Splitting fails on a file buffer, which carries no content record to hand back.
    EXPECT_EQ(tarvi_buffer_split_content(f, &split), -1);
    // A path that cannot be opened is refused with -1.
    EXPECT_EQ(tarvi_buffer_put_file(f, "/nonexistent/file"), -1);
    tarvi_buffer_return(f);
    tarvi_buffer_return(r);
    tarvi_buffer_return(h);
    unlink(path);
}

// A reply in pieces leaves in sends of as much as the scratch area holds: whatever the area's size
// and however much each send takes, the bytes come out whole and in order.
TEST_F(WebBuffer, GatheredPiecesComeOutWholeAndInOrder)
{
    char path[] = "/tmp/webgatherXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string file_text;
    // The file cycles through a..z, so a dropped, repeated or reordered piece changes the compared
    // text.
    for (int i = 0; i < 5000; ++i)
        file_text += static_cast<char>('a' + i % 26);
    ASSERT_EQ(write(fd, file_text.data(), file_text.size()), 5000);
    close(fd);
    // The header is 41 bytes, so a reply with the file is 5041 bytes in all. With at most 7 taken
    // per send, that takes 721 sends, well under the loop's cap of 10000.
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\n";
    const std::string body(300, 'j');
    // kEmptyFile puts /dev/null behind the header, so the expected text stays the header alone.
    enum Shape { kHeaderOnly, kHeaderAndFile, kHeaderAndContent, kEmptyFile };
    struct Case {
        Shape shape;
        uint32_t scratch;  // room of one send
        uint32_t taken;    // what a send takes at most (a full socket takes less)
    };
    // Cases whose taken is smaller than scratch model a socket that accepts only part of a send.
    // With {10, 7}, each gather offers 10 bytes, only 7 are advanced, and the next gather must
    // start again at the 3 bytes not taken.
    const Case cases[] = {
        {kHeaderOnly, 16384, 16384}, {kHeaderAndFile, 16384, 16384}, {kHeaderAndFile, 4096, 4096},
        {kHeaderAndFile, 16384, 1000}, {kHeaderAndFile, 10, 7},     {kHeaderAndContent, 16384, 16384},
        {kHeaderAndContent, 50, 33},   {kEmptyFile, 16384, 16384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "shape " << c.shape << " scratch " << c.scratch << " taken " << c.taken);
        TarviBuffer* b = nullptr;
        std::string expected = head;
        if (c.shape == kHeaderOnly) {
            b = tarvi_buffer_get(TARVI_BUF_HEADER, 64, 1024, 0);
            tarvi_buffer_put_text(b, head.c_str());
        } else if (c.shape == kHeaderAndContent) {
            b = tarvi_buffer_get(TARVI_BUF_HEADER_CHAINED, 64, 1024, 0);
            tarvi_buffer_put_text(b, head.c_str());
            TarviBuffer* content = tarvi_buffer_get(TARVI_BUF_DATA, 512, 1024, 0);
            tarvi_buffer_put_text(content, body.c_str());
            ASSERT_EQ(tarvi_buffer_put_chained_content(b, content), 0);
            expected += body;
        } else {
            b = tarvi_buffer_get(TARVI_BUF_FILE, 64, 1024, 0);
            tarvi_buffer_put_text(b, head.c_str());
            ASSERT_EQ(tarvi_buffer_put_file(b, c.shape == kEmptyFile ? "/dev/null" : path), 0);
            if (c.shape == kHeaderAndFile)
                expected += file_text;
        }
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(tarvi_buffer_available_data(b), expected.size());
        std::vector<uint8_t> scratch(c.scratch);
        std::string out;
        // The cap stops a gather that never reaches 0 from looping forever.
        for (int sends = 0; sends < 10000; ++sends) {
            const long n = tarvi_buffer_gather(b, scratch.data(), c.scratch);
            // A negative count would be a failed read, and 0 means everything has been sent.
            ASSERT_GE(n, 0);
            if (n == 0)
                break;
            EXPECT_LE(n, static_cast<long>(c.scratch));
            // Only what the simulated socket took is kept and advanced past. The remainder must be
            // offered again by the next gather.
            const uint32_t sent = std::min(static_cast<uint32_t>(n), c.taken);
            out.append(reinterpret_cast<const char*>(scratch.data()), sent);
            tarvi_buffer_get_advance(b, sent);
        }
        EXPECT_EQ(out, expected);
        // After the last send the buffer holds nothing further.
        EXPECT_EQ(tarvi_buffer_available_data(b), 0u);
        tarvi_buffer_return(b);
    }
    // A file cut short under the reply: what is there, then a failed read, never bytes of nothing.
    TarviBuffer* f = tarvi_buffer_get(TARVI_BUF_FILE, 64, 1024, 0);
    tarvi_buffer_put_text(f, "H\r\n\r\n");
    ASSERT_EQ(tarvi_buffer_put_file(f, path), 0);
    // The file is cut to 100 bytes after it was attached, so the buffer still counts on 5000.
    ASSERT_EQ(truncate(path, 100), 0);
    uint8_t scratch[16384];
    // The first gather yields the 5-byte header and the 100 bytes the file still has.
    EXPECT_EQ(tarvi_buffer_gather(f, scratch, sizeof scratch), 5 + 100);
    tarvi_buffer_get_advance(f, 5 + 100);
    // The next gather fails with -1 rather than padding the missing file bytes.
    EXPECT_EQ(tarvi_buffer_gather(f, scratch, sizeof scratch), -1);
    tarvi_buffer_return(f);
    unlink(path);
}

TEST_F(WebBuffer, FormDictionaryAndUrlEncoding)
{
    // The form dictionary starts at the buffer's current length, just past "HDR". One zero-filled
    // TarviDictEntry ends it, so entry 0 does not exist.
    TarviBuffer* b = tarvi_buffer_get(TARVI_BUF_FORM, 64, 1024, 0);
    tarvi_buffer_put_text(b, "HDR");
    b->dictionary_offset = b->length;
    TarviDictEntry end {};
    tarvi_buffer_put_data(b, &end, sizeof end);
    const char *name, *value;
    uint32_t length = 9;
    // Asking for a missing entry answers -1, sets name to null and sets length to 0, overwriting
    // the 9 it held.
    EXPECT_EQ(tarvi_buffer_get_dict_entry(b, 0, &name, &value, &length), -1);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(length, 0u);
    // Emptying the data before the encoding check means b->data holds only the encoded text
    // afterwards.
    tarvi_buffer_reset_data(b);

    uint8_t error = 0;
    // Encoding "a b/~": 'a' and 'b' stay, the space becomes '+', '/' becomes %2F and '~' becomes
    // %7E. That is 1+1+1+3+3 = 9 bytes, which is also the returned count, and error stays 0.
    EXPECT_EQ(tarvi_buffer_put_urlencoded(b, "a b/~", 0, 1, &error), 9u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), b->length), "a+b%2F%7E");
    EXPECT_EQ(error, 0);
    tarvi_buffer_return(b);
}

TEST_F(WebBuffer, JsonStringsNumbersAndTimes)
{
    const std::string s = TwoPass([](char* o, size_t r) { return tarvi_json_put_string(o, r, "\f/\xC3\"\\\t", -1); });
    EXPECT_EQ(s, "\"\\u000c\\/\\u00c3\\\"\\\\\\t\"");
    // Every byte that is not printable ASCII is escaped, so that any text gives valid JSON.
    std::string all;
    for (int c = 1; c < 256; ++c)
        all += static_cast<char>(c);
    const std::string every = TwoPass([&](char* o, size_t r) { return tarvi_json_put_string(o, r, all.c_str(), -1); });
    for (const char c : every)
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(static_cast<unsigned char>(c));
    EXPECT_NE(every.find("~\\u007f\\u0080"), std::string::npos);
    EXPECT_NE(every.find("\\u00ff\""), std::string::npos);
    EXPECT_EQ(TwoPass([](char* o, size_t r) { return tarvi_json_put_string(o, r, "a\0b", 3); }), "\"a\\u0000b\"");
    // 1/3 is written with 16 significant digits and 1e20 in exponent form. NaN and negative
    // infinity become null, since JSON has no number for them.
    EXPECT_EQ(TwoPass([](char* o, size_t r) { return tarvi_json_put_real(o, r, 1.0 / 3); }), "0.3333333333333333");
    EXPECT_EQ(TwoPass([](char* o, size_t r) { return tarvi_json_put_real(o, r, 1e20); }), "1e+20");
    EXPECT_EQ(TwoPass([](char* o, size_t r) { return tarvi_json_put_real(o, r, NAN); }), "null");
    EXPECT_EQ(TwoPass([](char* o, size_t r) { return tarvi_json_put_real(o, r, -INFINITY); }), "null");
    // Under a numeric locale that writes a decimal comma, 2.5 must still come out with a point.
    // The check is skipped where that locale is not installed, and "C" is restored afterwards.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
        EXPECT_EQ(TwoPass([](char* o, size_t r) { return tarvi_json_put_real(o, r, 2.5); }), "2.5");
        std::setlocale(LC_NUMERIC, "C");
    }
    EXPECT_EQ(TwoPass([](char* o, size_t r) { return tarvi_json_put_integer(o, r, -5, 0); }), "-5");
    // With the last argument 1, -1 is written as its unsigned 32-bit value, 4294967295.
    EXPECT_EQ(TwoPass([](char* o, size_t r) { return tarvi_json_put_integer(o, r, -1, 1); }), "4294967295");
    const struct {
        TarviTimestamp t;
        const char* text;
    } times[] = {{{0, 3}, "0.000003"}, {{1, 0}, "1000"}, {{1, 2}, "1000.000002"}};
    for (const auto& c : times)
        EXPECT_EQ(TwoPass([&](char* o, size_t r) { return tarvi_json_put_timestamp(o, r, &c.t); }), c.text);
    const uint8_t bytes[] = {0x01, 0xAB};
    // The bytes 0x01 and 0xAB give the quoted upper-case text "01AB".
    EXPECT_EQ(TwoPass([&](char* o, size_t r) { return tarvi_json_put_hex_data(o, r, bytes, 2, 1); }), "\"01AB\"");

    TarviValue v {};
    v.type = TARVI_VALUE_U64;
    // 2^40 = 1099511627776 comes out whole under a "value" key, so the 64-bit payload is not cut
    // to 32 bits.
    v.payload.u64 = 1ull << 40;
    EXPECT_EQ(TwoPass([&](char* o, size_t r) { return tarvi_json_put_value(o, r, &v); }), "\"value\":1099511627776");
    // An unknown type 99 is written as null.
    v.type = 99;
    EXPECT_EQ(TwoPass([&](char* o, size_t r) { return tarvi_json_put_data_value(o, r, &v); }), "null");

    // The list ends at a pair of nulls. Language/text pairs become one object in list order.
    const TarviLocalizedText pairs[] = {{"en", "Stop"}, {"de", "Halt"}, {nullptr, nullptr}};
    EXPECT_EQ(TwoPass([&](char* o, size_t r) { return tarvi_json_put_localized_strings(o, r, pairs); }),
              "{\"en\":\"Stop\",\"de\":\"Halt\"}");
    // A single entry with no text is written as a plain string of its first field.
    const TarviLocalizedText plain[] = {{"only", nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(TwoPass([&](char* o, size_t r) { return tarvi_json_put_localized_strings(o, r, plain); }), "\"only\"");
    // The packed form is NUL-separated language and text pairs ending at an empty language. An
    // empty first language instead makes the text after it a plain string.
    const char packed[] = "en\0Stop\0de\0Halt\0\0";
    EXPECT_EQ(TwoPass([&](char* o, size_t r) { return tarvi_json_serialize_localized_strings(o, r, packed); }),
              "{\"en\":\"Stop\",\"de\":\"Halt\"}");
    const char packed_plain[] = "\0plain";
    EXPECT_EQ(TwoPass([&](char* o, size_t r) { return tarvi_json_serialize_localized_strings(o, r, packed_plain); }),
              "\"plain\"");
}

TEST_F(WebBuffer, JsonFaultsAndErrorStrings)
{
    // Four bytes hold the opening quote and "abc". The 'd' would need a fifth byte, so writing
    // stops at 4 and reports that 5 bytes are needed.
    char out[4];
    EXPECT_EQ(tarvi_json_put_string(out, sizeof out, "abcdef", -1), 4u) << "stops at the first piece that does not fit";
    ASSERT_FALSE(g_log.empty());
    EXPECT_EQ(g_log.back(),
              "Internal JSON builder error: Buffer is too small! 5 bytes needed! Please verify function: \"tarvi_json_put_string\"!");
    // Into any room, the pieces that fit whole: each plain byte, each escape as one.
    const std::string full = "\"ab\\/cd\\u0001e\"";
    const size_t ends[] = {1, 2, 3, 5, 6, 7, 13, 14, 15};
    for (size_t room = 0; room <= full.size(); ++room) {
        char area[32] = {};
        size_t fits = 0;
        // The expected count is the largest end that fits the room. Room 4 gives 3 and room 12
        // gives 7, because an escape is never written in part.
        for (size_t e : ends)
            if (e <= room)
                fits = e;
        EXPECT_EQ(tarvi_json_put_string(area, room, "ab/cd\x01" "e", -1), fits) << room;
        EXPECT_EQ(std::string(area, fits), full.substr(0, fits)) << room;
    }
    // A null text returns 0 and is reported as invalid parameters, even when only measuring.
    EXPECT_EQ(tarvi_json_put_string(nullptr, 0, nullptr, -1), 0u);
    EXPECT_EQ(g_log.back(),
              "Internal JSON builder error: Parameter of function are invalid! Please verify parameters for function: \"tarvi_json_put_string\"!");

    // Code 10000 with no callback set, a code with no text (999) and a code with built-in text
    // (454) each give their quoted string.
    EXPECT_EQ(TwoPass([](char* o, size_t r) { return tarvi_util_write_errstrings(o, r, 10000); }),
              "\"Error fetching callback not set\"");
    EXPECT_EQ(TwoPass([](char* o, size_t r) { return tarvi_util_write_errstrings(o, r, 999); }),
              "\"Cannot convert error code to an error string\"");
    EXPECT_EQ(TwoPass([](char* o, size_t r) { return tarvi_util_write_errstrings(o, r, 454); }), "\"X-TarVI is missing\"");
    // Once a simple callback is set, code 10001 takes its text from the host. The callback is
    // cleared again afterwards, so later tests see none.
    tarvi_server_set_error_callback_simple([](int) { return "host text"; });
    EXPECT_EQ(TwoPass([](char* o, size_t r) { return tarvi_util_write_errstrings(o, r, 10001); }), "\"host text\"");
    tarvi_server_set_error_callback_simple(nullptr);
}

TEST(WebOptions, DefaultsRealmAndMimeTypes)
{
    extern uint8_t crc_header[4];
    // The realm chosen by initialization follows the last byte of the external crc_header.
    crc_header[3] = 128;
    tarvi_options_initialize();
    EXPECT_STREQ(tarvi_global_options.realm, "b5TQX");
    tarvi_options_free();
    crc_header[3] = 0;
    tarvi_options_initialize();
    EXPECT_STREQ(tarvi_global_options.realm, "tarVI");
    // The defaults include a request size limit of 0x20000 (128 KiB) and the multipoint server
    // kind.
    EXPECT_EQ(tarvi_global_options.max_request_size, 0x20000u);
    EXPECT_EQ(tarvi_global_options.server_kind, TARVI_KIND_MULTIPOINT);
    // Digest authentication with no realm given keeps the current realm, while form authentication
    // clears it to null.
    tarvi_options_set_auth_options(TARVI_AUTH_DIGEST, nullptr);
    EXPECT_STREQ(tarvi_global_options.realm, "tarVI");
    tarvi_options_set_auth_options(TARVI_AUTH_FORM, nullptr);
    EXPECT_EQ(tarvi_global_options.realm, nullptr);

    const struct {
        const char* path;
        const char* type;
    } cases[] = {{"/a/b.JPG", "image/jpeg"}, {"/a/b.html", "text/html"}, {"/a.b/c", "application/octet-stream"},
                 {"/x.tar.gz", "application/octet-stream"}, {"/x.Js", "text/javascript"}, {"/noext", "application/octet-stream"}};
    for (const auto& c : cases)
        EXPECT_STREQ(tarvi_options_mimetype(c.path), c.type) << c.path;

    char path[] = "/tmp/webmimeXXXXXX";
    const int fd = mkstemp(path);
    // Lines starting with '#' and blank lines are skipped. Each other line is a type followed by
    // its extensions, and a trailing '#' comment is dropped.
    const char table[] = "# types\n\ntext/plain txt TEXT # comment\nimage/webp webp\n";
    ASSERT_EQ(write(fd, table, sizeof table - 1), static_cast<ssize_t>(sizeof table - 1));
    close(fd);
    ASSERT_EQ(tarvi_options_set_mimetypes_from_file(path), 0);
    // txt, TEXT and webp make 3 entries. "/a.text" matching TEXT shows that lookup ignores case
    // here too.
    EXPECT_EQ(tarvi_global_options.mime_count, 3u);
    EXPECT_STREQ(tarvi_options_mimetype("/a.text"), "text/plain");
    EXPECT_STREQ(tarvi_options_mimetype("/a.webp"), "image/webp");
    // Once the loaded table is in place, the built-in html entry is no longer found.
    EXPECT_STREQ(tarvi_options_mimetype("/a.html"), "application/octet-stream");
    unlink(path);
    // A table file that cannot be opened is refused with -1.
    EXPECT_EQ(tarvi_options_set_mimetypes_from_file("/nonexistent"), -1);
    tarvi_options_free();
    // Freeing the options puts the built-in table back in use.
    EXPECT_EQ(tarvi_global_options.mime_table, tarvi_builtin_mimetypes);
}
