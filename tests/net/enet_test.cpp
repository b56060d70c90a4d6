// Ethernet supervisor. The wanted settings, the ping monitor's guards, the status word and the
// root shell's files are tested on their own; the passes of EnetMain run in a network namespace
// of the test's own whose eth0 and eth1 are veth pairs (peers p0 and p1), with the link pulled
// by taking the peer down, time driven by a FakeClock and the root shell's pipe read back.
#include "net/enet.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <crypt.h>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "core/hdisk.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "core/util.h"
#include "net/dhcp.h"
#include "net/dpr.h"
#include "net/net_test_util.h"
#include "readiness_calls.h"
#include "test_root.h"

namespace {

// Packs four octets into a host-order address, most significant first: Ip(10, 0, 0, 5) gives
// 0x0A000005. It is constexpr, so it can be used in the case tables and constants below.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }
// Each step of n adds 16 to the reference: R(1) is 0x8000, and R(300) is 0x8000 + 299 * 16 =
// 0x92B0. Neighbouring double words such as R(300) and R(302) therefore lie 32 apart.
constexpr uint32_t R(uint32_t n) { return 0x8000 + (n - 1) * 16; }  // register reference of %R n
// A /24 mask. It is also what the supervisor reports with the fallback address, as the address and
// file cases below expect.
constexpr uint32_t kMask24 = 0xFFFFFF00;
// The address the cases expect whenever no usable address is found: no address configured, a
// register holding 0, or DHCP answering 0.
constexpr uint32_t kFallback = Ip(192, 168, 0, 240);  // the build's default

// Runs a shell command with its output thrown away and returns the raw std::system status, so
// callers compare it with 0 for success.
int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Returns the whole file as bytes. A missing file gives an empty string, which the FTP tests rely
// on when they expect an empty chroot list.
std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// ---- configuration records -----------------------------------------------------------------

constexpr uint32_t OPT_ADDR_FROM_REG = 1u << 2, OPT_NO_MODBUS = 1u << 3, OPT_NO_PING = 1u << 5,
                   OPT_NO_FTP = 1u << 7, OPT_NO_HTTP = 1u << 8, OPT_DHCP = 1u << 9, OPT_DNS = 1u << 15,
                   OPT_DNS_FROM_REG = 1u << 16;
// Default options of every Iface: Modbus, ping, FTP and HTTP are all off. A test turns on a
// service by clearing its bit, as in options &= ~OPT_NO_PING.
constexpr uint32_t kQuiet = OPT_NO_MODBUS | OPT_NO_PING | OPT_NO_FTP | OPT_NO_HTTP;

// One FTP account as the record stores it. Only the low 8 bits of access go into the record word;
// the higher bits of that word carry a flag added by Bytes.
struct FtpUser {
    std::string name, password;
    uint8_t access;
};

// One interface's stored configuration as the programming tool builds it.
struct Iface {
    // Defaults describe a static interface with a /24 mask and no services. A field left at 0 is
    // left out of the record or written as a zero reference.
    uint32_t ip = 0, mask = kMask24, options = kQuiet, gateway = 0, dns = 0;
    uint32_t version_reg = 0, status_reg = 0, ip_reg = 0, dns_reg = 0;
    uint32_t ping_period = 0, ping_target_reg = 0, ping_result_reg = 0;
    std::vector<FtpUser> ftp;

    // Serialises the fields into little-endian words. Each section starts with a tag word (1<<30
    // ping, 1<<29 options, 1<<27 FTP), and each section ends with two zero words. One zero word
    // closes the record. Finally the length, counted without the first 4 bytes, is patched in
    // twice: as 16 bits at offset 2 and as 32 bits at offset 4. Example: a plain static interface
    // with no ping, DNS or FTP gives 16 words, or 64 bytes, so len is 60.
    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> b;
        auto w = [&b](uint32_t v) { nettest::AppendLe32(b, v); };
        auto str = [&b](const std::string& s) { nettest::AppendScrambled(b, s); };
        // Two zero words close a section.
        auto end = [&w] { w(0), w(0); };
        // A register slot is the reference plus its width in bits. A zero reference is written
        // with width 0 as well, so an unused slot is two zero words.
        auto reg = [&w](uint32_t ref, uint32_t bits) { w(ref), w(ref ? bits : 0); };
        // These two placeholder words are overwritten with the length at the end, which is why
        // they must come first.
        w(0);
        w(0);
        w(ip);
        w(mask);
        if (ping_period) {
            w(1u << 30), w(0), w(0), w(ping_period), w(0);
            reg(ping_target_reg, 32);
            reg(ping_result_reg, 32);
            end();
        }
        w(1u << 29), w(options), w(gateway);
        // The DNS server word, and below it the DNS register slot, appear only when OPT_DNS is
        // set. A reader must therefore look at the options word before it can find the following
        // slots.
        if (options & OPT_DNS)
            w(dns);
        reg(version_reg, 16);
        reg(status_reg, 16);
        reg(ip_reg, 32);
        if (options & OPT_DNS)
            reg(dns_reg, 32);
        end();
        if (!ftp.empty()) {
            w(1u << 27);
            for (size_t k = 0; k < ftp.size(); ++k) {
                str(ftp[k].name), str(ftp[k].password), str("");
                // 0x100 is set on every user except the last, so for two users the words are
                // access|0x100 and then access.
                w(ftp[k].access | (k + 1 < ftp.size() ? 0x100u : 0u));
            }
            end();
        }
        w(0);
        // Taken after the final zero word, so the length covers the whole record minus the first 4
        // bytes.
        const uint32_t len = static_cast<uint32_t>(b.size() - 4);
        PutLe16(b.data() + 2, static_cast<uint16_t>(len));
        PutLe32(b.data() + 4, len);
        return b;
    }
};

// ---- wanted settings -----------------------------------------------------------------------

struct AddressCase {
    // Reported by SCOPED_TRACE, so a failing expectation names its case.
    const char* name;
    int iface;
    // Edits the zeroed DprEnetConfig before EnetGetIpAddress runs.
    std::function<void(DprEnetConfig&)> config;
    std::function<void()> around;  // registers, network id, DHCP client answers
    // The expected EnetIpAddress, EnetNetMask, EnetGateway and EnetDns of the interface, in that
    // order.
    uint32_t ip, mask, gateway, dns;
    // Expected nx_ip_zero_keeps_up. The loop also expects nx_ip_zero_disables to be its opposite.
    uint8_t keeps_up;
};

TEST(EnetAddress, WantedSettingsFollowConfigurationRegistersAndDhcp)
{
    // Builds a setup step that makes DHCP client 0 look bound, with an offer holding the given
    // address, mask, router and first DNS server. The offer is zeroed first so no field is left
    // over from an earlier case.
    auto lease = [](uint32_t a, uint32_t m, uint32_t g, uint32_t d) {
        return [=] {
            dhcpProcCtrl[0].lease_valid = 1, dhcpProcCtrl[0].status = DHCP_BOUND, dhcpProcCtrl[0].enable = 1;
            dhcpOffered[0] = {};
            dhcpOffered[0].address = a, dhcpOffered[0].netmask = m, dhcpOffered[0].router = g;
            dhcpOffered[0].dns[0] = d;
        };
    };
    auto statics = [](DprEnetConfig& c) {
        c.ip = Ip(10, 0, 0, 5), c.mask = kMask24, c.gateway = Ip(10, 0, 0, 1), c.dns = Ip(10, 0, 0, 53);
    };
    const AddressCase cases[] = {
        {"static", 0, statics, [] {}, Ip(10, 0, 0, 5), kMask24, Ip(10, 0, 0, 1), Ip(10, 0, 0, 53), 0},
        {"no address takes the fallback", 1, [](DprEnetConfig& c) { c.mask = 0xFFFF0000; }, [] {}, kFallback,
         kMask24, 0, 0, 0},
        {"last octet from the network id", 0,
         [&](DprEnetConfig& c) { statics(c), c.addr_options |= DPR_NETID_OCTET; },
         [] { PutLe16(Dpr_Map_Ptr->raw + dpr::NET_ID, 0x1234); }, Ip(10, 0, 0, 0x34), kMask24, Ip(10, 0, 0, 1),
         Ip(10, 0, 0, 53), 0},
        {"address from register switches DHCP off", 0,
         [&](DprEnetConfig& c) { statics(c), c.dhcp = 1, c.addr_options |= DPR_IP_FROM_REG, c.ip_reg = R(300); },
         [] { Dpr_Set_Dw_Data(R(300), Ip(10, 1, 2, 3)); }, Ip(10, 1, 2, 3), kMask24, Ip(10, 0, 0, 1),
         Ip(10, 0, 0, 53), 0},
        {"register holding 0 gives the fallback", 0,
         [&](DprEnetConfig& c) { statics(c), c.addr_options |= DPR_IP_FROM_REG, c.ip_reg = R(300); }, [] {},
         kFallback, kMask24, Ip(10, 0, 0, 1), Ip(10, 0, 0, 53), 0},
        {"DHCP lease", 0, [](DprEnetConfig& c) { c.dhcp = 1; },
         lease(Ip(172, 16, 0, 7), 0xFFFF0000, Ip(172, 16, 0, 1), Ip(172, 16, 0, 2)), Ip(172, 16, 0, 7), 0xFFFF0000,
         Ip(172, 16, 0, 1), Ip(172, 16, 0, 2), 0},
        {"DHCP without a lease yet", 0, [](DprEnetConfig& c) { c.dhcp = 1, c.ip = Ip(10, 0, 0, 5); },
         [] { dhcpProcCtrl[0].lease_valid = 0, dhcpProcCtrl[0].status = DHCP_REQUESTING, dhcpProcCtrl[0].enable = 1; },
         0, 0, 0, 0, 1},
        {"DHCP answering address 0 gives the fallback", 0, [](DprEnetConfig& c) { c.dhcp = 1; },
         lease(0, 0, 0, 0), kFallback, kMask24, 0, 0, 0},
        {"Wi-Fi interface keeps address 0", 2, [](DprEnetConfig&) {}, [] {}, 0, 0, 0, 0, 0},
    };
    for (const AddressCase& k : cases) {
        SCOPED_TRACE(k.name);
        // Every case starts from fresh DPR state and cleared PLC registers. Otherwise a register
        // value or a DHCP setting from the previous case would reach the next one.
        Dpr_Init();
        std::memset(plc_reg, 0, PLC_REG_SIZE);
        DprEnetConfig& c = Dpr_Configuration[k.iface];
        std::memset(&c, 0, sizeof c);
        k.config(c);
        k.around();
        NX_IP& ip = Enet_IpInstance[k.iface];
        ip = NX_IP {};
        // Preset to 1 so the test can see that EnetGetIpAddress cleared it in the keeps-up case,
        // rather than merely leaving a zero in place.
        ip.nx_ip_zero_disables = 1;
        EnetGetIpAddress(k.iface);
        EXPECT_EQ(EnetIpAddress[k.iface], k.ip);
        EXPECT_EQ(EnetNetMask[k.iface], k.mask);
        EXPECT_EQ(EnetGateway[k.iface], k.gateway);
        EXPECT_EQ(EnetDns[k.iface], k.dns);
        // EnetGetIpAddress stores the chosen address back into the configuration, so later readers
        // of c.ip see the fallback or leased address, not the stored one.
        EXPECT_EQ(c.ip, k.ip) << "the result goes back into the configuration";
        EXPECT_EQ(ip.nx_ip_zero_keeps_up, k.keeps_up);
        EXPECT_EQ(ip.nx_ip_zero_disables, k.keeps_up ? 0 : 1);
        // Taking the address from a register turns DHCP off in the configuration, even in the case
        // where c.dhcp was set to 1.
        if (c.addr_options & DPR_IP_FROM_REG) {
            EXPECT_EQ(c.dhcp, 0);
        }
    }
}

// Only the mask is read from its register here. The stored address, gateway and DNS are copied
// into their registers, while the mask register keeps its own value 0xFFFF0000 and that value
// becomes the interface's mask.
TEST(EnetAddress, ValuesNotTakenFromRegistersAreWrittenBackIntoThem)
{
    Dpr_Init();
    DprEnetConfig& c = Dpr_Configuration[0];
    c = DprEnetConfig {};
    c.ip = Ip(10, 0, 0, 5), c.mask = kMask24, c.gateway = Ip(10, 0, 0, 1), c.dns = Ip(10, 0, 0, 53);
    c.ip_reg = R(300), c.mask_reg = R(302), c.gateway_reg = R(304), c.dns_reg = R(306);
    c.addr_options = DPR_MASK_FROM_REG;
    Dpr_Set_Dw_Data(R(302), 0xFFFF0000);
    EnetGetIpAddress(0);
    EXPECT_EQ(Dpr_Get_Dw_Data(R(300)), Ip(10, 0, 0, 5));
    EXPECT_EQ(Dpr_Get_Dw_Data(R(302)), 0xFFFF0000u) << "the mask came from its register";
    EXPECT_EQ(EnetNetMask[0], 0xFFFF0000u);
    EXPECT_EQ(Dpr_Get_Dw_Data(R(304)), Ip(10, 0, 0, 1));
    EXPECT_EQ(Dpr_Get_Dw_Data(R(306)), Ip(10, 0, 0, 53));
}

// ---- ping monitor --------------------------------------------------------------------------

TEST(EnetPing, TargetsThatAreNeverPinged)
{
    // period is in milliseconds, and link is the value placed in nx_ip_link_up.
    struct Case {
        const char* name;
        uint32_t target, period, link;
    } cases[] = {
        {"no target", 0, 1000, 1},
        {"subnet broadcast", Ip(10, 0, 0, 255), 1000, 1},
        {"limited broadcast", 0xFFFFFFFF, 1000, 1},
        {"period of 99 ms", Ip(10, 0, 0, 9), 99, 1},
        {"link down", Ip(10, 0, 0, 9), 1000, 0},
    };
    // For each case the monitor starts on a fresh NX_IP with no ping socket (fd -1). Three scans
    // must send nothing, leave nothing outstanding, and return -1. The target and period are still
    // recorded, so a later change can be detected.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        NX_IP& ip = Enet_IpInstance[0];
        ip = NX_IP {};
        ip.nx_ip_name = "eth0";
        ip.nx_ip_ping_fd = -1;
        ip.nx_ip_address = Ip(10, 0, 0, 5);
        ip.nx_ip_network_mask = kMask24;
        ip.nx_ip_link_up = k.link;
        Ping_Init(&ip);
        // Ping_Init leaves the result at -1, the value meaning "no result".
        EXPECT_EQ(PingInstance[0].result, -1);
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ(Ping_Scan(k.target, k.period, 0), -1);
        EXPECT_EQ(ip.nx_ip_total_packets_sent, 0u);
        EXPECT_EQ(ip.nx_ip_ping_outstanding, 0u);
        EXPECT_EQ(PingInstance[0].target, k.target);
        EXPECT_EQ(PingInstance[0].period, k.period);
    }
}

// Uses interface 1 to show that the index passed to Ping_Scan selects PingInstance[1]. A stored
// result of 7 survives a scan with the same target and period. Changing either the period (50 to
// 60) or the target (.9 to .8) resets the result to -1.
TEST(EnetPing, ANewTargetOrPeriodForgetsTheLastResult)
{
    NX_IP& ip = Enet_IpInstance[1];
    ip = NX_IP {};
    ip.nx_ip_index = 1;
    Ping_Init(&ip);
    PingInstance[1].target = Ip(10, 0, 0, 9), PingInstance[1].period = 50, PingInstance[1].result = 7;
    EXPECT_EQ(Ping_Scan(Ip(10, 0, 0, 9), 50, 1), 7) << "same target and period keep their result";
    EXPECT_EQ(Ping_Scan(Ip(10, 0, 0, 9), 60, 1), -1);
    PingInstance[1].result = 7;
    EXPECT_EQ(Ping_Scan(Ip(10, 0, 0, 8), 60, 1), -1);
}

// ---- status word ---------------------------------------------------------------------------

TEST(EnetStatus, WordFromConnectionsAndLinkQueries)
{
    // activity holds the ENET_ST_ bits already raised, and word is the expected return value.
    struct Case {
        uint32_t connections, link, speed, duplex;
        uint16_t activity, word;
    } cases[] = {
        {3, 1, 1, 1, ENET_ST_SENT | ENET_ST_RECEIVED, 0x3703},
        {0, 0, 0, 0, 0, 0x0000},
        {1, 1, 2, 0, ENET_ST_SENT, 0x4301},
        {0, 1, 0, 1, ENET_ST_RECEIVED, 0x2500},
        {2, 1, 0x101, 0, 0, 0x1102},  // a speed code's duplex flag is not the duplex answer
    };
    // Traced from the table: the low byte is the connection count (3, 0, 1, 0, 2). The last case
    // shows that a speed code of 0x101 with a duplex answer of 0 sets the same high bits as speed
    // 1 without the duplex bits of the first case (0x1102 against 0x3703 minus activity and
    // count). So the duplex bit inside a speed code is not used as the duplex answer.
    for (const Case& k : cases)
        EXPECT_EQ(EnetStatusWord(k.connections, k.link, k.speed, k.duplex, k.activity), k.word)
            << std::hex << k.word;
}

// ---- files of the root shell ---------------------------------------------------------------

class EnetFiles : public ::testing::Test {
protected:
    // Scratch directory standing in for the board's file system root. Path joins a board path onto
    // it, so every file the supervisor writes lands inside the scratch tree.
    ScratchRoot root;

    std::string Path(const std::string& board) const { return root.path() + board; }
    // Resets interface i's configuration and fills at most two FTP users. snprintf truncates a
    // name or password that is too long for its field, always leaving it NUL-terminated. With
    // enabled false, DPR_FTP is clear, and the files of that interface are expected to go away.
    void Ftp(int i, std::vector<FtpUser> users, bool enabled = true)
    {
        DprEnetConfig& c = Dpr_Configuration[i];
        c = DprEnetConfig {};
        c.options = enabled ? DPR_FTP : 0;
        for (size_t k = 0; k < users.size() && k < 2; ++k) {
            std::snprintf(c.ftp_users[k].name, sizeof c.ftp_users[k].name, "%s", users[k].name.c_str());
            std::snprintf(c.ftp_users[k].password, sizeof c.ftp_users[k].password, "%s", users[k].password.c_str());
            c.ftp_users[k].access = users[k].access;
        }
    }
};

// main_conf gets one line per interface, 0 to 3: ftpN, followed by ntpN when NTP_Enabled is set.
// It is rewritten in full on each call, so the second call replaces the first file's contents.
TEST_F(EnetFiles, MainConfNamesEveryInterfaceAndNtpWhenEnabled)
{
    NTP_Enabled = 0;
    EnetWriteServiceFiles();
    EXPECT_EQ(ReadFile(Path("/opt/zelmar/main_conf")), "ftp0\nftp1\nftp2\nftp3\n");
    NTP_Enabled = 1;
    EnetWriteServiceFiles();
    EXPECT_EQ(ReadFile(Path("/opt/zelmar/main_conf")), "ftp0\nntp0\nftp1\nntp1\nftp2\nntp2\nftp3\nntp3\n");
}

// Interface 0's files carry the suffix 1. Each account line is name:hash, with a $6$ hash.
// crypt_r, given the stored hash as its setting, must reproduce the same hash from the password.
// The file must be readable only by its owner (mode 0600). The chroot list turns access 0 into :1
// and access 1 into :0.
TEST_F(EnetFiles, AccountFileHoldsSaltedHashesNeverThePassword)
{
    Ftp(0, {{"alice", "s3cret!pass", 0}, {"bob.b_2-x", "hunter2word", 1}});
    EnetWriteServiceFiles();
    const std::string accounts = ReadFile(Path("/opt/zelmar/ftp/newpwdfile1"));
    EXPECT_EQ(accounts.find("s3cret!pass"), std::string::npos);
    EXPECT_EQ(accounts.find("hunter2word"), std::string::npos);
    std::istringstream lines(accounts);
    std::string line;
    std::vector<std::string> hashes;
    const char* names[] = {"alice", "bob.b_2-x"};
    const char* passwords[] = {"s3cret!pass", "hunter2word"};
    // Each line is checked in order against names[k] and passwords[k]. A third line would fail
    // ASSERT_LT, and fewer than two lines fail the size check after the loop.
    for (int k = 0; std::getline(lines, line); ++k) {
        ASSERT_LT(k, 2);
        const size_t colon = line.find(':');
        ASSERT_NE(colon, std::string::npos);
        EXPECT_EQ(line.substr(0, colon), names[k]);
        const std::string hash = line.substr(colon + 1);
        EXPECT_EQ(hash.rfind("$6$", 0), 0u) << "SHA-512 crypt";
        crypt_data data {};
        const char* again = crypt_r(passwords[k], hash.c_str(), &data);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(hash, again) << "the hash verifies the password";
        hashes.push_back(hash);
    }
    ASSERT_EQ(hashes.size(), 2u);
    struct stat st {};
    ASSERT_EQ(stat(Path("/opt/zelmar/ftp/newpwdfile1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(Path("/opt/zelmar/ftp/newvsftpd.chroot_list1")), "alice:1\nbob.b_2-x:0\n");

    // The salt is new each time: the same password never gives the same line twice.
    EnetWriteServiceFiles();
    // A second write must produce a different hash for alice: the earlier line no longer appears
    // anywhere in the rewritten file.
    EXPECT_EQ(ReadFile(Path("/opt/zelmar/ftp/newpwdfile1")).find(hashes[0]), std::string::npos);
    // No directory entry containing ".tmp-" may remain after the write.
    for (const auto& e : std::filesystem::directory_iterator(Path("/opt/zelmar/ftp")))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << "no temporary file stays";
}

// Each refused name contains a shell separator, a leading dash, a space, a colon, a newline or a
// dollar sign. The refused user is reported only by number ("user 1", counted from 1, of interface
// 1, counted from 0), and neither the name nor the password is printed. The second user, with a
// 32-character name, is still written to interface 1's files, which carry the suffix 2.
TEST_F(EnetFiles, UnsafeNamesAreLeftOutWithoutShowingNameOrPassword)
{
    const std::string longest(32, 'a');
    const char* refused[] = {"eve;reboot", "-rf", "a b", "x:0", "new\nline", "dollar$"};
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        Ftp(1, {{name, "pw-of-eve", 0}, {longest, "pw-of-a", 0}});
        testing::internal::CaptureStdout();
        EnetWriteServiceFiles();
        // Flushed so that everything printed reaches the capture before it is read.
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("FTP user 1 of interface 1 left out"), std::string::npos) << out;
        EXPECT_EQ(out.find(name), std::string::npos);
        EXPECT_EQ(out.find("pw-of"), std::string::npos);
        EXPECT_EQ(ReadFile(Path("/opt/zelmar/ftp/newvsftpd.chroot_list2")), longest + ":1\n");
        EXPECT_EQ(ReadFile(Path("/opt/zelmar/ftp/newpwdfile2")).rfind(longest + ":$6$", 0), 0u);
    }
    // 33 characters is one over the limit. The only user is refused, and the chroot list is
    // written empty rather than left as it was.
    Ftp(1, {{longest + "b", "pw", 0}});
    EnetWriteServiceFiles();
    EXPECT_EQ(ReadFile(Path("/opt/zelmar/ftp/newvsftpd.chroot_list2")), "") << "33 characters are too many";
}

// All three FTP interfaces first get their files. Then interface 1 has FTP turned off and
// interface 2 is marked not configured, which removes both the password file and the chroot list
// of those two. Interface 0's files are kept.
TEST_F(EnetFiles, FtpDisabledOrNotConfiguredRemovesTheInterfacesFiles)
{
    Ftp(0, {{"alice", "pw", 0}});
    Ftp(1, {{"bob", "pw", 0}});
    Ftp(2, {{"carol", "pw", 0}});
    EnetWriteServiceFiles();
    for (const char* f : {"newpwdfile1", "newpwdfile2", "newpwdfile3", "newvsftpd.chroot_list3"})
        EXPECT_TRUE(std::filesystem::exists(Path(std::string("/opt/zelmar/ftp/") + f))) << f;
    Ftp(1, {{"bob", "pw", 0}}, false);
    Dpr_Configuration[2].addr_options |= DPR_NOT_CONFIGURED;
    EnetWriteServiceFiles();
    EXPECT_TRUE(std::filesystem::exists(Path("/opt/zelmar/ftp/newpwdfile1")));
    for (const char* f : {"newpwdfile2", "newvsftpd.chroot_list2", "newpwdfile3", "newvsftpd.chroot_list3"})
        EXPECT_FALSE(std::filesystem::exists(Path(std::string("/opt/zelmar/ftp/") + f))) << f;
}

// ---- supervisor passes over real interfaces ------------------------------------------------

// The root shell's standard input, read back by the test.
class ShellPipe {
public:
    // The read end is made non-blocking so that Take returns once the pipe is empty. Clearing
    // MasterFilePresent is the state in which MasterWrite sends; with it at 1, as the destructor
    // leaves it, EnetShell shows MasterWrite refusing. If pipe2 fails, the globals are untouched
    // and fd_ stays -1.
    ShellPipe()
    {
        if (pipe2(fd_, O_CLOEXEC) != 0)
            return;
        fcntl(fd_[0], F_SETFL, O_NONBLOCK);
        MasterScriptPipefd[0] = fd_[0];
        MasterScriptPipefd[1] = fd_[1];
        MasterFilePresent = 0;
    }
    // Puts the globals back to "no shell" before closing, so later tests do not write into closed
    // descriptors.
    ~ShellPipe()
    {
        MasterFilePresent = 1;
        MasterScriptPipefd[0] = MasterScriptPipefd[1] = 0;
        close(fd_[0]);
        close(fd_[1]);
    }
    // Everything written since the last call.
    std::string Take()
    {
        std::string all;
        char buf[4096];
        // Stops at the first read that returns 0 or less. On the non-blocking empty pipe that is
        // EAGAIN, which ends the loop.
        for (ssize_t n; (n = read(fd_[0], buf, sizeof buf)) > 0;)
            all.append(buf, static_cast<size_t>(n));
        return all;
    }

private:
    int fd_[2] = {-1, -1};
};

// Shell lines are expected with their terminating NUL. The FTP restart test expects lines without
// it and therefore uses plain strings.
std::string Z(const char* text) { return std::string(text, std::strlen(text) + 1); }  // with its NUL

// MasterFilePresent is still at 1 here, so the first call is refused without writing. The pipe is
// then filled to capacity with non-blocking writes and set back to blocking. MasterWrite must
// still return false within 100 ms and report "write: " on stderr. Finally, with the read end
// closed, the write fails again and the report starts with the prefix passed in.
TEST(EnetShell, AFullPipeOrAGoneShellNeitherStopsNorEndsTheController)
{
    int fd[2];
    ASSERT_EQ(pipe2(fd, O_CLOEXEC), 0);
    MasterScriptPipefd[0] = fd[0];
    MasterScriptPipefd[1] = fd[1];
    // The length 9 includes the NUL after the newline.
    EXPECT_FALSE(MasterWrite("stopall\n", 9)) << "no shell, no line";
    MasterFilePresent = 0;

    fcntl(fd[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    // Writes until the pipe has no room, when write returns -1 with EAGAIN.
    while (write(fd[1], block.data(), block.size()) > 0) {}
    fcntl(fd[1], F_SETFL, 0);  // the shell's pipe blocks, as the core made it
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(MasterWrite("stopall\n", 9));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("write: "), std::string::npos);

    close(fd[0]);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(MasterWrite("stop0\n", 6, "master write errno"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("master write errno: "), std::string::npos);
    close(fd[1]);
    MasterFilePresent = 1;
    // Restores the globals by hand, because this test uses no ShellPipe.
    MasterScriptPipefd[0] = MasterScriptPipefd[1] = 0;
}

// IPv4 addresses added to a device, as the kernel announces them.
class AddressWatch {
public:
    // Subscribes to the kernel's IPv4 address announcements. Only messages sent after the bind are
    // seen. If socket or bind fails, fd_ is -1, which ok() reports.
    AddressWatch()
    {
        fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        sockaddr_nl a {};
        a.nl_family = AF_NETLINK;
        a.nl_groups = RTMGRP_IPV4_IFADDR;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~AddressWatch()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Drains every queued announcement, because the socket is non-blocking and recv stops with
    // EAGAIN. It keeps the IFA_LOCAL address of each RTM_NEWADDR for the device's index. Messages
    // are consumed, so a second call returns only what arrived since the first, and an earlier
    // call can be used to discard older additions.
    std::vector<uint32_t> Added(const char* device)
    {
        std::vector<uint32_t> added;
        // Looked up on each call. If the device does not exist, the index is 0, which matches no
        // address message.
        const unsigned index = if_nametoindex(device);
        alignas(nlmsghdr) char buf[16384];
        for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) {
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
                 h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_type != RTM_NEWADDR)
                    continue;
                auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
                if (ifa->ifa_index != index)
                    continue;
                int len = static_cast<int>(IFA_PAYLOAD(h));
                for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len))
                    if (rta->rta_type == IFA_LOCAL) {
                        uint32_t a;
                        std::memcpy(&a, RTA_DATA(rta), 4);
                        // IFA_LOCAL is in network order; it is converted to the host order that
                        // Ip() produces.
                        added.push_back(ntohl(a));
                    }
            }
        }
        return added;
    }

private:
    int fd_ = -1;
};

struct DeviceAddress {
    uint32_t address, mask;
};

// IPv4 addresses the device holds now, and whether it is up.
std::vector<DeviceAddress> Addresses(const char* device, bool* up = nullptr)
{
    std::vector<DeviceAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (std::strcmp(a->ifa_name, device) != 0)
            continue;
        if (up && (a->ifa_flags & IFF_UP))
            *up = true;
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET)
            out.push_back({ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr),
                           ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr)});
    }
    freeifaddrs(list);
    return out;
}

// Gateway of the device's default route in this namespace, 0 when there is none.
uint32_t DefaultGateway(const char* device)
{
    // /proc/net/route prints the destination and gateway as hex of the stored network-order word.
    // Reading them as hex and applying ntohl gives host order. dest starts at 1, so a line that
    // fails to parse never counts as a default route.
    std::istringstream lines(ReadFile("/proc/net/route"));
    std::string line;
    // Skips the header line.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string name;
        unsigned dest = 1, gw = 0;
        f >> name >> std::hex >> dest >> gw;
        if (name == device && dest == 0)
            return ntohl(gw);
    }
    return 0;
}

class EnetLab : public ::testing::Test {
protected:
    ScratchRoot root;
    std::vector<uint8_t> stored;
    int own_ns = -1, peer_ns = -1;

    // Each test gets a network namespace of its own, so eth0 and eth1 exist only there. Their
    // peers are brought up, while eth0 and eth1 stay down for the supervisor. Board_SetClock makes
    // every time reading go through FakeClock, which only advances when a test says so.
    void SetUp() override
    {
        ASSERT_TRUE(nettest::EnterFreshNetNamespace()) << std::strerror(errno);
        ASSERT_TRUE(nettest::LoopbackUp()) << std::strerror(errno);
        ASSERT_EQ(Sh("ip link add eth0 type veth peer name p0 && ip link add eth1 type veth peer name p1 && "
                     "ip link set p0 up && ip link set p1 up"),
                  0);
        Board_SetClock(FakeClock::Now);
    }
    // Only the descriptors opened by MakePeer are closed here.
    void TearDown() override
    {
        if (own_ns >= 0)
            close(own_ns);
        if (peer_ns >= 0)
            close(peer_ns);
    }

    // Concatenates the records in interface order. EtnConfp points into stored, so stored must not
    // change until the next Configure.
    void Configure(const std::vector<Iface>& ifaces)
    {
        stored.clear();
        for (const Iface& f : ifaces) {
            const auto b = f.Bytes();
            stored.insert(stored.end(), b.begin(), b.end());
        }
        EtnConfp = stored.data();
        EtnConfSize = static_cast<uint32_t>(stored.size());
        ++io_config_bl.check;  // as a new download stores the block with a new check word
    }
    // Moving peer p<i> up or down changes the carrier the kernel reports on eth<i>.
    void Peer(int i, bool up) { ASSERT_EQ(Sh("ip link set p" + std::to_string(i) + (up ? " up" : " down")), 0); }
    // One call of EnetMain is one supervisor pass.
    void Pass(int n = 1)
    {
        for (int k = 0; k < n; ++k)
            EnetMain(0);
    }
    // Passes until pred holds, for at most 3 s of real time (the kernel tells a link change
    // within milliseconds).
    bool PassUntil(const std::function<bool()>& pred)
    {
        return nettest::RunUntil([] { EnetMain(0); }, pred, std::chrono::seconds(3), std::chrono::milliseconds(2));
    }
    // The raw link as the supervisor last read it, before debouncing. Enet_LinkUp is the debounced
    // value.
    bool Link(int i) const { return Enet_IpInstance[i].nx_ip_link_up != 0; }
    // Start-up, then the configuration step that the first mailbox service asks for.
    void Start()
    {
        // Three passes: start-up, then the configuration step requested by the first mailbox
        // service.
        Pass(3);
        ASSERT_EQ(EnetStarted, 1);
    }
    // eth0's link, just seen up, counts as up two seconds later and not a millisecond before.
    void ExpectDebounceOfTwoSeconds()
    {
        // The FakeClock does not move between these passes, so the timer starts at a known time t.
        // At t + 1999 ms the link still counts as down, and at t + 2000 ms it counts as up.
        Pass();  // the timer starts with the first pass that sees the link
        FakeClock::AdvanceMs(1999);
        Pass();
        EXPECT_EQ(Enet_LinkUp[0], 0);
        FakeClock::AdvanceMs(1);
        Pass();
        EXPECT_EQ(Enet_LinkUp[0], 1);
    }
    // Waits for both raw links, then moves 2000 ms on so a single pass debounces both at once.
    void Debounced()
    {
        ASSERT_TRUE(PassUntil([this] { return Link(0) && Link(1); }));
        FakeClock::AdvanceMs(2000);
        Pass();
        ASSERT_TRUE(Enet_LinkUp[0] && Enet_LinkUp[1]);
    }
    // A second namespace holding p0, entered for commands and for sockets made there.
    void MakePeer()
    {
        own_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        peer_ns = open("/proc/self/ns/net", O_RDONLY);  // inherited by the ip command below
        ASSERT_EQ(setns(own_ns, CLONE_NEWNET), 0);
        ASSERT_EQ(Sh("ip link set p0 netns /proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(peer_ns)),
                  0);
        InPeer([] { ASSERT_EQ(Sh("ip link set lo up && ip addr add 10.0.0.1/24 dev p0 && ip link set p0 up"), 0); });
    }
    // Runs f inside the peer namespace. Sockets created there stay in that namespace after the
    // switch back.
    void InPeer(const std::function<void()>& f)
    {
        ASSERT_EQ(setns(peer_ns, CLONE_NEWNET), 0);
        f();
        ASSERT_EQ(setns(own_ns, CLONE_NEWNET), 0);
    }
};

// A plain static interface with the default /24 mask and options. The gateway defaults to 0,
// meaning none.
Iface Static(uint32_t ip, uint32_t gateway = 0)
{
    Iface f;
    f.ip = ip;
    f.gateway = gateway;
    return f;
}

// In a fresh namespace there is no eth0 or eth1, so the first pass leaves EnetStarted at 0. 10000
// further passes must together take under 100 ms, showing that start-up is not tried again on
// every pass.
TEST(EnetHost, WithoutInterfacesTheControllerGoesOnWithoutEthernet)
{
    ScratchRoot root;
    ASSERT_TRUE(nettest::EnterFreshNetNamespace()) << std::strerror(errno);
    nettest::LoopbackUp();
    EnetMain(0);
    EXPECT_EQ(EnetStarted, 0);
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < 10000; ++k)
        EnetMain(0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100)) << "later calls return at once";
}

// After start-up, the version is published both in the DPR and in the version register, and each
// interface holds exactly its static address. Once eth0's link is seen, one more pass puts
// ENET_ST_LINK into the status register.
TEST_F(EnetLab, StartupAppliesAddressesAndPublishesVersionStatusAndStatistics)
{
    Iface eth0 = Static(Ip(10, 0, 0, 5));
    eth0.status_reg = R(100), eth0.version_reg = R(101);
    Configure({eth0, Static(Ip(10, 0, 1, 5))});
    Start();
    EXPECT_EQ(GetLe16(Dpr_Map_Ptr->raw + dpr::ENET_VERSION), ENET_VERSION);
    EXPECT_EQ(Dpr_Get_W_Data(R(101)), ENET_VERSION);
    ASSERT_EQ(Addresses("eth0").size(), 1u);
    EXPECT_EQ(Addresses("eth0")[0].address, Ip(10, 0, 0, 5));
    EXPECT_EQ(Addresses("eth0")[0].mask, kMask24);
    ASSERT_EQ(Addresses("eth1").size(), 1u);
    EXPECT_EQ(Addresses("eth1")[0].address, Ip(10, 0, 1, 5));
    ASSERT_TRUE(PassUntil([this] { return Link(0); }));
    Pass();
    EXPECT_TRUE(Dpr_Get_W_Data(R(100)) & ENET_ST_LINK);

    // Statistics: the pool's free packets, its three counters and two link counts of eth0.
    const NX_PACKET_POOL& pool = EnetPacketPoolCtrl;
    // The six words are the pool's free count and three error counters, followed by two link
    // counts of eth0 that are 0 in this case. The same six words appear at PLC register byte 66
    // and at the DPR statistics block.
    const uint32_t want[6] = {pool.nx_packet_pool_available, pool.nx_packet_pool_empty_requests,
                              pool.nx_packet_pool_empty_suspensions, pool.nx_packet_pool_invalid_releases, 0, 0};
    EXPECT_EQ(want[0], 200u);
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(GetLe32(plc_reg + 66 + 4 * k), want[k]) << k;
        EXPECT_EQ(GetLe32(Dpr_Map_Ptr->raw + dpr::STATISTICS + 4 * k), want[k]) << k;
    }
}

// Each flap keeps the link up for 1900 ms and then down for 100 ms. Going down must reset
// EnetLinkUpTimer to 0. Otherwise the 1900 + 100 ms of each cycle would add up past 2000 ms, and
// the link would count as up during the flaps.
TEST_F(EnetLab, LinkFlappingFasterThanTwoSecondsIsNeverDebounced)
{
    Configure({Static(Ip(10, 0, 0, 5)), Static(Ip(10, 0, 1, 5))});
    Start();
    ASSERT_TRUE(PassUntil([this] { return Link(0); }));
    for (int flap = 0; flap < 4; ++flap) {
        FakeClock::AdvanceMs(1900);
        Pass();
        EXPECT_EQ(Enet_LinkUp[0], 0) << "flap " << flap;
        Peer(0, false);
        ASSERT_TRUE(PassUntil([this] { return !Link(0); }));
        Pass();
        EXPECT_EQ(EnetLinkUpTimer[0], 0u);
        FakeClock::AdvanceMs(100);
        Peer(0, true);
        ASSERT_TRUE(PassUntil([this] { return Link(0); }));
        EXPECT_EQ(Enet_LinkUp[0], 0);
    }
    ExpectDebounceOfTwoSeconds();
}

// The time base at its half, where a signed reading of it turns negative.
constexpr uint32_t kTimeBaseHalf = 0x80000000;

// Moves the fake time base forward to base. The difference is taken as an unsigned 32-bit value,
// so a base below the current reading wraps around the whole count. The comments at the call sites
// put 10000 ticks at one second, so one tick is 100 µs.
void SetTimeBase(uint32_t base) { FakeClock::AdvanceTicks(static_cast<uint32_t>(base - FPGA_GetFrt())); }

// The debounce starts 10000 ticks, one second, before the half of the time base and ends one
// second after it. The two seconds must still be measured exactly there.
TEST_F(EnetLab, LinkDebounceTakesItsTwoSecondsAcrossTheHalfOfTheTimeBase)
{
    SetTimeBase(kTimeBaseHalf - 10000);  // a second before
    Configure({Static(Ip(10, 0, 0, 5)), Static(Ip(10, 0, 1, 5))});
    Start();
    ASSERT_TRUE(PassUntil([this] { return Link(0); }));
    ExpectDebounceOfTwoSeconds();
}

// The send happens 100 ticks, 10 ms, before the half of the time base. The SENT bit must last
// across the half: still set 19 ms later and cleared at 20 ms, exactly as away from the half.
TEST_F(EnetLab, ActivityBitsHoldTheirTwentyMillisecondsAcrossTheHalfOfTheTimeBase)
{
    SetTimeBase(kTimeBaseHalf - 30000);  // three seconds before
    Iface eth0 = Static(Ip(10, 0, 0, 5));
    eth0.status_reg = R(100);
    Configure({eth0, Static(Ip(10, 0, 1, 5))});
    Start();
    Debounced();
    SetTimeBase(kTimeBaseHalf - 100);  // 10 ms before
    NX_IP& ip = Enet_IpInstance[0];
    ip.nx_ip_total_packets_sent += 3;
    Pass();
    EXPECT_TRUE(Dpr_Get_W_Data(R(100)) & ENET_ST_SENT);
    FakeClock::AdvanceMs(19);
    Pass();
    EXPECT_TRUE(Dpr_Get_W_Data(R(100)) & ENET_ST_SENT) << "sent 19 ms ago";
    FakeClock::AdvanceMs(1);
    Pass();
    EXPECT_FALSE(Dpr_Get_W_Data(R(100)) & ENET_ST_SENT) << "sent 20 ms ago";
}

// With no carrier, the static address is not applied; the fallback is applied once instead. The
// AddressWatch counts the kernel's address additions, so a fallback re-added on every pass would
// give more than one. After the link comes up and the static address is applied, losing the link
// again must add the fallback exactly once more.
TEST_F(EnetLab, FallbackIsAppliedOnceWhileTheLinkIsDown)
{
    AddressWatch watch;
    ASSERT_TRUE(watch.ok());
    Peer(0, false);
    Configure({Static(Ip(10, 0, 0, 5)), Static(Ip(10, 0, 1, 5))});
    // The kernel reports the missing carrier of a device just brought up only after its link
    // watch has run: wait for the fallback, then make sure it is not applied again.
    ASSERT_TRUE(PassUntil([] { return !Addresses("eth0").empty() && Addresses("eth0")[0].address == kFallback; }));
    Pass(10);
    // All additions since the watch was created, including the single one of the fallback.
    std::vector<uint32_t> added = watch.Added("eth0");
    EXPECT_EQ(std::count(added.begin(), added.end(), kFallback), 1) << "applied once while down";
    ASSERT_EQ(Addresses("eth0").size(), 1u);
    EXPECT_EQ(Addresses("eth0")[0].address, kFallback);
    EXPECT_EQ(Addresses("eth0")[0].mask, kMask24);

    Peer(0, true);
    ASSERT_TRUE(PassUntil([] { return !Addresses("eth0").empty() && Addresses("eth0")[0].address == Ip(10, 0, 0, 5); }));
    // Also checked once the static address is in place.
    EXPECT_EQ(clearIpFlag[0], 0);
    Peer(0, false);
    ASSERT_TRUE(PassUntil([] { return !Addresses("eth0").empty() && Addresses("eth0")[0].address == kFallback; }));
    Pass(10);
    added = watch.Added("eth0");
    EXPECT_EQ(std::count(added.begin(), added.end(), kFallback), 1) << "once more after the address was applied";
}

// The device's flags as the kernel reports them now (0 when it cannot tell).
unsigned DeviceFlags(const char* name)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req {};
    std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    const bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (fd >= 0)
        close(fd);
    return ok ? static_cast<unsigned short>(req.ifr_flags) : 0u;
}

// eth0 uses DHCP and pings with a 1000 ms period. Its result register is preset to a marker, which
// stays unchanged as long as no service runs. At the first plug, the fallback is added exactly
// once and then removed, leaving eth0 up with no address while the client keeps requesting. When
// the lease arrives, its address is applied and services run. The ping target register R(202)
// holds 0, so the monitor writes -1, which is 0xFFFFFFFF.
TEST_F(EnetLab, DhcpFirstPlugTakesFallbackThenStaysUpWithoutAddressAndRunsNoService)
{
    AddressWatch watch;
    ASSERT_TRUE(watch.ok());
    dhcpProcCtrl[0].status = DHCP_REQUESTING;
    Peer(0, false);
    Iface eth0;
    eth0.options = (kQuiet & ~OPT_NO_PING) | OPT_DHCP;
    eth0.ping_period = 1000, eth0.ping_target_reg = R(202), eth0.ping_result_reg = R(200);
    Configure({eth0, Static(Ip(10, 0, 1, 5))});
    Dpr_Set_Dw_Data(R(200), 0x12345678);  // written by the ping monitor whenever services run
    // A device just brought up looks linked until the kernel's link watch has run, and a first
    // plug seen then would leave the interface without an address, whose link is never asked
    // again: bring eth0 up beforehand and wait until the kernel reports the cable out.
    ASSERT_EQ(Sh("ip link set eth0 up"), 0);
    ASSERT_TRUE(nettest::RunUntil([] {}, [] { return !(DeviceFlags("eth0") & IFF_RUNNING); },
                                  std::chrono::seconds(3), std::chrono::milliseconds(2)));
    Start();
    Pass(5);
    // Discards the additions made while the cable was out, so the count below covers only the
    // plug.
    watch.Added("eth0");

    Peer(0, true);
    ASSERT_TRUE(PassUntil([] { return Enet_IpInstance[0].nx_ip_dhcp_started != 0; }));
    Pass(10);
    const std::vector<uint32_t> added = watch.Added("eth0");
    EXPECT_EQ(std::count(added.begin(), added.end(), kFallback), 1) << "the fallback once at the first plug";
    bool up = false;
    EXPECT_TRUE(Addresses("eth0", &up).empty()) << "then no address";
    EXPECT_TRUE(up) << "but still up";
    EXPECT_EQ(Enet_IpInstance[0].nx_ip_dhcp_active, 1);
    // The client is enabled, and therefore stepped, while the interface has no address.
    EXPECT_EQ(dhcpProcCtrl[0].enable, 1) << "the client is stepped with DHCP active";
    EXPECT_EQ(Dpr_Get_Dw_Data(R(200)), 0x12345678u) << "no service while the client is requesting";
    // No address change has been reported yet; the lease below sets IpAddr0Change and
    // TarviUpdateNewIp.
    EXPECT_EQ(IpAddr0Change, 0);

    // The lease arrives: its address is applied and the services run.
    dhcpOffered[0] = {};
    dhcpOffered[0].address = Ip(10, 0, 0, 77), dhcpOffered[0].netmask = kMask24;
    dhcpProcCtrl[0].lease_valid = 1, dhcpProcCtrl[0].status = DHCP_BOUND;
    Pass();
    ASSERT_EQ(Addresses("eth0").size(), 1u);
    EXPECT_EQ(Addresses("eth0")[0].address, Ip(10, 0, 0, 77));
    EXPECT_EQ(Dpr_Get_Dw_Data(R(200)), 0xFFFFFFFFu);
    EXPECT_EQ(IpAddr0Change, 1);
    EXPECT_EQ(TarviUpdateNewIp, 1);
}

TEST_F(EnetLab, GatewayOutsideTheSubnetIsNeverApplied)
{
    Configure({Static(Ip(10, 0, 0, 5), Ip(10, 9, 9, 1)), Static(Ip(10, 0, 1, 5), Ip(10, 0, 1, 1))});
    Start();
    ASSERT_TRUE(PassUntil([this] { return Link(0) && Link(1); }));
    Pass();
    EXPECT_EQ(DefaultGateway("eth1"), 0u) << "not before the link is debounced";
    FakeClock::AdvanceMs(2000);
    Pass(5);
    EXPECT_EQ(DefaultGateway("eth1"), Ip(10, 0, 1, 1));
    EXPECT_EQ(Enet_IpInstance[1].nx_ip_gateway_address, Ip(10, 0, 1, 1));
    EXPECT_EQ(DefaultGateway("eth0"), 0u);
    EXPECT_EQ(Enet_IpInstance[0].nx_ip_gateway_address, 0u);
}

// Lines to the shell have the form dnsSet_4_<interface>_<dotted address>, followed by a newline
// and a NUL. eth0's line must come exactly once in the first passes, and eth1, which has no DNS
// server, must send no line at all.
TEST_F(EnetLab, FirstPassesHandTheDnsServerToTheShellOnceAndAnInterfaceWithoutOneNothing)
{
    ShellPipe shell;
    Iface eth0 = Static(Ip(10, 0, 0, 5));
    eth0.options |= OPT_DNS;
    eth0.dns = Ip(10, 0, 0, 53);
    Configure({eth0, Static(Ip(10, 0, 1, 5))});
    Start();
    Pass(5);
    const std::string lines = shell.Take();
    const std::string z = Z("dnsSet_4_0_10.0.0.53\n");
    const size_t at = lines.find(z);
    EXPECT_NE(at, std::string::npos) << lines;
    EXPECT_EQ(lines.find(z, at + 1), std::string::npos) << "more than once";
    // A shell that keeps the last server would otherwise lose eth0's to eth1's empty one.
    EXPECT_EQ(lines.find("dnsSet_4_1_"), std::string::npos) << lines;
    EXPECT_EQ(Enet_IpInstance[0].nx_ip_dns_server, Ip(10, 0, 0, 53));
}

TEST_F(EnetLab, AnInterfaceThatLosesItsDnsServerLeavesTheOthersAsTheLastWord)
{
    ShellPipe shell;
    Iface eth0 = Static(Ip(10, 0, 0, 5)), eth1 = Static(Ip(10, 0, 1, 5));
    eth0.options |= OPT_DNS;
    eth0.dns = Ip(10, 0, 0, 53);
    eth1.options |= OPT_DNS | OPT_DNS_FROM_REG;
    eth1.dns_reg = R(306);
    Dpr_Set_Dw_Data(R(306), Ip(10, 0, 1, 53));
    Configure({eth0, eth1});
    Start();
    Pass(5);
    const std::string both = shell.Take();
    EXPECT_NE(both.find(Z("dnsSet_4_0_10.0.0.53\n")), std::string::npos) << both;
    EXPECT_NE(both.find(Z("dnsSet_4_1_10.0.1.53\n")), std::string::npos) << both;
    Dpr_Set_Dw_Data(R(306), 0);
    Pass(3);
    EXPECT_EQ(shell.Take(), Z("dnsSet_4_1_0.0.0.0\n") + Z("dnsSet_4_0_10.0.0.53\n"));
    Pass(3);
    EXPECT_EQ(shell.Take(), "") << "once";
}

// Both addresses come from registers. When both change in the same pass, the shell gets a single
// stopall/startall pair rather than one restart per interface. The change flags are then forced to
// 1 while eth1's link is down: nothing is sent until eth1 is up again, and then again just one
// pair.
TEST_F(EnetLab, BothAddressChangesGiveOneStopallPairOnlyWithBothLinksUp)
{
    ShellPipe shell;
    Iface eth0 = Static(0), eth1 = Static(0);
    eth0.options |= OPT_ADDR_FROM_REG, eth0.ip_reg = R(300);
    eth1.options |= OPT_ADDR_FROM_REG, eth1.ip_reg = R(302);
    Dpr_Set_Dw_Data(R(300), Ip(10, 0, 0, 5));
    Dpr_Set_Dw_Data(R(302), Ip(10, 0, 1, 5));
    Configure({eth0, eth1});
    Start();
    ASSERT_TRUE(PassUntil([this] { return Link(0) && Link(1); }));
    Pass(3);
    shell.Take();
    // Both change flags must be clear before the change, so the pair below comes from this change
    // and not from start-up.
    ASSERT_EQ(IpAddr0Change | IpAddr1Change, 0);

    Dpr_Set_Dw_Data(R(300), Ip(10, 0, 0, 6));
    Dpr_Set_Dw_Data(R(302), Ip(10, 0, 1, 6));
    Pass();
    EXPECT_EQ(shell.Take(), Z("stopall\n") + Z("startall\n"));
    EXPECT_EQ(Addresses("eth1")[0].address, Ip(10, 0, 1, 6));
    Pass(3);
    EXPECT_EQ(shell.Take(), "");

    // With eth1's link down both changes wait, and then go as one pair.
    Peer(1, false);
    ASSERT_TRUE(PassUntil([this] { return !Link(1); }));
    IpAddr0Change = IpAddr1Change = 1;
    Pass(5);
    EXPECT_EQ(shell.Take(), "");
    Peer(1, true);
    ASSERT_TRUE(PassUntil([this] { return Link(1); }));
    Pass(3);
    EXPECT_EQ(shell.Take(), Z("stopall\n") + Z("startall\n"));
}

// Only eth1's address register changes, so only interface 1's services are restarted
// (stop1/start1). Its change flag is cleared once the lines have gone out.
TEST_F(EnetLab, ASingleAddressChangeRestartsThatInterfacesServices)
{
    ShellPipe shell;
    Iface eth1 = Static(0);
    eth1.options |= OPT_ADDR_FROM_REG, eth1.ip_reg = R(302);
    Dpr_Set_Dw_Data(R(302), Ip(10, 0, 1, 5));
    Configure({Static(Ip(10, 0, 0, 5)), eth1});
    Start();
    ASSERT_TRUE(PassUntil([this] { return Link(0) && Link(1); }));
    Pass(3);
    shell.Take();
    Dpr_Set_Dw_Data(R(302), Ip(10, 0, 1, 9));
    Pass();
    EXPECT_EQ(shell.Take(), Z("stop1\n") + Z("start1\n"));
    EXPECT_EQ(IpAddr1Change, 0);
}

// A new configuration with another eth0 address and an FTP user arrives. The first pass only
// notices it and writes nothing. The second pass writes stopall/startall, not the per-interface
// pair for the address change, even though IpAddr0Change is left at 1. The account file holds a
// hash for op, never the password.
TEST_F(EnetLab, ConfigurationAndAddressChangeInOnePassGiveOnlyTheConfigurationsLines)
{
    ShellPipe shell;
    Configure({Static(Ip(10, 0, 0, 5)), Static(Ip(10, 0, 1, 5))});
    Start();
    ASSERT_TRUE(PassUntil([this] { return Link(0) && Link(1); }));
    Pass(3);
    shell.Take();

    Iface eth0 = Static(Ip(10, 0, 0, 9));
    eth0.options &= ~OPT_NO_FTP;
    eth0.ftp = {{"op", "pw-secret", 0}};
    Configure({eth0, Static(Ip(10, 0, 1, 5))});
    Pass();  // the mailbox notices the new configuration
    EXPECT_EQ(shell.Take(), "");
    Pass();
    EXPECT_EQ(shell.Take(), Z("stopall\n") + Z("startall\n"));
    EXPECT_EQ(Addresses("eth0")[0].address, Ip(10, 0, 0, 9));
    EXPECT_EQ(IpAddr0Change, 1) << "the address did change";
    const std::string accounts = ReadFile(root.path() + "/opt/zelmar/ftp/newpwdfile1");
    EXPECT_EQ(accounts.rfind("op:$6$", 0), 0u);
    EXPECT_EQ(accounts.find("pw-secret"), std::string::npos);
}

// Trace of the status register with a connection count c in the low byte. Sent and received raise
// 0x3700 | c. At 19 ms it is unchanged. At 20 ms, sending has gone quiet for 20 ms and 0x0200
// drops, giving 0x3500 | c. The receive made just before that pass restarts its own 20 ms, so
// 0x0400 drops only 20 ms later, giving 0x3100 | c.
TEST_F(EnetLab, StatusWordShowsLinkSpeedDuplexAndActivityThatFadesAfter20ms)
{
    Iface eth0 = Static(Ip(10, 0, 0, 5));
    eth0.status_reg = R(100);
    Configure({eth0, Static(Ip(10, 0, 1, 5))});
    Start();
    ASSERT_TRUE(PassUntil([this] { return Link(0); }));
    Pass();
    NX_IP& ip = Enet_IpInstance[0];
    // The speed code that, in the status word table, gives the same bits as speed 1.
    ip.nx_ip_speed = 0x101;  // a veth tells no 100 Mbit/s; the speed is read again only after 10 s
    ip.nx_ip_total_packets_sent += 3;
    ip.nx_ip_total_packets_received += 2;
    Pass();
    // The connection count is taken from the word itself, because it depends on the sockets open
    // at the time.
    const uint16_t connections = Dpr_Get_W_Data(R(100)) & 0xFF;
    EXPECT_EQ(Dpr_Get_W_Data(R(100)), 0x3700 | connections);
    FakeClock::AdvanceMs(19);
    Pass();
    EXPECT_EQ(Dpr_Get_W_Data(R(100)), 0x3700 | connections);
    ip.nx_ip_total_packets_received += 1;
    FakeClock::AdvanceMs(1);
    Pass();
    EXPECT_EQ(Dpr_Get_W_Data(R(100)), 0x3500 | connections) << "sending stopped 20 ms ago";
    FakeClock::AdvanceMs(20);
    Pass();
    EXPECT_EQ(Dpr_Get_W_Data(R(100)), 0x3100 | connections);
}

TEST_F(EnetLab, PingMonitorPingsThePeerButNeverWithA99msPeriodOrABroadcastTarget)
{
    MakePeer();
    Iface eth0 = Static(Ip(10, 0, 0, 5));
    eth0.options &= ~OPT_NO_PING;
    eth0.ping_period = 100, eth0.ping_target_reg = R(202), eth0.ping_result_reg = R(200);
    Configure({eth0, Static(Ip(10, 0, 1, 5))});
    Dpr_Set_Dw_Data(R(202), Ip(10, 0, 0, 1));
    Start();
    ASSERT_TRUE(PassUntil([] { return static_cast<int32_t>(Dpr_Get_Dw_Data(R(200))) >= 0; }));
    EXPECT_GE(Enet_IpInstance[0].nx_ip_total_packets_sent, 1u);

    struct Case {
        const char* name;
        uint32_t target, period;
    } never[] = {{"period 99 ms", Ip(10, 0, 0, 1), 99}, {"subnet broadcast", Ip(10, 0, 0, 255), 100},
                 {"limited broadcast", 0xFFFFFFFF, 100}};
    for (const Case& k : never) {
        SCOPED_TRACE(k.name);
        // The period is changed directly in the live configuration, so no new download is needed.
        // The first pass below sees the change and resets the result before the packet count is
        // taken.
        Dpr_Configuration[0].ping_period = k.period;
        Dpr_Set_Dw_Data(R(202), k.target);
        Pass();
        const uint32_t sent = Enet_IpInstance[0].nx_ip_total_packets_sent;
        for (int n = 0; n < 20; ++n) {
            Pass();
            usleep(1000);
        }
        EXPECT_EQ(Enet_IpInstance[0].nx_ip_total_packets_sent, sent);
        EXPECT_EQ(Dpr_Get_Dw_Data(R(200)), 0xFFFFFFFFu);
    }
}

// Three TCP clients connect from the peer's namespace to eth0's programming link. The predicate
// bumps both packet counters on every pass, so both activity bits stay set. The status word then
// reaches 0x3703: link, speed, duplex and activity bits, with 3 connections in the low byte.
TEST_F(EnetLab, StatusWordCountsTheInterfacesConnections)
{
    MakePeer();
    Iface eth0 = Static(Ip(10, 0, 0, 5));
    eth0.status_reg = R(100);
    Configure({eth0, Static(Ip(10, 0, 1, 5))});
    Start();
    ASSERT_TRUE(PassUntil([this] { return Link(0); }));
    std::vector<int> clients;
    InPeer([&clients] {
        for (int k = 0; k < 3; ++k) {
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_port = htons(18501);  // the programming link
            a.sin_addr.s_addr = htonl(Ip(10, 0, 0, 5));
            // The connect is non-blocking, so it returns at once and the handshake finishes while
            // the supervisor passes run.
            connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
            clients.push_back(s);
        }
    });
    Enet_IpInstance[0].nx_ip_speed = 0x101;
    EXPECT_TRUE(PassUntil([] {
        Enet_IpInstance[0].nx_ip_total_packets_sent++;
        Enet_IpInstance[0].nx_ip_total_packets_received++;
        return Dpr_Get_W_Data(R(100)) == 0x3703;
    })) << std::hex << Dpr_Get_W_Data(R(100));
    for (int s : clients)
        close(s);
}

// The main loop's Ethernet step asks the sockets' readiness once per tick of the time base while
// nothing is heard, so an idle pass makes no system call; once a TCP client was heard it asks in
// every pass for 10 ms, so the client's next request is taken at once.
TEST_F(EnetLab, AnIdlePassAsksNothingAndAClientHeardIsAskedForInEveryPass)
{
    // The loop step named EnetMain is found by name and called like the main loop calls it, after
    // a time-base read. readinessCalls counts readiness queries. settle lets 20 ms of fake time
    // pass one millisecond at a time, so any 10 ms window of a heard client has lapsed before
    // counting starts.
    MakePeer();
    Configure({Static(Ip(10, 0, 0, 5)), Static(Ip(10, 0, 1, 5))});
    Start();
    ASSERT_TRUE(PassUntil([this] { return Link(0); }));
    LoopStep* step = nullptr;
    for (LoopStep& s : The_Loop_Steps)
        if (std::strcmp(s.name, "EnetMain") == 0)
            step = &s;
    ASSERT_NE(step, nullptr);
    auto pass = [step] {
        FPGA_GetFrt();  // as the pass's timer step reads the time base
        step->run();
    };
    auto calls_in = [&pass](int passes) {
        readinessCalls = 0;
        for (int k = 0; k < passes; ++k)
            pass();
        return readinessCalls;
    };
    auto settle = [&pass] {
        for (int k = 0; k < 20; ++k) {
            FakeClock::AdvanceMs(1);
            pass();
        }
    };
    FakeClock::AdvanceMs(20);
    settle();

    // One tick is 100 µs. The fake clock does not move during calls_in, so all 1000 passes fall in
    // the same tick.
    FakeClock::AdvanceTicks(1);
    EXPECT_EQ(calls_in(1), 1) << "a new tick asks";
    EXPECT_EQ(calls_in(1000), 0) << "the rest of the tick asks nothing";

    int client = -1;
    InPeer([&client] {
        client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(18501);  // the programming link
        a.sin_addr.s_addr = htonl(Ip(10, 0, 0, 5));
        connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    });
    // The clock is advanced one tick per pass, so readiness is asked on every pass until the
    // supervisor reports TCP traffic in NxTcpReports.
    ASSERT_TRUE(nettest::RunUntil(
        [&pass] {
            FakeClock::AdvanceTicks(1);
            pass();
        },
        [] { return NxTcpReports != 0; }, std::chrono::seconds(3)));
    EXPECT_EQ(calls_in(100), 100) << "the client was heard: every pass asks";
    // 9 ms after the client was heard the window is still open; after 11 ms (9 + 2), followed by
    // settle, querying is back to once per tick.
    FakeClock::AdvanceMs(9);
    EXPECT_EQ(calls_in(100), 100) << "and goes on asking within 10 ms";

    FakeClock::AdvanceMs(2);
    settle();
    FakeClock::AdvanceTicks(1);
    EXPECT_EQ(calls_in(1), 1);
    EXPECT_EQ(calls_in(1000), 0) << "10 ms without a word: once a tick again";
    close(client);
}

// SR 156 belongs to interface 0 and SR 153 to interface 1. With both set to the same restart, one
// pass serves only interface 0, and the next pass serves interface 1. Modbus and EGD both finish
// within a pass and leave EnetRestartBusy clear. An email restart on interface 0 is cleared in one
// pass too.
TEST_F(EnetLab, RestartBitsRestartTheirServiceAndClearWhenDone)
{
    Configure({Static(Ip(10, 0, 0, 5)), Static(Ip(10, 0, 1, 5))});
    Start();
    struct Case {
        uint16_t bit;
    } cases[] = {{ENET_RESTART_MODBUS}, {ENET_RESTART_EGD}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.bit);
        SR_Put(156, k.bit);
        SR_Put(153, k.bit);
        Pass();
        EXPECT_EQ(SR(156), 0);
        EXPECT_EQ(SR(153), k.bit) << "interface 1 waits for interface 0";
        Pass();
        EXPECT_EQ(SR(153), 0);
        EXPECT_EQ(EnetRestartBusy, 0u);
    }
    SR_Put(156, ENET_RESTART_EMAIL);
    Pass();
    EXPECT_EQ(SR(156), 0);
}

// Interface 1's FTP restart writes stop1 and start1 without NULs, deletes the marker file
// started2.txt, and then waits for the marker to come back. While it waits, interface 0's Modbus
// bit stays pending and nothing is written to the shell. In the pass where the marker reappears,
// both bits are cleared and busy and phase return to 0.
TEST_F(EnetLab, FtpRestartWritesItsLinesWithoutNulAndWaitsForTheMarker)
{
    ShellPipe shell;
    Configure({Static(Ip(10, 0, 0, 5)), Static(Ip(10, 0, 1, 5))});
    Start();
    Pass();
    shell.Take();
    const std::string marker = root.path() + "/opt/zelmar/ftp/started2.txt";
    // The marker is created beforehand, to check that the restart deletes the old one before
    // waiting. Otherwise a stale marker would end the wait at once.
    std::filesystem::create_directories(root.path() + "/opt/zelmar/ftp");
    std::ofstream(marker).put('x');

    SR_Put(153, ENET_RESTART_FTP);
    Pass();
    EXPECT_EQ(shell.Take(), "stop1\nstart1\n");
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the old marker goes first";
    SR_Put(156, ENET_RESTART_MODBUS);
    Pass(3);
    EXPECT_EQ(SR(153), ENET_RESTART_FTP);
    EXPECT_EQ(SR(156), ENET_RESTART_MODBUS) << "no other action while the FTP restart runs";
    EXPECT_EQ(shell.Take(), "");

    std::ofstream(marker).put('x');
    Pass();
    EXPECT_EQ(SR(153), 0);
    EXPECT_EQ(SR(156), 0) << "the waiting action follows";
    EXPECT_EQ(EnetRestartBusy, 0u);
    EXPECT_EQ(EnetRestartPhase, 0u);
}

// Interface 0's FTP restart, requested while interface 1's is waiting, is held until interface 1's
// marker appears, and only then does it start. Its own marker, started1.txt, is never created.
// Clearing SR 156 abandons it, which lets interface 1's Modbus restart finish and leaves busy and
// phase at 0.
TEST_F(EnetLab, RestartsNeverStallEachOther)
{
    ShellPipe shell;
    Configure({Static(Ip(10, 0, 0, 5)), Static(Ip(10, 0, 1, 5))});
    Start();
    Pass();
    shell.Take();
    std::filesystem::create_directories(root.path() + "/opt/zelmar/ftp");
    const std::string marker1 = root.path() + "/opt/zelmar/ftp/started2.txt";

    // Interface 1's FTP restart runs; interface 0's bit comes while it waits for its marker.
    SR_Put(153, ENET_RESTART_FTP);
    Pass();
    EXPECT_EQ(shell.Take(), "stop1\nstart1\n");
    SR_Put(156, ENET_RESTART_FTP);
    Pass(2);
    EXPECT_EQ(shell.Take(), "");
    std::ofstream(marker1).put('x');
    Pass();
    EXPECT_EQ(SR(153), 0) << "interface 1's restart finishes";
    Pass();
    EXPECT_EQ(shell.Take(), "stop0\nstart0\n") << "then interface 0's starts";

    // The program gives up a running restart by clearing its bit: the others may run again.
    SR_Put(156, 0);
    SR_Put(153, ENET_RESTART_MODBUS);
    Pass(2);
    EXPECT_EQ(SR(153), 0);
    EXPECT_EQ(EnetRestartBusy, 0u);
    EXPECT_EQ(EnetRestartPhase, 0u);
}

// A web restart from TARVI_STOPPED asks for a start and keeps the bit set until the server reports
// TARVI_RUNNING. With TarviThreadCreated set and no thread ending, the pass waits about two
// seconds, prints a message and leaves the server at TARVI_STOP_REQUESTED. The flag is reset
// afterwards so later tests are not held up.
TEST_F(EnetLab, WebRestartStopsStartsAndWaitsAtMostTwoSecondsForTheThread)
{
    Configure({Static(Ip(10, 0, 0, 5)), Static(Ip(10, 0, 1, 5))});
    Start();
    TarviServerState = TARVI_STOPPED;
    SR_Put(156, ENET_RESTART_WEB);
    Pass();
    EXPECT_EQ(TarviServerState, TARVI_START_REQUESTED);
    EXPECT_EQ(SR(156), ENET_RESTART_WEB);
    Pass();
    EXPECT_EQ(SR(156), ENET_RESTART_WEB) << "until the server runs";
    TarviServerState = TARVI_RUNNING;
    Pass();
    EXPECT_EQ(SR(156), 0);

    // A web thread that does not end holds the pass only for the bounded wait.
    TarviThreadCreated = 1;
    SR_Put(156, ENET_RESTART_WEB);
    testing::internal::CaptureStdout();
    const auto t0 = std::chrono::steady_clock::now();
    Pass();
    const auto waited = std::chrono::steady_clock::now() - t0;
    const std::string out = testing::internal::GetCapturedStdout();
    // The lower bound shows that the wait took place. 1900 ms leaves room for clock granularity
    // below the two seconds.
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    // Bounded, not timed: a loaded machine (or a sanitizer build) may add seconds to the wait.
    EXPECT_LT(waited, std::chrono::milliseconds(20000));
    EXPECT_NE(out.find("web HMI thread still running"), std::string::npos);
    EXPECT_EQ(TarviServerState, TARVI_STOP_REQUESTED);
    TarviThreadCreated = 0;
}

// TarviHttp is 1 while no interface runs an HTTP server, and every Static interface has HTTP off.
// When eth1's configuration turns HTTP on, TarviHttp drops to 0 and a running web HMI server is
// asked to stop. When HTTP is turned off again, TarviHttp returns to 1. Two passes cover noticing
// the configuration and applying it.
TEST_F(EnetLab, ConfiguredHttpServerTakesHttpFromTheWebHmiServer)
{
    Configure({Static(Ip(10, 0, 0, 5)), Static(Ip(10, 0, 1, 5))});
    Start();
    EXPECT_EQ(TarviHttp, 1);
    TarviServerState = TARVI_RUNNING;
    Iface eth1 = Static(Ip(10, 0, 1, 5));
    eth1.options &= ~OPT_NO_HTTP;
    Configure({Static(Ip(10, 0, 0, 5)), eth1});
    Pass(2);
    EXPECT_EQ(TarviHttp, 0);
    EXPECT_EQ(TarviServerState, TARVI_STOP_REQUESTED) << "the web HMI server is asked to stop";
    Configure({Static(Ip(10, 0, 0, 5)), Static(Ip(10, 0, 1, 5))});
    Pass(2);
    EXPECT_EQ(TarviHttp, 1);
}

// With NTP enabled, the six system registers from SR 212 to SR 217 take seconds, minutes, hours,
// day, month and year from the UTC system time. This happens only while the root shell is present:
// the first pass without a ShellPipe leaves them zero. The time of day may differ by 2 s, allowing
// for the pass and the time() call falling in different seconds.
TEST_F(EnetLab, ControllerClockFollowsTheSystemClockWhileNtpIsEnabled)
{
    Configure({Static(Ip(10, 0, 0, 5)), Static(Ip(10, 0, 1, 5))});
    Start();
    NTP_Enabled = 1;
    // Clears the six 16-bit registers (12 bytes) from SR 212, so a stale year cannot satisfy the
    // checks.
    std::memset(plc_reg + 2 * SR_Word(212), 0, 12);
    Pass();
    EXPECT_EQ(SR(217), 0) << "not without the root shell";
    ShellPipe shell;
    Pass();
    const time_t now = time(nullptr);
    tm t {};
    gmtime_r(&now, &t);
    EXPECT_EQ(SR(217), t.tm_year + 1900);
    EXPECT_EQ(SR(216), t.tm_mon + 1);
    EXPECT_EQ(SR(215), t.tm_mday);
    EXPECT_NEAR(SR(214) * 3600 + SR(213) * 60 + SR(212), t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec, 2);
}

}  // namespace
