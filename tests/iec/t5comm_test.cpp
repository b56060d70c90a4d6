// The runtime's platform layer (files, clock, log, resource files, sockets) and the tool server's
// links: TCP places in a network namespace of the test's own, the serial link over a
// pseudo-terminal, discovery and file transfer.
#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "board/board.h"
#include "core/command.h"
#include "core/plc_regs.h"
#include "core/util.h"
#include "drivers/sci.h"
#include "iec/comm/t5cs.h"
#include "iec/comm/t5file.h"
#include "iec/comm/t5log.h"
#include "iec/vm/t5tools.h"
#include "iec/vm/t5vm.h"
#include "net/net_test_util.h"
#include "kernel_beneath.h"
#include "test_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Host(const std::string& name) { return T5File_HostPath(name.c_str()); }

void WriteFile(const std::string& name, const std::string& content)
{
    std::filesystem::create_directories(std::filesystem::path(Host(name)).parent_path());
    std::ofstream(Host(name), std::ios::binary) << content;
}

std::string ReadFile(const std::string& name)
{
    std::ifstream f(Host(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

Bytes Frame(uint8_t code, const Bytes& data = {})
{
    Bytes f = {'T', '5', static_cast<uint8_t>((data.size() + 1) >> 8), static_cast<uint8_t>(data.size() + 1), code};
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

Bytes Text(const std::string& s, bool nul = true)
{
    Bytes b(s.begin(), s.end());
    if (nul)
        b.push_back(0);
    return b;
}

template <class F>
bool WaitFor(F done, int ms = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// --- files, clock, log, resource files ---

class Platform : public ::testing::Test {
protected:
    ScratchRoot root;
};

TEST_F(Platform, ReadLineKeepsCarriageReturnsAndCutsAtTheCapacity)
{
    WriteFile("lines.txt", std::string("ab\r\ncd", 6));
    T5FileHandle f = T5File_Open("lines.txt", 0);
    ASSERT_NE(f, nullptr);
    char b[400];
    EXPECT_EQ(T5File_ReadLine(f, b, 100), 3u);
    EXPECT_STREQ(b, "ab\r");
    EXPECT_EQ(T5File_ReadLine(f, b, 100), 2u);
    EXPECT_STREQ(b, "cd");
    EXPECT_TRUE(T5File_Eof(f));
    EXPECT_EQ(T5File_ReadLine(f, b, 100), 0u);
    T5File_Close(f);

    WriteFile("long.txt", std::string("abc\0defg\n", 9) + std::string(300, 'x') + "\n");
    f = T5File_Open("long.txt", 0);
    EXPECT_EQ(T5File_ReadLine(f, b, 4), 4u);
    EXPECT_STREQ(b, "abcd");  // the NUL byte is dropped
    EXPECT_EQ(T5File_ReadLine(f, b, 4), 3u);
    EXPECT_STREQ(b, "efg");
    EXPECT_EQ(T5File_ReadLine(f, b, 300), 255u);
    EXPECT_EQ(T5File_ReadLine(f, b, 300), 45u);
    T5File_Close(f);
    EXPECT_EQ(T5File_ReadLine(nullptr, b, 4), 0u);
    EXPECT_EQ(T5File_Eof(nullptr), 1);
}

TEST_F(Platform, FileRoutinesAnswerOneOrZero)
{
    WriteFile("seek.bin", "0123456789");
    T5FileHandle f = T5File_Open("seek.bin", 0);
    char c;
    EXPECT_EQ(T5File_Fseek(f, 7, 4), 1);  // any other origin seeks from the start
    EXPECT_EQ(T5File_Read(f, &c, 1), 1);
    EXPECT_EQ(c, '4');
    EXPECT_EQ(T5File_Fseek(f, 2, -1), 1);
    EXPECT_EQ(T5File_Fread(f, 1, 5, &c), 1u);
    EXPECT_EQ(c, '9');
    EXPECT_EQ(T5File_Read(f, &c, 1), 0);
    T5File_Close(f);

    EXPECT_EQ(T5File_Exist("append.txt"), 0);
    f = T5File_OpenAppend("append.txt");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(T5File_WriteLine(f, "one"), 1);
    T5File_Close(f);
    f = T5File_OpenAppend("append.txt");
    EXPECT_EQ(T5File_Fwrite(f, 2, 2, "twoX"), 2u);
    T5File_Close(f);
    EXPECT_EQ(ReadFile("append.txt"), "one\ntwoX");
    EXPECT_EQ(T5File_GetSize("append.txt"), 8u);
    EXPECT_EQ(T5File_GetSize("missing"), 0u);

    for (size_t n : {0, 63, 64, 200}) {
        WriteFile("src.bin", std::string(n, 'q'));
        EXPECT_EQ(T5File_Copy("src.bin", "dst.bin"), 1) << n;
        EXPECT_EQ(ReadFile("dst.bin"), std::string(n, 'q'));
    }
    EXPECT_EQ(T5File_Copy("missing", "dst.bin"), 0);
    EXPECT_EQ(T5File_Rename("dst.bin", "moved.bin"), 1);
    EXPECT_EQ(T5File_Delete("moved.bin"), 1);
    EXPECT_EQ(T5File_Delete("moved.bin"), 0);
    EXPECT_EQ(T5File_Write(nullptr, "x", 1), 0);
    EXPECT_EQ(T5File_Fflush(nullptr), 0);
}

// Names are folded on their text alone: nothing an application names reaches above the board
// root, and relative names stay in the working directory's tree.
TEST_F(Platform, HostPathsStayInsideTheBoardRoot)
{
    const std::string r = root.path();
    const struct {
        const char* name;
        std::string host;
    } cases[] = {
        {"/mnt/cfg/a.txt", r + "/mnt/cfg/a.txt"},
        {"a.txt", r + "/opt/zelmar/a.txt"},
        {"./logs/../a.txt", r + "/opt/zelmar/a.txt"},
        {"../../../../etc/passwd", r + "/etc/passwd"},
        {"/../../etc/passwd", r + "/etc/passwd"},
        {"/mnt/USB0/../../..//./x", r + "/x"},
        {"../../..", r + "/"},
        {"/mnt//cfg/", r + "/mnt/cfg/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Host(c.name), c.host) << c.name;
    WriteFile("/inside.txt", "in");
    T5FileHandle f = T5File_Open("../../../../../inside.txt", 0);
    ASSERT_NE(f, nullptr);
    T5File_Close(f);
}

// A medium pulled while a file on it is open: the descriptor still works on the host, but every
// later access fails as on the card; what was flushed before stays in the card's files.
TEST_F(Platform, APulledMediumFailsTheOpenFile)
{
    WriteFile("/dev/card/keep", "");
    T5FileHandle f = T5File_Open("/dev/card/log.bin", 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(T5File_Write(f, "flushed", 7), 1);
    EXPECT_EQ(T5File_Fflush(f), 1);
    EXPECT_EQ(T5File_Write(f, "pending", 7), 1);
    std::filesystem::rename(root.path() + "/dev/card", root.path() + "/sim/card");
    EXPECT_EQ(T5File_Write(f, "late", 4), 0);
    EXPECT_EQ(T5File_Fwrite(f, 1, 4, "late"), 0u);
    EXPECT_EQ(T5File_Fflush(f), 0);
    char c;
    EXPECT_EQ(T5File_Read(f, &c, 1), 0);
    T5File_Close(f);
    std::ifstream kept(root.path() + "/sim/card/log.bin", std::ios::binary);
    const std::string held(std::istreambuf_iterator<char>(kept), {});
    EXPECT_EQ(held, "flushed");
}

// A source that cannot be read is no copy, even though the first read looks like an end.
TEST_F(Platform, CopyFailsOnAReadError)
{
    std::filesystem::create_directories(Host("folder"));
    EXPECT_EQ(T5File_Copy("folder", "dst.bin"), 0);
}

TEST_F(Platform, ClockTextsAndDates)
{
    char b[16];
    const uint32_t date = T5RtClk_GetCurDateStamp();
    EXPECT_EQ(T5RtClk_GetString(0, b), 10u);
    char want[16];
    std::snprintf(want, sizeof want, "%04u/%02u/%02u", date >> 16, date >> 8 & 0xFF, date & 0xFF);
    EXPECT_STREQ(b, want);
    EXPECT_EQ(T5RtClk_GetString(1, b), 8u);
    EXPECT_EQ(b[2], ':');
    const uint8_t n = T5RtClk_GetString(2, b);
    EXPECT_EQ(n, std::strlen(b));
    EXPECT_TRUE(std::string(b).ends_with("day"));
    uint32_t d = 0, t = 0;
    uint8_t third = 9;
    T5RtClk_GetCurDateTimeStamp(0, &d, &t, &third);
    EXPECT_EQ(third, 0);
    EXPECT_LT(t, 86400000u);
}

TEST_F(Platform, RamFilesOnlyForTheCodeFiles)
{
    EXPECT_EQ(T5Vfs_CreateRamFile("t5.reg", 10), nullptr);
    void* block = T5Vfs_CreateRamFile("/mnt/cfg/t5.cod", 10);
    EXPECT_NE(block, nullptr);
    T5Vfs_ReleaseRamFile(block);
    WriteFile("/mnt/cfg/t5.cod", std::string(1300, 'c'));
    uint32_t size = 0;
    auto* loaded = static_cast<char*>(T5Vfs_LoadToMemory("/mnt/cfg/t5.cod", &size));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(size, 1300u);
    EXPECT_EQ(std::string(loaded, size), std::string(1300, 'c'));
    T5Vfs_ReleaseFromMemory(loaded);
    WriteFile("t5.reg", "x");
    EXPECT_EQ(T5Vfs_LoadToMemory("t5.reg", &size), nullptr);
    EXPECT_EQ(T5Vfs_GetSize("t5.reg", &size), 1);
    EXPECT_EQ(T5Vfs_GetMaxRamFileSize(), -1);

    T5FileHandle f = T5Vfs_OpenWriteCreate("vfs.bin");
    EXPECT_EQ(T5Vfs_Write(f, -1, 4, "abcd"), 1);
    EXPECT_EQ(T5Vfs_Write(f, 1, 2, "XY"), 1);
    T5Vfs_Close(f);
    char b[8] = {};
    f = T5Vfs_OpenReadRand("vfs.bin", &size);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(T5Vfs_Read(f, 2, 8, b), 2u);
    EXPECT_STREQ(b, "Yd");
    EXPECT_EQ(T5Vfs_Eof(f), 1);
    T5Vfs_Close(f);
}

TEST_F(Platform, TheSnmpAgentIsOptional)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(T5RT_LoadSnmp(3, "mib"), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Loading T5snmp lib failed:"), std::string::npos);
    EXPECT_EQ(T5RT_UnloadSnmp(), 1);
    char b[64];
    EXPECT_EQ(cbFunc(1, 1, b), 0);  // another instance than the one loaded
}

TEST_F(Platform, TheLogRotatesAtItsSizeAndDropsWhatItCannotQueue)
{
    EXPECT_EQ(T5LOG_Queued(), 0);
    WriteFile("t5.log", std::string(65455, 'a'));
    ASSERT_EQ(T5LOG_Open(T5LOG_FILE | T5LOG_TRACES | T5LOG_ERRORS), 1);
    EXPECT_EQ(T5LOG_Open(T5LOG_FILE), 0);
    T5LOG_Trace("first");
    ASSERT_TRUE(WaitFor([] { return T5File_GetSize("t5.log") > 65455; }));
    EXPECT_FALSE(T5File_Exist("t5.old.log"));
    const std::string log = ReadFile("t5.log");
    EXPECT_NE(log.find(": [T5TRACE] first\n"), std::string::npos);
    // Now beyond the size: the next line goes to a new file.
    T5LOG_Err(std::string(200, 'e').c_str());
    ASSERT_TRUE(WaitFor([] { return T5File_Exist("t5.old.log"); }));
    ASSERT_TRUE(WaitFor([] { return T5File_GetSize("t5.log") > 0; }));
    const std::string fresh = ReadFile("t5.log");
    EXPECT_NE(fresh.find("[T5ERROR] eee"), std::string::npos);
    EXPECT_EQ(fresh.size(), 80u);  // 79 characters and the line feed
    for (int i = 0; i < 40; ++i) {
        T5LOG_Warn("w");
        EXPECT_LE(T5LOG_Queued(), T5LOG_LINES);
    }
    T5LOG_Close();
    T5LOG_Close();
    T5LOG_Trace("after");  // dropped
}

// --- sockets ---

class Sockets : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!nettest::EnterFreshNetNamespace() || !nettest::LoopbackUp())
            GTEST_SKIP() << "no network namespace of the test's own: " << std::strerror(errno);
    }
    ScratchRoot root;
};

TEST_F(Sockets, AddressesDescriptorZeroAndFailFlags)
{
    T5SocketAddress a;
    T5Socket_UdpAddrMake(&a, "192.168.1.5:502", 1000);
    EXPECT_EQ(ntohs(a.port), 502);
    EXPECT_EQ(ntohl(a.address), 0xC0A80105u);
    EXPECT_EQ(a.family, AF_INET);
    T5Socket_UdpAddrMake(&a, "192.168.1.5", 1000);
    EXPECT_EQ(ntohs(a.port), 1000);
    EXPECT_EQ(T5Socket_CloseSocket(0), 0);
    EXPECT_NE(fcntl(0, F_GETFD), -1);

    // A refused connection: nothing sent, fail set.
    T5SocketHandle s;
    int pending = 0, fail = 0;
    ASSERT_EQ(T5Socket_CreateConnectedSocket("127.0.0.1", 1, &s, &pending), 0);
    uint32_t sent = 0;
    ASSERT_TRUE(WaitFor([&] {
        sent = T5Socket_Send(s, 3, "abc", &fail);
        return fail == 1;
    }));
    EXPECT_EQ(sent, 0u);
    T5Socket_CloseSocket(s);

    // A peer that closes: receive reports the failure.
    T5SocketHandle listening, client;
    ASSERT_EQ(T5Socket_CreateListeningSocketOn(5555, 1, "127.0.0.1", &listening), 0);
    ASSERT_EQ(T5Socket_CreateConnectedSocket("127.0.0.1", 5555, &client, &pending), 0);
    T5SocketHandle server = -1;
    ASSERT_TRUE(WaitFor([&] { return (server = T5Socket_Accept(listening, 0)) != -1; }));
    ASSERT_TRUE(WaitFor([&] { return T5Socket_CheckPendingConnect(client, &fail) == 0; }));
    char b[8];
    EXPECT_EQ(T5Socket_Receive(server, sizeof b, b, &fail), 0u);
    EXPECT_EQ(fail, 0);
    // Data that begin "HR" are data here: the hand-back is the programming links' own check.
    IsCommMode_Tvcan = 0;
    EXPECT_EQ(T5Socket_Send(client, 4, "HRxy", &fail), 4u);
    uint32_t n = 0;
    ASSERT_TRUE(WaitFor([&] { return (n = T5Socket_Receive(server, sizeof b, b, &fail)) != 0; }));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(IsCommMode_Tvcan, 0);
    T5Socket_CloseSocket(client);
    ASSERT_TRUE(WaitFor([&] {
        T5Socket_Receive(server, sizeof b, b, &fail);
        return fail == 1;
    }));
    T5Socket_CloseSocket(server);
    T5Socket_CloseSocket(listening);
}

TEST(HandBack, TheProgrammingLinksLookAtTheirFirstBytes)
{
    IsCommMode_Tvcan = 0;
    t5_rcv = 0;
    EXPECT_FALSE(T5Socket_HandBackCheck(reinterpret_cast<const uint8_t*>("T5\0\1"), 4));
    EXPECT_EQ(t5_rcv, 1);
    EXPECT_FALSE(T5Socket_HandBackCheck(reinterpret_cast<const uint8_t*>("5T"), 2));
    EXPECT_EQ(t5_rcv, 0);
    EXPECT_TRUE(T5Socket_HandBackCheck(reinterpret_cast<const uint8_t*>("HR"), 2));
    EXPECT_EQ(IsCommMode_Tvcan, 1);
    EXPECT_EQ(t5_rcv, 1);
}

// --- the tool server over TCP ---

constexpr uint16_t PORT = 1100;

class ToolServer : public Sockets {
protected:
    void SetUp() override
    {
        Sockets::SetUp();
        if (IsSkipped())
            return;
        const T5CommSettings settings{PORT, 0, nullptr, 0};
        T5CS_Open(&csData, &settings, 0);
        ASSERT_NE(csData.listenSocket, -1);
        ASSERT_NE(csData.discoverySocket, -1);
    }
    void TearDown() override
    {
        for (int fd : clients_)
            close(fd);
        T5CS_Close(&csData);
        IsCommMode_Tvcan = 1;
    }

    int Connect(uint16_t port = PORT)
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        clients_.push_back(fd);
        return fd;
    }
    static void Send(int fd, const Bytes& b) { ASSERT_EQ(send(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size())); }

    // Steps the server until a complete question is there; its code and place.
    uint16_t Question(uint16_t* place)
    {
        uint16_t code = 0;
        WaitFor([&] {
            T5CS_Activate(&csData);
            return (code = T5CS_GetQuestion(&csData, place)) != 0;
        });
        return code;
    }
    // Steps the server (and the questions it serves itself) until n answer bytes arrived.
    Bytes Answer(int fd, size_t n)
    {
        Bytes got;
        WaitFor([&] {
            T5CS_Activate(&csData);
            uint16_t place;
            T5CS_GetQuestion(&csData, &place);
            uint8_t b[2048];
            const ssize_t k = recv(fd, b, sizeof b, MSG_DONTWAIT);
            if (k > 0)
                got.insert(got.end(), b, b + k);
            return got.size() >= n;
        });
        return got;
    }
    Bytes Ask(int fd, const Bytes& question, size_t answer)
    {
        Send(fd, question);
        return Answer(fd, answer);
    }
    bool Closed(int fd)
    {
        return WaitFor([&] {
            T5CS_Activate(&csData);
            uint8_t b;
            const ssize_t k = recv(fd, &b, 1, MSG_DONTWAIT);
            return k == 0 || (k < 0 && errno != EAGAIN);
        });
    }
    std::vector<int> clients_;
};

TEST_F(ToolServer, EightPlacesAndANinthClientClosedAtOnce)
{
    int fds[9];
    for (int i = 0; i < 8; ++i) {
        fds[i] = Connect();
        ASSERT_TRUE(WaitFor([&] {
            T5CS_Activate(&csData);
            return T5CS_GetNbHostTCP(&csData) == i + 1;
        }));
        EXPECT_EQ(csData.place[i].flags, T5CSF_USED | T5CSF_TCP);
        EXPECT_EQ(csData.place[i].number, i + 1);
    }
    fds[8] = Connect();
    EXPECT_TRUE(Closed(fds[8]));
    // Questions complete in places 3 and 1: place 1 is served first.
    Send(fds[2], Frame(99));
    Send(fds[0], Frame(98));
    ASSERT_TRUE(WaitFor([&] {
        T5CS_Activate(&csData);
        return (csData.place[0].flags & T5CSF_COMPLETE) && (csData.place[2].flags & T5CSF_COMPLETE);
    }));
    uint16_t place = 0;
    EXPECT_EQ(T5CS_GetQuestion(&csData, &place), 98);
    EXPECT_EQ(place, 1);
    T5CS_SendRC(&csData, 1, 1);
    T5CS_ReleaseQuestion(&csData, 1);
    EXPECT_EQ(T5CS_GetQuestion(&csData, &place), 99);
    EXPECT_EQ(place, 3);
    EXPECT_EQ(Answer(fds[0], 7), (Bytes{'T', '5', 0, 3, 98, 0, 1}));

    T5CSSock_CloseAllSockets(&csData);
    EXPECT_EQ(csData.listenSocket, -1);
    EXPECT_EQ(T5CS_GetNbHostTCP(&csData), 0);
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(Closed(fds[i]));
    ASSERT_EQ(T5Socket_CreateListeningSocket(PORT, 8, &csData.listenSocket, 0), 0);
    for (int i = 0; i < 8; ++i)
        Connect();
    EXPECT_TRUE(WaitFor([&] {
        T5CS_Activate(&csData);
        return T5CS_GetNbHostTCP(&csData) == 8;
    }));
}

TEST_F(ToolServer, FramesOfWrongLengthsAreDroppedAndModbusFramesAreQuestions)
{
    const int fd = Connect();
    testing::internal::CaptureStdout();
    // A length of 0x401 and one of 0: the head is dropped, the next 4 bytes start a frame.
    Send(fd, {'T', '5', 0x04, 0x01});
    Send(fd, Frame(21, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Answer(fd, 7), (Bytes{'T', '5', 0, 3, 21, 0, 0}));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Invalid frame size - endianness maybe incorrect"),
              std::string::npos);
    EXPECT_EQ(Ask(fd, Frame(21, {0, 2, 0, 0, 0, 0, 0, 0, 0, 0}), 7), (Bytes{'T', '5', 0, 3, 21, 0, 1}));
    // An MBAP head of length 0 is dropped after its 6 bytes; one of 6 makes a 12-byte question.
    Send(fd, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00});
    Send(fd, {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    uint16_t place = 0;
    EXPECT_EQ(Question(&place), T5CSRQ_MODBUSTCP);
    EXPECT_EQ(csData.place[place - 1].received, 12);
    EXPECT_EQ(csData.place[place - 1].question[7], 0x03);
    // No return code for a Modbus question; released, the next question is read.
    EXPECT_EQ(T5CS_SendRC(&csData, place, 1), 0);
    T5CS_ReleaseQuestion(&csData, place);
    // An unknown code is the owner's: the server hands it on.
    Send(fd, Frame(77, {1, 2}));
    EXPECT_EQ(Question(&place), 77);
    T5CS_SendRC(&csData, place, 1);
    T5CS_ReleaseQuestion(&csData, place);
    EXPECT_EQ(Answer(fd, 7), (Bytes{'T', '5', 0, 3, 77, 0, 1}));
    // VM answers carry their length.
    Send(fd, Frame(1, {1, 1, 0, 0}));
    EXPECT_EQ(Question(&place), 1);
    uint8_t* answer = T5CS_GetVMAnswerBuffer(&csData, place);
    ASSERT_NE(answer, nullptr);
    std::memset(answer, 0xAB, 10);
    T5CS_SendVMAnswer(&csData, place, 10);
    T5CS_ReleaseQuestion(&csData, place);
    const Bytes vm = Answer(fd, 15);
    ASSERT_EQ(vm.size(), 15u);
    EXPECT_EQ(Bytes(vm.begin(), vm.begin() + 5), (Bytes{'T', '5', 0, 0x0B, 1}));
    T5CSStartInfo info;
    Send(fd, Frame(9, {1, 0}));
    EXPECT_EQ(Question(&place), 9);
    EXPECT_EQ(T5CS_GetStartInfo(&csData, place, &info), 0);
}

TEST_F(ToolServer, AModbusServerTakesQuestionsInAnyPiecesAndBackToBack)
{
    // A server block of Modbus/TCP alone, as the application's slave blocks open.
    T5CommServer mb;
    const T5CommSettings settings{1502, 0, nullptr, 1};
    T5CS_Open(&mb, &settings, 0);
    ASSERT_NE(mb.listenSocket, -1);
    const int fd = Connect(1502);
    ASSERT_TRUE(WaitFor([&] {
        T5CS_Activate(&mb);
        return T5CS_GetNbHostTCP(&mb) == 1;
    }));
    const T5CommSlot& s = mb.place[0];
    const Bytes request = {0x00, 0x07, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x02, 0x00, 0x00, 0x7D};
    // Each piece is in the place before the next is sent: every cut of the head and the body.
    const std::vector<std::vector<size_t>> cuts = {{12}, {1, 11}, {4, 8}, {5, 1, 6}, {6, 6}, {7, 5}, {2, 2, 2, 6}};
    for (const auto& pieces : cuts) {
        size_t sent = 0;
        for (size_t n : pieces) {
            Send(fd, Bytes(request.begin() + static_cast<long>(sent), request.begin() + static_cast<long>(sent + n)));
            sent += n;
            ASSERT_TRUE(WaitFor([&] {
                T5CS_Activate(&mb);
                return s.received == sent || (s.flags & T5CSF_COMPLETE);
            })) << pieces.size() << " pieces, " << sent << " bytes";
        }
        uint16_t place = 0;
        EXPECT_EQ(T5CS_GetQuestion(&mb, &place), T5CSRQ_MODBUSTCP);
        EXPECT_EQ(Bytes(s.question, s.question + s.received), request) << pieces.size() << " pieces";
        T5CS_ReleaseQuestion(&mb, place);
    }
    // Two questions in one write: the second is read once the first is released, with no
    // further byte from the client.
    Bytes two = request;
    two.insert(two.end(), request.begin(), request.end());
    two[13] = 0x08;
    Send(fd, two);
    for (uint8_t id : {0x07, 0x08}) {
        uint16_t place = 0, code = 0;
        ASSERT_TRUE(WaitFor([&] {
            T5CS_Activate(&mb);
            return (code = T5CS_GetQuestion(&mb, &place)) != 0;
        })) << int(id);
        EXPECT_EQ(code, T5CSRQ_MODBUSTCP);
        EXPECT_EQ(s.received, 12);
        EXPECT_EQ(s.question[1], id);
        T5CS_ReleaseQuestion(&mb, place);
    }
    T5CS_Close(&mb);
}

// A Modbus frame longer than the server takes (function 16 with 127 registers) is skipped to the
// end its head announced: a request, a tool question or a hand-back inside its data is never
// read as one, and the requests after it are read as their client sent them.
TEST_F(ToolServer, AModbusFrameTooLongIsSkippedWithWhatItsDataHides)
{
    T5CommServer block;
    const T5CommSettings settings{1502, 0, nullptr, 1};
    T5CS_Open(&block, &settings, 0);
    ASSERT_NE(block.listenSocket, -1);
    const Bytes write = {0, 66, 0, 0, 0, 6, 1, 6, 0, 0, 0x66, 0x66};
    const Bytes tool = Frame(77, {1, 2});
    const Bytes handBack = {'H', 'R', 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    struct Case {
        const char* what;
        T5CommServer* server;
        uint16_t port;
        Bytes hidden;
        std::vector<size_t> pieces;  // how the frame and the request after it are sent
    } cases[] = {
        {"a write, to the tool server", &csData, PORT, write, {}},
        {"a tool question", &csData, PORT, tool, {5, 130, 1, 100}},
        {"the hand-back", &csData, PORT, handBack, {}},
        {"a write, to a server block", &block, 1502, write, {}},
        {"a write, to a server block, in pieces", &block, 1502, write, {6, 1, 133, 7, 4}},
    };
    IsCommMode_Tvcan = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = Connect(c.port);
        // Where a reader that dropped the head alone would find a head of its own: after the
        // 6 bytes it takes for one, the 127 that length announces, and the head that follows.
        Bytes frame = {0, 9, 0, 0, 0x01, 0x05, 1, 16, 0, 0, 0, 127, 254};
        frame.resize(6 + 7 + 126, 0);
        frame.insert(frame.end(), c.hidden.begin(), c.hidden.end());
        frame.resize(6 + 261, 0);
        const Bytes request = {0, 7, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
        Bytes stream = frame;
        stream.insert(stream.end(), request.begin(), request.end());
        size_t sent = 0;
        for (size_t n : c.pieces) {
            Send(fd, Bytes(stream.begin() + static_cast<long>(sent), stream.begin() + static_cast<long>(sent + n)));
            sent += n;
            for (int k = 0; k < 3; ++k)
                T5CS_Activate(c.server);
        }
        Send(fd, Bytes(stream.begin() + static_cast<long>(sent), stream.end()));
        for (uint8_t id : {7, 8}) {
            uint16_t place = 0, code = 0;
            ASSERT_TRUE(WaitFor([&] {
                T5CS_Activate(c.server);
                return (code = T5CS_GetQuestion(c.server, &place)) != 0;
            }));
            const T5CommSlot& s = c.server->place[place - 1];
            EXPECT_EQ(code, T5CSRQ_MODBUSTCP);
            Bytes want = request;
            want[1] = id;
            EXPECT_EQ(Bytes(s.question, s.question + s.received), want);
            T5CS_ReleaseQuestion(c.server, place);
            Bytes next = request;
            next[1] = 8;
            if (id == 7)
                Send(fd, next);
        }
        EXPECT_EQ(IsCommMode_Tvcan, 0);
        T5CSSock_CloseAllSockets(c.server);
        ASSERT_EQ(T5Socket_CreateListeningSocket(c.port, 8, &c.server->listenSocket, 0), 0);
    }
    T5CS_Close(&block);
}

TEST_F(ToolServer, AQuestionWaitsWhileItsPlaceIsStillSendingAnAnswer)
{
    T5CommSlot& s = csData.place[4];
    const Bytes q = Frame(5, {1, 0, 'a', 0});
    std::copy(q.begin(), q.end(), s.question);
    s.received = static_cast<uint16_t>(q.size());
    s.number = 5;
    s.flags = T5CSF_USED | T5CSF_TCP | T5CSF_COMPLETE | T5CSF_PARTSENT;
    uint16_t place = 0;
    EXPECT_EQ(T5CS_GetQuestion(&csData, &place), 0);
    s.flags &= ~T5CSF_PARTSENT;
    EXPECT_EQ(T5CS_GetQuestion(&csData, &place), 5);
    EXPECT_EQ(place, 5);
}

TEST_F(ToolServer, DiscoveryAnswersDiscOnly)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(T5CS_DISCOVERY_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto ask = [&](const std::string& q) {
        sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        std::string got;
        WaitFor(
            [&] {
                T5CS_Activate(&csData);
                char b[300];
                const ssize_t k = recv(fd, b, sizeof b, MSG_DONTWAIT);
                if (k > 0)
                    got.assign(b, k);
                return k > 0;
            },
            q == "disc" ? 5000 : 300);
        return got;
    };
    EXPECT_EQ(ask("disc\n"), "");
    EXPECT_EQ(ask("DISC"), "");
    EXPECT_EQ(ask("disc"), "disc:1100,9000,T5");
    csData.options |= T5CS_OPT_M5;
    EXPECT_EQ(ask("disc"), "disc:1100,9000,M5");
    close(fd);
}

TEST_F(ToolServer, TheHandBackFrameOnlyEndsTheProgrammingLink)
{
    const int fd = Connect();
    IsCommMode_Tvcan = 0;
    Send(fd, {'H', 'R', 0, 0});
    EXPECT_TRUE(WaitFor([&] {
        T5CS_Activate(&csData);
        return IsCommMode_Tvcan == 1;
    }));
    EXPECT_EQ(t5_rcv, 1);
    EXPECT_EQ(csData.place[0].received, 0);

    // Another server block (a Modbus server of the application) takes the same bytes as data.
    T5CommServer other;
    const T5CommSettings settings{1502, 0, nullptr, 0};
    T5CS_Open(&other, &settings, 0);
    IsCommMode_Tvcan = 0;
    const int c = Connect(1502);
    // A Modbus/TCP frame whose transaction identifier is "HR".
    const Bytes mb = {'H', 'R', 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    ASSERT_EQ(send(c, mb.data(), mb.size(), 0), 12);
    uint16_t place = 0, code = 0;
    EXPECT_TRUE(WaitFor([&] {
        T5CS_Activate(&other);
        return (code = T5CS_GetQuestion(&other, &place)) != 0;
    }));
    EXPECT_EQ(code, T5CSRQ_MODBUSTCP);
    EXPECT_EQ(IsCommMode_Tvcan, 0);
    T5CS_Close(&other);
}

// --- file transfer ---

class FileTransfer : public ToolServer {
protected:
    // Error and data of a file-transfer answer.
    std::pair<uint16_t, Bytes> Ft(uint8_t sub, const Bytes& data = {}) { return FtOn(fd_, sub, data); }
    // The same from another client.
    std::pair<uint16_t, Bytes> FtOn(int fd, uint8_t sub, const Bytes& data = {})
    {
        Bytes q = {sub};
        q.insert(q.end(), data.begin(), data.end());
        Send(fd, Frame(19, q));
        Bytes head = Answer(fd, 8);
        if (head.size() < 8) {
            ADD_FAILURE() << "no answer";
            return {0xFFFF, {}};
        }
        const size_t total = 4 + GetBe16(head.data() + 2);
        if (head.size() < total) {
            const Bytes rest = Answer(fd, total - head.size());
            head.insert(head.end(), rest.begin(), rest.end());
        }
        EXPECT_EQ(head[4], 19);
        EXPECT_EQ(head[7], sub);
        return {GetBe16(head.data() + 5), Bytes(head.begin() + 8, head.end())};
    }
    static Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
    static Bytes Write(const std::string& s)
    {
        Bytes b(2 + s.size());
        PutBe16(b.data(), static_cast<uint16_t>(s.size()));
        std::copy(s.begin(), s.end(), b.begin() + 2);
        return b;
    }
    Bytes OpenWrite(const std::string& name)
    {
        Bytes b = Be32(0);
        const Bytes t = Text(name);
        b.insert(b.end(), t.begin(), t.end());
        return b;
    }
    void SetUp() override
    {
        ToolServer::SetUp();
        if (IsSkipped())
            return;
        fd_ = Connect();
        bNewRegParams = 0;
        std::filesystem::create_directories(Board_Path("/opt/zelmar"));
    }
    int fd_ = -1;
};

TEST_F(FileTransfer, WritesAndReadsCarryTheCrc)
{
    EXPECT_EQ(T5_Crc32(T5CRC32_INIT, "abc", 3), 0x1709BF76u);
    std::string content;
    for (int i = 0; i < 1700; ++i)
        content.push_back(static_cast<char>(i * 7));
    EXPECT_EQ(Ft(1, OpenWrite("data/../app.bin")).first, 0);
    EXPECT_EQ(Ft(2, Write(content.substr(0, 1000))).first, 0);
    EXPECT_EQ(Ft(2, Write(content.substr(1000))).first, 0);
    auto [err, crc] = Ft(3);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(crc, Be32(T5_Crc32(T5CRC32_INIT, content.data(), 1700)));
    EXPECT_EQ(ReadFile("app.bin"), content);

    auto [e4, size] = Ft(4, Text("app.bin"));
    EXPECT_EQ(e4, 0);
    EXPECT_EQ(size, Be32(1700));
    std::string back;
    for (uint16_t want : {800, 800, 100, 0}) {
        auto [e5, piece] = Ft(5);
        EXPECT_EQ(e5, 0);
        ASSERT_GE(piece.size(), 2u);
        EXPECT_EQ(GetBe16(piece.data()), want);
        back.append(piece.begin() + 2, piece.end());
    }
    EXPECT_EQ(back, content);
    EXPECT_EQ(Ft(6), std::make_pair(uint16_t{0}, Be32(T5_Crc32(T5CRC32_INIT, content.data(), 1700))));
    EXPECT_EQ(Ft(10, Text("app.bin")).first, 0);
    EXPECT_FALSE(T5File_Exist("app.bin"));
}

TEST_F(FileTransfer, ErrorsOfEverySubCode)
{
    EXPECT_EQ(Ft(3), std::make_pair(uint16_t{4}, Bytes{}));
    EXPECT_EQ(Ft(6).first, 4);
    EXPECT_EQ(Ft(2, Write("x")).first, 3);
    EXPECT_EQ(Ft(5).first, 6);
    EXPECT_EQ(Ft(4, Text("missing.bin")).first, 5);
    EXPECT_EQ(Ft(10, Text("missing.bin")).first, 7);
    EXPECT_EQ(Ft(7).first, 8);
    EXPECT_EQ(Ft(8).first, 10);
    EXPECT_EQ(Ft(9).first, 9);
    EXPECT_EQ(Ft(11).first, 1);
    // A write that announces more bytes than the question holds writes nothing.
    EXPECT_EQ(Ft(1, OpenWrite("short.bin")).first, 0);
    EXPECT_EQ(Ft(2, {0, 9, 'a', 'b'}).first, 11);
    EXPECT_EQ(Ft(3).second, Be32(T5CRC32_INIT));
    EXPECT_EQ(ReadFile("short.bin"), "");
}

TEST_F(FileTransfer, AWriteThatDoesNotReachTheFileIsAnsweredAsFailed)
{
    WriteFile("full.bin", "old");
    EXPECT_EQ(Ft(1, OpenWrite("full.bin")).first, 0);
    // The medium takes no more than 4 bytes of a file, as a full one would.
    rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto xfsz = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 4;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto lost = Ft(2, Write("lost bytes"));
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, xfsz);
    EXPECT_EQ(lost.first, 11);
    // The CRC covers only what reached the file; a file that lost bytes never takes the old
    // one's place.
    EXPECT_EQ(Ft(3), std::make_pair(uint16_t{11}, Be32(T5CRC32_INIT)));
    EXPECT_EQ(ReadFile("full.bin"), "old");
}

TEST_F(FileTransfer, NamesStayInsideTheRuntimeDirectory)
{
    struct Case {
        const char* name;
        const char* path;  // "" refused
    } cases[] = {
        {"app.txt", "app.txt"},
        {"..\\..\\data\\app.txt", "app.txt"},
        {"./t5.reg", "t5.reg"},
        {"sub/dir/f.txt", "sub/dir/f.txt"},
        {"../..", ""},
        {"sub/..", ""},
        {"..", ""},
        {"..x", ""},
        {"/opt/zelmar/inside.txt", "/opt/zelmar/inside.txt"},
        {"/opt/zelmar/../x", ""},
        {"/opt/zelmar/", ""},
        {"/mnt/cfg/t5.cod", ""},
        {"/etc/passwd", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        char path[256] = "junk";
        EXPECT_EQ(T5FT_MapName(c.name, path, sizeof path), *c.path != 0) << c.name;
        EXPECT_STREQ(path, c.path) << c.name;
    }
    char path[256];
    EXPECT_FALSE(T5FT_MapName(std::string(300, 'a').c_str(), path, sizeof path));
    // Refused names answer the sub-code's error.
    EXPECT_EQ(Ft(1, OpenWrite("/mnt/cfg/t5.cod")).first, 2);
    EXPECT_EQ(Ft(4, Text("/etc/passwd")).first, 5);
    WriteFile("/mnt/cfg/keep", "k");
    EXPECT_EQ(Ft(10, Text("/mnt/cfg/keep")).first, 7);
    EXPECT_EQ(Ft(10, Text("../../mnt/cfg/keep")).first, 7);
    EXPECT_TRUE(T5File_Exist("/mnt/cfg/keep"));
    // A name without its NUL inside the frame is no name.
    EXPECT_EQ(Ft(4, Text("app.txt", false)).first, 5);
}

// The names in the runtime's directory, temporaries of a transfer in the making included.
std::vector<std::string> Listing(const std::string& dir = "")
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Host(dir)))
        names.push_back(std::filesystem::relative(e.path(), Host(dir)).string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(FileTransfer, NothingTheControllerRunsOrLoadsIsWrittenOrDeleted)
{
    // What start-up runs and the loaders load, as the board has them.
    for (const char* name : {"MasterScript.sh", "libt5blocks.so", "libt5snmp.so", "wifi/wifi.sh", "main_conf",
                             "ftp/newpwdfile1"})
        WriteFile(name, "board's own");
    std::filesystem::create_symlink("MasterScript.sh", Host("alias"));
    const char* refused[] = {
        "MasterScript.sh", "./MasterScript.sh", "/opt/zelmar/MasterScript.sh", "x\\..\\MasterScript.sh",
        "MASTERSCRIPT.SH", "libt5blocks.so", "libt5snmp.so", "libfresh.so", "libfresh.so.1", "libfresh.SO.2.0",
        "wifi/wifi.sh", "wifi/wifi_ap.sts", "run.sh", "sub/boot.sh", "main_conf", "ftp/newpwdfile1", "ftp/new",
    };
    std::filesystem::create_directories(Host("sub/ftp"));
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(T5FT_IsProtected(name));
        EXPECT_EQ(Ft(1, OpenWrite(name)).first, 2);
        EXPECT_EQ(Ft(2, Write("echo owned")).first, 3);
        EXPECT_EQ(Ft(10, Text(name)).first, 7);
    }
    for (const char* name : {"MasterScript.sh", "libt5blocks.so", "libt5snmp.so", "wifi/wifi.sh", "main_conf",
                             "ftp/newpwdfile1"})
        EXPECT_EQ(ReadFile(name), "board's own") << name;
    for (const char* name : {"libfresh.so", "libfresh.so.1", "run.sh", "sub/boot.sh", "ftp/new"})
        EXPECT_FALSE(std::filesystem::exists(Host(name))) << name;
    // A link to the script is not written through; deleting it takes only the link away (a
    // kernel that cannot resolve beneath the directory acts on no link at all).
    EXPECT_FALSE(T5FT_IsProtected("alias"));
    EXPECT_EQ(Ft(1, OpenWrite("alias")).first, 2);
    EXPECT_TRUE(std::filesystem::is_symlink(Host("alias")));
    const bool beneath = KernelResolvesBeneath();
    EXPECT_EQ(Ft(10, Text("alias")).first, beneath ? 0 : 7);
    EXPECT_EQ(std::filesystem::is_symlink(Host("alias")), !beneath);
    EXPECT_EQ(ReadFile("MasterScript.sh"), "board's own");
    // Reading them is no danger, and other names are the tool's.
    auto [e4, size] = Ft(4, Text("MasterScript.sh"));
    EXPECT_EQ(e4, 0);
    EXPECT_EQ(size, Be32(11));
    EXPECT_EQ(Ft(6).first, 0);
    for (const char* name : {"t5.reg", "recipe.csv", "solar.txt", "shell.txt", "sub/ftp/x", "wifi.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(T5FT_IsProtected(name));
        EXPECT_EQ(Ft(1, OpenWrite(name)).first, 0);
        EXPECT_EQ(Ft(3).first, 0);
    }
}

// The controller's own settings share the runtime's directory. With a password or without, the
// transfer replaces, appends to (the SP5 transfer's finished copy), deletes and reads none of
// them under any name that leads to one; names beside them stay the tool's.
TEST_F(FileTransfer, TheControllersOwnSettingsAreNeitherWrittenDeletedNorRead)
{
    const char* files[] = {"tvcan.cfg", "email.cfg", "oem.cfg", "mac_prefix", "main_conf", "ftp/newpwdfile1",
                           "wifi/wifi_ap.sts"};
    for (const char* f : files)
        WriteFile(f, "controller's own");
    std::filesystem::create_symlink("tvcan.cfg", Host("keys"));
    const char* names[] = {"tvcan.cfg", "./email.cfg", "/opt/zelmar/oem.cfg", "x\\..\\mac_prefix", "MAIN_CONF",
                           "ftp\\newpwdfile1", "wifi/wifi_ap.sts"};
    for (const uint32_t password : {0u, 1234u}) {
        SCOPED_TRACE(password);
        csData.password = password;
        csData.place[0].access = {1, password};
        for (const char* name : names) {
            SCOPED_TRACE(name);
            EXPECT_EQ(Ft(1, OpenWrite(name)).first, 2);
            EXPECT_EQ(Ft(2, Write("owned")).first, 3);
            EXPECT_EQ(Ft(4, Text(name)).first, 5);
            EXPECT_EQ(Ft(5).first, 6);
            EXPECT_EQ(Ft(10, Text(name)).first, 7);
            WriteFile("sp5ftw.tmp", "owned");
            EXPECT_EQ(T5FT_Install("sp5ftw.tmp", name), 0);
        }
        // A link to one is read or written through as that file, so it is neither.
        EXPECT_EQ(Ft(4, Text("keys")).first, 5);
        EXPECT_EQ(Ft(1, OpenWrite("keys")).first, 2);
    }
    csData.password = 0;
    for (const char* f : files)
        EXPECT_EQ(ReadFile(f), "controller's own") << f;
    std::filesystem::create_directories(Host("sub/ftp"));
    for (const char* name : {"tvcan.cfg.bak", "email.txt", "sub/main_conf", "sub/ftp/newpwdfile1", "wifi.cfg"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(T5FT_IsProtected(name));
        EXPECT_EQ(Ft(1, OpenWrite(name)).first, 0);
        EXPECT_EQ(Ft(2, Write("tool's")).first, 0);
        EXPECT_EQ(Ft(3).first, 0);
        EXPECT_EQ(Ft(4, Text(name)).first, 0);
        EXPECT_EQ(Ft(6).first, 0);
        EXPECT_EQ(Ft(10, Text(name)).first, 0);
    }
}

// The transfer's rule on the names an application's file functions give: board paths anywhere,
// or names relative to the runtime's directory, spelt in any way that folds to a protected file
// or leads to one through a link. Writing (replacing, appending, renaming either side, deleting)
// is refused for what the transfer does not write, reading for the settings only; a folder that
// holds the runtime's directory is not moved or removed; the cards stay open.
TEST(TransferRule, ApplicationNamesMeetTheTransfersRule)
{
    ScratchRoot root;
    for (const char* f : {"tvcan.cfg", "email.cfg", "oem.cfg", "mac_prefix", "main_conf", "MasterScript.sh",
                          "libt5blocks.so", "ftp/newpwdfile1", "wifi/wifi.sh", "recipe.csv"})
        WriteFile(f, "controller's own");
    WriteFile("/mnt/USB0/card.txt", "card");
    namespace fs = std::filesystem;
    fs::create_symlink("tvcan.cfg", Host("keys"));
    fs::create_symlink(Host("email.cfg"), Host("/mnt/USB0/mail"));
    // Links whose end is not there yet: a write through them would make that end.
    fs::create_symlink("fresh.so", Host("soon"));
    fs::create_symlink("recipe2.csv", Host("later"));
    // A card folder that is the firmware directory under another name.
    fs::create_directory_symlink(Host("/opt/zelmar"), Host("/mnt/USB0/fw"));
    const struct {
        const char* name;
        bool write, read;  // refused for writing, for reading
    } rows[] = {
        {"tvcan.cfg", true, true},
        {"/opt/zelmar/email.cfg", true, true},
        {"/opt/zelmar/./main_conf", true, true},
        {"/opt/zelmar//oem.cfg", true, true},
        {"x/../mac_prefix", true, true},
        {"/mnt/USB0/../../opt/zelmar/tvcan.cfg", true, true},
        {"TVCAN.CFG", true, true},
        {"ftp/newpwdfile1", true, true},
        {"/opt/zelmar/ftp/new", true, true},
        {"ftp", true, true},
        {"/opt/zelmar/wifi/", true, true},
        {"wifi/wifi.sh", true, true},
        {"keys", true, true},
        {"/mnt/USB0/mail", true, true},
        {"/mnt/USB0/fw/main_conf", true, true},
        {"/opt/zelmar/MasterScript.sh", true, false},
        {"/opt/zelmar/lib.so", true, false},
        {"./libt5blocks.so.2", true, false},
        {"sub/boot.sh", true, false},
        {"soon", true, false},
        {"/opt/zelmar", true, false},
        {"/opt/zelmar/", true, false},
        {"/opt", true, false},
        {"/", true, false},
        {"/mnt/USB0/fw", true, false},
        {"recipe.csv", false, false},
        {"later", false, false},
        {"/opt/zelmar/data/log.txt", false, false},
        {"sub/ftp/x", false, false},
        {"tvcan.cfg.bak", false, false},
        {"/opt/zelmarx/tvcan.cfg", false, false},
        {"/mnt/USB0/card.txt", false, false},
        {"/mnt/USB0/boot.sh", false, false},
        {"/mnt/USB0/lib.so", false, false},
        {"/mnt/cfg/any.bin", false, false},
        {"/mnt", false, false},
        {"", false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(T5FT_Refuses(r.name, true), r.write);
        EXPECT_EQ(T5FT_Refuses(r.name, false), r.read);
    }
    // The transfer's own names: the settings' folders themselves are not replaced either.
    EXPECT_TRUE(T5FT_IsProtected("ftp"));
    EXPECT_TRUE(T5FT_IsProtected("wifi/"));
    EXPECT_FALSE(T5FT_IsProtected("ftpx"));
}

TEST_F(FileTransfer, EachPlaceHasItsOwnFile)
{
    const int other = Connect();
    EXPECT_EQ(Ft(1, OpenWrite("one.txt")).first, 0);
    EXPECT_EQ(Ft(2, Write("GOOD1\n")).first, 0);
    // Another place neither writes into it nor closes it.
    EXPECT_EQ(FtOn(other, 2, Write("INJECTED\n")).first, 3);
    EXPECT_EQ(FtOn(other, 3).first, 4);
    EXPECT_EQ(FtOn(other, 5).first, 6);
    // Its own file goes on beside the first.
    EXPECT_EQ(FtOn(other, 1, OpenWrite("two.txt")).first, 0);
    EXPECT_EQ(FtOn(other, 2, Write("second\n")).first, 0);
    EXPECT_EQ(Ft(2, Write("GOOD2\n")).first, 0);
    EXPECT_EQ(Ft(3), std::make_pair(uint16_t{0}, Be32(T5_Crc32(T5CRC32_INIT, "GOOD1\nGOOD2\n", 12))));
    EXPECT_EQ(FtOn(other, 3), std::make_pair(uint16_t{0}, Be32(T5_Crc32(T5CRC32_INIT, "second\n", 7))));
    EXPECT_EQ(ReadFile("one.txt"), "GOOD1\nGOOD2\n");
    EXPECT_EQ(ReadFile("two.txt"), "second\n");
}

TEST_F(FileTransfer, WithAPasswordAPlaceThatDidNotConnectMovesNoFile)
{
    WriteFile("plan.txt", "secret constants");
    WriteFile("victim.txt", "kept");
    const int other = Connect();
    EXPECT_EQ(Ft(1, OpenWrite("own.txt")).first, 0);  // places 1 and 2 taken now
    csData.password = 1234;
    csData.place[0].access = {1, 1234};
    EXPECT_EQ(Ft(2, Write("GOOD1\n")).first, 0);
    struct Case {
        uint8_t sub;
        Bytes data;
        uint16_t error;
    } cases[] = {
        {1, OpenWrite("own.txt"), 2}, {2, Write("INJECTED\n"), 3}, {3, {}, 4}, {6, {}, 4},
        {4, Text("plan.txt"), 5},     {5, {}, 6},                  {10, Text("victim.txt"), 7}, {10, Text("own.txt"), 7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FtOn(other, c.sub, c.data), std::make_pair(c.error, Bytes{})) << int(c.sub);
    // The same place, connected with a wrong password.
    csData.place[1].access = {1, 99};
    for (const Case& c : cases)
        EXPECT_EQ(FtOn(other, c.sub, c.data).first, c.error) << int(c.sub);
    EXPECT_EQ(Ft(2, Write("GOOD2\n")).first, 0);
    EXPECT_EQ(Ft(3).first, 0);
    EXPECT_EQ(ReadFile("own.txt"), "GOOD1\nGOOD2\n");
    EXPECT_EQ(ReadFile("victim.txt"), "kept");
    // Connected with it, the place reads and writes.
    csData.place[1].access = {1, 1234};
    EXPECT_EQ(FtOn(other, 4, Text("plan.txt")).second, Be32(16));
    EXPECT_EQ(FtOn(other, 10, Text("victim.txt")).first, 0);
    csData.password = 0;
}

TEST_F(FileTransfer, ACutTransferLeavesTheOldFileWholeAndNothingBeside)
{
    const std::string old(80000, 'o');
    WriteFile("cut/big.bin", old);
    std::filesystem::permissions(Host("cut/big.bin"), std::filesystem::perms(0640));
    const std::string fresh(80000, 'n');
    auto sendHalf = [&](int fd) {
        EXPECT_EQ(FtOn(fd, 1, OpenWrite("cut/big.bin")).first, 0);
        for (size_t at = 0; at < 40000; at += 1000)
            EXPECT_EQ(FtOn(fd, 2, Write(fresh.substr(at, 1000))).first, 0);
        // Half way the file is still the old one.
        EXPECT_EQ(ReadFile("cut/big.bin"), old);
    };
    // Cut by a reset.
    sendHalf(fd_);
    linger reset {1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd_);
    clients_.erase(std::find(clients_.begin(), clients_.end(), fd_));
    EXPECT_TRUE(WaitFor([&] {
        T5CS_Activate(&csData);
        return T5CS_GetNbHostTCP(&csData) == 0;
    }));
    EXPECT_EQ(ReadFile("cut/big.bin"), old);
    EXPECT_EQ(Listing("cut"), std::vector<std::string>{"big.bin"});
    // Cut by the server's close.
    fd_ = Connect();
    sendHalf(fd_);
    T5CS_Close(&csData);
    EXPECT_EQ(ReadFile("cut/big.bin"), old);
    EXPECT_EQ(Listing("cut"), std::vector<std::string>{"big.bin"});
    // A whole transfer replaces it, with the old file's mode.
    const T5CommSettings settings{PORT, 0, nullptr, 0};
    T5CS_Open(&csData, &settings, 0);
    fd_ = Connect();
    EXPECT_EQ(Ft(1, OpenWrite("cut/big.bin")).first, 0);
    for (size_t at = 0; at < fresh.size(); at += 1000)
        EXPECT_EQ(Ft(2, Write(fresh.substr(at, 1000))).first, 0);
    EXPECT_EQ(Ft(3).first, 0);
    EXPECT_EQ(ReadFile("cut/big.bin"), fresh);
    EXPECT_EQ(std::filesystem::status(Host("cut/big.bin")).permissions(), std::filesystem::perms(0640));
    EXPECT_EQ(Listing("cut"), std::vector<std::string>{"big.bin"});
}

TEST_F(FileTransfer, NamesResolveInsideTheRuntimeDirectoryOnly)
{
    // A folder and a file outside, and links to them in the runtime's directory.
    WriteFile("/outside/secret.txt", "secret");
    WriteFile("data.txt", "inside");
    std::filesystem::create_directory_symlink(Host("/outside"), Host("out"));
    std::filesystem::create_directory_symlink("../../outside", Host("up"));
    std::filesystem::create_symlink(Host("/outside/secret.txt"), Host("leak"));
    std::filesystem::create_symlink("data.txt", Host("inner"));
    std::filesystem::create_directories(Host("sub"));
    std::filesystem::create_directory_symlink("..", Host("sub/back"));
    // As this kernel resolves beneath a directory, and as one without that call (the board's),
    // which follows no link at all.
    struct Kernel {
        explicit Kernel(bool old) { Board_ForgetOpenat2(old); }
        ~Kernel() { Board_ForgetOpenat2(false); }
    };
    for (bool old : {false, true}) {
        SCOPED_TRACE(old ? "walked" : "openat2");
        const Kernel kernel(old);
        for (const char* name : {"out/secret.txt", "up/secret.txt", "leak"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(Ft(4, Text(name)).first, 5);
            EXPECT_EQ(Ft(1, OpenWrite(name)).first, 2);
            EXPECT_EQ(Ft(10, Text(name)).first, 7);
        }
        EXPECT_EQ(Ft(1, OpenWrite("out/new.txt")).first, 2);
        EXPECT_EQ(ReadFile("/outside/secret.txt"), "secret");
        EXPECT_FALSE(std::filesystem::exists(Host("/outside/new.txt")));
        EXPECT_TRUE(std::filesystem::is_symlink(Host("leak")));
        if (old) {
            EXPECT_EQ(Ft(4, Text("inner")).first, 5);
            EXPECT_EQ(Ft(1, OpenWrite("sub/back/inner")).first, 2);
        }
    }
    // Links that stay inside are followed where the kernel resolves beneath the directory: a
    // write replaces the file the link names.
    if (!KernelResolvesBeneath())
        return;
    auto [e4, size] = Ft(4, Text("inner"));
    EXPECT_EQ(e4, 0);
    EXPECT_EQ(size, Be32(6));
    EXPECT_EQ(Ft(1, OpenWrite("sub/back/inner")).first, 0);
    EXPECT_EQ(Ft(2, Write("new")).first, 0);
    EXPECT_EQ(Ft(3).first, 0);
    EXPECT_EQ(ReadFile("data.txt"), "new");
    EXPECT_TRUE(std::filesystem::is_symlink(Host("inner")));
    // A delete takes the link itself away, never what it names.
    EXPECT_EQ(Ft(10, Text("inner")).first, 0);
    EXPECT_EQ(ReadFile("data.txt"), "new");
}

TEST_F(FileTransfer, NoPrivateKeyIsReadOut)
{
    WriteFile("notes.txt", "a plain file\n");
    WriteFile("copy.txt", std::string(70000, 'x') + "\n-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n");
    EXPECT_EQ(Ft(4, Text("notes.txt")).first, 0);
    EXPECT_EQ(Ft(4, Text("copy.txt")).first, 5);
}

TEST_F(FileTransfer, OnlyT5RegUnderItsOwnNameSignalsNewRegisterParameters)
{
    EXPECT_EQ(Ft(1, OpenWrite("./t5.reg")).first, 0);
    EXPECT_EQ(Ft(3).first, 0);
    EXPECT_EQ(bNewRegParams, 0);
    EXPECT_EQ(Ft(1, OpenWrite("t5.reg")).first, 0);
    EXPECT_EQ(Ft(2, Write("regs")).first, 0);
    EXPECT_EQ(bNewRegParams, 0);
    // Opening another file closes this one and gives the signal then.
    EXPECT_EQ(Ft(4, Text("t5.reg")).first, 0);
    EXPECT_EQ(bNewRegParams, 1);
    EXPECT_EQ(Ft(6).first, 0);
}

// --- the serial link ---

class SerialLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        termios t;
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        fcntl(master_, F_SETFL, O_NONBLOCK);
        sci0_state.FileDes = slave_;
        Vcomm_Host = HOST_SERIAL;
        T5CommSettings settings{0, 0, "DUMM", 0};
        T5CS_Open(&csData, &settings, 0);
        ASSERT_EQ(csData.place[0].flags, T5CSF_USED | T5CSF_SERIAL);
        ASSERT_EQ(csData.place[0].serial.fd, slave_);
    }
    void TearDown() override
    {
        T5CS_Close(&csData);
        sci0_state.FileDes = -1;
        close(master_);
        close(slave_);
        IsCommMode_Tvcan = 1;
        new_serial_packet = 0;
    }
    void Put(const Bytes& b) { ASSERT_EQ(write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    static Bytes WithCrc(Bytes b, bool high)
    {
        const uint16_t c = T5Tools_Crc16(b.data(), static_cast<uint32_t>(b.size()));
        b.push_back(static_cast<uint8_t>(high ? c >> 8 : c));
        b.push_back(static_cast<uint8_t>(high ? c : c >> 8));
        return b;
    }
    // Steps the link until a question completes; its code (0 none within the time).
    uint16_t Question(int ms = 3000)
    {
        uint16_t place = 0, code = 0;
        WaitFor(
            [&] {
                T5CS_Activate(&csData);
                return (code = T5CS_GetQuestion(&csData, &place)) != 0;
            },
            ms);
        return code;
    }
    Bytes Read(size_t n)
    {
        Bytes got;
        WaitFor([&] {
            T5CS_Activate(&csData);
            uint16_t place;
            T5CS_GetQuestion(&csData, &place);
            uint8_t b[2048];
            const ssize_t k = read(master_, b, sizeof b);
            if (k > 0)
                got.insert(got.end(), b, b + k);
            return got.size() >= n;
        });
        return got;
    }
    int master_ = -1, slave_ = -1;
    ScratchRoot root;
};

TEST_F(SerialLink, ModbusRtuFramesCompleteByTheirFunctionAndCrc)
{
    // An 8-byte function-3 request, a 9-byte function-3 response (byte count 4), a 13-byte
    // function-16 request (byte count 4).
    const Bytes frames[] = {
        WithCrc({1, 3, 0, 0, 0, 2}, false),
        WithCrc({1, 3, 4, 0, 1, 0, 2}, false),
        WithCrc({1, 16, 0, 0, 0, 2, 4, 0, 1, 0, 2}, false),
    };
    for (const Bytes& f : frames) {
        Put(f);
        EXPECT_EQ(Question(), T5CSRQ_MODBUSSER);
        EXPECT_EQ(csData.place[0].received, f.size());
        // A Modbus answer leaves with its CRC low byte first.
        uint8_t* a = T5CS_GetAnswerFrameBuffer(&csData, 1);
        ASSERT_NE(a, nullptr);
        std::memcpy(a, f.data(), 6);
        T5CS_SendAnswerFrame(&csData, 1, 6);
        T5CS_ReleaseQuestion(&csData, 1);
        EXPECT_EQ(Read(8), WithCrc(Bytes(f.begin(), f.begin() + 6), false));
    }
    // Function 7 and a bad CRC flush the port.
    Put(WithCrc({1, 7, 0, 0, 0, 0}, false));
    EXPECT_EQ(Question(300), 0);
    EXPECT_EQ(csData.place[0].received, 0);
    Bytes bad = WithCrc({1, 6, 0, 1, 0, 3}, false);
    bad.back() ^= 1;
    Put(bad);
    EXPECT_EQ(Question(300), 0);
    EXPECT_EQ(csData.place[0].received, 0);
    EXPECT_EQ(csData.place[0].flags, T5CSF_USED | T5CSF_SERIAL);
}

TEST_F(SerialLink, ToolFramesCarryTheirCrcHighByteFirst)
{
    Put(WithCrc(Frame(21, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), true));
    EXPECT_EQ(Read(9), WithCrc({'T', '5', 0, 3, 21, 0, 0}, true));
    Bytes bad = WithCrc(Frame(21, {0, 1}), true);
    bad[bad.size() - 2] ^= 0x40;
    Put(bad);
    EXPECT_EQ(Question(300), 0);
    // A length beyond 1024 is traced and flushed.
    testing::internal::CaptureStdout();
    Put({'T', '5', 0x04, 0x01, 1, 2, 3});
    Question(300);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Invalid frame size"), std::string::npos);
    Put(WithCrc(Frame(5, {1, 0, 'a', 0}), true));
    EXPECT_EQ(Question(), 5);
}

TEST_F(SerialLink, AHandBackFrameReturnsThePortToTheProgrammingProtocol)
{
    SerialPortMode mode{5, 0, 3, 0, 0, 6};
    Vcomm_Drv[ProgrammingPort].OpenMode = &mode;
    is_t5protocol = 1;
    IsCommMode_Tvcan = 0;
    Put({'H', 'R', 0, 0});
    EXPECT_TRUE(WaitFor([&] {
        T5CS_Activate(&csData);
        return IsCommMode_Tvcan == 1;
    }));
    EXPECT_EQ(is_t5protocol, 0);
    EXPECT_EQ(t5_rcv, 0);
    EXPECT_EQ(mode.proto(), 1);
    EXPECT_FALSE(T5Serial_IsValid(&csData.place[0].serial));
    Vcomm_Drv[ProgrammingPort].OpenMode = nullptr;
}

TEST_F(SerialLink, ItWaitsForFourHeadBytesAtOnce)
{
    const Bytes f = WithCrc(Frame(6, {1, 0, 'a', 0}), true);
    Put(Bytes(f.begin(), f.begin() + 3));
    for (int i = 0; i < 20; ++i)
        T5CS_Activate(&csData);
    EXPECT_EQ(csData.place[0].received, 0);
    EXPECT_EQ(new_serial_packet, 1);
    Put(Bytes(f.begin() + 3, f.end()));
    EXPECT_EQ(Question(), 6);
}

TEST_F(SerialLink, ATcpClientInPlaceOneKeepsTheSerialLinkOut)
{
    T5CS_Close(&csData);
    const T5CommSettings none{0, 0, nullptr, 0};
    T5CS_Open(&csData, &none, 0);
    T5CommSlot& s = csData.place[0];
    s.flags = T5CSF_USED | T5CSF_TCP;
    s.socket = 123;
    EXPECT_EQ(T5CSSer_CanOpen(&csData), 0);
    EXPECT_EQ(T5CSSer_Open(&csData, "DUMM"), 0);
    EXPECT_EQ(s.flags, T5CSF_USED | T5CSF_TCP);
    EXPECT_EQ(s.socket, 123);
    s.socket = -1;
    s.flags = 0;
    EXPECT_EQ(T5CSSer_Open(&csData, "DUMM"), 1);
    EXPECT_EQ(s.flags, T5CSF_USED | T5CSF_SERIAL);
    T5CSSer_Close(&csData);
    EXPECT_EQ(s.flags, T5CSF_SERIAL);
    EXPECT_EQ(s.number, 1);
}

TEST_F(SerialLink, TheRecordBindsThePortOnlyWhileTheRegisterAllowsIt)
{
    T5SerialPort p;
    T5Serial_Initialize(&p);
    SR_Put(163, 1);
    EXPECT_EQ(T5Serial_Open(&p, nullptr), 1);
    EXPECT_FALSE(T5Serial_IsValid(&p));
    SR_Put(163, 0);
    T5Serial_Open(&p, nullptr);
    EXPECT_EQ(p.fd, slave_);
    p.fd = 77;
    T5Serial_Open(&p, nullptr);
    EXPECT_EQ(p.fd, 77);
    T5Serial_Close(&p);
    EXPECT_EQ(T5Serial_Send(&p, 3, "abc"), 0u);
    // Four bytes asked while a new frame starts: three waiting are left unread.
    T5Serial_Open(&p, nullptr);
    Put({1, 2, 3});
    uint8_t b[8];
    new_serial_packet = 1;
    ASSERT_TRUE(WaitFor([&] {
        int n = 0;
        ioctl(slave_, FIONREAD, &n);
        return n == 3;
    }));
    EXPECT_EQ(T5Serial_Receive(&p, 4, b), 0u);
    EXPECT_EQ(T5Serial_Receive(&p, 2, b), 2u);
}

}  // namespace
