// The file instructions of a running ladder program against the simulated card and USB disk: the
// register files, renames and formats through the request mailbox and its server, the copy and
// delete workers, the channel owners and the status codes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "board/board.h"
#include "core/cfmgr.h"
#include "core/command.h"
#include "core/fx_api.h"
#include "core/media_test_util.h"
#include "core/plc_regs.h"
#include "core/system.h"
#include "ladder/file.h"
#include "ladder/ladder_test_util.h"

namespace {

using laddertest::Lo16Hi16;
using laddertest::Prog;
using laddertest::Words;
using laddertest::operator+;

constexpr uint16_t END = 9, ON = laddertest::CONTACT_ON, OFF = laddertest::CONTACT_OFF;
constexpr uint16_t FILE_CSV = 248, FILE_COPY = 249, FILE_READ = 250, FILE_WRITE = 251, FILE_RENAME = 252,
                   FILE_DELETE = 253;
constexpr uint32_t R(uint32_t n) { return 0x8000 + 16 * (n - 1); }
constexpr uint32_t RW(uint32_t n) { return 1983 + n; }
constexpr uint16_t PENDING = 0xFFFE, BUSY = 0xFFFD, DISABLED = 0xFFFC;

Words Inline(const std::string& text)
{
    Words w;
    const size_t n = text.size() + 1;
    for (size_t i = 0; i < n; i += 2)
        w.push_back(static_cast<uint16_t>(static_cast<uint8_t>(text[i]) |
                                          (i + 1 < text.size() ? static_cast<uint8_t>(text[i + 1]) << 8 : 0)));
    return Prog({Lo16Hi16(static_cast<uint32_t>(w.size())), w});
}

class FileInstr : public laddertest::LadderFixture {
protected:
    mediatest::MediaRoot m;
    void SetUp() override
    {
        LadderFixture::SetUp();
        RegTokLen_16b = 0;
        plc_reg[(ON - 1024) / 8] |= on_mask[(ON - 1024) % 8];
        mediatest::StartManager();
        Dpram_Init();
        ASSERT_EQ(Cf_Check(0), 3);
    }
    void InsertUsb()
    {
        m.usb.Insert();
        ASSERT_EQ(Cf_Check(1), 3);
    }
    // One scan of the instructions (each behind its own power word), then one pass of the
    // mailbox server and the manager.
    static void Pass(const Words& program)
    {
        const std::vector<uint8_t> image = laddertest::Bytes(program + END);
        Logic_ProgramChanged();
        EXPECT_EQ(LogicUpdate(image.data(), static_cast<uint32_t>(image.size())), -1);
        SYS_Update();
        CFM_TheLoop(0);
    }
    // Passes until the status word leaves -2 (bounded: a worker gets 20 s on a loaded machine).
    static uint16_t Settle(const Words& program, uint32_t status_word)
    {
        for (int i = 0; i < 4000; ++i) {
            Pass(program);
            if (Reg_Word(status_word) != PENDING)
                return Reg_Word(status_word);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return Reg_Word(status_word);
    }
};

Words Write(uint16_t channel, uint8_t mode, uint8_t options, uint32_t data, uint16_t type, uint32_t per_line,
            uint32_t count, uint32_t status, const Words& name)
{
    return Prog({{FILE_WRITE, channel, static_cast<uint16_t>(mode | options << 8)}, Lo16Hi16(data), {type},
                 Lo16Hi16(per_line), Lo16Hi16(count), Lo16Hi16(status), name});
}
Words Read(uint16_t channel, uint8_t options, uint32_t data, uint16_t type, uint32_t start, uint32_t count,
           uint32_t status, const Words& name)
{
    return Prog({{FILE_READ, channel, static_cast<uint16_t>(1 | options << 8)}, Lo16Hi16(data), {type},
                 Lo16Hi16(start), Lo16Hi16(count), Lo16Hi16(status), name});
}
Words Copy(uint16_t channel, uint32_t status, const Words& from, const Words& to)
{
    return Prog({{FILE_COPY, channel}, Lo16Hi16(status), Lo16Hi16(0), from, to});
}
Words Delete(uint16_t channel, uint32_t status, const Words& name)
{
    return Prog({{FILE_DELETE, channel}, Lo16Hi16(status), name});
}

TEST_F(FileInstr, RegistersGoToACsvFileAndComeBack)
{
    for (uint16_t i = 0; i < 3; ++i)
        Reg_SetWord(RW(100) + i, static_cast<uint16_t>(-7 + 10 * i));
    // Type 5 (signed 16-bit), CSV (option bits 0-3 = 1), a line end after the last value
    // (0x10), mode 2 (append or create).
    const Words write = Prog({{ON}, Write(0, 2, 0x11, R(100), 5, 0, 3, R(10), Inline("A:\\DATA\\LOG.CSV"))});
    ASSERT_EQ(Settle(write, RW(10)), 0);
    EXPECT_EQ(Reg_Word(RW(11)), 3);  // values written
    EXPECT_EQ(m.sd.Read("DATA/LOG.CSV"), "-7,3,13\r\n");
    // The result stays while the instruction is enabled: nothing is written again.
    Pass(write);
    EXPECT_EQ(m.sd.Read("DATA/LOG.CSV"), "-7,3,13\r\n");
    Pass(Prog({{OFF}, Write(0, 2, 0x11, R(100), 5, 0, 3, R(10), Inline("A:\\DATA\\LOG.CSV"))}));
    EXPECT_EQ(Reg_Word(RW(10)), DISABLED);

    // Read back from the second value on, the start element taken from a register pair (0x40).
    Img_SetDword(RW(50), 1);
    const Words read = Prog({{ON}, Read(0, 0x40, R(200), 5, R(50), 2, R(10), Inline("A:\\DATA\\LOG.CSV"))});
    ASSERT_EQ(Settle(read, RW(10)), 0);
    EXPECT_EQ(Reg_Word(RW(11)), 2);
    EXPECT_EQ(Reg_Word(RW(200)), 3);
    EXPECT_EQ(Reg_Word(RW(201)), 13);
}

TEST_F(FileInstr, OneBitTravelsThroughItsOwnBuffer)
{
    m.sd.Write("BIT.CSV", "1\r\n");
    const uint32_t m5 = 0x3800 + 4;  // M5
    const Words read = Prog({{ON}, Read(0, 0, m5, 2, 0, 1, R(10), Inline("A:\\BIT.CSV"))});
    ASSERT_EQ(Settle(read, RW(10)), 0);
    EXPECT_TRUE(plc_reg[(m5 - 1024) / 8] & on_mask[(m5 - 1024) % 8]);
}

TEST_F(FileInstr, TransfersOutsideWhatTheyMayTouchAreRefused)
{
    // A read into the system bits or K (bits 0x600-0x7FF), into SR or outside the image: 86,
    // nothing posted. A write from there is allowed; so is a read that ends just below S.
    struct Case {
        bool read;
        uint32_t data;
        uint16_t type;
        uint32_t count;
        uint16_t status;
    } const cases[] = {
        {true, 0x600, 0, 1, 86},       {true, 0x7F8, 5, 1, 86},         {true, 0xC00, 5, 1, 86},
        {true, 0x400, 0, 64, 0},        {true, 0x5F0, 0, 3, 86},         {false, 0x600, 5, 1, PENDING},
        {false, R(100), 5, 4097, 86},   {false, R(100), 5, 4096, PENDING}, {true, 0x0F000000, 5, 1, 86},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.data);
        Reg_SetWord(RW(10), 0x1234);
        const Words w = k.read ? Read(0, 0, k.data, k.type, 0, k.count, R(10), Inline("A:\\X.CSV"))
                               : Write(0, 2, 0x01, k.data, k.type, 0, k.count, R(10), Inline("A:\\X.CSV"));
        const std::vector<uint8_t> on = laddertest::Bytes(Prog({{ON}, w, {END}}));
        Logic_ProgramChanged();
        LogicUpdate(on.data(), static_cast<uint32_t>(on.size()));
        const uint16_t got = Reg_Word(RW(10));
        if (k.status == 0)
            EXPECT_EQ(got, PENDING);
        else
            EXPECT_EQ(got, k.status);
        // Disabled: the channel is free for the next case; let the server finish what was posted.
        const std::vector<uint8_t> off = laddertest::Bytes(Prog({{OFF}, w, {END}}));
        Logic_ProgramChanged();
        LogicUpdate(off.data(), static_cast<uint32_t>(off.size()));
        for (int i = 0; i < 20; ++i) {
            SYS_Update();
            CFM_TheLoop(0);
        }
    }
}

TEST_F(FileInstr, ASecondInstructionOnTheChannelWaitsForTheFirstToBeDisabled)
{
    m.sd.Write("OLD.TXT", "x");
    m.sd.Write("A.TXT", "a");
    const Words first = Prog({{FILE_RENAME, 0}, Lo16Hi16(R(10)), Inline("A:\\OLD.TXT"), Inline("A:\\NEW.TXT")});
    const Words second = Prog({{FILE_RENAME, 0}, Lo16Hi16(R(20)), Inline("A:\\A.TXT"), Inline("A:\\B.TXT")});
    const Words both = Prog({{ON}, first, {ON}, second});
    ASSERT_EQ(Settle(both, RW(10)), 0);
    EXPECT_EQ(Reg_Word(RW(20)), BUSY);
    EXPECT_TRUE(m.sd.Exists("NEW.TXT"));
    Pass(both);
    EXPECT_EQ(Reg_Word(RW(20)), BUSY);
    // The first disabled: the second starts at its next enabled call.
    const Words next = Prog({{OFF}, first, {ON}, second});
    EXPECT_EQ(Settle(next, RW(20)), 0);
    EXPECT_EQ(Reg_Word(RW(10)), DISABLED);
    EXPECT_TRUE(m.sd.Exists("B.TXT"));
}

TEST_F(FileInstr, CsvReadStartsAtTheFirstRowAndAdvancesARowPerCycle)
{
    m.sd.Write("ROWS.CSV", "10,11\r\n20,21\r\n30,31\r\n");
    // Two columns of one value each (group flag clear); 4 data bytes into R300.
    Words rec(22, 0);
    rec[0] = FILE_CSV;
    rec[1] = 76;
    rec[4] = 0;  // channel
    rec[5] = 1;
    const Words data = Lo16Hi16(R(300)), status = Lo16Hi16(R(10)), restart = Lo16Hi16(0x3800 + 9);
    rec[6] = data[0], rec[7] = data[1], rec[8] = status[0], rec[9] = status[1];
    rec[10] = restart[0], rec[11] = restart[1];
    rec[12] = 2;                  // columns
    rec[16] = 2 * (22 + 4);       // inline name after the column table
    rec[19] = 4;                  // data bytes
    rec[20] = 1;                  // first-row flag
    // Column entries {u8, u8 type (non-zero: a group), u16 group size}: two signed 16-bit values.
    rec = Prog({rec, {0x0500, 1, 0x0500, 1}});
    const Words name = Inline("A:\\ROWS.CSV");
    rec.insert(rec.end(), name.begin() + 2, name.end());
    rec[18] = static_cast<uint16_t>(2 * rec.size());
    S_Put(1, true);  // first scan
    const Words on = Prog({{ON}, rec}), off = Prog({{OFF}, rec});
    Pass(off);
    S_Put(1, false);
    EXPECT_EQ(Reg_Word(RW(12)), 1);  // next row
    ASSERT_EQ(Settle(on, RW(10)), 0);
    EXPECT_EQ(Reg_Word(RW(300)), 20);
    EXPECT_EQ(Reg_Word(RW(301)), 21);
    Pass(off);
    ASSERT_EQ(Settle(on, RW(10)), 0);
    EXPECT_EQ(Reg_Word(RW(300)), 30);
    // The restart bit takes it back to row 1 and is cleared.
    Pass(off);
    plc_reg[(0x3800 + 9 - 1024) / 8] |= on_mask[(0x3800 + 9 - 1024) % 8];
    ASSERT_EQ(Settle(on, RW(10)), 0);
    EXPECT_EQ(Reg_Word(RW(300)), 20);
    EXPECT_FALSE(plc_reg[(0x3800 + 9 - 1024) / 8] & on_mask[(0x3800 + 9 - 1024) % 8]);
}

TEST_F(FileInstr, ACopyByPatternTakesEveryMatchingFileWhateverItsCase)
{
    m.sd.Write("LOGS/240101.CSV", "a");
    m.sd.Write("LOGS/day2.csv", "b");
    m.sd.Write("LOGS/NOTES.TXT", "c");
    // Drive B: not mounted: 2.
    const Words copy = Prog({{ON}, Copy(0, R(10), Inline("A:\\LOGS\\*.CSV"), Inline("B:\\SAVE\\"))});
    Pass(copy);
    EXPECT_EQ(Reg_Word(RW(10)), 2);
    Pass(Prog({{OFF}, Copy(0, R(10), Inline("A:\\LOGS\\*.CSV"), Inline("B:\\SAVE\\"))}));
    InsertUsb();
    Pass(copy);
    EXPECT_EQ(RmBlockDataCopy.pattern, 1);
    EXPECT_STREQ(RmBlockDataCopy.source, "/mnt/USB0/LOGS/*.[cC][sS][vV]");
    EXPECT_STREQ(RmBlockDataCopy.destination, "/mnt/USB1/SAVE/");
    ASSERT_EQ(Settle(copy, RW(10)), 0);
    EXPECT_EQ(m.usb.Read("SAVE/240101.CSV"), "a");
    EXPECT_EQ(m.usb.Read("SAVE/day2.csv"), "b");
    EXPECT_FALSE(m.usb.Exists("SAVE/NOTES.TXT"));
    EXPECT_EQ(RmBlockDataCopy.busy, 0);
    EXPECT_NE(RmCopyOpsThreadId, 0u);
    // Each path went to the copy program as one argument, no command interpreter in between.
    std::ifstream log(m.root.path() + "/board.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("run: cp -r -- "), std::string::npos);
    EXPECT_EQ(text.find("killall"), std::string::npos);
}

TEST_F(FileInstr, ACopyKeepsOddNamesAsData)
{
    // Quotes, a semicolon and a dollar are characters of the name, never a command.
    m.sd.Write("A;B'$X.TXT", "odd");
    const Words copy = Prog({{ON}, Copy(0, R(10), Inline("A:\\A;B'$X.TXT"), Inline("A:\\OUT\\C.TXT"))});
    ASSERT_EQ(Settle(copy, RW(10)), 0);
    EXPECT_EQ(m.sd.Read("OUT/C.TXT"), "odd");
}

TEST_F(FileInstr, DeleteStatusCodes)
{
    m.sd.Write("EMPTY/.keep", "");
    std::filesystem::remove(m.sd.Path("EMPTY/.keep"));
    m.sd.Write("DIR/ONE.TXT", "1");
    m.sd.Write("GONE.TXT", "x");
    struct Case {
        std::string name;
        uint16_t status;
    } const cases[] = {
        {"A:\\EMPTY\\*.TXT", 66},   {"A:\\MISSING.TXT", 66},        {"A:\\DIR\\*.CSV", 66},
        {"A:\\..\\..\\etc\\x", 86}, {"A:\\DIR\\..\\GONE.TXT", 86}, {std::string(512, 'N'), 86},
        {"A:\\GONE.TXT trailing", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Words del = Delete(0, R(10), Inline(k.name));
        EXPECT_EQ(Settle(Prog({{ON}, del}), RW(10)), k.status);
        Pass(Prog({{OFF}, del}));
        EXPECT_EQ(Reg_Word(RW(10)), DISABLED);
    }
    EXPECT_FALSE(m.sd.Exists("GONE.TXT"));
    EXPECT_TRUE(m.sd.Exists("DIR/ONE.TXT"));
    // An empty name from a string register: 66 at once.
    Reg_SetWord(RW(40), 0);
    EXPECT_EQ(Settle(Prog({{ON}, Delete(0, R(10), Prog({Lo16Hi16(0), Lo16Hi16(R(40))}))}), RW(10)), 66);
}

TEST_F(FileInstr, NothingIsDeletedFromAWriteProtectedCard)
{
    m.sd.Write("KEEP.TXT", "k");
    m.sd.Protect(true);
    EXPECT_EQ(Settle(Prog({{ON}, Delete(0, R(10), Inline("A:\\KEEP.TXT"))}), RW(10)), 92);
    EXPECT_TRUE(m.sd.Exists("KEEP.TXT"));
}

TEST_F(FileInstr, ANameFromAStringRegisterAndAWholeDirectoryDelete)
{
    m.sd.Write("OLD/A.TXT", "a");
    m.sd.Write("OLD/SUB/B.TXT", "b");
    // R40: its high byte the length, the text from R41 on.
    const char text[] = "A:\\OLD";
    Reg_SetWord(RW(40), static_cast<uint16_t>((sizeof text - 1) << 8));
    std::memcpy(plc_reg + 2 * RW(41), text, sizeof text - 1);
    const Words del = Prog({{ON}, Delete(1, R(10), Prog({Lo16Hi16(0), Lo16Hi16(R(40))}))});
    ASSERT_EQ(Settle(del, RW(10)), 0);
    EXPECT_FALSE(m.sd.Exists("OLD"));
}

TEST_F(FileInstr, StoppingTheControllerEndsTheWorkersWithDisabled)
{
    m.sd.Write("SRC.TXT", "s");
    const Words copy = Prog({{ON}, Copy(0, R(10), Inline("A:\\SRC.TXT"), Inline("A:\\DST.TXT"))});
    Pass(copy);
    EXPECT_NE(RmCopyOpsThreadId, 0u);
    FILE_StopWorkers();
    EXPECT_EQ(RmCopyOpsThreadId, 0u);
    EXPECT_EQ(CopyRet.load(), -4);
    // A worker that was still running does not bring its result back over the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Pass(copy);
    EXPECT_EQ(Reg_Word(RW(10)), DISABLED);
}

TEST(FileNames, PatternsMatchAsTheCardListsThem)
{
    struct Case {
        const char* pattern;
        const char* name;
        int match;
    } const cases[] = {
        {"*.CSV", "240101.CSV", 1}, {"*.CSV", "X.TXT", 0},   {"?.CSV", "A.CSV", 1}, {"?.CSV", "AB.CSV", 0},
        {"A*", "A", 1},             {"*.CSV", "", 0},        {"A*B*C", "AXXBYYC", 1}, {"A*B*C", "AXXBYY", 0},
        {"LOG", "LOG", 1},          {"LOG", "log", 0},
    };
    for (const Case& k : cases)
        EXPECT_EQ(TestForMatchingFilename(k.pattern, k.name), k.match) << k.pattern << " " << k.name;
    char out[32];
    ASSERT_TRUE(CaseInsensitiveStringConversion("/mnt/USB0/D1/a?[.x", out, sizeof out));
    EXPECT_STREQ(out, "/mnt/USB0/D1/[aA]?[[].[xX]");
    // What does not fit the field is refused, never written past it.
    EXPECT_FALSE(CaseInsensitiveStringConversion("/mnt/USB0/ABCDEFGH", out, sizeof out));
}

}  // namespace
