// The simulated module set itself: its configuration file, the inputs file read again while
// the program runs, the outputs file, the log modes and the modules' EEPROMs across power cycles.
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "board/board.h"
#include "board/board_gpio.h"
#include "board/board_modules.h"
#include "test_root.h"

namespace {

// Each test runs against its own ScratchRoot, which is held for the whole test. The helpers write
// and read the simulator's files through Board_Path and drive the simulated bus through Sim_I2c.
class SimModules : public ::testing::Test {
protected:
    ScratchRoot root;

    // The whole configuration is written first and only then applied by Board_ModulesReset. The
    // temporary ofstream is flushed and closed at the end of its full expression, so the reset
    // always sees the complete text.
    void Conf(const std::string& text)
    {
        std::ofstream(Board_Path("/sim/modules.conf")) << text;
        Board_ModulesReset();
    }
    // Returns the whole file as one string. A file that does not exist gives an empty string,
    // because nothing is inserted from a stream that never opened.
    std::string Read(const std::string& board_path)
    {
        std::ifstream f(Board_Path(board_path));
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // A zero-length write with no buffer only tells whether anything answers at the address.
    bool Probe(uint8_t address) { return Sim_I2c(address, false, nullptr, 0, 100, "reg"); }
    // Counts lines, not matches: a line that holds the word twice still adds 1.
    int Lines(const std::string& text, const std::string& word)
    {
        int n = 0;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            n += line.find(word) != std::string::npos;
        return n;
    }
};

// The comment line is skipped. Slot 0 is named in lower case and slot 1 by a hex id, which the log
// shows as ZAO400. Three addresses answer and 0x72 stays silent.
TEST_F(SimModules, ConfigurationNamesModulesBySlotNameOrId)
{
    Conf("# two modules\nslot0 zobb00\nslot1 0x8F0F\n");
    EXPECT_TRUE(Probe(0x4C));
    EXPECT_TRUE(Probe(0x4E));
    EXPECT_TRUE(Probe(0x20));
    EXPECT_FALSE(Probe(0x72));
    EXPECT_NE(Read("/modules.log").find("slot1: ZAO400"), std::string::npos);
}

TEST_F(SimModules, ConfigurationErrorsAreReportedAndSkipped)
{
    Conf("slot0 ZAO400\nslot1 NOSUCH\nslot2 ZOBB00\nfault slot1 bridge\nlog loud\nslot0 ZOBA00\n");
    EXPECT_TRUE(Probe(0x4C)) << "the good lines still count";
    const std::string log = Read("/board.log");
    EXPECT_NE(log.find("line 1: ZAO400 fits slot1"), std::string::npos) << log;
    EXPECT_NE(log.find("line 2: unknown module NOSUCH"), std::string::npos);
    EXPECT_NE(log.find("line 3: not understood"), std::string::npos);
    EXPECT_NE(log.find("line 4: no module in slot1"), std::string::npos);
    EXPECT_NE(log.find("line 5: log mode"), std::string::npos);
}

TEST_F(SimModules, InputsFileIsReadAgainWhenItChanges)
{
    Conf("slot0 ZOBA00\n");
    // Both the "slot.input = value" and the "slot input value" forms are accepted. I1 and I3 give
    // the 0x05 read below, bits 0 and 2. The third line is reported and skipped.
    std::ofstream(Board_Path("/sim/modules.in")) << "slot0.I1 = 1\nslot0 I3 1\nslot0.NOPE = x\n";
    uint8_t b[2] = {};
    ASSERT_TRUE(Sim_I2c(0x40, true, b, 2, 400, "reg"));
    EXPECT_EQ(b[0], 0x05);
    EXPECT_NE(Read("/modules.log").find("inputs line 3: not a number: x"), std::string::npos);
    // The pauses around the rewrite give the change to the inputs file time to be noticed before
    // the next read.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::ofstream(Board_Path("/sim/modules.in")) << "slot0.I2=1\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(Sim_I2c(0x40, true, b, 2, 400, "reg"));
    // Only I2 is named now, so the byte is 0x02, and I1 and I3 have returned to 0.
    EXPECT_EQ(b[0], 0x02) << "inputs the file no longer names are back at rest";
}

TEST_F(SimModules, OutputsFileFollowsTheModules)
{
    Conf("slot0 ZOBA00\n");
    const uint8_t out[2] = {0xFF, 0xFE};
    // Writing 0xFF, 0xFE to 0x40 must show up as Q1 = 1 in the outputs file. Board_ModuleOutputs
    // must return exactly the file's text.
    ASSERT_TRUE(Sim_I2c(0x40, false, const_cast<uint8_t*>(out), 2, 400, "reg"));
    const std::string text = Read("/sim/modules.out");
    EXPECT_NE(text.find("slot0.module = ZOBA00\n"), std::string::npos);
    EXPECT_NE(text.find("slot0.Q1 = 1\n"), std::string::npos);
    EXPECT_EQ(Board_ModuleOutputs(), text);
}

TEST_F(SimModules, APulledModuleStopsAnswering)
{
    Conf("slot0 ZOBA00\n");
    // Board_ModuleInput returns 1 when the slot holds a module and 0 when it is empty. Setting
    // "present" to 0 pulls the module and setting it to 1 puts it back.
    ASSERT_EQ(Board_ModuleInput(0, "present", "0"), 1);
    EXPECT_FALSE(Probe(0x4C));
    EXPECT_EQ(Board_ModuleInput(1, "I1", "1"), 0) << "no module in slot 1";
    ASSERT_EQ(Board_ModuleInput(0, "present", "1"), 1);
    EXPECT_TRUE(Probe(0x4C));
}

TEST_F(SimModules, ChangesModeLogsOnlyWhatIsNew)
{
    Conf("slot0 ZOBA00\n");
    uint8_t b[2];
    // Five identical reads leave one log line, because in changes mode a repeat is not new.
    for (int i = 0; i < 5; ++i)
        Sim_I2c(0x40, true, b, 2, 400, "reg");
    EXPECT_EQ(Lines(Read("/modules.log"), "R 0x40"), 1);
    // Changing I1 changes what the read returns, so the next read is logged: 2 lines.
    Board_ModuleInput(0, "I1", "1");
    Sim_I2c(0x40, true, b, 2, 400, "reg");
    EXPECT_EQ(Lines(Read("/modules.log"), "R 0x40"), 2);
    // In "log all" mode every read is logged: 2 + 5 = 7.
    Conf("slot0 ZOBA00\nlog all\n");
    for (int i = 0; i < 5; ++i)
        Sim_I2c(0x40, true, b, 2, 400, "reg");
    EXPECT_EQ(Lines(Read("/modules.log"), "R 0x40"), 7);
    // With "log off" the log file does not grow at all, which the size comparison checks.
    Conf("slot0 ZOBA00\nlog off\n");
    const auto before = Read("/modules.log").size();
    Sim_I2c(0x40, true, b, 2, 400, "reg");
    EXPECT_EQ(Read("/modules.log").size(), before);
}

TEST_F(SimModules, ChangesModeKeysShortWritesByWhatTheyWrite)
{
    // Pointer writes that alternate every pass are each logged once, not in every pass.
    Conf("slot0 ZOBA00\noption slot0 blank\n");
    // Passes alternate between 0x00 and 0x10, and each value is logged only the first time: 2
    // lines out of 10 writes.
    for (int pass = 0; pass < 10; ++pass) {
        uint8_t at[1] = {static_cast<uint8_t>(pass % 2 ? 0x10 : 0x00)};
        ASSERT_TRUE(Sim_I2c(0xAC, false, at, 1, 100, "reg"));
    }
    EXPECT_EQ(Lines(Read("/modules.log"), "W 0xAC"), 2) << Read("/modules.log");
}

TEST_F(SimModules, EepromsKeepTheirBytesAcrossPowerCycles)
{
    // The "blank" option makes the EEPROM at 0xAC read 0xFF.
    Conf("slot0 ZOBA00\noption slot0 blank\n");
    uint8_t at[1] = {0x00};
    uint8_t b[2] = {};
    ASSERT_TRUE(Sim_I2c(0xAC, false, at, 1, 100, "reg"));
    ASSERT_TRUE(Sim_I2c(0xAC, true, b, 2, 100, "reg"));
    EXPECT_EQ(b[0], 0xFF) << "a blank module";
    // The board's write-protect line is high: a write is taken but not stored.
    Board_RegWrite(BOARD_DOUT0 + BOARD_PIN_SET, 1u << 17);
    uint8_t w[2] = {0x00, 0x42};
    ASSERT_TRUE(Sim_I2c(0xAC, false, w, 2, 100, "reg"));
    // Reconfiguring stands for a power cycle. The blank option is no longer given, yet the stored
    // bytes are still the blank ones.
    Conf("slot0 ZOBA00\n");
    // Three pointer writes back to 0, followed by a one-byte read, must still find 0xFF. The
    // protected write of 0x42 was never stored.
    Sim_I2c(0xAC, false, at, 1, 100, "reg");
    Sim_I2c(0xAC, false, at, 1, 100, "reg");
    Sim_I2c(0xAC, false, at, 1, 100, "reg");
    ASSERT_TRUE(Sim_I2c(0xAC, true, b, 1, 100, "reg"));
    EXPECT_EQ(b[0], 0xFF) << "the file keeps the blank bytes, not the factory block";
}

}  // namespace
