// Program files on the card: save, validation and load through the master side of the
// programming protocol against the controller's own slave side (real time base: the slave pauses
// before each upload), and the register clone file.
#include <cstdio>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "core/cfmgr.h"
#include "core/command.h"
#include "core/command_master.h"
#include "core/command_test_util.h"
#include "core/hdisk.h"
#include "core/media_test_util.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/util.h"

namespace {

using mediatest::MediaRoot;

// One block of a test program file. value goes into the block header, bad_crc flips the lowest bit
// of the stored CRC, and a length of 0 or more replaces the data's own length in the header.
struct Block {
    uint16_t type;
    std::string data;
    uint32_t value = 0;
    bool bad_crc = false;
    int64_t length = -1;  // the header's length when it differs from the data's
};

// Little-endian byte strings: Le16(0x1234) is "\x34\x12", and Le32 is the low half followed by the
// high half.
std::string Le16(uint16_t v) { return std::string {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(static_cast<uint16_t>(v)) + Le16(static_cast<uint16_t>(v >> 16)); }

// Builds an 84-byte header: product, minor then major version, block count, magic and 76 zero
// bytes. The count is the real number of blocks unless count is given. Each block is type, a zero
// word, value, length, data and the data's CRC16, so an empty block takes 14 bytes.
std::string PgmFile(const std::vector<Block>& blocks, uint16_t product = 55, uint8_t major = 15, uint8_t minor = 52,
                    uint16_t magic = PGM_FILE_MAGIC, int count = -1)
{
    std::string f = Le16(product) + static_cast<char>(minor) + static_cast<char>(major) +
                    Le16(static_cast<uint16_t>(count < 0 ? blocks.size() : count)) + Le16(magic) + std::string(76, '\0');
    for (const Block& b : blocks) {
        const uint32_t len = b.length < 0 ? static_cast<uint32_t>(b.data.size()) : static_cast<uint32_t>(b.length);
        uint16_t crc = crc16(b.data.data(), b.data.size());
        if (b.bad_crc)
            crc ^= 1;
        f += Le16(b.type) + Le16(0) + Le32(b.value) + Le32(len) + b.data + Le16(crc);
    }
    return f;
}

// Puts the image into the program buffer with its size and a matching CRC16.
void SetProgram(const std::string& image)
{
    std::memcpy(ladder_bl.data, image.data(), image.size());
    ladder_bl.size = static_cast<uint32_t>(image.size());
    ladder_bl.check = crc16(ladder_bl.data, ladder_bl.size);
}

class Program : public ::testing::Test {
protected:
    MediaRoot m;
    uint8_t info[80] = {};

    void SetUp() override
    {
        commandtest::StartCommandProtocol();
        Board_SetClock(nullptr);
        Vcomm_Drv[0].SetIntrcpt(0);
        mediatest::StartManager();
    }
    // A nonzero result from CFM_ProgramInfo is returned as it is. Only a zero result goes on to
    // ValidatePgm with the 80-byte info.
    int32_t Validate(const char* name)
    {
        const int32_t r = CFM_ProgramInfo(info);
        return r != 0 ? r : ValidatePgm(name, info);
    }
};

TEST_F(Program, SavedProgramLoadsBack)
{
    const std::string image = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A";
    SetProgram(image);
    ASSERT_EQ(SavePgm("A:\\prog.pgm"), 0);
    const std::string file = m.sd.Read("PROG.PGM");
    ASSERT_GE(file.size(), 84u);
    EXPECT_EQ(GetLe16(reinterpret_cast<const uint8_t*>(file.data())), 55);
    EXPECT_EQ(static_cast<uint8_t>(file[2]), 52);
    EXPECT_EQ(static_cast<uint8_t>(file[3]), 15);
    // The header counts 4 blocks, while the expected file below holds five, the last one empty.
    EXPECT_EQ(GetLe16(reinterpret_cast<const uint8_t*>(file.data()) + 4), 4) << "four blocks counted";
    EXPECT_EQ(GetLe16(reinterpret_cast<const uint8_t*>(file.data()) + 6), PGM_FILE_MAGIC);
    // Security (empty), program, I/O and network configurations (empty), then the MQTT table.
    const std::string want = PgmFile({{4, ""}, {0, image}, {5, ""}, {6, ""}, {33, ""}}, 55, 15, 52, PGM_FILE_MAGIC, 4);
    EXPECT_EQ(file, want);
    // No .NEW file is left behind, and the connection is unlocked after the save.
    EXPECT_FALSE(m.sd.Exists("PROG.PGM.NEW"));
    EXPECT_EQ(Vcomm_Lock, 0u) << "the connection is released";

    SetProgram(std::string(2, '\0'));
    // Validation comes before LoadPgm. The loaded program matches the saved one, and the
    // controller is left in idle mode.
    EXPECT_EQ(Validate("A:\\PROG.PGM"), 0);
    EXPECT_EQ(LoadPgm(), 0);
    ASSERT_EQ(ladder_bl.size, image.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ladder_bl.data), image.size()), image);
    EXPECT_EQ(SR(5), MODE_IDLE);
    EXPECT_EQ(Vcomm_Lock, 0u);
    EXPECT_EQ(Cmd_Downloading, 0) << "saved at the unlock";
    // A second LoadPgm without a fresh validation is refused with CFM_NOT_ACKED.
    EXPECT_EQ(LoadPgm(), CFM_NOT_ACKED) << "a load needs its validation on the connection";
}

TEST_F(Program, RegisterBlocksBecomeRegisterWrites)
{
    // Each register entry is a 4-byte address, a 4-byte value and a byte 16. The test expects
    // these two addresses to land in R1, at byte 3968, and in the word 2049 after it.
    const std::string r1 = Le32(0x8000) + Le32(1234) + static_cast<char>(16);
    const std::string r2050 = Le32(0x10 << 16 | 1776) + Le32(77) + static_cast<char>(16);
    m.sd.Write("REGS.PGM", PgmFile({{99, r1 + r2050}, {9, "", 0xFFFFFFFF}}));
    ASSERT_EQ(Validate("A:\\REGS.PGM"), 0);
    ASSERT_EQ(LoadPgm(), 0);
    EXPECT_EQ(GetLe16(plc_reg + 3968), 1234);
    EXPECT_EQ(GetLe16(plc_reg + 3968 + 2 * 2049), 77);
}

TEST_F(Program, MalformedOrForeignFilesAreRefused)
{
    const std::string image = "\x01\x02\x03\x04";
    struct {
        const char* what;
        std::string file;
        int32_t want;
    } const cases[] = {
        {"short header", PgmFile({}).substr(0, 80), CFM_MALFORMED},
        {"other magic", PgmFile({{0, image}}, 55, 15, 52, 7835), CFM_MALFORMED},
        {"81 blocks", PgmFile({}, 55, 15, 52, PGM_FILE_MAGIC, 81), CFM_MALFORMED},
        {"bad CRC", PgmFile({{0, image, 0, true}}), CFM_MALFORMED},
        {"short block", PgmFile({{0, image, 0, false, 9}}), CFM_MALFORMED},
        {"missing block", PgmFile({{0, image}}, 55, 15, 52, PGM_FILE_MAGIC, 2), CFM_MALFORMED},
        {"block over 2 MiB", PgmFile({{5, image, 0, false, (2 << 20) + 1}}), CFM_MALFORMED},
        {"other product", PgmFile({{0, image}}, 56), CFM_OTHER_PRODUCT},
        {"newer firmware", PgmFile({{0, image}}, 55, 15, 53), CFM_OLDER_FIRMWARE},
        {"older firmware", PgmFile({{0, image}}, 55, 14, 99), 0},
    };
    for (const auto& c : cases) {
        m.sd.Write("T.PGM", c.file);
        EXPECT_EQ(Validate("A:\\T.PGM"), c.want) << c.what;
        CFM_ReleaseProgramConnection();
        EXPECT_EQ(Vcomm_Lock, 0u) << c.what;
    }
    EXPECT_EQ(Validate("A:\\NONE.PGM"), CF_NOT_FOUND);
    // More than the download image holds: two 4-MiB protocol-driver tables.
    const std::string big(4u << 20, 'x');
    m.sd.Write("BIG.PGM", PgmFile({{20, big}, {20, big}}));
    EXPECT_EQ(PgmReadFile("A:\\BIG.PGM", nullptr, nullptr), CFM_TOO_LARGE);
}

TEST_F(Program, ASaveWithoutTheCardLeavesNoFile)
{
    SetProgram("\x09\x00");
    m.sd.Write("KEEP.PGM", "old");
    // With the card removed the save fails with CF_NO_MEDIUM. After reinsertion the old file is
    // whole, no .NEW file is left, and the connection is free.
    m.sd.Remove();
    EXPECT_EQ(SavePgm("A:\\KEEP.PGM"), CF_NO_MEDIUM);
    m.sd.Insert();
    EXPECT_EQ(m.sd.Read("KEEP.PGM"), "old");
    EXPECT_FALSE(m.sd.Exists("KEEP.PGM.NEW"));
    EXPECT_EQ(Vcomm_Lock, 0u);
    EXPECT_EQ(SavePgm("A:\\KEEP.PGM"), 0);
    EXPECT_NE(m.sd.Read("KEEP.PGM"), "old");
}

// A clone load ends with a save and a warm reset; the reset here reports the registers it left.
void ReportAndExit()
{
    // SR164 is printed as four hex digits, so bit 11 shows as 0800.
    std::fprintf(stderr, "reset SR164=%04X R1=%u\n", SR(164), Reg_Word(3968 / 2));
    std::fflush(stderr);
    _exit(7);
}

TEST_F(Program, ACloneLoadBringsTheRegistersAndResets)
{
    Reg_SetWord(3968 / 2, 4321);
    // CLONE.DAT is made with R1 = 4321. The first case loads it as it is, and the second case
    // overwrites it with text that is not a clone.
    ASSERT_EQ(MakeDat(CLONE_FILE), 0);
    m.sd.Write("CLONE.PGM", PgmFile({{0, "\x09\x00"}}));
    Board_SetRebootHandler(ReportAndExit);
    // A good clone brings R1 back; a broken one is recorded in SR164 bit 11 before the reset.
    const struct {
        const char* clone;
        const char* report;
    } cases[] = {{nullptr, "reset SR164=0000 R1=4321"}, {"not a clone", "reset SR164=0800 R1=55"}};
    for (const auto& c : cases) {
        if (c.clone)
            m.sd.Write("CLONE.DAT", c.clone);
        Reg_SetWord(3968 / 2, 55);
        // Each case runs in its own EXPECT_EXIT child, so R1 = 55 and SR164 = 0x0200 are set again
        // before each one. A good clone ends with SR164 0000 and R1 4321, and a bad one keeps R1
        // 55.
        SR_Put(164, 0x0200);
        Clon_LoadClone = 1;
        EXPECT_EXIT(
            {
                Validate("A:\\CLONE.PGM");
                LoadPgm();
            },
            testing::ExitedWithCode(7), c.report);
    }
}

class Clone : public ::testing::Test {
protected:
    MediaRoot m;
};

TEST_F(Clone, TheImageGoesToTheCardAndComesBack)
{
    // Multiplying by 7 gives bytes that change from one to the next, so a shifted or partial load
    // would not compare equal.
    for (uint32_t i = 0; i < PLC_REG_SIZE; ++i)
        plc_reg[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(MakeDat(CLONE_FILE), 0);
    const std::string file = m.sd.Read("CLONE.DAT");
    // The file is the image followed by its CRC16, stored little-endian.
    ASSERT_EQ(file.size(), PLC_REG_SIZE + 2);
    EXPECT_EQ(GetLe16(reinterpret_cast<const uint8_t*>(file.data()) + PLC_REG_SIZE), crc16(plc_reg, PLC_REG_SIZE));
    const std::vector<uint8_t> saved(plc_reg, plc_reg + PLC_REG_SIZE);
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    // After LoadDat, words 54279 and 54284 keep this controller's values. Word 54278 and
    // everything before 54279 come from the file.
    Reg_SetWord(54279, 0x1111);  // this controller's own version and kernel text stay
    Reg_SetWord(54284, 0x2222);
    EXPECT_EQ(LoadDat("A:\\CLONE.DAT"), 0);
    EXPECT_EQ(Reg_Word(54279), 0x1111);
    EXPECT_EQ(Reg_Word(54284), 0x2222);
    EXPECT_EQ(Reg_Word(54278), GetLe16(saved.data() + 2 * 54278));
    EXPECT_EQ(std::memcmp(plc_reg, saved.data(), 2 * 54279), 0);
}

// A file replaced on the card keeps its name at every moment: the new content is put over the old
// one, never after the old one went, so a card pulled in between still holds one of them whole.
TEST_F(Clone, AReplacedFileNeverLeavesItsName)
{
    m.sd.Write("CLONE.DAT", "old");
    // The watch is non-blocking, so the read loop below ends once no events are queued.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, m.sd.Dir().c_str(), IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO), 0);
    ASSERT_EQ(MakeDat(CLONE_FILE), 0);
    EXPECT_EQ(m.sd.Read("CLONE.DAT").size(), PLC_REG_SIZE + 2);
    bool gone = false, replaced = false;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
        // Events vary in size: each one is its header plus e->len bytes of name.
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            const std::string name = e->len ? e->name : "";
            // A delete or a move away of CLONE.DAT would mean a moment with no file under that
            // name. A move onto the name is how the new content must arrive.
            if (name == "CLONE.DAT" && (e->mask & (IN_DELETE | IN_MOVED_FROM)))
                gone = true;
            if (name == "CLONE.DAT" && (e->mask & IN_MOVED_TO))
                replaced = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    close(watch);
    EXPECT_FALSE(gone) << "the old file was taken away before the new one was in place";
    EXPECT_TRUE(replaced);
    EXPECT_FALSE(m.sd.Exists("CLONE.DAT.NEW"));
}

TEST_F(Clone, ABadCheckIsRefusedAndLoadsNothing)
{
    std::memset(plc_reg, 0x5A, PLC_REG_SIZE);
    ASSERT_EQ(MakeDat(CLONE_FILE), 0);
    std::string file = m.sd.Read("CLONE.DAT");
    // One changed byte fails the check. LoadDat refuses the file and leaves plc_reg[100] at 0.
    file[100] ^= 1;
    m.sd.Write("CLONE.DAT", file);
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    EXPECT_EQ(LoadDat(CLONE_FILE), CFM_MALFORMED);
    EXPECT_EQ(plc_reg[100], 0);
    // A file cut to 5000 bytes is refused as malformed too. Without the card, both loading and
    // making the file give CF_NO_MEDIUM.
    m.sd.Write("CLONE.DAT", file.substr(0, 5000));
    EXPECT_EQ(LoadDat(CLONE_FILE), CFM_MALFORMED);
    m.sd.Remove();
    EXPECT_EQ(LoadDat(CLONE_FILE), CF_NO_MEDIUM);
    EXPECT_EQ(MakeDat(CLONE_FILE), CF_NO_MEDIUM);
}

}  // namespace
