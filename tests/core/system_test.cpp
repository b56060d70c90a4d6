/*
 * Tests the controller's system services against a simulated board whose files live under a
 * scratch root reached through Board_Path. The services covered are start-up hardware checks,
 * pin-register set-up, sign-on lookup, crash handling, the watchdog, register control blocks and
 * pseudo-registers, battery-backed memory and serial-line termination. Each fixture derives from
 * SysBase, which zeroes the PLC register space before every test. The Put, Slurp and ShellLines
 * helpers write inputs into the board root and read back the board log. Crash and watchdog tests
 * run in child processes through EXPECT_EXIT, where a reboot handler installed with
 * Board_SetRebootHandler judges the outcome and ends the child with an exit code. Timing-dependent
 * tests replace the board clock with RushingClock or FakeClock.
 */
#include "core/system.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "core/command.h"
#include "core/hdisk.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "core/rtc.h"
#include "core/timer.h"
#include "drivers/ioapi.h"
#include "net/dpr.h"
#include "web/tarvi_engine_session.h"
#include "test_root.h"

namespace {

// Reads a whole file as bytes. A file that cannot be opened yields an empty string, because
// inserting from an unopened buffer transfers nothing.
std::string Slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Creates the parent directories first, so a test can place a file under a deep board path that
// may not exist yet in the scratch root.
void Put(const std::string& board_path, const std::string& content)
{
    std::string path = Board_Path(board_path);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Read afresh on every call, so it holds everything the board recorded up to that moment.
std::string BoardLog() { return Slurp(Board_Path("/board.log")); }

// Lines the board recorded as shell commands, in order.
std::vector<std::string> ShellLines()
{
    // rfind with position 0 acts as a prefix test, and substr(7) drops the 7-character "shell: "
    // tag.
    std::vector<std::string> lines;
    std::istringstream in(BoardLog());
    for (std::string line; std::getline(in, line);)
        if (line.rfind("shell: ", 0) == 0)
            lines.push_back(line.substr(7));
    return lines;
}

// plc_reg is addressed in bytes while SR_Word gives a 16-bit word index, hence the doubling. For
// example, SrBytes(201, 10) spans registers 201 to 205.
std::string SrBytes(uint32_t first, size_t n)
{
    return std::string(reinterpret_cast<const char*>(plc_reg + 2 * SR_Word(first)), n);
}

// Every read of this clock moves it on by 20 ms, so a countdown of a minute passes in moments.
uint64_t RushingClock()
{
    // The static keeps rising across calls within one process, starting at 1 s. A 59-second
    // countdown therefore passes after about 2950 reads.
    static uint64_t ns = 1'000'000'000ull;
    return ns += 20'000'000ull;
}

// The root member is built along with each fixture object, before SetUp runs. The register memset
// keeps values set by one test from reaching the next.
class SysBase : public testing::Test {
protected:
    void SetUp() override { std::memset(plc_reg, 0, sizeof plc_reg); }
    ScratchRoot root;
};

// -------------------------------------------------------------------------------------------
// Hardware check

class SysHardwareCheck : public SysBase {};

TEST_F(SysHardwareCheck, ReadsIdentityImageRunsTuningLinesAndKeepsVersions)
{
    // Bytes 1..124 make every byte's position recognisable, so any byte the check rewrites stands
    // out.
    std::string image(124, '\0');
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i + 1);
    Put("/mnt/cfg/TINYIMGE.BIN", image);
    Put("/sys/class/graphics/fbcon/cursor_blink", "1\n");
    Put("/dev/shm/rev.txt", "Linux zelmar 2.6.35.3-870-g4f6a7b8 #12 PREEMPT Tue Mar 4 armv5tejl GNU/Linux\n");
    Put("/usr/version", "2157 build 3\n");

    SYS_HardwareCheck();

    // Bytes 4 and 5 are forced to 24 and 0 whatever the image held there.
    EXPECT_EQ(tinyImage[4], 24);
    EXPECT_EQ(tinyImage[5], 0);
    // Setting the hardware addresses rewrites their texts from the MAC bytes 8-13 and 14-19.
    const char* mac0 = "09:0A:0B:0C:0D:0E";
    const char* mac1 = "0F:10:11:12:13:14";
    // Each address text is 17 characters plus a NUL, occupying 18 bytes from offsets 32 and 50.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tinyImage) + 32), mac0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tinyImage) + 50), mac1);
    // All remaining bytes must come through unchanged from the file.
    for (size_t i = 0; i < image.size(); ++i) {
        const bool text = (i >= 32 && i <= 49) || (i >= 50 && i <= 67);
        if (i != 4 && i != 5 && !text) {
            ASSERT_EQ(tinyImage[i], static_cast<uint8_t>(image[i])) << i;
        }
    }

    // The whole list is compared in order, so any added, dropped or reordered tuning command fails
    // the test.
    const std::vector<std::string> expected = {
        "killall -9 inetd",
        "echo 10 >  /proc/sys/vm/dirty_writeback_centisecs",
        "echo 20 >  /proc/sys/vm/dirty_expire_centisecs",
        "echo 0 > /proc/sys/net/ipv4/conf/eth0/arp_filter",
        "echo 0 > /proc/sys/net/ipv4/conf/eth1/arp_filter",
        "echo 1 > /proc/sys/net/ipv4/conf/all/arp_ignore",
        "echo 1 > /proc/sys/net/ipv4/conf/all/proxy_arp",
        "echo 5 > /proc/sys/net/ipv4/tcp_retries2",
        "uname -a > /dev/shm/rev.txt",
    };
    EXPECT_EQ(ShellLines(), expected);

    // The check writes a zero byte into the cursor-blink file rather than the character '0'.
    std::string blink = Slurp(Board_Path("/sys/class/graphics/fbcon/cursor_blink"));
    ASSERT_FALSE(blink.empty());
    EXPECT_EQ(blink[0], '\0');

    // The boot image version is mirrored into system register 200.
    EXPECT_EQ(InitRdVer, 2157u);
    EXPECT_EQ(SR(200), 2157);
    // The first 10 of the 20 kept revision bytes are mirrored into system registers 201 to 205.
    EXPECT_EQ(SrBytes(201, 10), std::string("2.6.35.78\0", 10));
    // Start-up reads the kernel's build number back from characters 5, 6, 8 and 9.
    EXPECT_EQ(KernelBuildNumber(), 3578u);
}

TEST_F(SysHardwareCheck, MissingFilesLeaveZerosAndTheBoardsOwnAddresses)
{
    // The non-zero preset proves that a missing /usr/version resets register 200 to 0 rather than
    // leaving it alone.
    SR_Put(200, 77);
    SYS_HardwareCheck();
    // Without an identity image the addresses are those the simulated board keeps in its root,
    // and both address texts are written.
    const std::string stored = Slurp(Board_Path("/sim/mac"));
    // The stored file holds two 17-character texts, each followed by one separator byte, which
    // totals 36.
    ASSERT_EQ(stored.size(), 36u) << stored;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tinyImage) + 32), stored.substr(0, 17));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tinyImage) + 50), stored.substr(18, 17));
    // Both generated addresses have bit 1 set and bit 0 clear in their first byte: a locally
    // administered, unicast address.
    EXPECT_EQ(tinyImage[8] & 3, 2);
    EXPECT_EQ(tinyImage[14] & 3, 2);
    uint8_t first[12];
    std::memcpy(first, tinyImage + 8, sizeof first);
    // Without an image even bytes 4 and 5 stay zero; only the address bytes and their texts are
    // filled.
    for (size_t i = 0; i < sizeof tinyImage; ++i) {
        if (i < 8 || (i > 19 && i < 32) || i > 67) {
            ASSERT_EQ(tinyImage[i], 0) << i;
        }
    }
    // The next start has the same addresses.
    std::memset(tinyImage, 0, sizeof tinyImage);
    SYS_HardwareCheck();
    EXPECT_EQ(std::memcmp(tinyImage + 8, first, sizeof first), 0);
    EXPECT_EQ(InitRdVer, 0u);
    EXPECT_EQ(SR(200), 0);
    EXPECT_EQ(SrBytes(201, 10), std::string(10, '\0'));
    // A missing cursor-blink file is not created by the check.
    EXPECT_FALSE(std::filesystem::exists(Board_Path("/sys/class/graphics/fbcon/cursor_blink")));
}

TEST_F(SysHardwareCheck, KernelRevisionText)
{
    struct Case {
        const char* uname;
        std::string rev;  // all 20 bytes of the kept text
    };
    // The literal ".1.15\0\0" "15" is split so that the digit 1 cannot join the preceding \0 into
    // a longer octal escape.
    const Case cases[] = {
        // The hash's digits are collected too; the last two move to characters 8 and 9.
        {"Linux zelmar 2.6.35.3-870-g4f6a7b8 #12 PREEMPT", std::string("2.6.35.78", 9)},
        // A "4" before anything is collected is passed over, later ones are kept.
        {"Linux host4 3.14.28 #1", std::string("3.14.2828", 9)},
        {"Linux x 4.1.15 #1", std::string(".1.15\0\0" "15", 9)},
        // At most 20 characters are collected.
        {"Linux 12345678901234567890123 x", std::string("123456790", 9)},
        // A single character stays as it is.
        {"Linux 7 x", std::string("7", 1)},
        {"no digits at all", std::string()},
        {"", std::string()},
    };
    // The cases run back to back on the same globals, so each run must replace the previous
    // revision text completely.
    for (const Case& c : cases) {
        Put("/dev/shm/rev.txt", c.uname);
        SYS_HardwareCheck();
        std::string want = c.rev;
        // Padding the expectation to 20 NULs makes the comparison catch leftover characters from
        // the previous case.
        want.resize(20, '\0');
        EXPECT_EQ(std::string(KernelRev, 20), want) << c.uname;
        EXPECT_EQ(SrBytes(201, 10), want.substr(0, 10)) << c.uname;
    }
}

TEST_F(SysHardwareCheck, BootImageVersionIsTheLeadingNumber)
{
    // Only leading decimal digits count. A leading space, letters first or an empty file give 0.
    const std::pair<const char*, uint32_t> cases[] = {
        {"123abc", 123}, {"7\n", 7}, {"abc", 0}, {" 12", 0}, {"", 0},
    };
    for (const auto& [text, value] : cases) {
        Put("/usr/version", text);
        SYS_HardwareCheck();
        EXPECT_EQ(InitRdVer, value) << text;
        EXPECT_EQ(SR(200), value) << text;
    }
}

TEST_F(SysHardwareCheck, GetMacIdCopiesTheWholeImage)
{
    // The image bytes are all 0x5A, so byte 4 reading 24 shows SYS_GetMACID copies the adjusted
    // image rather than the raw file.
    std::string image(124, '\x5A');
    Put("/mnt/cfg/TINYIMGE.BIN", image);
    SYS_HardwareCheck();
    uint8_t copy[124];
    SYS_GetMACID(copy);
    EXPECT_EQ(std::memcmp(copy, tinyImage, sizeof copy), 0);
    EXPECT_EQ(copy[4], 24);
}

// -------------------------------------------------------------------------------------------
// Register set-up

class SysGpio : public SysBase {};

TEST_F(SysGpio, InitWritesTheRegisterTable)
{
    struct Row {
        uint32_t phys;
        uint32_t from_zeros;
        uint32_t from_ones;
    };
    // Each row gives a register, its value after init when it started all zeros, and its value
    // when it started all ones. Where the two differ, init changes only some bits; where they
    // match, the whole register is written.
    const Row rows[] = {
        {0x80056060, 0x00010021, 0x00010021}, {0x80050000, 0x04000000, 0x3FFFFFFF},
        {0x80050140, 0x00000000, 0xFFFFFFF0}, {0x80050028, 0x01000000, 0x01000000},
        {0x80018120, 0x00000030, 0xFFFFFFFF}, {0x80018320, 0x00600600, 0xFFFFFFFF},
        {0x80018B00, 0x00000000, 0xFFDFFFFF}, {0x80018B10, 0x00000000, 0xFFFFFFFB},
        {0x80018B40, 0x00003E00, 0xFFFFFFFF}, {0x80018160, 0x30000000, 0xFFFFFFFF},
        {0x800183D0, 0x06000000, 0xFFFFFFFF}, {0x80018B30, 0x00004000, 0xFFFFFFFF},
        {0x80018110, 0x00000C00, 0xFFFFFFFF}, {0x80018150, 0x00150000, 0x00D50000},
        {0x800183B0, 0x00006000, 0xFFFFFFFF}, {0x80018B20, 0x08000000, 0xFFFFFFFF},
    };
    for (uint32_t before : {0u, 0xFFFFFFFFu}) {
        // The pin-control block is mapped anew for each starting pattern, and the mapping must
        // succeed.
        GPIOPtr = Board_MapRegs(BOARD_PINCTRL_BASE, BOARD_PINCTRL_SIZE);
        ASSERT_NE(GPIOPtr, nullptr);
        for (const Row& r : rows)
            HwReg(r.phys) = before;
        GPIOInit();
        for (const Row& r : rows)
            EXPECT_EQ(HwReg(r.phys), before ? r.from_ones : r.from_zeros)
                << std::hex << r.phys << " from " << before;
    }
}

TEST_F(SysGpio, RegistersForThePowerFailSignal)
{
    // GPIOInit records this process's pid in the board's powerdown file and passes it to
    // /proc/powerdown through a shell command.
    GPIOInit();
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(Slurp(Board_Path("/sim/powerdown.pid")), pid + "\n");
    const std::vector<std::string> lines = ShellLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "echo " + pid + " > /proc/powerdown"), lines.end());
    PowerdownSignal = 0;
    // Raising signal 44 must reach the handler GPIOInit installed and set PowerdownSignal to 1.
    raise(44);
    EXPECT_EQ(PowerdownSignal, 1);
}

TEST_F(SysGpio, MenuOptionsDriveTheirSetAndClearRegisters)
{
    GPIOInit();
    constexpr uint32_t kRegs[] = {0x80018734, 0x80018738, 0x80018724, 0x80018728};
    struct Case {
        int option, on;
        uint32_t reg;  // 0: nothing written
        uint32_t value;
    };
    // Options 0 and 1 write their bit to the set register when on and to the paired clear register
    // when off. Any other option writes nothing.
    const Case cases[] = {
        {0, 1, 0x80018734, 0x4000}, {0, 0, 0x80018738, 0x4000},
        {1, 1, 0x80018724, 0x08000000}, {1, 0, 0x80018728, 0x08000000},
        {2, 1, 0, 0}, {-1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Zeroing the four registers before each case makes any write, including a stray one,
        // visible.
        for (uint32_t r : kRegs)
            HwReg(r) = 0;
        SYS_MenuOption(c.option, c.on);
        for (uint32_t r : kRegs)
            EXPECT_EQ(HwReg(r), r == c.reg ? c.value : 0u) << c.option << "/" << c.on << " " << std::hex << r;
    }
}

// -------------------------------------------------------------------------------------------
// Sign-on

class SysInit : public SysBase {};

TEST_F(SysInit, SignOnProductCodeCrashHandlersAndDefaultsFlag)
{
    // SYS_Init returns fwload_set_def unchanged and fills in the same sign-on text and register 37
    // for both flag values.
    for (uint8_t flag : {0, 1}) {
        fwload_set_def = flag;
        const char* product = nullptr;
        EXPECT_EQ(SYS_Init(&product), flag);
        ASSERT_NE(product, nullptr);
        EXPECT_STREQ(product, "Controller: 01.00");
        EXPECT_EQ(SR(37), 55);
    }
    // SYS_Init installs ExceptionISR for all five crash signals.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        struct sigaction sa {};
        sigaction(sig, nullptr, &sa);
        EXPECT_EQ(sa.sa_handler, ExceptionISR) << sig;
    }
}

class SysOem : public SysBase {};

TEST_F(SysOem, SignOnAndModelLookup)
{
    // Product lines give an OEM row and product code. Module lines give the row, module code,
    // model start, model length and sign-on text. For example, "Zelma ZX100 Control" with start 6
    // and length 5 yields model "ZX100".
    Put("/opt/zelmar/oem.cfg",
        "# sign-on table\n"
        "\n"
        "product 0 55\n"
        "module 0 100 6 5 Zelma ZX100 Control\n"
        "module 0 200 0 14 LongModelNameHere\n"
        "module 0 300 25 4 Short\n"
        "product 1 56\n"
        "module 1 100 0 4 Other\r\n"
        "product 4 55\n"
        "module 4 100 0 5 Brand Four\n"
        "module 0 400 0 3 NTWENTYONECHARACTERSX\n"
        "module 0 1 0 1 a\nmodule 0 2 0 1 b\nmodule 0 3 0 1 c\nmodule 0 4 0 1 d\n"
        "module 0 5 0 1 e\nmodule 0 6 0 1 f\nmodule 0 7 0 1 g\n"
        "module 0 8 0 1 h\n");  // the twelfth of row 0: past the table's 11
    struct Case {
        uint8_t oem;
        uint16_t product, module;
        const char* signon;
        std::string model;  // the 10 bytes written, NUL-terminated when shorter
    };
    // Rows show the model cut to 10 bytes, the sign-on cut to 20 characters and a trailing CR
    // dropped. OEM 128 falls back to row 4, while product codes not in a row's product line give
    // "*Unknown*".
    const Case cases[] = {
        {0, 55, 100, "Zelma ZX100 Control", std::string("ZX100\0", 6)},
        {0, 55, 200, "LongModelNameHere", "LongModelN"},
        {0, 55, 300, "Short", std::string(1, '\0')},  // model start past the text
        {0, 55, 999, "*Unknown*", std::string("*Unknown*\0", 10)},
        {0, 56, 100, "*Unknown*", std::string("*Unknown*\0", 10)},
        {1, 56, 100, "Other", std::string("Othe\0", 5)},
        {128, 55, 100, "Brand Four", std::string("Brand\0", 6)},
        {4, 55, 100, "Brand Four", std::string("Brand\0", 6)},
        {5, 55, 100, "*Unknown*", std::string("*Unknown*\0", 10)},
        {0, 55, 7, "g", std::string("g\0", 2)},
        {0, 55, 8, "*Unknown*", std::string("*Unknown*\0", 10)},
        {0, 55, 400, "NTWENTYONECHARACTERS", std::string("NTW\0", 4)},
    };
    for (const Case& c : cases) {
        // The fourth header byte selects which OEM row of the table is used.
        crc_header[3] = c.oem;
        const char* product = nullptr;
        // The return value is the sign-on's length.
        EXPECT_EQ(Oem_GetSignon(&product, c.product, c.module), static_cast<int>(std::strlen(c.signon)));
        ASSERT_NE(product, nullptr);
        EXPECT_STREQ(product, c.signon) << int(c.oem) << " " << c.product << " " << c.module;
        uint8_t model[12];
        // Pre-filling with 0xEE shows exactly how many bytes were written, and byte 10 left at
        // 0xEE proves at most 10 are.
        std::memset(model, 0xEE, sizeof model);
        Oem_GetModel(model, c.product, c.module);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(model), c.model.size()), c.model) << c.module;
        EXPECT_EQ(model[10], 0xEE);
    }
}

TEST_F(SysOem, MissingOrEmptyTableGivesUnknown)
{
    // Both a missing table and an empty one give "*Unknown*", which is 9 characters long.
    for (bool present : {false, true}) {
        if (present)
            Put("/opt/zelmar/oem.cfg", "");
        const char* product = nullptr;
        EXPECT_EQ(Oem_GetSignon(&product, 55, 100), 9);
        EXPECT_STREQ(product, "*Unknown*");
    }
}

// -------------------------------------------------------------------------------------------
// Crash handling. Each crash runs in a child; the reboot handler, reached at the end of the
// handler, judges what the crash left behind and ends the child with 0 when all is right.

std::string g_stdout_path;

// Uses write(2) rather than stdio because it runs on the path out of the crash handler.
void Complain(const std::string& what)
{
    std::string line = what + "\n";
    ssize_t w = write(STDERR_FILENO, line.data(), line.size());
    (void)w;
}

std::string ExpectedCrashOutput(const char* message)
{
    // The countdown runs from 58 down to 00 in two-digit form, which is 59 lines after the header
    // and message.
    std::string s = std::string("System Exception Occurred\n") + message + "\n";
    for (int n = 58; n >= 0; --n) {
        char line[16];
        std::snprintf(line, sizeof line, "Reset in:%02d\n", n);
        s += line;
    }
    return s;
}

const char* g_expected_message = "";

void JudgeCrashAftermath()
{
    bool ok = true;
    auto check = [&](bool cond, const std::string& what) {
        if (!cond) {
            Complain(what);
            ok = false;
        }
    };
    // The console text from the header onward must match exactly, so nothing may follow the last
    // countdown line.
    std::string out = Slurp(g_stdout_path);
    size_t at = out.find("System Exception Occurred\n");
    check(at != std::string::npos && out.substr(at) == ExpectedCrashOutput(g_expected_message),
          "console: " + out);

    struct stat st {};
    std::string log = Board_Path("/mnt/cfg/logfile");
    // The crash log must exist with mode 0600 and contain at least one "[0x" back-trace entry.
    check(stat(log.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600, "logfile missing or not 0600");
    std::string trace = Slurp(log);
    check(trace.find("[0x") != std::string::npos, "no back trace: " + trace);

    // A crash must remove the orderly-shutdown marker and clear PS_ORDERLY while keeping the
    // failure bit PS_PGM_READ.
    check(!std::filesystem::exists(Board_Path("/mnt/cfg/saved.dat")), "orderly marker present after a crash");
    check((HwReg(RTC_PERSIST3) & PS_ORDERLY) == 0, "orderly bit set after a crash");
    check((HwReg(RTC_PERSIST3) & PS_PGM_READ) != 0, "failure bits lost");

    std::string board = BoardLog();
    check(board.find("device: watchdog closed") != std::string::npos, "watchdog not closed");
    // The watchdog must be closed, and never have expired while the 59-second countdown ran on the
    // rushing clock.
    check(board.find("expired") == std::string::npos, "watchdog expired during the countdown");

    sigset_t mask;
    // The handler must leave the crash signals unblocked before it reaches reboot.
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    check(!sigismember(&mask, SIGSEGV) && !sigismember(&mask, SIGABRT), "crash signals left blocked");
    // _exit ends the child at once, with 0 only when every check passed.
    _exit(ok ? 0 : 1);
}

// Start-up as far as the crash handler needs it, with an orderly mark and a marker file that a
// crash must not let stand.
void PrepareCrash()
{
    // GPIOInit and SYS_Init come first so the crash handlers are installed before the watchdog
    // starts and the persistent state is set.
    GPIOInit();
    const char* product;
    SYS_Init(&product);
    StartWatchdog();
    HwReg(RTC_PERSIST3) = PS_ORDERLY | PS_PGM_READ;
    Put("/mnt/cfg/saved.dat", "Saved autoreg.dta");
    g_stdout_path = Board_Path("/stdout.txt");
    // Flushing before redirecting keeps earlier buffered output out of the console file the judge
    // reads.
    std::fflush(stdout);
    int fd = open(g_stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    // The clock and reboot handler go in last, so start-up runs on the normal clock and only the
    // crash reaches the judge.
    Board_SetClock(RushingClock);
    Board_SetRebootHandler(JudgeCrashAftermath);
}

// Being volatile, the limit cannot be used to bound or flatten the recursion, and 2^30 frames of 4
// KiB exceed any stack.
volatile int g_depth_limit = 1 << 30;

int Recurse(int n)
{
    // The 4 KiB volatile frame and the addition after the call keep every frame alive until the
    // stack runs out and SIGSEGV arrives.
    volatile char pad[4096];
    pad[0] = static_cast<char>(n);
    if (n < g_depth_limit)
        return Recurse(n + 1) + pad[0];
    return pad[0];
}

class SysCrashDeathTest : public SysBase {};

TEST_F(SysCrashDeathTest, EachSignalLogsCountsDownAndResetsUnplanned)
{
    const std::pair<int, const char*> cases[] = {
        {SIGSEGV, "Invalid Memory Access Fault"},
        {SIGBUS, "Memory Alignment Fault"},
        {SIGILL, "Illegal Code execution"},
        {SIGABRT, "Buffer Overflow error"},
        {SIGFPE, "Erroneous Arithmetic Operation performed"},
    };
    for (const auto& [sig, message] : cases) {
        g_expected_message = message;
        EXPECT_EXIT(
            {
                PrepareCrash();
                raise(sig);
            },
            testing::ExitedWithCode(0), "")
            << message;
    }
}

TEST_F(SysCrashDeathTest, RealFaultIsCaughtOnItsOwnStack)
{
    g_expected_message = "Invalid Memory Access Fault";
    EXPECT_EXIT(
        {
            PrepareCrash();
            Recurse(0);  // until no stack is left but the handler's own
        },
        testing::ExitedWithCode(0), "");
}

void ExitZeroOnMainThread()
{
    // The handler reaches reboot on the main thread only if the thread id equals the process id,
    // giving 0; otherwise it exits with 3.
    _exit(syscall(SYS_gettid) == getpid() ? 0 : 3);
}

TEST_F(SysCrashDeathTest, FaultInAnotherThreadIsCountedDownByTheMainThread)
{
    EXPECT_EXIT(
        {
            GPIOInit();
            const char* product;
            SYS_Init(&product);
            Board_SetClock(RushingClock);
            Board_SetRebootHandler(ExitZeroOnMainThread);
            pthread_t t;
            pthread_create(
                &t, nullptr,
                [](void*) -> void* {
                    // The crash is raised in the new thread, so its own handler must hand the
                    // countdown over to the main thread.
                    pthread_kill(pthread_self(), SIGSEGV);
                    return nullptr;
                },
                nullptr);
            pthread_join(t, nullptr);
            _exit(4);  // the thread never ends: its handler hands over and waits
        },
        testing::ExitedWithCode(0), "");
}

void JudgeWarmReset()
{
    // Equality, not a bit test: the failure bits set before the reset must be gone and PS_ORDERLY
    // alone set.
    bool ok = HwReg(RTC_PERSIST3) == PS_ORDERLY;
    if (!ok)
        Complain("persistent register not exactly orderly");
    if (!std::filesystem::exists(Board_Path("/mnt/cfg/saved.dat"))) {
        Complain("no orderly marker");
        ok = false;
    }
    _exit(ok ? 0 : 1);
}

TEST_F(SysCrashDeathTest, WarmResetIsOrderly)
{
    EXPECT_EXIT(
        {
            GPIOInit();
            HwReg(RTC_PERSIST3) = PS_PGM_READ | PS_REG_SAVE_FAILED;
            Board_SetRebootHandler(JudgeWarmReset);
            SYS_WarmReset();
        },
        testing::ExitedWithCode(0), "");
}

// -------------------------------------------------------------------------------------------
// Watchdog

class SysWatchdog : public SysBase {
protected:
    // Stopping the watchdog after each test keeps an open device from carrying into later tests.
    void TearDown() override { StopWatchdog(); }
};

TEST_F(SysWatchdog, NeverOpenedWhenDisabled)
{
    // With the disable flag set, every call is a no-op: tickling and time-left report -1 and
    // nothing reaches the board log. The flag is restored afterwards.
    WatchDogDisable = 1;
    StartWatchdog();
    Watchdog_RearmForPowerDown();
    set_watchdog_time(30);
    EXPECT_EQ(TickleWatchdogReal(), -1);
    EXPECT_EQ(SYS_WatchdogTimeLeft(), -1);
    EXPECT_EQ(BoardLog().find("watchdog"), std::string::npos);
    WatchDogDisable = 0;
}

TEST_F(SysWatchdog, StartTickleRetimeStopAndRearm)
{
    // Tickling before the device is opened fails with -1.
    EXPECT_EQ(TickleWatchdogReal(), -1);
    StartWatchdog();
    EXPECT_NE(BoardLog().find("device: watchdog time-out 5 s"), std::string::npos);
    // Time left is in milliseconds and starts at no more than the 5 s time-out.
    int left = SYS_WatchdogTimeLeft();
    EXPECT_GT(left, 4000);
    EXPECT_LE(left, 5000);
    EXPECT_EQ(TickleWatchdogReal(), 1);
    set_watchdog_time(30);
    // set_watchdog_time(30) lengthens the time-out past 5000 ms.
    EXPECT_GT(SYS_WatchdogTimeLeft(), 5000);
    StartWatchdog();  // already open: only the time-out goes back to 5 s
    EXPECT_LE(SYS_WatchdogTimeLeft(), 5000);

    StopWatchdog();
    EXPECT_NE(BoardLog().find("device: watchdog closed"), std::string::npos);
    EXPECT_EQ(SYS_WatchdogTimeLeft(), -1);
    EXPECT_EQ(TickleWatchdogReal(), -1);

    // Rearming for power-down reopens the device after a stop, with a 60 s time-out.
    Watchdog_RearmForPowerDown();
    EXPECT_NE(BoardLog().find("device: watchdog time-out 60 s"), std::string::npos);
    EXPECT_GT(SYS_WatchdogTimeLeft(), 55000);
}

void ExitWhenExpiryRecorded()
{
    // The exit code is 42 only if the board logged the expiry before rebooting.
    _exit(BoardLog().find("watchdog expired") != std::string::npos ? 42 : 43);
}

class SysWatchdogDeathTest : public SysBase {};

TEST_F(SysWatchdogDeathTest, MissedKeepAliveRebootsTheBoard)
{
    EXPECT_EXIT(
        {
            Board_SetRebootHandler(ExitWhenExpiryRecorded);
            StartWatchdog();
            set_watchdog_time(1);
            for (int i = 0; i < 100; ++i)
                usleep(50000);
            _exit(1);  // no reboot within 5 s
        },
        testing::ExitedWithCode(42), "");
}

// -------------------------------------------------------------------------------------------
// Battery

TEST(SysBattery, GoodUnlessFaultStateOrLowVoltage)
{
    struct Case {
        uint16_t state, millivolts;
        int good;
    };
    // Register 196 holds a state and register 198 millivolts. States 3, 7 and 10 are faults, and
    // 3000 mV or less is low, so only 3001 and above with another state counts as good.
    const Case cases[] = {
        {5, 3001, 1}, {10, 3001, 0}, {3, 4000, 0}, {7, 4000, 0}, {5, 3000, 0},
        {0, 0, 0}, {0, 65535, 1}, {11, 3001, 1},
    };
    for (const Case& c : cases) {
        SR_Put(196, c.state);
        SR_Put(198, c.millivolts);
        EXPECT_EQ(SYS_BattTest(), c.good) << c.state << " " << c.millivolts;
    }
}

// -------------------------------------------------------------------------------------------
// Register control blocks

class SysRcb : public SysBase {};

TEST_F(SysRcb, PoolsRefuseLinksBeyondTheirSize)
{
    // Modes 0 and 1 size the pool at 400 and 64 blocks; mode 2 and any other mode, such as 9, give
    // 16.
    const std::pair<int, int> pools[] = {{0, 400}, {1, 64}, {2, 16}, {9, 16}};
    for (const auto& [mode, size] : pools) {
        SYS_ResetRCBs(mode);
        std::vector<RegControlBlock*> got;
        // Every link in a full pool must succeed with a distinct block. The next link, of either
        // width, fails until a reset frees all blocks.
        for (int i = 0; i < size; ++i)
            got.push_back(SYS_LinkReg(0x8000 + 16 * static_cast<uint32_t>(i), 16));
        EXPECT_EQ(std::count(got.begin(), got.end(), nullptr), 0) << mode;
        std::sort(got.begin(), got.end());
        EXPECT_EQ(std::unique(got.begin(), got.end()), got.end()) << mode;
        EXPECT_EQ(SYS_LinkReg(0x8000, 16), nullptr) << mode;
        EXPECT_EQ(SYS_32LinkReg(0x8000, 16), nullptr) << mode;
        SYS_ResetRCBs(mode);
        EXPECT_NE(SYS_LinkReg(0x8000, 16), nullptr) << mode;
    }
}

TEST_F(SysRcb, SizeCodes)
{
    struct Case {
        uint16_t code;
        bool wide;  // SYS_32LinkReg
        uint16_t width;
        uint8_t bytes;
    };
    // In byte form (0x8000 set) the low bits give the byte count and the width is eight times
    // that, so 0x807F gives 127 bytes and 1016 bits. The same code gives a different result
    // through the 32-bit link.
    const Case cases[] = {
        {0x8004, false, 32, 4},     {0x807F, false, 1016, 127}, {0x8004, true, 4, 0x81},
        {0x00C4, false, 32, 4},     {0x0050, false, 16, 2},     {0x0090, false, 16, 2},
        {0x0010, false, 16, 0x82},  {0x000C, false, 12, 0x82},  {0x0001, false, 1, 0x81},
        {0x0020, true, 32, 0x84},   {0x00C2, true, 16, 2},
    };
    for (const Case& c : cases) {
        SYS_ResetRCBs(2);
        RegControlBlock* r = c.wide ? SYS_32LinkReg(0x8000, c.code) : SYS_LinkReg(0x8000, c.code);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->width, c.width) << std::hex << c.code;
        EXPECT_EQ(r->bytes, c.bytes) << std::hex << c.code;
    }
}

TEST_F(SysRcb, LinkRetargetOffsetAndRogueWrite)
{
    SYS_ResetRCBs(2);
    RegControlBlock* one = SYS_LinkReg(1, 16);
    RegControlBlock* r = SYS_LinkReg(0x8000, 16);
    ASSERT_TRUE(one && r);
    // Linking register 1 sets flag 1, while the 0x8000 address leaves it 0.
    EXPECT_EQ(one->flag, 1);
    EXPECT_EQ(r->flag, 0);
    EXPECT_EQ(r->base, 0x8000u);
    EXPECT_EQ(r->ref, 0x8000u);

    // ChgLink moves both base and ref and re-sizes the block from the new code.
    SYS_ChgLink(r, 0x8100, 0x8004);
    EXPECT_EQ(r->base, 0x8100u);
    EXPECT_EQ(r->ref, 0x8100u);
    EXPECT_EQ(r->width, 32);
    // ModLink offsets only ref: 0x8100 + 0x20 = 0x8120, with base unchanged.
    SYS_ModLink(r, 0x20);
    EXPECT_EQ(r->base, 0x8100u);
    EXPECT_EQ(r->ref, 0x8120u);

    SYS_InitRogueRCB(r, 0x8000);  // %R1
    const uint8_t v[4] = {0x11, 0x22, 0x33, 0x44};
    // From base %R1, a 32-bit offset skips two 16-bit registers to %R3. The 24 bits written fill
    // %R3 and the low byte of %R4, leaving %R2 at zero.
    SYS_WriteRogueRCB(r, 32, 24, v);  // %R3 and the low byte of %R4
    EXPECT_EQ(Reg_Word(1984 + 2), 0x2211);
    EXPECT_EQ(Reg_Word(1984 + 3), 0x0033);
    EXPECT_EQ(Reg_Word(1984 + 1), 0);
}

// Register n sits 16 bit-addresses after register n-1, so R(10) is 0x8090.
constexpr uint32_t R(uint32_t n) { return 0x8000 + (n - 1) * 16; }
// 3968 / 2 = 1984 is the word index of %R1, so kR1Word + 9 addresses %R10.
constexpr uint32_t kR1Word = 3968 / 2;

TEST_F(SysRcb, RegisterValuesExtendedByTheBlocksRule)
{
    struct Case {
        uint16_t code;
        uint16_t value;
        uint32_t len;
        std::vector<uint8_t> out;
    };
    // With code 0x0010, a value with its top bit set fills the extra bytes with 0xFF. With 0x0090
    // they are 0x00, and a read shorter than the value is cut.
    const Case cases[] = {
        {0x0010, 0x8001, 4, {0x01, 0x80, 0xFF, 0xFF}},  // signed 16-bit
        {0x0090, 0x8001, 4, {0x01, 0x80, 0x00, 0x00}},  // unsigned 16-bit
        {0x0010, 0x7001, 4, {0x01, 0x70, 0x00, 0x00}},
        {0x0010, 0x8001, 1, {0x01}},                    // shorter than the value
        {0x8002, 0xFFFF, 3, {0xFF, 0xFF, 0x00}},        // byte form never extends
    };
    for (const Case& c : cases) {
        SYS_ResetRCBs(2);
        Reg_SetWord(kR1Word, c.value);
        RegControlBlock* r = SYS_LinkReg(R(1), c.code);
        // The extra 0xEE byte past the requested length must survive, showing reads never overrun.
        std::vector<uint8_t> out(c.len + 1, 0xEE);
        SYS_ReadReg(out.data(), r, c.len);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.len), c.out) << std::hex << c.code;
        EXPECT_EQ(out[c.len], 0xEE);
    }

    // A write of fewer bytes than the block moves is extended the same way.
    SYS_ResetRCBs(2);
    RegControlBlock* r32 = SYS_32LinkReg(R(10), 0x0020);
    const uint8_t neg[2] = {0x34, 0x92};
    // Two bytes written through a signed 32-bit block extend 0x9234's sign into %R11 as 0xFFFF;
    // the unsigned code 0x00A0 writes 0 there instead.
    SYS_WriteReg(r32, neg, 2);
    EXPECT_EQ(Reg_Word(kR1Word + 9), 0x9234);
    EXPECT_EQ(Reg_Word(kR1Word + 10), 0xFFFF);
    RegControlBlock* u32 = SYS_32LinkReg(R(10), 0x00A0);
    SYS_WriteReg(u32, neg, 2);
    EXPECT_EQ(Reg_Word(kR1Word + 10), 0x0000);

    // Null buffers must be tolerated without a fault.
    SYS_ReadReg(nullptr, r32, 4);
    SYS_WriteReg(nullptr, neg, 2);
}

// A byte-form block of n bytes on a pseudo-register.
RegControlBlock Pseudo(uint32_t number, uint8_t bytes)
{
    // Built by hand rather than linked, so register numbers around 992 to 1023 reach the
    // pseudo-register service directly.
    RegControlBlock r {};
    r.base = r.ref = number;
    r.bytes = bytes;
    r.width = static_cast<uint16_t>(8 * bytes);
    return r;
}

std::vector<uint8_t> ReadPseudoBytes(uint32_t number, uint8_t n)
{
    RegControlBlock r = Pseudo(number, n);
    std::vector<uint8_t> out(n);
    SYS_ReadReg(out.data(), &r, n);
    return out;
}

TEST_F(SysRcb, TimeZonePseudoRegisterSplitsMinutesAndHours)
{
    // Register 210 holds signed minutes, read as three words: zero, the minute remainder and the
    // hours. So 90 gives 0, 30, 1 and -90 gives 0, -30, -1.
    const std::pair<int16_t, std::vector<uint8_t>> reads[] = {
        {90, {0, 0, 30, 0, 1, 0}},
        {-90, {0, 0, 0xE2, 0xFF, 0xFF, 0xFF}},
        {0, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& [zone, bytes] : reads) {
        SR_Put(210, static_cast<uint16_t>(zone));
        EXPECT_EQ(ReadPseudoBytes(1005, 6), bytes) << zone;
        UtcChanged = 0;
        RegControlBlock r = Pseudo(1005, 6);
        // The 1234 preset proves that the write rebuilds the zone from minutes and hours and also
        // sets UtcChanged.
        SR_Put(210, 1234);
        SYS_WriteReg(&r, bytes.data(), 6);
        EXPECT_EQ(static_cast<int16_t>(SR(210)), zone);
        EXPECT_EQ(UtcChanged, 1);
    }
}

TEST_F(SysRcb, PseudoRegisterReads)
{
    auto addresses = [](DprEnetConfig& c, uint32_t ip, uint32_t mask, uint32_t gateway, uint32_t dns, uint8_t dhcp) {
        c.ip = ip;
        c.mask = mask;
        c.gateway = gateway;
        c.dns = dns;
        c.dhcp = dhcp;
    };
    addresses(Dpr_Configuration[0], 0x0A000001, 0xFFFFFF00, 0x0A0000FE, 0x08080808, 1);
    addresses(Dpr_Configuration[1], 0xC0A80102, 0xFFFF0000, 0xC0A80101, 0x01010101, 0);
    SR_Put(208, 0x1234);
    SR_Put(211, 1);
    for (uint32_t n = 195; n <= 198; ++n)
        SR_Put(n, static_cast<uint16_t>(0x100 * n));
    for (uint32_t n = 212; n <= 217; ++n)
        SR_Put(n, static_cast<uint16_t>(n - 200));
    std::memcpy(tinyImage + 32, "00:11:22:33:44:55", 18);
    std::memcpy(tinyImage + 50, "66:77:88:99:AA:BB", 18);
    std::memcpy(KernelRev, "2.6.35.78", 10);
    InitRdVer = 2157;
    TarviServerState = TARVI_RUNNING;
    user_details_list.count = 2;

    auto le32 = [](uint32_t v) {
        return std::vector<uint8_t> {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    };
    auto text = [](const char* s, size_t n) { return std::vector<uint8_t>(s, s + n); };
    // Register values are 0x100 times their number, so 1010 reads register 195 as 0xC300, stored
    // low byte first as 00 C3. 992 and 993 give the two ports' DHCP flags.
    const std::pair<uint32_t, std::vector<uint8_t>> cases[] = {
        {992, {1, 0}}, {993, {0, 0}}, {994, le32(0x08080808)}, {995, le32(0x01010101)},
        {996, {0x34, 0x12}}, {1002, {1, 0}}, {1003, {1, 0}}, {1006, {1, 0}},
        {1007, {12, 0, 13, 0, 14, 0, 0, 0}}, {1008, {15, 0, 16, 0, 17, 0, 0, 0}},
        {1010, {0x00, 0xC3}}, {1013, {0x00, 0xC6}},
        {1014, text("00:11:22:33:44:55", 18)}, {1018, text("66:77:88:99:AA:BB", 18)},
        {1015, le32(0x0A000001)}, {1016, le32(0xFFFFFF00)}, {1017, le32(0x0A0000FE)},
        {1019, le32(0xC0A80102)}, {1020, le32(0xFFFF0000)}, {1021, le32(0xC0A80101)},
        {1022, text("2.6.35.78\0", 10)}, {1023, le32(2157)},
        {997, {0, 0}}, {1009, {0, 0}},
    };
    for (const auto& [number, bytes] : cases)
        EXPECT_EQ(ReadPseudoBytes(number, static_cast<uint8_t>(bytes.size())), bytes) << number;

    // 1002 and 1003 read 1 only while the web server runs and users are listed.
    TarviServerState = TARVI_CREATED;
    user_details_list.count = 0;
    EXPECT_EQ(ReadPseudoBytes(1002, 2), (std::vector<uint8_t> {0, 0}));
    EXPECT_EQ(ReadPseudoBytes(1003, 2), (std::vector<uint8_t> {0, 0}));
}

TEST_F(SysRcb, PseudoRegisterWrites)
{
    for (auto& c : Dpr_Configuration)
        c = {};
    auto write = [](uint32_t number, std::vector<uint8_t> bytes) {
        RegControlBlock r = Pseudo(number, static_cast<uint8_t>(bytes.size()));
        SYS_WriteReg(&r, bytes.data(), static_cast<uint32_t>(bytes.size()));
    };
    // The writes land in the port configurations little-endian, so {8, 8, 4, 4} becomes
    // 0x04040808.
    write(993, {1});
    write(994, {8, 8, 4, 4});
    write(1015, {1, 0, 0, 10});
    write(1016, {0, 0xFF, 0xFF, 0xFF});
    write(1017, {0xFE, 0, 0, 10});
    write(1019, {2, 1, 0xA8, 0xC0});
    write(1020, {0, 0, 0xFF, 0xFF});
    write(1021, {1, 1, 0xA8, 0xC0});
    EXPECT_EQ(Dpr_Configuration[1].dhcp, 1);
    EXPECT_EQ(Dpr_Configuration[0].dhcp, 0);
    EXPECT_EQ(Dpr_Configuration[0].dns, 0x04040808u);
    EXPECT_EQ(Dpr_Configuration[0].ip, 0x0A000001u);
    EXPECT_EQ(Dpr_Configuration[0].mask, 0xFFFFFF00u);
    EXPECT_EQ(Dpr_Configuration[0].gateway, 0x0A0000FEu);
    EXPECT_EQ(Dpr_Configuration[1].ip, 0xC0A80102u);
    EXPECT_EQ(Dpr_Configuration[1].mask, 0xFFFF0000u);
    EXPECT_EQ(Dpr_Configuration[1].gateway, 0xC0A80101u);

    UtcChanged = 0;
    // Writing 1006 sets register 211 without flagging a UTC change, unlike the date and time
    // writes that follow.
    write(1006, {1, 0});
    EXPECT_EQ(SR(211), 1);
    EXPECT_EQ(UtcChanged, 0);
    write(1007, {5, 0, 6, 0, 7, 0, 99, 99});  // only the three time words
    EXPECT_EQ(SrBytes(212, 8), std::string("\5\0\6\0\7\0\0\0", 8));
    EXPECT_EQ(UtcChanged, 1);
    UtcChanged = 0;
    write(1008, {1, 0, 2, 0});
    EXPECT_EQ(SrBytes(215, 6), std::string("\1\0\2\0\0\0", 6));
    EXPECT_EQ(UtcChanged, 1);

    // Read-only ones change nothing.
    SR_Put(195, 0x55);
    SR_Put(208, 0x66);
    write(1010, {1, 1});
    write(996, {1, 1});
    write(1022, {'x', 'y'});
    EXPECT_EQ(SR(195), 0x55);
    EXPECT_EQ(SR(208), 0x66);
}

// -------------------------------------------------------------------------------------------
// Battery-backed block and stored-block memory

class SysBbram : public SysBase {};

TEST_F(SysBbram, AccessStaysInsideTheBlock)
{
    // A 32-byte file bounds the block. Writes and reads beyond it are clipped, so offset 30 with
    // length 4 moves 2 bytes.
    Put("/mnt/cfg/bbram.dta", std::string(32, '\0'));
    struct Case {
        uint32_t offset, len, moved;
    };
    // 0xFFFFFFF0 + 32 wraps around 32 bits to 16, so that case checks that a wrapped end is not
    // taken as inside the block.
    const Case cases[] = {{0, 32, 32}, {30, 4, 2}, {31, 1, 1}, {32, 1, 0}, {0xFFFFFFF0u, 32, 0}, {4, 0, 0}};
    for (const Case& c : cases) {
        std::memset(bbram, 0, PLC_BBRAM_SIZE);
        std::vector<uint8_t> src(c.len + 1, 0x5A);
        SYS_WriteCmd(src.data(), c.offset, c.len);
        size_t set = static_cast<size_t>(std::count(bbram, bbram + PLC_BBRAM_SIZE, 0x5A));
        EXPECT_EQ(set, c.moved) << c.offset << "+" << c.len;

        std::vector<uint8_t> dst(c.len + 4, 0xEE);
        SYS_ReadCmd(dst.data(), c.offset, c.len);
        EXPECT_EQ(static_cast<size_t>(std::count(dst.begin(), dst.end(), 0x5A)), c.moved);
        EXPECT_EQ(static_cast<size_t>(std::count(dst.begin(), dst.end(), 0xEE)), dst.size() - c.moved);
    }
    const uint8_t v[3] = {1, 2, 3};
    // A write also reaches the file, which keeps its 32-byte size.
    SYS_WriteCmd(v, 5, 3);
    std::string file = Slurp(Board_Path("/mnt/cfg/bbram.dta"));
    ASSERT_EQ(file.size(), 32u);
    EXPECT_EQ(file.substr(5, 3), std::string("\1\2\3", 3));
}

TEST_F(SysBbram, BlockEraseAndFlashWriteAreBounded)
{
    std::vector<uint8_t> block(2048, 0);
    // An erase is capped at 1024 bytes: 5000 requested sets 1024, and 3 more from offset 1024 make
    // 1027.
    SYS_BlockErase(block.data(), 5000);
    EXPECT_EQ(std::count(block.begin(), block.end(), 0xFF), 1024);
    SYS_BlockErase(block.data() + 1024, 3);
    EXPECT_EQ(std::count(block.begin(), block.end(), 0xFF), 1027);

    std::vector<uint8_t> src = {1, 2, 3, 4, 5, 6}, dst(6, 0);
    // The count is in 16-bit words: 2 copies 4 bytes.
    SYS_FlashWrite(src.data(), dst.data(), 2);
    EXPECT_EQ(dst, (std::vector<uint8_t> {1, 2, 3, 4, 0, 0}));
}

TEST_F(SysBbram, ParameterTableCheck)
{
    // Byte 0 gives the payload length after the 4-byte header, and bytes 2 and 3 hold the
    // payload's CRC-16, low byte first. Changing one payload bit or the length must fail.
    uint8_t table[12] = {8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    const uint16_t crc = crc16(table + 4, 8);
    table[2] = static_cast<uint8_t>(crc);
    table[3] = static_cast<uint8_t>(crc >> 8);
    EXPECT_EQ(SYS_ValidateParmTbl(table), 1);
    table[11] ^= 1;
    EXPECT_EQ(SYS_ValidateParmTbl(table), 0);
    table[11] ^= 1;
    table[0] = 7;
    EXPECT_EQ(SYS_ValidateParmTbl(table), 0);
}

// -------------------------------------------------------------------------------------------
// Line termination of the serial ports

class SysTermination : public SysBase {
protected:
    void SetUp() override
    {
        SysBase::SetUp();
        // The fake clock is installed before the first pass, so every pulse is timed by
        // FakeClock's advances.
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
    }
    // One main-loop pass' worth of the server after ms milliseconds.
    uint8_t After(uint64_t ms)
    {
        FakeClock::AdvanceMs(ms);
        SYS_Update();
        return IoTermValue;
    }
};

TEST_F(SysTermination, FirstPassSwitchesBothPortsOffThenReleases)
{
    // Register 152 holds one bit per port, naming the terminations wanted.
    SR_Put(152, 0);
    EXPECT_EQ(After(0), 0xA0);   // both "off" coils
    // A pulse is held while the elapsed time is at most 15 ms; one tick more releases it.
    EXPECT_EQ(After(15), 0xA0);  // exactly 15 ms is not yet more than 15 ms
    FakeClock::AdvanceTicks(1);
    EXPECT_EQ(After(0), 0x00);
    // Once settled, a pass writes nothing, so a value set by hand survives.
    IoTermSet(0x5A);
    EXPECT_EQ(After(100), 0x5A);  // settled: nothing more is written
}

TEST_F(SysTermination, SettingPortOnePulsesItsOnCoilThenSettles)
{
    SR_Put(152, 0);
    After(0);
    After(16);
    ASSERT_EQ(IoTermValue, 0x00);

    SR_Put(152, 1);
    // The on pulse starts at the first pass after the change and lasts through 1 + 10 + 5 ms,
    // which is 15 ms after its start, releasing one millisecond later.
    EXPECT_EQ(After(1), 0x10);
    EXPECT_EQ(After(10), 0x10);
    EXPECT_EQ(After(5), 0x10);  // 15 ms
    EXPECT_EQ(After(1), 0x00);
    IoTermSet(0x5A);
    EXPECT_EQ(After(50), 0x5A);

    // Only port 2's coil pulses, because port 1's wanted state has not changed.
    SR_Put(152, 3);  // port 2 on as well: only its coil moves
    EXPECT_EQ(After(1), 0x40);
    EXPECT_EQ(After(16), 0x00);
}

TEST_F(SysTermination, ChangeDuringAPulseIsFollowedByAnotherPulse)
{
    SR_Put(152, 0);
    EXPECT_EQ(After(0), 0xA0);
    // The change is noticed only after the running pulse finishes, at 16 ms, and is then followed
    // by port 1's own on pulse.
    SR_Put(152, 1);  // port 1 changes while its "off" pulse runs
    EXPECT_EQ(After(5), 0xA0);
    EXPECT_EQ(After(11), 0x00);
    EXPECT_EQ(After(1), 0x10);  // the relay is off, so it is switched on now
    EXPECT_EQ(After(16), 0x00);
    IoTermSet(0x5A);
    EXPECT_EQ(After(50), 0x5A);
}

}  // namespace
