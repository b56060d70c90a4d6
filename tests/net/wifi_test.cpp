// Wi-Fi manager: the script lines it writes into a pipe standing for the root shell, the status
// word it keeps in its register, the access point's answer file and the station's sampled link,
// with time driven by a FakeClock and the adapter's USB ids as files of a scratch board root.
#include "net/wifi.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "core/hdisk.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "core/util.h"
#include "net/dpr.h"
#include "net/enet.h"
#include "test_root.h"

namespace {

using namespace wifi_conf;

// Registers are 16 reference units apart, matching the 16-bit reads of Reg16. For example, R(1) is
// 0x8000, R(2) is 0x8010 and kStatusReg is 0x8000 + 99 * 16 = 0x8630.
constexpr uint32_t R(uint32_t n) { return 0x8000 + (n - 1) * 16; }  // register reference of %R n
constexpr uint32_t kStatusReg = R(100);
constexpr const char* kScript = "/opt/zelmar/wifi/wifi.sh";

// A file that cannot be opened reads as an empty string, so tests can compare against "" without
// checking whether the file exists.
std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Creates the parent directories first, so a test can place sysfs, proc or answer files anywhere
// below the scratch root.
void WriteFile(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Assembles the register's two bytes in little-endian order.
uint16_t Reg16(uint32_t ref)
{
    uint8_t b[2] {};
    PlcReg_Get(b, ref, 16);
    return GetLe16(b);
}

void SetReg16(uint32_t ref, uint16_t v)
{
    uint8_t b[2];
    PutLe16(b, v);
    PlcReg_Set(ref, b, 16);
}

// Zero-fills the whole field and truncates longer text. "Plant Floor 2" in 32 bytes is 13 text
// bytes followed by 19 zeros, and a text that fills the field gets no terminator.
void SetRegText(uint32_t ref, const std::string& text, size_t size)
{
    std::vector<uint8_t> b(size, 0);
    std::memcpy(b.data(), text.data(), std::min(text.size(), size));
    PlcReg_Set(ref, b.data(), static_cast<uint32_t>(8 * size));
}

// The extra zero byte keeps a text that fills all `size` bytes terminated, so a 16-character
// passphrase reads back whole. The result stops at the first zero byte.
std::string RegText(uint32_t ref, size_t size)
{
    std::vector<char> b(size + 1, 0);
    PlcReg_Get(b.data(), ref, static_cast<uint32_t>(8 * size));
    return b.data();
}

// The Wi-Fi record as the programming tool stores it.
struct Record {
    uint8_t raw[WIFI_CONF_SIZE] {};
    Record& Mode(uint8_t m) { raw[MODE] = m; return *this; }
    Record& Flags(uint16_t f) { PutLe16(raw + FLAGS, f); return *this; }
    // Copies at most TEXT bytes and writes no terminator. The zero-initialised raw array supplies
    // one for shorter texts.
    Record& Text(size_t at, const std::string& t) { std::memcpy(raw + at, t.data(), std::min<size_t>(t.size(), TEXT)); return *this; }
    Record& Ref(size_t at, uint32_t ref) { PutLe32(raw + at, ref); return *this; }
    Record& Byte(size_t at, uint8_t v) { raw[at] = v; return *this; }
    Record& Word(size_t at, uint16_t v) { PutLe16(raw + at, v); return *this; }
};

// I/O configuration: two empty slots with lengths that are not multiples of 4, then the record.
void StoreRecords(const Record& r, uint16_t type = WIFI_RECORD_TYPE)
{
    // Each entry is a 4-byte head (type, then data length) followed by its data, padded with zeros
    // to a multiple of 4. The 6-byte filler ends at 10 and pads to 12, the 2-byte one runs 12..18
    // and pads to 20, so the record's head starts at offset 20.
    std::vector<uint8_t> block;
    auto add = [&](uint16_t t, const uint8_t* data, uint16_t len) {
        uint8_t head[4];
        PutLe16(head, t);
        PutLe16(head + 2, len);
        block.insert(block.end(), head, head + 4);
        block.insert(block.end(), data, data + len);
        // resize value-initialises the new bytes, so the padding is zeros that the reader must
        // step over using the stated length.
        block.resize((block.size() + 3) & ~size_t {3});
    };
    const uint8_t filler[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    add(0x00FF, filler, 6);
    add(0xEF01, filler, 2);
    add(type, r.raw, WIFI_CONF_SIZE);
    // A word of 0xFF bytes follows the last entry. The checksum below is taken over the whole
    // block, this word included.
    block.insert(block.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    std::memcpy(io_config_bl.data, block.data(), block.size());
    io_config_bl.size = static_cast<uint32_t>(block.size());
    io_config_bl.check = crc16(block.data(), block.size());
}

// Stands in for the root shell. The manager's script lines go to the pipe named in
// MasterScriptPipefd, and the test drains them from the read end.
class ShellPipe {
public:
    ShellPipe()
    {
        // If pipe2 fails, the descriptors stay -1 and the globals are left as they were.
        if (pipe2(fd_, O_CLOEXEC) != 0)
            return;
        // The read end is non-blocking so Take returns as soon as the pipe is empty instead of
        // waiting for more lines.
        fcntl(fd_[0], F_SETFL, O_NONBLOCK);
        MasterScriptPipefd[0] = fd_[0];
        MasterScriptPipefd[1] = fd_[1];
        MasterFilePresent = 0;
    }
    ~ShellPipe()
    {
        // Puts the globals back to the values the destructor chooses, so a later test without a
        // ShellPipe does not write into closed descriptors.
        MasterFilePresent = 1;
        MasterScriptPipefd[0] = MasterScriptPipefd[1] = 0;
        close(fd_[0]);
        close(fd_[1]);
    }
    std::string Take()
    {
        std::string all;
        char buf[4096];
        // Reads until read returns 0 or -1 (EAGAIN on the empty non-blocking pipe), so one call
        // takes every line written so far.
        for (ssize_t n; (n = read(fd_[0], buf, sizeof buf)) > 0;)
            all.append(buf, static_cast<size_t>(n));
        return all;
    }

private:
    int fd_[2] = {-1, -1};
};

class WifiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake clock is installed before Board_Init, so the board starts on controller time
        // the test advances by hand.
        Board_SetClock(FakeClock::Now);
        Board_Init();
    }
    void TearDown() override { Board_SetClock(nullptr); }

    std::string Path(const std::string& p) const { return root_.path() + p; }
    // wifiHwStatus reads these two files. AdapterIds shows the product accepted with or without
    // "0x" and in either case, and 2050 refused.
    void FitAdapter(const char* product = "0x2049")
    {
        WriteFile(Path("/sys/devices/platform/fsl-ehci.0/usb2/2-1/idVendor"), "1286\n");
        WriteFile(Path("/sys/devices/platform/fsl-ehci.0/usb2/2-1/idProduct"), std::string(product) + "\n");
    }
    void Link(int quality, int level)
    {
        // The mlan0 line carries quality and level, each followed by a dot, and a noise of -256.
        WriteFile(Path("/proc/net/wireless"),
                  "Inter-| sta-|   Quality        |\n face | tus | link level noise |\n"
                  " mlan0: 0000   " + std::to_string(quality) + ".  " + std::to_string(level) + ".  -256        0\n");
    }
    // Passes 10 ms apart until pred holds, at most ms of controller time.
    bool RunUntil(const std::function<bool()>& pred, uint32_t ms)
    {
        // The predicate is checked after each scan and before time advances, giving ms/10 + 1
        // passes. With 3000 that is 301 passes, the last at exactly 3000 ms.
        for (uint32_t t = 0; t <= ms; t += 10) {
            WiFi_Scan(&wifiCntFlw);
            if (pred())
                return true;
            FakeClock::AdvanceMs(10);
        }
        return false;
    }
    // Starts the manager and runs until it wrote its first script line.
    std::string StartUntilLine(uint32_t ms = 10000)
    {
        WiFi_Init(&wifiCntFlw);
        std::string got;
        RunUntil([&] { got += shell_.Take(); return !got.empty(); }, ms);
        // One more pass so the status register reflects the pass that wrote the line.
        WiFi_Scan(&wifiCntFlw);  // the status register shows the word of the pass before
        return got;
    }

    ScratchRoot root_;
    ShellPipe shell_;
};

Record ApRecord(const std::string& ssid, const std::string& pass)
{
    return Record().Mode(WIFI_ACCESS_POINT).Text(AP_SSID, ssid).Text(AP_PASS, pass).Ref(STATUS_REG, kStatusReg);
}

TEST(WifiQuote, OneLiteralArgumentOrRefused)
{
    const struct {
        std::string text;
        bool ok;
        const char* quoted;
    } cases[] = {
        {"plant", true, "'plant'"},
        {"", true, "''"},
        {"it's", true, "'it'\\''s'"},
        {"a;b $(reboot) `id` \"x\" \\", true, "'a;b $(reboot) `id` \"x\" \\'"},
        {"line\nnext", false, nullptr},
        {"tab\there", false, nullptr},
        {"del\x7f", false, nullptr},
        {std::string("nul\0in", 6), false, nullptr},
    };
    for (const auto& c : cases) {
        char out[128];
        // The length is passed explicitly so the embedded NUL of the last case reaches the quoter.
        const bool ok = WifiShellQuote(c.text.data(), c.text.size(), out, sizeof out);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (ok && c.quoted) {
            EXPECT_STREQ(out, c.quoted);
        }
    }
    char small[6];
    // Quoted, "abcd'" becomes 'abcd'\''' (10 characters plus the terminator), which cannot fit in
    // 6 bytes.
    EXPECT_FALSE(WifiShellQuote("abcd'", 5, small, sizeof small)) << "does not fit";
}

TEST(WifiSignal, BandsOfTheSampledLevel)
{
    const struct {
        uint8_t quality;
        int16_t level;
        uint16_t bits;
    } cases[] = {
        {0, -256, 0},     // no sample: the request failed
        {0, 0, 0},        // no level at all
        {50, -20, WIFI_SIGNAL_STRONG}, {50, -29, WIFI_SIGNAL_STRONG}, {50, -30, WIFI_SIGNAL_GOOD},
        {50, -66, WIFI_SIGNAL_GOOD},   {50, -67, WIFI_SIGNAL_FAIR},   {50, -70, WIFI_SIGNAL_FAIR},
        {50, -79, WIFI_SIGNAL_FAIR},   {50, -80, WIFI_SIGNAL_WEAK},   {50, -90, WIFI_SIGNAL_WEAK},
        {0, -70, WIFI_SIGNAL_FAIR},    // a level in range is a link even with quality 0
    };
    // The cases pin the band edges: -29 is strong, -30 good, -66 good, -67 fair, -79 fair and -80
    // weak. A level of 0 or -256 yields no bits.
    for (const auto& c : cases)
        EXPECT_EQ(WifiSignalBits(c.quality, c.level), c.bits) << int(c.quality) << " " << c.level;
}

TEST_F(WifiTest, RecordFoundBehindRecordsOfOddLengths)
{
    StoreRecords(ApRecord("plantnet", "secret99"));
    // The record is found only by skipping the 6- and 2-byte entries with their padding; a result
    // of 1 means it was found and loaded.
    EXPECT_EQ(wifiConfigDownload(io_config_bl.data), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(wifiConf + AP_SSID), "plantnet");
    // The same record stored under another type is not recognised, so the download returns 0 and
    // the mode byte stays 0.
    StoreRecords(ApRecord("plantnet", "secret99"), 0xEF03);
    EXPECT_EQ(wifiConfigDownload(io_config_bl.data), 0);
    EXPECT_EQ(wifiConf[MODE], 0) << "no record: nothing configured";
}

TEST_F(WifiTest, AdapterIds)
{
    EXPECT_EQ(wifiHwStatus(), 0);
    for (const char* product : {"2049", "0x204A", "204a"}) {
        FitAdapter(product);
        EXPECT_EQ(wifiHwStatus(), 1) << product;
    }
    FitAdapter("2050");
    EXPECT_EQ(wifiHwStatus(), 0);
}

TEST_F(WifiTest, AccessPointLineAndAnswer)
{
    FitAdapter();
    StoreRecords(ApRecord("pl@nt$net", "pa$$w0rd^*").Byte(COUNTRY_FLAG, 1).Byte(AP_OPTION, 0).Text(COUNTRY, "D")
                     .Byte(AP_SECURITY, 1).Word(AP_CHANNEL, 2));
    // Cleared so the next check proves the manager itself wrote the access point address into
    // entry 3.
    Dpr_Configuration[3].ip = 0;
    const std::string line = StartUntilLine();
    // A country code with an empty second character is sent as "US"; selector 2 is channel 6.
    EXPECT_EQ(line, std::string(kScript) + " apMode 'pl@nt$net' 'pa$$w0rd^*' 192.168.50.1 2 6 0 'US'\n");
    EXPECT_EQ(Dpr_Configuration[3].ip, EnetParseIpv4("192.168.50.1"));
    EXPECT_EQ(wifiCntFlw.mode, WIFI_ACCESS_POINT);

    // The answer "0" brings the access point up, and IpAddr3Change (cleared just below) reports
    // that the address of entry 3 changed.
    WriteFile(Path("/opt/zelmar/wifi/wifi_ap.sts"), "0\n");
    IpAddr3Change = 0;
    ASSERT_TRUE(RunUntil([] { return (Reg16(kStatusReg) & WIFI_STS_AP_UP) != 0; }, 3000));
    EXPECT_EQ(IpAddr3Change, 1);
    // No failure count in the status word, with the adapter bit still set.
    EXPECT_EQ(Reg16(kStatusReg) & (WIFI_STS_FAILURES | WIFI_STS_ADAPTER), WIFI_STS_ADAPTER);
}

TEST_F(WifiTest, AccessPointFailuresCountedThenGivenUp)
{
    FitAdapter();
    StoreRecords(ApRecord("plantnet", "secret99").Word(AP_CHANNEL, 7));
    const std::string first = StartUntilLine();
    EXPECT_NE(first.find(" 32 0 1 'US'\n"), std::string::npos) << first << " selector 7: automatic channel";
    unsigned starts = 1;
    // Every start answers "3"; each failure disables, then sets the access point up again.
    for (int k = 1; k <= 6; ++k) {
        WriteFile(Path("/opt/zelmar/wifi/wifi_ap.sts"), "3");
        // The failure count lives in the top four bits of the status word and stops at 5, so the
        // sixth pass still expects 5.
        ASSERT_TRUE(RunUntil([&] { return (Reg16(kStatusReg) >> 12) == std::min(k, 5); }, 3000)) << k;
        std::string more;
        RunUntil([&] { more += shell_.Take(); return more.find("apMode") != std::string::npos; }, 5000);
        // After the fifth failure no new apMode line comes within 5 s, which ends the loop with
        // starts == 5.
        if (more.find("apMode") == std::string::npos)
            break;
        ++starts;
        // Removing the answer before the next start keeps the stale "3" from answering it.
        unlink(Path("/opt/zelmar/wifi/wifi_ap.sts").c_str());
    }
    EXPECT_EQ(starts, 5u) << "five starts, then the access point stays off";
    EXPECT_EQ(wifiCntFlw.mode, WIFI_OFF);
}

TEST_F(WifiTest, InvalidAccessPointTextsTakeTheUnitsOwnPassphrase)
{
    FitAdapter();
    const struct {
        const char* ssid;
        const char* pass;
        bool from_registers;
        uint16_t bits;
    } cases[] = {
        {"abc", "secret99", true, WIFI_STS_SSID_BAD},
        {"plantnet", "12345678901234567", false, WIFI_STS_PASS_BAD},
        {"plant net", "short", true, WIFI_STS_SSID_BAD | WIFI_STS_PASS_BAD},
        {"plantnet", "pass'word", false, WIFI_STS_PASS_BAD},
    };
    std::string unit_pass;
    for (const auto& c : cases) {
        Record r = ApRecord(c.ssid, c.pass);
        if (c.from_registers) {
            SetRegText(R(200), c.ssid, 16);
            SetRegText(R(210), c.pass, 16);
            r.Flags(FROM_REG_AP_SSID | FROM_REG_AP_PASS).Ref(AP_SSID_REG, R(200)).Ref(AP_PASS_REG, R(210));
        }
        StoreRecords(r);
        // Drains the earlier case's lines so StartUntilLine returns only this case's line.
        shell_.Take();
        const std::string line = StartUntilLine();
        // The mask 0x70 takes the two bad-text bits and the default bit.
        EXPECT_EQ(Reg16(kStatusReg) & 0x70, c.bits | WIFI_STS_DEFAULT) << c.ssid;
        // The default SSID and this unit's passphrase, written back where they came from.
        const std::string ssid = c.from_registers ? RegText(R(200), 16) : reinterpret_cast<char*>(wifiConf + AP_SSID);
        const std::string pass = c.from_registers ? RegText(R(210), 16) : reinterpret_cast<char*>(wifiConf + AP_PASS);
        EXPECT_EQ(ssid, "PLC-WiFi");
        ASSERT_EQ(pass.size(), 16u);
        for (char ch : pass)
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << pass;
        // The first case fixes the unit's passphrase, and every later case must repeat it.
        if (unit_pass.empty())
            unit_pass = pass;
        EXPECT_EQ(pass, unit_pass) << "drawn once per unit";
        EXPECT_NE(line.find("apMode 'PLC-WiFi' '" + pass + "' "), std::string::npos) << line;
    }
    struct stat st {};
    ASSERT_EQ(stat(Path("/mnt/cfg/wifi_ap.key").c_str(), &st), 0);
    // The key file holds the passphrase plus a newline and is readable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(Path("/mnt/cfg/wifi_ap.key")), unit_pass + "\n");

    // A unit keeps its passphrase across restarts; a mangled file gives a new one.
    char again[17];
    ASSERT_TRUE(WifiUnitPassphrase(again, sizeof again));
    EXPECT_EQ(unit_pass, again);
    WriteFile(Path("/mnt/cfg/wifi_ap.key"), "bad key\n");
    // A key file that does not hold a valid passphrase is replaced by a newly drawn 16-character
    // one.
    ASSERT_TRUE(WifiUnitPassphrase(again, sizeof again));
    EXPECT_NE(unit_pass, again);
    EXPECT_EQ(std::strlen(again), 16u);
}

TEST_F(WifiTest, StationTextsAreLiteralOrRefused)
{
    FitAdapter();
    const std::string pass = "p'a\"ss; $(touch x) `id`";
    SetRegText(R(300), "Plant Floor 2", 32);
    SetRegText(R(320), pass, 32);
    StoreRecords(Record().Mode(WIFI_STATION).Ref(STATUS_REG, kStatusReg).Flags(FROM_REG_ST_SSID | FROM_REG_ST_PASS)
                     .Ref(ST_SSID_REG, R(300)).Ref(ST_PASS_REG, R(320)));
    // The quote inside the passphrase becomes '\'', while $( ), backquotes and double quotes stay
    // literal inside the single quotes.
    EXPECT_EQ(StartUntilLine(), std::string(kScript) + " stMode 'Plant Floor 2' 'p'\\''a\"ss; $(touch x) `id`'\n");
    EXPECT_EQ(wifiCntFlw.mode, WIFI_STATION);

    // A newline in the passphrase would start a command line of its own: nothing is sent.
    SetRegText(R(320), "pass\nreboot", 32);
    shell_.Take();
    WiFi_Init(&wifiCntFlw);
    std::string got;
    // Runs until the manager has taken up station mode, so the missing stMode line shows it
    // refused to send rather than not having got that far.
    RunUntil([&] { got += shell_.Take(); return wifiCntFlw.commanded_mode == WIFI_STATION; }, 10000);
    EXPECT_EQ(got.find("stMode"), std::string::npos) << got;
    EXPECT_EQ(Reg16(kStatusReg) & (WIFI_STS_SSID_BAD | WIFI_STS_PASS_BAD), WIFI_STS_PASS_BAD);
}

TEST_F(WifiTest, StationStatusFollowsTheLink)
{
    FitAdapter();
    StoreRecords(Record().Mode(WIFI_STATION).Ref(STATUS_REG, kStatusReg).Text(ST_SSID, "plant").Text(ST_PASS, "k"));
    StartUntilLine();
    const struct {
        int quality, level;
        uint16_t bits;
    } steps[] = {{70, -45, WIFI_STS_CONNECTED | WIFI_SIGNAL_GOOD}, {40, -70, WIFI_STS_CONNECTED | WIFI_SIGNAL_FAIR},
                 {0, -256, WIFI_SIGNAL_WEAK}, {90, -20, WIFI_STS_CONNECTED | WIFI_SIGNAL_STRONG}};
    for (const auto& s : steps) {
        Link(s.quality, s.level);
        // Returns 1 while the statistics file can be read, even for the no-sample step. Each step
        // is then given up to 16 s to reach the status register.
        ASSERT_EQ(watchdogStModeStatus(), 1);
        EXPECT_TRUE(RunUntil([&] { return (Reg16(kStatusReg) & (WIFI_STS_CONNECTED | WIFI_STS_SIGNAL)) == s.bits; },
                             16000))
            << s.level << " status " << std::hex << Reg16(kStatusReg);
    }
    // No statistics at all: the sample reads as no link.
    unlink(Path("/proc/net/wireless").c_str());
    EXPECT_EQ(watchdogStModeStatus(), 0);
    uint8_t q = 1;
    int16_t level = 0;
    // Starting from 1 and 0 shows that both outputs are written when the file is missing.
    getStModeStatus(&q, &level);
    EXPECT_EQ(q, 0);
    EXPECT_EQ(level, -256);
    EXPECT_TRUE(RunUntil([] { return (Reg16(kStatusReg) & WIFI_STS_CONNECTED) == 0; }, 6000));
}

TEST_F(WifiTest, ApplyBitTakesChangedRegisterSettings)
{
    FitAdapter();
    SetReg16(R(400), WIFI_ACCESS_POINT);
    // FROM_REG_MODE takes the mode from R(400); a change there is taken only when the apply bit at
    // R(401) is set.
    StoreRecords(ApRecord("plantnet", "secret99").Flags(FROM_REG_MODE).Ref(MODE_REG, R(400)).Ref(APPLY_BIT, R(401)));
    EXPECT_NE(StartUntilLine().find("apMode"), std::string::npos);
    WriteFile(Path("/opt/zelmar/wifi/wifi_ap.sts"), "0");
    // The "0" answer moves the manager into supervision, where it watches for register changes.
    ASSERT_TRUE(RunUntil([] { return wifiCntFlw.state == WIFI_ST_SUPERVISE; }, 3000));

    // The mode register asks for a scan; the apply bit makes it count.
    SetReg16(R(400), WIFI_SCAN);
    uint8_t one = 1;
    // Sets the single apply bit, with a width of 1.
    PlcReg_Set(R(401), &one, 1);
    std::string got;
    ASSERT_TRUE(RunUntil([&] { got += shell_.Take(); return got.find(" scan\n") != std::string::npos; }, 10000)) << got;
    EXPECT_NE(got.find(" disable\n"), std::string::npos) << "the running mode is switched off first";
    EXPECT_EQ(Reg16(R(401)) & 1, 0) << "the apply bit is cleared";
    // A scan is asked again every 5 s, the old list removed first.
    WriteFile(Path("/tmp/wifilist.txt"), "old\n");
    got.clear();
    ASSERT_TRUE(RunUntil([&] { got += shell_.Take(); return got.find(" scan\n") != std::string::npos; }, 11000));
    EXPECT_FALSE(std::filesystem::exists(Path("/tmp/wifilist.txt")));
}

TEST_F(WifiTest, NewConfigurationDisablesThenConfiguresAgain)
{
    FitAdapter();
    StoreRecords(ApRecord("plantnet", "secret99"));
    EXPECT_NE(StartUntilLine().find("apMode 'plantnet'"), std::string::npos);
    WriteFile(Path("/opt/zelmar/wifi/wifi_ap.sts"), "0");
    ASSERT_TRUE(RunUntil([] { return wifiCntFlw.ap_up != 0; }, 3000));

    // A download of the same record changes nothing; one with another SSID restarts the mode.
    io_config_bl.check ^= 0x10000;
    std::string got;
    RunUntil([&] { got += shell_.Take(); return false; }, 6000);
    EXPECT_EQ(got, "");
    StoreRecords(ApRecord("plantnet2", "secret99"));
    ASSERT_TRUE(RunUntil([&] { got += shell_.Take(); return got.find("apMode") != std::string::npos; }, 10000)) << got;
    // " disable" is 8 characters, so it ending at the first newline makes it the first line sent.
    EXPECT_EQ(got.find(" disable\n"), got.find('\n') - 8) << got << " first the running mode is switched off";
    EXPECT_NE(got.find("apMode 'plantnet2'"), std::string::npos) << got;
}

// No FitAdapter here, so the adapter files are missing and wifiHwStatus reports 0.
TEST_F(WifiTest, NoAdapterNoScriptLines)
{
    StoreRecords(ApRecord("plantnet", "secret99"));
    WiFi_Init(&wifiCntFlw);
    RunUntil([] { return false; }, 5000);
    EXPECT_EQ(shell_.Take(), "");
    EXPECT_EQ(wifiCntFlw.mode, WIFI_OFF);
    EXPECT_EQ(Reg16(kStatusReg), 0);
}

}  // namespace
