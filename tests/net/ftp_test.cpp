// Built-in FTP server: the command text and the login read within their bytes, and whole sessions
// of Python's ftplib in a peer namespace of the test's own, across a veth pair to the server's
// interface, the server stepped by the test as the main loop would step it.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/main.h"
#include "core/media_test_util.h"
#include "net/dpr.h"
#include "net/enet.h"
#include "net/ftp.h"
#include "net_test_util.h"
#include "test_root.h"

extern char** environ;

namespace {

// Builds the span from size rather than strlen, so embedded NUL bytes in a case string reach the
// parser.
std::span<const char> T(const std::string& s) { return {s.data(), s.size()}; }
std::string S(std::span<const char> t) { return std::string(t.data(), t.size()); }

// The cases expect case-insensitive verbs, XMKD and XRMD taken as MKD and RMD, and the argument
// split after the first space even when the verb is unknown or holds a NUL.
TEST(FtpText, CommandsAndTheirArguments)
{
    struct Case {
        std::string line;
        FtpCommandCode code;
        std::string arg;
    };
    const Case cases[] = {
        {"USER op", FTP_CMD_USER, "op"},
        {"user op", FTP_CMD_USER, "op"},
        {"PASS secret word", FTP_CMD_PASS, "secret word"},
        {"QUIT", FTP_CMD_QUIT, ""},
        {"XMKD d", FTP_CMD_MKD, "d"},
        {"XRMD d", FTP_CMD_RMD, "d"},
        {"list -la", FTP_CMD_LIST, "-la"},
        {"STOR ", FTP_CMD_STOR, ""},
        {"EPSV", FTP_CMD_OTHER, ""},
        {"RETRX a", FTP_CMD_OTHER, "a"},
        {"RET", FTP_CMD_OTHER, ""},
        {"", FTP_CMD_OTHER, ""},
        {std::string("RE\0R a", 6), FTP_CMD_OTHER, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::span<const char> arg;
        // arg points into c.line, so S(arg) must be read while c is still in scope.
        EXPECT_EQ(FtpParseCommand(T(c.line), &arg), c.code);
        EXPECT_EQ(S(arg), c.arg);
    }

    struct Port {
        std::string arg;
        bool ok;
        uint32_t address;
        uint16_t port;
    };
    // Each port field is one byte and the port is high times 256 plus low: 117,49 gives 117*256+49
    // = 30001, and 255,255 gives 65535. Fields over 255, five or seven fields, leading zeros, a
    // minus sign, an empty string and a trailing comma are all expected to fail.
    const Port ports[] = {
        {"10,9,0,2,117,49", true, 0x0A090002, 30001},
        {"255,255,255,255,255,255", true, 0xFFFFFFFF, 65535},
        {"10,9,0,2,256,1", false, 0, 0},
        {"10,9,0,2,1", false, 0, 0},
        {"10,9,0,2,1,2,3", false, 0, 0},
        {"10,9,0,2,1,0002", false, 0, 0},
        {"10,9,0,-2,1,2", false, 0, 0},
        {"", false, 0, 0},
        {"10,9,0,2,1,", false, 0, 0},
    };
    for (const Port& p : ports) {
        SCOPED_TRACE(p.arg);
        uint32_t a = 0;
        uint16_t port = 0;
        EXPECT_EQ(FtpParsePort(T(p.arg), &a, &port), p.ok);
        // On failure the outputs are left unchecked, so the parser may leave a or port partly
        // written.
        if (p.ok) {
            EXPECT_EQ(a, p.address);
            EXPECT_EQ(port, p.port);
        }
    }
}

TEST(FtpText, PathsStayOnTheDriveAndListLines)
{
    struct Case {
        const char* cwd;
        std::string arg;
        const char* want;  // nullptr: refused
    };
    // Relative names join the cwd, absolute names replace it and an empty name gives the cwd. Any
    // "..", drive letter, backslash, percent escape, NUL or overlong name is refused.
    const Case cases[] = {
        {"/", "a.txt", "/a.txt"},
        {"/sub", "a.txt", "/sub/a.txt"},
        {"/sub", "/a.txt", "/a.txt"},
        {"/sub", "", "/sub"},
        {"/sub", "../a.txt", nullptr},
        {"/", "/../etc/passwd", nullptr},
        {"/", "A:/a.txt", nullptr},
        {"/", "a\\..\\b", nullptr},
        {"/", "%2e%2e/a", nullptr},
        {"/", std::string("a\0b", 3), nullptr},
        {"/", std::string(300, 'a'), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        char out[DRIVEA_PATH_MAX];
        EXPECT_EQ(FtpPath(c.cwd, T(c.arg), out, sizeof out), c.want != nullptr);
        // On refusal FtpPath is expected to leave an empty string in out, never a partial path.
        EXPECT_STREQ(out, c.want ? c.want : "");
    }

    // Zero-initialised so attributes starts without the directory bit, giving the "-" type letter
    // in the first line.
    DriveAEntry e {};
    std::strcpy(e.name, "index.htm");
    e.size = 1234;
    e.month = 3;
    e.day = 7;
    e.hour = 9;
    e.minute = 5;
    char line[400];
    ASSERT_GT(FtpListLine(e, line, sizeof line), 0u);
    // The size is zero-padded to six digits, the day is unpadded, and hour and minute are two
    // digits each, ending in CRLF.
    EXPECT_STREQ(line, "-rw-rw-rw-  1 owner group 001234 Mar 7 09:05 index.htm\r\n");
    e.attributes = DRIVEA_DIRECTORY;
    e.size = 0;
    e.month = 13;  // no month of the year: the line still holds a name of one
    ASSERT_GT(FtpListLine(e, line, sizeof line), 0u);
    EXPECT_STREQ(line, "drw-rw-rw-  1 owner group 000000 Jan 7 09:05 index.htm\r\n");
    // A 20-byte buffer cannot hold the line, and the expected result is 0 rather than a truncated
    // line.
    EXPECT_EQ(FtpListLine(e, line, 20), 0u);
}

// Clears the whole record first so no field from an earlier account survives. snprintf truncates
// to the field size and always NUL-terminates.
void SetUser(DprUser& u, const char* name, const char* password, uint8_t access)
{
    u = DprUser {};
    std::snprintf(u.name, sizeof u.name, "%s", name);
    std::snprintf(u.password, sizeof u.password, "%s", password);
    u.access = access;
}

TEST(FtpLogin, OnlyTheConfiguredAccountsWithTheirPasswords)
{
    // Index 1 keeps this test apart from the fixture's server 0. nx_ip_index is set to 1 so the
    // server reads Dpr_Configuration[1].
    Enet_IpInstance[1].nx_ip_index = 1;
    FTP_SERVER& s = FtpServer[1];
    s.ip = &Enet_IpInstance[1];
    DprEnetConfig& cfg = Dpr_Configuration[1];
    struct Case {
        const char* user;
        const char* password;
        unsigned want;
        uint8_t right;
    };
    // No account configured: nobody, the anonymous name included.
    for (const Case& c : {Case {"anonymous", "me@x", FTP_LOGIN_REFUSED, 0}, Case {"", "", FTP_LOGIN_REFUSED, 0}}) {
        // 9 is a sentinel, so the check below proves the refusal writes 0 into right rather than
        // leaving it untouched.
        uint8_t right = 9;
        EXPECT_EQ(FtpServerLogin(&s, 0, 0, c.user, c.password, &right), c.want) << c.user;
        EXPECT_EQ(right, 0);
    }
    SetUser(cfg.ftp_users[0], "op", "pw1", 1);
    SetUser(cfg.ftp_users[1], "view", "", 0);  // an account without a password takes nobody
    // A match must be exact: a shorter or longer password, an empty password, a different letter
    // case or an empty name all fail, and right falls back to 0.
    const Case cases[] = {
        {"op", "pw1", FTP_LOGIN_OK, 1},
        {"op", "pw", FTP_LOGIN_REFUSED, 0},
        {"op", "pw12", FTP_LOGIN_REFUSED, 0},
        {"op", "", FTP_LOGIN_REFUSED, 0},
        {"OP", "pw1", FTP_LOGIN_REFUSED, 0},
        {"view", "", FTP_LOGIN_REFUSED, 0},
        {"view", "anything", FTP_LOGIN_REFUSED, 0},
        {"anonymous", "me@x", FTP_LOGIN_REFUSED, 0},
        {"", "pw1", FTP_LOGIN_REFUSED, 0},
    };
    for (const Case& c : cases) {
        uint8_t right = 9;
        EXPECT_EQ(FtpServerLogin(&s, 0, 0, c.user, c.password, &right), c.want) << c.user << ":" << c.password;
        EXPECT_EQ(right, c.right);
    }
    // Giving the same account a password makes it work, with its access value of 0 passed out.
    SetUser(cfg.ftp_users[1], "view", "pw2", 0);
    uint8_t right = 9;
    EXPECT_EQ(FtpServerLogin(&s, 0, 0, "view", "pw2", &right), FTP_LOGIN_OK);
    EXPECT_EQ(right, 0);
}

// ---- sessions of ftplib from a peer namespace ------------------------------------------------

constexpr const char* kServer = "10.9.0.1";
// The host-order form of kServer, stored as the server interface's address.
constexpr uint32_t kServerIp = 0x0A090001;

// std::system returns the raw wait status, so 0 means the shell command exited successfully.
// Output is discarded so test logs stay quiet.
int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// pid 0 reads this process's own namespace link. An empty string means readlink failed, for
// example before the process exists.
std::string NetNs(pid_t pid)
{
    char link[256] = {};
    const std::string path = pid ? "/proc/" + std::to_string(pid) + "/ns/net" : "/proc/self/ns/net";
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// ended is whether the script exited within the time limit. status is its exit code, or -1 if a
// signal ended it. out holds stdout and stderr together.
struct PeerResult {
    bool ended = false;
    int status = -1;
    std::string out;
};

// Built fresh for each test, so every test gets its own namespaces, scratch root, card and server.
class FtpLab : public ::testing::Test {
protected:
    // Scratch directory for peer.py, peer.out, board.log and the dev tree the tests inspect.
    ScratchRoot root;
    mediatest::Medium card {root.path(), "mmcblk0", "mmcblk0p1"};
    pid_t holder = -1;  // keeps the peer namespace

    void SetUp() override
    {
        // Entering a new namespace first means the veth pair and addresses below never touch the
        // host's own network.
        ASSERT_TRUE(nettest::EnterFreshNetNamespace()) << std::strerror(errno);
        ASSERT_TRUE(nettest::LoopbackUp()) << std::strerror(errno);
        // The peer namespace is held by a process of the test's own, named by its id.
        const char* argv[] = {"unshare", "--net", "sleep", "300", nullptr};
        ASSERT_EQ(posix_spawnp(&holder, "unshare", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        const std::string own = NetNs(0);
        // A child spawned by unshare starts in this namespace, so the wait lasts until its link
        // differs, meaning unshare has switched it over.
        ASSERT_TRUE(nettest::RunUntil([] {}, [&] { return !NetNs(holder).empty() && NetNs(holder) != own; },
                                      std::chrono::seconds(10)));
        const std::string pid = std::to_string(holder);
        // The peer end p0 is created directly inside the holder's namespace, named by its pid.
        ASSERT_EQ(Sh("ip link add eth0 type veth peer name p0 netns " + pid +
                     " && ip addr add 10.9.0.1/24 dev eth0 && ip link set eth0 up"),
                  0);
        ASSERT_EQ(Sh("nsenter --net=/proc/" + pid +
                     "/ns/net sh -c 'ip addr add 10.9.0.2/24 dev p0 && ip link set p0 up && ip link set lo up'"),
                  0);
        NX_IP& ip = Enet_IpInstance[0];
        ip.nx_ip_index = 0;
        ip.nx_ip_name = "eth0";
        ip.nx_ip_address = kServerIp;
        ip.nx_ip_network_mask = 0xFFFFFF00;
        ASSERT_NO_FATAL_FAILURE(nettest::CreatePacketPool());
        // A fake clock lets the idle test advance time without real waiting.
        Board_SetClock(FakeClock::Now);
        Board_Init();
        card.Insert();
        DprEnetConfig& cfg = Dpr_Configuration[0];
        // The option and both accounts are set before Ftp_Init and before any client can log in.
        cfg.options |= DPR_FTP;
        SetUser(cfg.ftp_users[0], "op", "pw1", 1);
        SetUser(cfg.ftp_users[1], "view", "pw2", 0);
        ASSERT_EQ(Ftp_Init(&ip, &EnetPacketPoolCtrl), 0u);
    }
    void TearDown() override
    {
        // Deletes the server before the holder dies, so the next test's Ftp_Init starts with
        // server 0 free.
        Ftp_Delete(&FtpServer[0]);
        if (holder > 0) {
            // Killing and reaping the holder releases the peer namespace and avoids leaving a
            // zombie.
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
    }
    void Step()
    {
        // One pass as the main loop would make it: the FTP scan, then the network thread.
        Ftp_Scan(0);
        EnetThread(0);
    }

    // Runs a Python program in the peer namespace (H names the server) while stepping the
    // server, and `each` after every pass; bounded by 90 s.
    PeerResult Peer(const std::string& code, const std::function<void(const std::string&)>& each = nullptr)
    {
        const std::string script = root.path() + "/peer.py", out = root.path() + "/peer.out";
        // Every script starts with the imports its tests use and with H set to the server's
        // address.
        std::ofstream(script) << "import ftplib, io, os, socket, sys, time\nH = '" << kServer << "'\n" << code;
        std::filesystem::remove(out);
        const std::string ns = "--net=/proc/" + std::to_string(holder) + "/ns/net";
        // -u keeps Python's output unbuffered, so `each` sees lines such as "idle" while the
        // script is still running.
        std::vector<std::string> argv = {"nsenter", ns, "/usr/bin/python3", "-u", script};
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // stderr joins stdout in peer.out, so a Python traceback appears in r.out on failure.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawnp(&pid, "nsenter", &fa, nullptr, raw.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        PeerResult r;
        int wstatus = 0;
        // The server only advances inside this loop. Each pass runs one Step and then re-reads the
        // whole output file for `each`.
        nettest::RunUntil(
            [&] {
                Step();
                if (each) {
                    std::ifstream f(out);
                    std::stringstream s;
                    s << f.rdbuf();
                    each(s.str());
                }
            },
            [&] { return r.ended = waitpid(pid, &wstatus, WNOHANG) == pid; }, std::chrono::seconds(90));
        // After 90 s the script is killed and reaped, so WIFEXITED is false and status becomes -1.
        if (!r.ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
        }
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        std::ifstream f(out);
        std::stringstream s;
        s << f.rdbuf();
        r.out = s.str();
        return r;
    }
};

TEST_F(FtpLab, EachAccountListsUploadsDownloadsAndDeletes)
{
    // 18 bytes, which is where "000018" in the expected LIST line comes from.
    card.Write("index.htm", "<html>hello</html>");
    const PeerResult r = Peer(R"(
data = bytes((i * 7 + i // 251) & 255 for i in range(100000))
f = ftplib.FTP()
print(f.connect(H, 21, timeout=20))
print(f.login('op', 'pw1'))
print(f.pwd())
print(f.storbinary('STOR up.bin', io.BytesIO(data)))
got = io.BytesIO()
print(f.retrbinary('RETR up.bin', got.write))
print('same', got.getvalue() == data)
print('names', sorted(f.nlst()))
lines = []
f.retrlines('LIST', lines.append)
print('list', '|'.join(sorted(lines)))
print(f.mkd('sub'))
print(f.cwd('sub'))
print(f.pwd())
print(f.storbinary('APPE log.txt', io.BytesIO(b'one ')))
print(f.storbinary('APPE log.txt', io.BytesIO(b'two')))
print(f.cwd('..'))
print(f.pwd())
print(f.rename('up.bin', 'sub/moved.bin'))
print(f.delete('sub/moved.bin'))
try:
    f.delete('sub/moved.bin')
except ftplib.error_perm as e:
    print('again', e)
print(f.quit())
v = ftplib.FTP()
v.connect(H, 21, timeout=20)
print(v.login('view', 'pw2'))
got = io.BytesIO()
v.retrbinary('RETR index.htm', got.write)
print('read', got.getvalue())
for what in ('STOR x.bin', 'DELE index.htm', 'MKD d', 'RNFR index.htm'):
    try:
        v.sendcmd('TYPE I')
        print(v.sendcmd(what))
    except ftplib.error_perm as e:
        print('refused', e)
print(v.quit())
)");
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    // LIST lines are matched in pieces around the date and time, since those come from the card's
    // file times.
    const char* want[] = {
        "220 Connection Established",
        "230 Logged in",
        "\n/\n",
        "250 File Written",
        "226 File Sent",
        "same True",
        "names ['index.htm', 'up.bin']",
        "list -rw-rw-rw-  1 owner group 000018 ",
        " index.htm|-rw-rw-rw-  1 owner group 100000 ",
        "250 \"/sub\" set successfully",
        "\n/sub\n",
        "250 \"/\" set successfully",
        "again 550 Delete Failed",
        "221 Logging Off",
        "read b'<html>hello</html>'",
        "refused 532 Need account for storing files",
    };
    for (const char* w : want)
        EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
    // APPE appends, so the two uploads join into "one two" in sub.
    EXPECT_EQ(card.Read("sub/log.txt"), "one two");
    EXPECT_FALSE(card.Exists("up.bin"));
    EXPECT_FALSE(card.Exists("sub/moved.bin"));
    EXPECT_FALSE(card.Exists("x.bin"));
    EXPECT_TRUE(card.Exists("index.htm"));
    EXPECT_FALSE(card.Exists("d"));
    // Both clients sent QUIT, so no connection may still be counted.
    EXPECT_EQ(Ftp_ConnCnt(0), 0u);
}

TEST_F(FtpLab, WrongPasswordsAnonymousAndCommandsBeforeLoginAreRefused)
{
    // The view account's password is pw2, so pw1 under view fails just as under an unknown name.
    const PeerResult r = Peer(R"(
for user, pw in (('op', 'bad'), ('op', ''), ('anonymous', 'me@example.org'), ('nobody', 'pw1'), ('view', 'pw1')):
    f = ftplib.FTP()
    f.connect(H, 21, timeout=20)
    try:
        f.login(user, pw)
        print('accepted', user)
    except ftplib.error_perm as e:
        print('out', user, e)
    try:
        print(f.sendcmd('PWD'))
    except ftplib.error_perm as e:
        print('pwd', e)
    f.quit()
)");
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* user : {"op", "anonymous", "nobody", "view"})
        EXPECT_NE(r.out.find(std::string("out ") + user + " 530 Login Fail"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("accepted"), std::string::npos) << r.out;
    // 257 is the PWD success reply, so its absence shows no refused login still allowed a command.
    EXPECT_EQ(r.out.find("257"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pwd 530 Not logged in"), std::string::npos) << r.out;
    // No password reaches the board's record of what the program did.
    std::ifstream log(root.path() + "/board.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_EQ(text.str().find("pw1"), std::string::npos);
}

TEST_F(FtpLab, NamesOutsideTheDriveAreRefused)
{
    card.Write("in.txt", "inside");
    // Placed under root/dev to stand outside the card's own tree. The checks below look there for
    // any file a client wrote.
    std::ofstream(root.path() + "/dev/secret.txt") << "outside";
    // RETR, STOR and LIST open a data connection through transfercmd, so a refusal there also
    // raises error_perm and prints "refused".
    const PeerResult r = Peer(R"(
f = ftplib.FTP()
f.connect(H, 21, timeout=20)
f.login('op', 'pw1')
f.mkd('sub')
f.cwd('sub')
for cmd in ('RETR ../../secret.txt', 'RETR /../secret.txt', 'RETR A:/in.txt', 'RETR ..\\in.txt',
            'RETR %2e%2e/in.txt', 'STOR ../evil.bin', 'DELE ../in.txt', 'MKD ../../d', 'CWD ..',
            'CWD /..', 'RNFR ../in.txt', 'LIST ../..', 'RMD ..'):
    try:
        f.sendcmd('TYPE I')
        if cmd.startswith('LIST'):
            f.sendcmd('TYPE A')
        if cmd.split()[0] in ('RETR', 'STOR', 'LIST'):
            f.transfercmd(cmd)
            print('taken', cmd)
        else:
            print('taken', cmd, f.sendcmd(cmd))
    except ftplib.error_perm as e:
        print('refused', cmd, e)
f.sendcmd('RNFR /in.txt')
try:
    f.sendcmd('RNTO ../../out.txt')
except ftplib.error_perm as e:
    print('refused RNTO', e)
print(f.pwd())
f.close()
)");
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("taken"), std::string::npos) << r.out;
    // The RNFR names a real file on the drive, so only the RNTO target can cause the 550.
    EXPECT_NE(r.out.find("refused RNTO 550 Rename failed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n/sub\n"), std::string::npos) << r.out;
    EXPECT_EQ(card.Read("in.txt"), "inside");
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/dev/evil.bin"));
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/dev/out.txt"));
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/dev/d"));
}

TEST_F(FtpLab, TheEleventhClientIsRefusedUntilOneLeaves)
{
    // Ten sessions are held open at once, and the eleventh connect must fail while they last.
    const PeerResult r = Peer(R"(
cs = []
for i in range(10):
    f = ftplib.FTP()
    f.connect(H, 21, timeout=20)
    f.login('view', 'pw2')
    cs.append(f)
print('ten')
try:
    g = ftplib.FTP()
    print('eleventh', g.connect(H, 21, timeout=10))
except (OSError, EOFError, ftplib.Error) as e:
    print('eleventh refused', type(e).__name__)
cs[0].quit()
for attempt in range(20):
    try:
        g = ftplib.FTP()
        print('then', g.connect(H, 21, timeout=10))
        break
    except (OSError, EOFError, ftplib.Error):
        time.sleep(0.5)
print(g.login('op', 'pw1'))
)");
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    // Matching "ten" directly before the refusal proves the failure came only after ten sessions
    // were open.
    EXPECT_NE(r.out.find("ten\neleventh refused"), std::string::npos) << r.out;
    // The slot frees on a later server pass, so the script retries up to 20 times, half a second
    // apart.
    EXPECT_NE(r.out.find("then 220 Connection Established\n230 Logged in"), std::string::npos) << r.out;
}

TEST_F(FtpLab, ActiveModeOnlyToTheClientAndIdleClientsAreDropped)
{
    card.Write("a.bin", std::string(5000, 'a'));
    int ticks = 0;
    // 99 stays if the count is never sampled, so the check below also catches a callback that
    // never ran.
    size_t during = 99;
    // The three PORT targets are another host, port 0*256+21 = 21, and a field of 300, each
    // expected to get 501.
    const PeerResult r = Peer(R"(
f = ftplib.FTP()
f.connect(H, 21, timeout=20)
f.login('op', 'pw1')
f.set_pasv(False)
got = io.BytesIO()
print(f.retrbinary('RETR a.bin', got.write))
print('got', len(got.getvalue()))
for port in ('10,9,0,3,117,49', '10,9,0,2,0,21', '10,9,0,2,300,1'):
    try:
        print(f.sendcmd('PORT ' + port))
    except ftplib.error_perm as e:
        print('port', e)
print('idle')
f.sock.settimeout(60)
print('closed', f.sock.recv(100))
)",
                              [&](const std::string& out) {
                                  // Once the client idles, a minute of the clock per pass.
                                  if (out.find("idle") == std::string::npos || ticks >= 4)
                                      return;
                                  // Sampled after two advances, while the idle client must still
                                  // be connected.
                                  if (ticks == 2)
                                      during = Ftp_ConnCnt(0);
                                  // Four advances in all, one per pass, and after them the server
                                  // is expected to drop the client so recv returns b''.
                                  FakeClock::AdvanceMs(FTP_TIMER_MS);
                                  ++ticks;
                              });
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("250 File Sent\ngot 5000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("port 501 Port Fail\nport 501 Port Fail\nport 501 Port Fail"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("closed b''"), std::string::npos) << r.out;
    EXPECT_EQ(during, 1u);  // two minutes idle: still there
    EXPECT_EQ(Ftp_ConnCnt(0), 0u);
}

TEST_F(FtpLab, PageUploadWaitsForTheWebThreadAndItsMarkerEndsIt)
{
    // The web server starts out running, so an upload into its tree must first ask it to stop.
    TarviHttp = 1;
    TarviFtping = 0;
    TarviServerState = TARVI_RUNNING;
    card.Write("tarVI/wwwroot/old.htm", "old");
    bool asked = false;
    const PeerResult r = Peer(R"(
f = ftplib.FTP()
f.connect(H, 21, timeout=20)
f.login('op', 'pw1')
print(f.storbinary('STOR /tarVI/wwwroot/new.htm', io.BytesIO(b'new page')))
print(f.delete('/tarVI/wwwroot/old.htm'))
print(f.storbinary('STOR /EndOfFTP.txt', io.BytesIO(b'')))
print(f.quit())
)",
                              [&](const std::string&) {
                                  // The web thread stops a while after it is asked to.
                                  if (TarviServerState == TARVI_STOP_REQUESTED) {
                                      // Records whether the upload was already flagged as in
                                      // progress when the stop was requested.
                                      asked = TarviFtping == 1;
                                      // Stands in for the web thread's reply, so the server can go
                                      // on with the upload.
                                      TarviServerState = TARVI_STOPPED;
                                  }
                              });
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    // The client may be gone before the pass that takes the marker.
    nettest::RunUntil([&] { Step(); }, [&] { return TarviFtping == 0; }, std::chrono::seconds(20));
    EXPECT_TRUE(asked);
    // The uploaded page and the delete both land on the card, and the marker file itself is not
    // kept.
    EXPECT_EQ(card.Read("tarVI/wwwroot/new.htm"), "new page");
    EXPECT_FALSE(card.Exists("tarVI/wwwroot/old.htm"));
    EXPECT_FALSE(card.Exists("EndOfFTP.txt"));
    EXPECT_EQ(TarviFtping, 0);
}

TEST_F(FtpLab, OptionClearedDeletesTheServer)
{
    // The option is cleared after Ftp_Init, so the first Step in Peer deletes the running server.
    Dpr_Configuration[0].options &= static_cast<uint8_t>(~DPR_FTP);
    const PeerResult r = Peer(R"(
try:
    ftplib.FTP().connect(H, 21, timeout=5)
    print('answered')
except (OSError, EOFError) as e:
    print('no server', type(e).__name__)
)");
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_NE(r.out.find("no server"), std::string::npos) << r.out;
    // An id of 0 shows the server record was released.
    EXPECT_EQ(FtpServer[0].id, 0u);
}

}  // namespace
