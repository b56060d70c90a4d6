// The file request mailbox: the toggle handshake, the loaders and the clients of the
// file-instruction, data-logger, e-mail and debug-log channels, served by SYS_Update and the
// manager as in the main loop.
#include <cstring>
#include <string>

#include "core/cfmgr.h"
#include "core/command.h"
#include "core/media_test_util.h"
#include "core/plc_regs.h"
#include "core/system.h"
#include "core/util.h"

namespace {

using mediatest::H;
using mediatest::MediaRoot;

// Requests are built over the shared name and data buffers. The tests read the posted copy back
// from dpram.
class Mailbox : public ::testing::Test, protected mediatest::RequestBuffers {
protected:
    MediaRoot m;

    void SetUp() override
    {
        mediatest::StartManager();
        // The mailbox is initialised after the manager starts, so each test begins with request
        // and ack equal.
        Dpram_Init();
    }
    // Main-loop passes of the mailbox server and the manager.
    static void Passes(int n = 3)
    {
        for (int i = 0; i < n; ++i) {
            SYS_Update();
            CFM_TheLoop(0);
        }
    }
    // Reads the NUL-terminated string at a byte offset in the posted area. These tests find the
    // copied name at offset 44.
    std::string AreaName(uint32_t at) const { return reinterpret_cast<const char*>(dpram.file.area + at); }
};

TEST_F(Mailbox, WriteAndReadThroughTheFileChannel)
{
    for (int i = 0; i < 4; ++i)
        PutLe16(data + 2 * i, static_cast<uint16_t>(100 + i));
    // "$Y" in the name is replaced from SR49: 2024 gives "LOG24.CSV". The four words are written
    // as one CSV line ending in CR LF.
    std::strcpy(name, "A:\\LOG$Y.CSV");
    SR_Put(49, 2024);
    CfFileRequest w = Request(8, 4);
    w.mode = 2;
    w.w8 = 1;
    ASSERT_EQ(CF_DpramWriteFile(0, &w), CF_PENDING);
    // A second start while a request is pending is refused with CF_BUSY. CF_POLL only asks how the
    // pending request stands.
    EXPECT_EQ(CF_DpramWriteFile(0, &w), CF_BUSY);
    EXPECT_EQ(CF_DpramWriteFile(CF_POLL, &w), CF_PENDING);
    Passes();
    EXPECT_EQ(CF_DpramWriteFile(CF_POLL, &w), CF_OK);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(m.sd.Read("LOG24.CSV"), "100,101,102,103\r\n");
    EXPECT_EQ(cfm.requests, 1u) << "a write is counted";

    std::memset(data, 0, sizeof data);
    count = -1;
    CfFileRequest r = Request(8, 4);
    ASSERT_EQ(CF_DpramReadFile(0, &r), CF_PENDING);
    Passes();
    EXPECT_EQ(CF_DpramReadFile(CF_POLL, &r), CF_OK);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(GetLe16(data + 6), 103);
    // The answer's count goes to the requester's count word: 4 values, the fourth being 103 at
    // byte 6. The request record itself is not touched.
    EXPECT_EQ(r.count, 4u) << "the requester's own record is not changed";
}

TEST_F(Mailbox, NamesAreCopiedToTheFirstBlankWithCsvAddedForTypedTables)
{
    uint8_t table[4] = {0, 8, 1, 0};
    std::strcpy(name, "LOG 1.CSV");
    CfFileRequest r = Request(8, 1);
    r.w8 = CF_SUBTYPE_READ_TABLE | 2u << 16;
    r.w9 = H(table);
    ASSERT_EQ(CF_DpramReadFile(0, &r), CF_PENDING);
    // With a typed table the name is cut at its first blank and ".csv" is added: "LOG 1.CSV"
    // becomes "LOG.csv".
    EXPECT_EQ(AreaName(44), "LOG.csv");
    Passes();
    EXPECT_EQ(CF_DpramReadFile(CF_POLL, &r), CF_NOT_FOUND);
    std::strcpy(name, "A:/DATA.CSV");
    ASSERT_EQ(CF_DpramReadFile(0, &r), CF_PENDING);
    // A forward slash is turned into a backslash. This name has no blank, so it is kept whole.
    EXPECT_EQ(AreaName(44), "A:\\DATA.CSV");
    Passes();
    // Each request is polled to its end before the next one is started.
    CF_DpramReadFile(CF_POLL, &r);
    r.w8 = 0;  // without a typed table nothing is added
    std::strcpy(name, "PLAIN");
    ASSERT_EQ(CF_DpramReadFile(0, &r), CF_PENDING);
    EXPECT_EQ(AreaName(44), "PLAIN");
    Passes();
    CF_DpramReadFile(CF_POLL, &r);
}

TEST_F(Mailbox, RequestsThatDoNotFitAreNeverPosted)
{
    // 2048 words, 8192 bytes, is the most a request may move.
    CfFileRequest r = Request(3, 2048);  // 8,192 bytes fit
    r.mode = 2;
    EXPECT_EQ(CF_DpramWriteFile(0, &r), CF_PENDING);
    Passes();
    EXPECT_EQ(CF_DpramWriteFile(CF_POLL, &r), CF_OK);
    // A by-column read moves at most one value per row, not its count word's bytes.
    m.sd.Write("T.CSV", "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n");
    // Column 5 of a six-row file is read. Six values come back, the sixth at byte 10, even though
    // the request allows more.
    r = Request(5, 10u << 16);
    r.selector = static_cast<int32_t>(0x80000000u | 5u << 16);
    EXPECT_EQ(CF_DpramReadFile(0, &r), CF_PENDING);
    Passes();
    EXPECT_EQ(CF_DpramReadFile(CF_POLL, &r), CF_OK);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(GetLe16(data + 10), 6);

    const uint8_t before = dpram.file.request;
    r = Request(3, 2049);  // 8,196 bytes
    r.mode = 2;
    // One word more, 8196 bytes, is refused before anything is posted, for a write and for a read
    // alike.
    EXPECT_EQ(CF_DpramWriteFile(0, &r), CF_BAD_NAME);
    EXPECT_EQ(CF_DpramReadFile(0, &r), CF_BAD_NAME);
    char big[300];
    std::memset(big, 'N', sizeof big - 1);
    big[299] = 0;
    r = Request(5, 1);
    r.name = H(big);
    // A 299-character name cannot end inside the area, so it is refused.
    EXPECT_EQ(CF_DpramReadFile(0, &r), CF_BAD_NAME) << "a name must end inside the request area";
    uint8_t small[2];
    r = Request(5, 4);
    r.data = H(small);
    // A two-byte buffer for a four-value answer is refused too.
    EXPECT_EQ(CF_DpramReadFile(0, &r), CF_BAD_NAME) << "nor may the answer overrun the requester's buffer";
    EXPECT_EQ(dpram.file.request, before) << "nothing was posted";
    // Request still equal to ack shows that none of the refused calls flipped the request bit.
    EXPECT_EQ(dpram.file.request, dpram.file.ack);
}

// A read that fails leaves the requester's registers as they were: the mailbox's data area still
// holds what the last request put there (a write's data, a rename's new name).
TEST_F(Mailbox, AFailedReadLeavesTheRequestersRegisters)
{
    // Each case leaves the shared data area as an earlier request would. The read of a missing
    // file must not copy that data into the requester's buffer.
    struct Case {
        const char* what;
        void (*before)();
    };
    const Case cases[] = {
        {"after a write", [] { std::memset(dpram.data, 0x11, 64); }},
        {"after a rename", [] { std::strcpy(reinterpret_cast<char*>(dpram.data), "A:\\NEW.TXT"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        std::memset(data, 0x5A, 16);
        std::strcpy(name, "A:\\MISSING.CSV");
        CfFileRequest r = Request(8, 4);
        ASSERT_EQ(CF_DpramReadFile(0, &r), CF_PENDING);
        Passes();
        EXPECT_EQ(CF_DpramReadFile(CF_POLL, &r), CF_NOT_FOUND);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(data[i], 0x5A) << "byte " << i;
    }
}

TEST_F(Mailbox, RenameWaitsWhileRemovalIsRequested)
{
    m.sd.Write("OLD.TXT", "o");
    char from[] = "A:\\OLD.TXT", to[] = "A:/NEW.TXT";
    uint32_t names[2] = {H(from), H(to)};
    // While SR174 is 1 the rename stays pending for five passes and the old file stays. Clearing
    // SR174 lets it run.
    SR_Put(174, 1);
    ASSERT_EQ(CF_DpramRenameFile(0, names), CF_PENDING);
    Passes(5);
    EXPECT_EQ(CF_DpramRenameFile(CF_POLL, names), CF_PENDING);
    EXPECT_TRUE(m.sd.Exists("OLD.TXT"));
    SR_Put(174, 0);
    Passes();
    EXPECT_EQ(CF_DpramRenameFile(CF_POLL, names), CF_OK);
    EXPECT_EQ(m.sd.Read("NEW.TXT"), "o");
    uint32_t no_second[2] = {H(to), 0};
    // A copy with a zero second name is refused at once.
    ASSERT_EQ(CF_DpramCopyFile(0, no_second), CF_BAD_NAME) << "copy takes two names";
    uint32_t pair[2] = {H(to), H(from)};
    // The copy goes from NEW.TXT back to OLD.TXT, so both files exist before NEW.TXT is deleted.
    ASSERT_EQ(CF_DpramCopyFile(0, pair), CF_PENDING);
    Passes();
    EXPECT_EQ(CF_DpramCopyFile(CF_POLL, pair), CF_OK);
    EXPECT_EQ(m.sd.Read("OLD.TXT"), "o");
    uint32_t one[1] = {H(to)};
    ASSERT_EQ(CF_DpramDeleteFile(0, one), CF_PENDING);
    Passes();
    EXPECT_EQ(CF_DpramDeleteFile(CF_POLL, one), CF_OK);
    EXPECT_FALSE(m.sd.Exists("NEW.TXT"));
    // Formatting drive 1 ends with CF_NO_MEDIUM, and the card's files are untouched.
    ASSERT_EQ(CF_DpramFormatCard(1), CF_PENDING);
    Passes();
    EXPECT_EQ(CF_DpramFormatCard(1 | CF_POLL), CF_NO_MEDIUM);
    EXPECT_TRUE(m.sd.Exists("OLD.TXT"));
}

TEST_F(Mailbox, UnknownOperationsFinishWith97)
{
    // Posting on a raw channel means setting the operation and flipping the request bit. The
    // request is served once ack equals request, and an unknown operation ends with CFM_LOST.
    dpram.email.operation = 2;
    dpram.email.request ^= 1;
    Passes();
    EXPECT_EQ(dpram.email.request, dpram.email.ack);
    EXPECT_EQ(dpram.email.result, CFM_LOST);
    dpram.file.operation = 9;
    dpram.file.request ^= 1;
    Passes();
    // Polling with CF_DpramFormatCard here gives the file channel's result, whatever operation was
    // posted.
    EXPECT_EQ(CF_DpramFormatCard(CF_POLL), CFM_LOST);
}

TEST_F(Mailbox, RelocatedOffsetsOutsideTheMailboxNameNothing)
{
    dpram.file.operation = DPRAM_READ;
    // The request is written directly into the area. A name offset far outside it and a data
    // offset past the end of dpram are answered with CF_BAD_NAME.
    CfFileRequest& r = *reinterpret_cast<CfFileRequest*>(dpram.file.area);
    r = {};
    r.name = 0x00FFFFFF;
    r.data = sizeof dpram + 4;
    dpram.file.request ^= 1;
    Passes();
    EXPECT_EQ(CF_DpramFormatCard(CF_POLL), CF_BAD_NAME);
}

TEST_F(Mailbox, TheEmailChannelOpensReadsAndLists)
{
    m.sd.Write("MAIL/A.TXT", "mail body");
    m.sd.Write("MAIL/B.TXT", "b");
    static FX_FILE file;
    static char fname[] = "A:\\MAIL\\A.TXT", pattern[] = "A:\\MAIL\\*.TXT";
    static uint8_t buf[32];
    static uint32_t got;
    DpramChannel& c = dpram.email;
    // Sets the operation, drive 0 and the arguments, flips the request bit, then runs the passes.
    // It checks that the request was answered and returns the channel's result.
    auto post = [&](uint8_t op, std::initializer_list<uint32_t> args) {
        c.operation = op;
        c.drive = 0;
        std::copy(args.begin(), args.end(), c.args);
        c.request ^= 1;
        Passes();
        EXPECT_EQ(c.request, c.ack);
        return c.result;
    };
    EXPECT_EQ(post(CFDL_OPEN, {H(file), H(fname), 0}), CF_OK);
    EXPECT_EQ(post(EMAIL_READ, {H(file), H(buf), sizeof buf, H(got)}), CF_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "mail body");
    EXPECT_EQ(post(CFDL_CLOSE, {H(file)}), CF_OK);
    // The list answers with the match count in args[0]. The same count is in nElements, and the
    // entries are in pEntryTbl, with "B" second.
    EXPECT_EQ(post(EMAIL_LIST, {0, H(pattern), 0}), CF_OK);
    EXPECT_EQ(c.args[0], 2u);
    EXPECT_EQ(nElements, 2u);
    EXPECT_STREQ(pEntryTbl[1]->base, "B");
    EXPECT_EQ(post(CFDL_STATUS, {}), CF_OK);
}

TEST_F(Mailbox, TheDataLoggerClientWritesAFile)
{
    static FX_FILE file;
    static char fname[] = "A:\\DL.CSV", dir[] = "A:\\LOGS";
    static char line[] = "Date,Time\r\n";
    static uint32_t written;
    // While the make-dir request is pending, an open is refused with CF_BUSY. The result stays
    // pending until passes serve it.
    EXPECT_EQ(CFDL_MakeDir(0, H(dir)), CF_PENDING);
    EXPECT_EQ(CFDL_Open(H(file), H(fname), 2), CF_BUSY);
    EXPECT_EQ(CFDL_Result(), CF_PENDING) << "B: not measured, SR175 is 0";
    Passes();
    EXPECT_EQ(CFDL_Result(), CF_OK);
    EXPECT_EQ(CFDL_Open(H(file), H(fname), 2), CF_PENDING);
    Passes();
    EXPECT_EQ(CFDL_Result(), CF_OK);
    EXPECT_EQ(CFDL_Write(H(file), H(line), 11, H(written)), CF_PENDING);
    Passes();
    EXPECT_EQ(CFDL_Result(), CF_OK);
    EXPECT_EQ(written, 11u);
    EXPECT_EQ(CFDL_Close(H(file)), CF_PENDING);
    Passes();
    EXPECT_EQ(CFDL_Result(), CF_OK);
    EXPECT_EQ(m.sd.Read("DL.CSV"), "Date,Time\r\n");
    EXPECT_TRUE(std::filesystem::is_directory(m.sd.Path("LOGS")));
    // A card that is gone shows in SR175 while a request waits.
    SR_Put(175, 2);
    EXPECT_EQ(CFDL_GetStatus(), 2);
    CFDL_Close(H(file));
    EXPECT_EQ(CFDL_Result(), 2);
    // The free-space call reads SR176 as the free count and SR178 as the total.
    SR_PutDword(176, 123);
    SR_PutDword(178, 456);
    uint32_t total = 0, free = 0;
    EXPECT_EQ(CFDL_GetFreeSpace(0, &total, &free), 0);
    EXPECT_EQ(total, 456u);
    EXPECT_EQ(free, 123u);
    // The debug-log channel has a control block of its own.
    Passes();
    EXPECT_EQ(CFDBGL_Open(H(file), H(fname), 1), CF_PENDING);
    Passes();
    EXPECT_EQ(CFDBGL_Result(), CF_OK);
    EXPECT_EQ(CFDBGL_Close(H(file)), CF_PENDING);
    Passes();
    EXPECT_EQ(CFDBGL_Result(), CF_OK);
}

}  // namespace
