// The runtime in the controller: a cold start from the stored program, VM cycles, the tool
// server's questions (download, stop, start, hot start, on-line change) as the tool's links
// would deliver them, the stored program following an on-line change, and the hand-back of the
// programming link.
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/command.h"
#include "core/hdisk.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "core/util.h"
#include "drivers/sci.h"
#include "iec/comm/t5cs.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5vm.h"
#include "iec/vm/t5vmfbl.h"
#include "iec/vm/t5vmlog.h"
#include "iec_test_util.h"
#include "net/net_test_util.h"
#include "readiness_calls.h"
#include "test_root.h"

using iectest::BuildCode;
using iectest::Output;
using iectest::StoreProgramImage;
using iectest::Prebuild;
using iectest::ReadFile;
using iectest::Symbols;

namespace {

constexpr const char* COUNTER = R"(
.app COUNTER
.var DINT count
.var DINT step = 1
.var DINT kept = 100
.var BOOL out
.var INT level
.var BOOL s9
.var BOOL s10
.alloc DINT 8
.retain kept
.retainsig 0x4C4F4F50
.register AQ1 count
.register AI1 level
.register Q1 out
.register S9 s9
.register S10 s10
.program main
    ADD.DINT count, count, step
    NOT.BOOL out, out
    END
)";

// The same application compiled again with one more variable and a larger step.
constexpr const char* COUNTER2 = R"(
.app COUNTER
.var DINT count
.var DINT step = 1
.var DINT kept = 100
.var BOOL out
.var INT level
.var BOOL s9
.var BOOL s10
.var DINT two = 2
.alloc DINT 8
.first DINT 4
.retain kept
.retainsig 0x4C4F4F50
.register AQ1 count
.register AQ2 two
.register AI1 level
.register Q1 out
.register S9 s9
.register S10 s10
.program main
    ADD.DINT count, count, two
    NOT.BOOL out, out
    END
)";

class Runtime : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The runtime opens the tool server's sockets: in a network namespace of the test's own.
        if (!nettest::EnterFreshNetNamespace() || !nettest::LoopbackUp())
            GTEST_SKIP() << "no network namespace of the test's own: " << std::strerror(errno);
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        std::filesystem::create_directories(Board_Path("/mnt/cfg"));
    }
    void TearDown() override
    {
        if (ValtrixRuntime)
            ValtrixStop();
        ValtrixRuntime = 0;
        IsCommMode_Tvcan = 1;
        Board_SetClock(nullptr);
    }

    // The program image as a download leaves it in the program block.
    void Store(const std::string& text)
    {
        ASSERT_TRUE(StoreProgramImage(text, &symbols_));
    }
    void Start()
    {
        testing::internal::CaptureStdout();
        LoadValtrix(ladder_bl.data);
        out_ = testing::internal::GetCapturedStdout();
    }

    uint32_t Index(const std::string& name) { return symbols_.at(name).index; }
    int32_t Dint(const std::string& name)
    {
        return static_cast<int32_t>(T5_Rd32(T5_Seg(pDB, T5SEG_DATA32) + 4 * Index(name)));
    }
    void SetDint(const std::string& name, int32_t v) { T5_Wr32(T5_Seg(pDB, T5SEG_DATA32) + 4 * Index(name), v); }
    uint8_t Bool(const std::string& name) { return T5_Seg(pDB, T5SEG_DATA8)[Index(name)]; }

    // One question in place 1, as the tool's links hand it over; the return code answered.
    int Ask(uint8_t code, const std::vector<uint8_t>& data = {})
    {
        T5CommSlot& s = csData.place[0];
        s.number = 1;
        s.flags = T5CSF_USED | T5CSF_TCP | T5CSF_COMPLETE;
        s.question[0] = 'T';
        s.question[1] = '5';
        PutBe16(s.question + 2, static_cast<uint16_t>(data.size() + 1));
        s.question[4] = code;
        if (!data.empty())
            std::memcpy(s.question + 5, data.data(), data.size());
        s.received = static_cast<uint16_t>(5 + data.size());
        IsCommMode_Tvcan = 0;
        t5_rcv = 1;
        testing::internal::CaptureStdout();
        Valtrix_Comm_service();
        out_ = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(s.flags & T5CSF_COMPLETE) << "question not released";
        if (!(s.flags & T5CSF_PENDING) || s.toSend != 7)
            return -1;
        s.flags &= ~T5CSF_PENDING;
        EXPECT_EQ(s.answer[4], code);
        return GetBe16(s.answer + 5);
    }
    // warm, pause, application name
    static std::vector<uint8_t> StartData(uint8_t warm = 1, uint8_t pause = 0)
    {
        return {warm, pause, 'C', 'O', 'U', 'N', 'T', 'E', 'R', 0};
    }
    static std::vector<uint8_t> LoadData(uint8_t kind, const uint8_t* chunk, uint32_t n)
    {
        std::vector<uint8_t> d = {kind, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                  static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 'a', 'p', 'p', 0};
        for (uint32_t k = 0; k < n; ++k)
            d.push_back(chunk[k]);
        return d;
    }
    void Cycles(int n)
    {
        for (int i = 0; i < n; ++i)
            _VMThread();
    }

    ScratchRoot root;
    Symbols symbols_;
    std::string out_;
};

TEST_F(Runtime, TheStoredProgramStartsWarmWithItsVariablesEnumerated)
{
    Store(COUNTER);
    Start();
    ASSERT_NE(pDB, nullptr);
    EXPECT_EQ(ValtrixRuntime, 1);
    EXPECT_EQ(T5_init, 1);
    EXPECT_EQ(iVmAlive, 1);
    EXPECT_EQ(valtrix_variables_enumerateded, 1);
    EXPECT_EQ(ValtrixFirstRun, 1);
    EXPECT_EQ(FistScanRegFlag, 3);
    EXPECT_EQ(WordOutputEntries, 1u);
    EXPECT_EQ(WordInputEntries, 1u);
    EXPECT_EQ(BoolOutputEntries, 1u);
    EXPECT_EQ(BoolSysEntries, 2u);
    EXPECT_TRUE(S_Get(1));
    EXPECT_EQ(SR(1), 1);
    for (const char* line : {"T5 runtime - Linux Multithreaded - May 10 2021", "RT capabilities disabled",
                             "T5_main_loop_start", "ValtrixFirstRun_func"})
        EXPECT_NE(out_.find(line), std::string::npos) << line;
    const std::vector<uint8_t> info = ReadFile(T5File_HostPath("t5info.txt"));
    EXPECT_EQ(std::count(info.begin(), info.end(), '\n'), 2);
    const std::vector<uint8_t> code = ReadFile(Board_Path("/mnt/cfg/t5.cod"));
    EXPECT_EQ(code, BuildCode(COUNTER));

    testing::internal::CaptureStdout();
    Cycles(3);
    const std::string first = testing::internal::GetCapturedStdout();
    EXPECT_NE(first.find("_VMThread\ns_reg(res_scn) is 0\ns_reg(sus_scn) is 0\n"), std::string::npos) << first;
    EXPECT_EQ(Dint("count"), 3);
    EXPECT_FALSE(S_Get(1));  // later cycles clear S1
}

TEST_F(Runtime, ToolStopStartAndHotStartKeepTheValuesThePartSays)
{
    Store(COUNTER);
    Start();
    Cycles(5);
    SetDint("kept", 555);
    EXPECT_EQ(Ask(T5CSRQ_START, StartData()), 1);  // already running, untouched
    EXPECT_EQ(Dint("count"), 5);

    EXPECT_EQ(Ask(T5CSRQ_STOP, StartData()), 0);
    EXPECT_NE(out_.find("Application stopped"), std::string::npos);
    EXPECT_EQ(pDB, nullptr);
    EXPECT_EQ(iVmAlive, 2);
    EXPECT_EQ(WordOutputEntries, 0u);  // the tables went with the database
    Cycles(1);
    EXPECT_EQ(iVmAlive, 0);
    EXPECT_EQ(T5_init, 0);
    EXPECT_TRUE(std::filesystem::exists(T5File_HostPath("t5.hot")));
    EXPECT_EQ(ReadFile(Board_Path("/mnt/cfg/t5.ret")).size(), 8u);
    EXPECT_EQ(Ask(T5CSRQ_STOP, StartData()), 1);  // nothing loaded

    // A warm start: retained values back, the others from their initial values.
    EXPECT_EQ(Ask(T5CSRQ_START, StartData()), 0);
    EXPECT_EQ(Dint("kept"), 555);
    EXPECT_EQ(Dint("count"), 0);
    EXPECT_EQ(WordOutputEntries, 1u);
    Cycles(2);
    EXPECT_EQ(Dint("count"), 2);
    EXPECT_EQ(Ask(T5CSRQ_STOP, StartData()), 0);

    // A hot start: every value as the stop left it; the retain file is not read.
    {
        std::vector<uint8_t> ret = ReadFile(Board_Path("/mnt/cfg/t5.ret"));
        PutLe32(ret.data() + 4, 1);
        std::ofstream(Board_Path("/mnt/cfg/t5.ret"), std::ios::binary)
            .write(reinterpret_cast<const char*>(ret.data()), static_cast<std::streamsize>(ret.size()));
    }
    EXPECT_EQ(Ask(T5CSRQ_HOTSTART, StartData()), 0) << out_;
    ASSERT_NE(pDB, nullptr);
    EXPECT_EQ(iVmAlive, 1);
    EXPECT_EQ(Dint("count"), 2);
    EXPECT_EQ(Dint("kept"), 555);
    Cycles(1);
    EXPECT_EQ(Dint("count"), 3);
    EXPECT_EQ(Ask(T5CSRQ_HOTSTART, StartData()), 1);  // one is loaded
    EXPECT_EQ(Ask(T5CSRQ_STOP, StartData()), 0);

    // Without "t5.hot", or with one cut short, nothing is loaded.
    const std::string hot = T5File_HostPath("t5.hot");
    std::filesystem::resize_file(hot, std::filesystem::file_size(hot) - 8);
    EXPECT_EQ(Ask(T5CSRQ_HOTSTART, StartData()), 1);
    EXPECT_EQ(pDB, nullptr);
    std::filesystem::remove(hot);
    EXPECT_EQ(Ask(T5CSRQ_HOTSTART, StartData()), 1);
    EXPECT_EQ(pDB, nullptr);
    EXPECT_EQ(pCode, nullptr);
}

// "t5.hot" can be written by a file transfer and left damaged by a power cut: an image that is
// not this application's, or whose directory does not hold its segments, is refused with a line
// in the log, nothing is loaded, and the image that fits still starts afterwards.
TEST_F(Runtime, AHotStartFromAForeignOrDamagedImageLoadsNothing)
{
    Store(COUNTER);
    Start();
    Cycles(4);
    ASSERT_EQ(Ask(T5CSRQ_STOP, StartData()), 0);
    Cycles(1);
    const std::string hot = T5File_HostPath("t5.hot");
    const std::vector<uint8_t> saved = ReadFile(hot);
    ASSERT_GT(saved.size(), sizeof(T5VmDb));
    auto write = [&](const std::vector<uint8_t>& image) {
        std::ofstream(hot, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    };
    std::vector<uint8_t> other;
    {
        iectest::App app(".app OTHER\n.var DINT n\n.program main\n    END\n");
        ASSERT_EQ(app.Build(), 0);
        const auto* at = reinterpret_cast<const uint8_t*>(app.db());
        other.assign(at, at + T5VM_GetTotalDBSize(app.db()));
    }
    std::vector<uint8_t> random = saved;
    uint32_t x = 12345;
    for (auto& b : random)
        b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    // Everything after the log moved to the end of the file, which the directory still adds up to.
    std::vector<uint8_t> moved = saved;
    T5DbTable* dir = reinterpret_cast<T5VmDb*>(moved.data())->table;
    for (unsigned s = T5SEG_GLOBALS; s < T5SEG_COUNT; ++s) {
        dir[T5SEG_LOG].rawSize += T5_SegBytes(dir[s]);
        dir[s].rawSize = 0, dir[s].capacity = 0;
    }
    const struct {
        const char* what;
        const std::vector<uint8_t>& image;
    } cases[] = {{"another application's", other}, {"random bytes", random}, {"segments moved", moved}};
    for (const auto& c : cases) {
        write(c.image);
        EXPECT_NE(Ask(T5CSRQ_HOTSTART, StartData()), 0) << c.what;
        EXPECT_NE(out_.find("Hot start refused: t5.hot"), std::string::npos) << c.what << out_;
        EXPECT_EQ(pDB, nullptr) << c.what;
        EXPECT_EQ(pCode, nullptr) << c.what;
        EXPECT_EQ(iVmAlive, 0) << c.what;
    }
    write(saved);
    ASSERT_EQ(Ask(T5CSRQ_HOTSTART, StartData()), 0) << out_;
    EXPECT_EQ(Dint("count"), 4);
}

TEST_F(Runtime, ADownloadThroughTheToolReplacesTheCodeOnceStopped)
{
    Store(COUNTER);
    Start();
    const std::vector<uint8_t> code = BuildCode(COUNTER2);
    EXPECT_EQ(Ask(T5CSRQ_LOADSTART, LoadData(1, code.data(), 0)), 1);  // the code is in use
    EXPECT_EQ(Ask(T5CSRQ_STOP, StartData()), 0);
    EXPECT_EQ(Ask(T5CSRQ_LOADSTART, LoadData(1, code.data(), 0)), 0);
    EXPECT_EQ(Ask(T5CSRQ_ENDLOAD, LoadData(1, code.data(), 0)), 1);  // empty file
    const uint32_t half = static_cast<uint32_t>(code.size() / 2);
    EXPECT_EQ(Ask(T5CSRQ_LOAD, LoadData(1, code.data(), half)), 0);
    EXPECT_EQ(Ask(T5CSRQ_LOAD, LoadData(1, code.data() + half, static_cast<uint32_t>(code.size()) - half)), 0);
    EXPECT_EQ(Ask(T5CSRQ_LOAD, LoadData(7, code.data(), 1)), 1);  // no such block kind
    // A chunk longer than its question is refused whole.
    std::vector<uint8_t> bad = LoadData(1, code.data(), 4);
    bad[4] = 200;
    EXPECT_EQ(Ask(T5CSRQ_LOAD, bad), 1);
    EXPECT_EQ(Ask(T5CSRQ_ENDLOAD, LoadData(1, code.data(), 0)), 0);  // the end starts it
    ASSERT_NE(pDB, nullptr);
    EXPECT_EQ(ReadFile(Board_Path("/mnt/cfg/t5.cod")), code);
    EXPECT_EQ(Ask(99), 1);
}

TEST_F(Runtime, AnApplicationsPasswordGuardsDownloadsStartsStopsAndFileWrites)
{
    std::string guarded = COUNTER;
    guarded.replace(guarded.find(".app COUNTER\n"), 13, ".app COUNTER\n.password 1234\n");
    Store(guarded);
    Start();
    ASSERT_NE(pDB, nullptr);
    const std::vector<uint8_t> code = BuildCode(COUNTER2);
    auto connect = [&](uint32_t password) {
        Ask(T5CSRQ_VMREQ, {1, 1, 0, 4, static_cast<uint8_t>(password >> 24), static_cast<uint8_t>(password >> 16),
                           static_cast<uint8_t>(password >> 8), static_cast<uint8_t>(password)});
        csData.place[0].flags &= ~T5CSF_PENDING;
    };
    // A file write: open "x.txt" for writing (sub-code 1, size, name); the file error answered.
    auto fileWrite = [&] {
        Ask(T5CSRQ_FILE, {1, 0, 0, 0, 4, 'x', '.', 't', 'x', 't', 0});
        csData.place[0].flags &= ~T5CSF_PENDING;
        return GetBe16(csData.place[0].answer + 5);
    };

    EXPECT_EQ(Ask(T5CSRQ_STOP, StartData()), 1);
    EXPECT_EQ(Ask(T5CSRQ_HOTSTART, StartData()), 1);
    EXPECT_NE(fileWrite(), 0);
    connect(99);
    EXPECT_EQ(Ask(T5CSRQ_STOP, StartData()), 1);
    EXPECT_NE(pDB, nullptr);
    connect(1234);
    EXPECT_EQ(fileWrite(), 0);
    EXPECT_EQ(Ask(T5CSRQ_STOP, StartData()), 0);
    EXPECT_EQ(pDB, nullptr);

    // Stopped, the runtime still wants the last application's password from a new place.
    csData.place[0].access = {};
    EXPECT_EQ(Ask(T5CSRQ_LOADSTART, LoadData(1, code.data(), 0)), 1);
    EXPECT_EQ(Ask(T5CSRQ_START, StartData()), 1);
    connect(1234);
    EXPECT_EQ(Ask(T5CSRQ_LOADSTART, LoadData(1, code.data(), 0)), 0);
    EXPECT_EQ(Ask(T5CSRQ_LOAD, LoadData(1, code.data(), static_cast<uint32_t>(code.size()))), 0);
    EXPECT_EQ(Ask(T5CSRQ_ENDLOAD, LoadData(1, code.data(), 0)), 0);
    ASSERT_NE(pDB, nullptr);
    // The new application has no password: any place may change it.
    Cycles(1);
    csData.place[0].access = {};
    EXPECT_EQ(Ask(T5CSRQ_STOP, StartData()), 0);
}

TEST_F(Runtime, VmRequestsGetAVmAnswer)
{
    Store(COUNTER);
    Start();
    T5CommSlot& s = csData.place[0];
    Ask(T5CSRQ_VMREQ, {7, 42, 0, 0});
    ASSERT_TRUE(s.flags & T5CSF_PENDING);
    EXPECT_EQ(s.toSend, 9);
    EXPECT_EQ(s.answer[4], T5CSRQ_VMREQ);
    EXPECT_EQ(s.answer[5], 7);    // the request id
    EXPECT_EQ(s.answer[6], 255);  // a kind not served
}

TEST_F(Runtime, OnlyTheVariableMappedToS9IsForcedInTheFirstCycle)
{
    Store(COUNTER);
    Start();
    S_Put(9, false);
    S_Put(10, false);
    ValtrixUpdateBitSysRegs();
    ValtrixS9 = 1;
    Cycles(1);
    EXPECT_EQ(Bool("s9"), 1);
    EXPECT_EQ(Bool("s10"), 0);
    EXPECT_EQ(ValtrixS9, 0);
}

TEST_F(Runtime, ASecondStartFromANewStoredProgramBuildsAFreshRuntime)
{
    Store(COUNTER);
    Start();
    Cycles(4);
    Store(".app OTHER\n.var DINT x\n.var INT w = 9\n.register AQ5 w\n.program main\n    END\n");
    ValtrixStop();
    Start();
    ASSERT_NE(pDB, nullptr);
    EXPECT_STREQ(T5_Status(pDB)->appName, "OTHER");
    EXPECT_EQ(WordOutputEntries, 1u);
    EXPECT_EQ(VmDbWordOutput_ptr[0].ref, 0x6040u);
    // A restart without a stop ends the running application first.
    Start();
    ASSERT_NE(pDB, nullptr);
    EXPECT_NE(out_.find("Application stopped"), std::string::npos);
}

TEST_F(Runtime, ItsStartClearsWhatCutSavesAndTransfersLeftInItsDirectory)
{
    // A hot-restart image whose save a power cut stopped before its rename, a cut transfer's new
    // content, and files of the tool's own whose names only look alike.
    // A transfer into a folder leaves its own there; a link to a folder outside is not followed.
    const char* debris[] = {"t5.hot.tmp-aB3xYz", "t5.hot.tmp-1234-7", ".t5ft-4321-2", "sub/.t5ft-4321-3",
                            "sub/deeper/.t5ft-4321-4"};
    const char* kept[] = {"t5.hot", "t5.hot.tmp", "notes.tmp-1", "my.t5ft-1", "sub/keep.txt", "sub/t5.hot.tmp-1"};
    std::filesystem::create_directories(T5File_HostPath("sub/deeper"));
    std::filesystem::create_directories(T5File_HostPath("/outside"));
    std::ofstream(T5File_HostPath("/outside/.t5ft-1-1")) << "not the runtime's";
    std::filesystem::create_directory_symlink(T5File_HostPath("/outside"), T5File_HostPath("out"));
    for (const char* name : debris)
        std::ofstream(T5File_HostPath(name)) << std::string(100, 'x');
    for (const char* name : kept)
        std::ofstream(T5File_HostPath(name)) << "mine";
    Store(COUNTER);
    Start();
    ASSERT_NE(pDB, nullptr);
    for (const char* name : debris)
        EXPECT_FALSE(std::filesystem::exists(T5File_HostPath(name))) << name;
    for (const char* name : kept)
        EXPECT_TRUE(std::filesystem::exists(T5File_HostPath(name))) << name;
    EXPECT_TRUE(std::filesystem::exists(T5File_HostPath("/outside/.t5ft-1-1")));
}

TEST_F(Runtime, TheLinkGoesBackAfter65SecondsOfSilence)
{
    Store(COUNTER);
    Start();
    // Port 1100 taken by someone else: the link is handed over without its listening socket.
    T5SocketHandle taken;
    ASSERT_EQ(T5Socket_CreateListeningSocket(1100, 1, &taken, 0), 0);
    testing::internal::CaptureStdout();
    T5_Connect_Ethernet();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR: Cant open TCP port"), std::string::npos);
    EXPECT_EQ(csData.listenSocket, -1);
    EXPECT_EQ(eth_conn, 0);
    T5Socket_CloseSocket(taken);
    EXPECT_EQ(IsCommMode_Tvcan, 0);
    EXPECT_EQ(csData.tcpPort, 1100);
    t5_rcv = 0;
    FakeClock::AdvanceTicks(600000);  // a frame at 60 s keeps the link
    t5_rcv = 1;
    Valtrix_Comm_service();
    EXPECT_EQ(IsCommMode_Tvcan, 0);
    FakeClock::AdvanceTicks(650000);
    Valtrix_Comm_service();
    EXPECT_EQ(IsCommMode_Tvcan, 0);  // exactly 65 s
    FakeClock::AdvanceTicks(1);
    Valtrix_Comm_service();
    EXPECT_EQ(IsCommMode_Tvcan, 1);

    // Over the serial link the port returns to the programming protocol.
    is_t5protocol = 1;
    SerialPortMode* mode = Vcomm_Drv[ProgrammingPort].OpenMode;
    ASSERT_NE(mode, nullptr);
    mode->protocol = static_cast<uint8_t>((mode->protocol & 0xF0) | 6);
    T5_Connect_Serial();
    EXPECT_EQ(IsCommMode_Tvcan, 0);
    FakeClock::AdvanceTicks(650001);
    Valtrix_Comm_service();
    EXPECT_EQ(IsCommMode_Tvcan, 1);
    EXPECT_EQ(is_t5protocol, 0);
    EXPECT_EQ(mode->proto(), 1);
    // While the controller's protocol holds the link, nothing is served.
    T5CommSlot& s = csData.place[0];
    s.flags = T5CSF_USED | T5CSF_COMPLETE;
    Valtrix_Comm_service();
    EXPECT_TRUE(s.flags & T5CSF_COMPLETE);
}

// A client of the tool server on the loopback.
int ConnectTool()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1100);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// Passes of the runtime's service until done() holds (bounded).
template <class F>
bool ServeUntil(F done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        Valtrix_Comm_service();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The capability question of the tool and its answer.
constexpr uint8_t CAPABILITY[] = {'T', '5', 0, 11, 21, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<uint8_t> CAPABLE = {'T', '5', 0, 3, 21, 0, 0};

// True once the answer to the capability question arrived, the runtime served by `pass` (a pass
// of its service by default) until it did (bounded).
template <class Pass>
bool CapabilityAnswered(int fd, Pass pass)
{
    if (send(fd, CAPABILITY, sizeof CAPABILITY, 0) != static_cast<ssize_t>(sizeof CAPABILITY))
        return false;
    std::vector<uint8_t> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < CAPABLE.size() && std::chrono::steady_clock::now() < end) {
        pass();
        uint8_t b[16];
        const ssize_t k = recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (k > 0)
            got.insert(got.end(), b, b + k);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got == CAPABLE;
}

bool CapabilityAnswered(int fd)
{
    return CapabilityAnswered(fd, [] { Valtrix_Comm_service(); });
}

// Command 38 before any application: the port it opened, which no runtime serves, is closed by
// the runtime's start rather than left bound, and the next command 38 opens it for a tool that is
// then answered.
TEST_F(Runtime, TheToolPortOpenedBeforeAnyApplicationIsClosedByItsStart)
{
    testing::internal::CaptureStdout();
    T5_Connect_Ethernet();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(eth_conn, 1);
    Store(COUNTER);
    Start();
    ASSERT_NE(pDB, nullptr);
    const int early = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1100);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(connect(early, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port 1100 still listens";
    close(early);

    testing::internal::CaptureStdout();
    T5_Connect_Ethernet();
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Cant open TCP port"), std::string::npos);
    ASSERT_NE(csData.listenSocket, -1);
    const int tool = ConnectTool();
    EXPECT_TRUE(CapabilityAnswered(tool));
    close(tool);
}

// The runtime holds the programming link over Ethernet, and eight tool clients hold every place.
class EightToolClients : public Runtime {
protected:
    void SetUp() override
    {
        Runtime::SetUp();
        Store(COUNTER);
        Start();
        testing::internal::CaptureStdout();
        T5_Connect_Ethernet();
        testing::internal::GetCapturedStdout();
        ASSERT_NE(csData.listenSocket, -1);
        for (int i = 0; i < 8; ++i)
            fds.push_back(ConnectTool());
        ASSERT_TRUE(ServeUntil([] { return T5CS_GetNbHostTCP(&csData) == 8; }));
    }
    void TearDown() override
    {
        for (int fd : fds)
            close(fd);
        Runtime::TearDown();
    }
    std::vector<int> fds;
};

TEST_F(EightToolClients, SilentOnesGiveTheirPlacesBackAndOneThatSpeaksKeepsIt)
{
    // The ninth is closed at once: the eight hold every place.
    const int ninth = ConnectTool();
    ASSERT_TRUE(ServeUntil([&] {
        uint8_t b;
        const ssize_t k = recv(ninth, &b, 1, MSG_DONTWAIT);
        return k == 0 || (k < 0 && errno != EAGAIN);
    }));
    close(ninth);
    // The first speaks after 5 s; the others never do.
    FakeClock::AdvanceMs(5000);
    ASSERT_TRUE(CapabilityAnswered(fds[0]));
    FakeClock::AdvanceMs(5000);
    Valtrix_Comm_service();
    EXPECT_EQ(T5CS_GetNbHostTCP(&csData), 8);
    FakeClock::AdvanceMs(1);
    Valtrix_Comm_service();
    EXPECT_EQ(T5CS_GetNbHostTCP(&csData), 1);
    EXPECT_NE(csData.place[0].socket, -1);
    // A tool that comes now takes a freed place and is answered.
    const int tool = ConnectTool();
    EXPECT_TRUE(CapabilityAnswered(tool));
    EXPECT_EQ(T5CS_GetNbHostTCP(&csData), 2);
    EXPECT_EQ(IsCommMode_Tvcan, 0);
    close(tool);
}

// Bytes that make no whole question do not keep a place: seven clients send a byte of their
// question every 5 s and lose their places 10 s after they came, while one whose question came in
// two segments keeps its place from the moment the question was whole.
TEST_F(EightToolClients, BytesThatMakeNoWholeQuestionKeepNoPlace)
{
    auto trickle = [&](size_t at) {
        for (size_t k = 1; k < fds.size(); ++k)
            ASSERT_EQ(send(fds[k], CAPABILITY + at, 1, 0), 1);
        ASSERT_TRUE(ServeUntil([&] {
            int held = 0;
            for (const T5CommSlot& s : csData.place)
                held += s.received == at + 1;
            return held == 7;
        }));
    };
    ASSERT_NO_FATAL_FAILURE(trickle(0));
    FakeClock::AdvanceMs(5000);
    ASSERT_NO_FATAL_FAILURE(trickle(1));
    ASSERT_EQ(send(fds[0], CAPABILITY, 6, 0), 6);
    ASSERT_TRUE(ServeUntil([] {
        for (const T5CommSlot& s : csData.place)
            if (s.received == 6)
                return true;
        return false;
    }));
    FakeClock::AdvanceMs(1000);
    ASSERT_EQ(send(fds[0], CAPABILITY + 6, sizeof CAPABILITY - 6, 0), static_cast<ssize_t>(sizeof CAPABILITY - 6));
    std::vector<uint8_t> got;
    ASSERT_TRUE(ServeUntil([&] {
        uint8_t b[16];
        const ssize_t k = recv(fds[0], b, sizeof b, MSG_DONTWAIT);
        if (k > 0)
            got.insert(got.end(), b, b + k);
        return got.size() >= CAPABLE.size();
    }));
    EXPECT_EQ(got, CAPABLE);
    FakeClock::AdvanceMs(4000);
    ASSERT_NO_FATAL_FAILURE(trickle(2));
    Valtrix_Comm_service();
    EXPECT_EQ(T5CS_GetNbHostTCP(&csData), 8);
    FakeClock::AdvanceMs(1);
    Valtrix_Comm_service();
    EXPECT_EQ(T5CS_GetNbHostTCP(&csData), 1) << "bytes without a whole question kept their places";
    // The one left is the client whose question was whole; a tool that comes now is answered.
    EXPECT_TRUE(CapabilityAnswered(fds[0]));
    const int tool = ConnectTool();
    EXPECT_TRUE(CapabilityAnswered(tool));
    close(tool);
}

TEST_F(EightToolClients, OnePassAsksForReadinessOnceForAllItsServiceSteps)
{
    // Passes with eight silent clients, then passes that serve a question of one of them.
    auto onePerPass = [] {
        const int before = readinessCalls;
        Valtrix_Comm_service();
        return readinessCalls - before == 1;
    };
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(onePerPass()) << "silent pass " << k;
    EXPECT_TRUE(CapabilityAnswered(fds[5], [&] { EXPECT_TRUE(onePerPass()); }));
}

// The main loop's passes ask the readiness of the tool clients once per tick of the time base
// while none says anything (a readiness call is a system call), and in every pass for 10 ms after
// one was heard.
TEST_F(EightToolClients, MainLoopPassesAskOncePerTickUntilAClientIsHeard)
{
    auto asks = [](int passes) {
        readinessCalls = 0;
        for (int k = 0; k < passes; ++k) {
            FPGA_GetFrt();  // as the pass's timer step reads the time base
            Valtrix_Comm_service(true);
        }
        return readinessCalls;
    };
    FakeClock::AdvanceMs(20);
    EXPECT_EQ(asks(1), 1) << "a new tick asks";
    EXPECT_EQ(asks(100), 0) << "the rest of the tick asks nothing";

    ASSERT_TRUE(CapabilityAnswered(fds[5], [&] {
        FakeClock::AdvanceTicks(1);
        asks(1);
    }));
    EXPECT_EQ(asks(100), 100) << "a client was heard: every pass asks";

    FakeClock::AdvanceMs(11);
    EXPECT_EQ(asks(1), 1);
    EXPECT_EQ(asks(100), 0) << "10 ms without a word: once a tick again";
}

// --- on-line change ---

class Change : public Runtime {
protected:
    // The application runs in mode 2 with its outputs exchanged; the staging block holds the
    // new program's data and "t5.upd" its code.
    void SetUp() override
    {
        Runtime::SetUp();
        Store(COUNTER);
        SetPlcMode(0);
        testing::internal::CaptureStdout();
        LoadValtrix(ladder_bl.data);
        SetPlcMode(2);
        testing::internal::GetCapturedStdout();
        ASSERT_NE(pDB, nullptr);
        Scans(3);
    }
    void Stage(const std::string& text)
    {
        const std::vector<uint8_t> staging = BuildCode(text, nullptr, Output::Staging);
        std::memcpy(ladder_olp.data, staging.data(), staging.size());
        ladder_olp.size = static_cast<uint32_t>(staging.size());
        ladder_olp.check = crc16(staging.data(), staging.size());
        code_ = BuildCode(text);
        std::ofstream(Board_Path("/mnt/cfg/t5.upd"), std::ios::binary)
            .write(reinterpret_cast<const char*>(code_.data()), static_cast<std::streamsize>(code_.size()));
    }
    void Scans(int n)
    {
        for (int i = 0; i < n; ++i) {
            FakeClock::AdvanceTicks(10);
            PlcScan();
        }
    }
    uint16_t AQ(uint32_t n) { return GetLe16(plc_reg + 2944 + 2 * (n - 1)); }
    std::vector<uint8_t> code_;
};

TEST_F(Change, ANewCodeReplacesTheProgramWhileTheOutputsRunOn)
{
    const uint16_t before = AQ(1);
    EXPECT_EQ(before, 3);
    Stage(COUNTER2);
    const uint32_t oldSize = ladder_bl.size;
    EXPECT_EQ(Ask(T5CSRQ_CHANGE, StartData()), 0) << out_;
    EXPECT_NE(out_.find("T5VM_CanHOTStart = true"), std::string::npos);
    EXPECT_EQ(SR(193) & 0x03, 0x03);
    EXPECT_EQ(OLPMode, 1);
    Scans(1);  // the switch waits one scan
    EXPECT_EQ(SR(193) & 0x0F, 0x0B);
    const uint16_t during = AQ(1);
    EXPECT_GT(during, before);
    Scans(1);  // then the stored program takes the new code
    EXPECT_EQ(OLPMode, 0);
    EXPECT_EQ(SR(193) & 0xFF, 0);
    EXPECT_EQ(GetLe32(ladder_bl.data + 8), code_.size());
    EXPECT_EQ(0, std::memcmp(ladder_bl.data + 16, code_.data(), code_.size()));
    EXPECT_EQ(ladder_bl.size, oldSize - BuildCode(COUNTER).size() + code_.size());
    EXPECT_EQ(ladder_bl.check & 0xFFFF, crc16(ladder_bl.data, ladder_bl.size));
    EXPECT_EQ(SR(23), ladder_bl.check & 0xFFFF);
    EXPECT_EQ(GetLe32(ladder_bl.data + 16 + code_.size() + 4 * 6464), 1u);  // marked as changed
    EXPECT_EQ(ReadFile(Board_Path("/mnt/cfg/t5.cod")), code_);
    const std::vector<uint8_t> stored = ReadFile(Board_Path("/mnt/cfg/ladder.pgm"));
    ASSERT_EQ(stored.size(), 8u + ladder_bl.size);
    EXPECT_EQ(0, std::memcmp(stored.data() + 8, ladder_bl.data, ladder_bl.size));
    // The variables kept their values; the new one has its initial value, and its new mapping
    // reaches its register.
    Scans(2);
    EXPECT_GE(AQ(1), during + 4);
    EXPECT_EQ(AQ(2), 2);
    EXPECT_EQ(Dint("kept"), 100);
    // The image a stop saves now is the changed application's, and the changed code takes it.
    const int32_t count = Dint("count");
    EXPECT_EQ(Ask(T5CSRQ_STOP, StartData()), 0);
    EXPECT_EQ(Ask(T5CSRQ_HOTSTART, StartData()), 0) << out_;
    ASSERT_NE(pDB, nullptr);
    EXPECT_EQ(Dint("count"), count);
}

TEST_F(Change, AChangeTheChecksRefuseLeavesTheOldApplicationRunning)
{
    std::string other = COUNTER2;
    other.replace(other.find(".alloc DINT 8"), 13, ".alloc DINT 9");
    Prebuild({other});
    Stage(other);
    T5VmDb* db = pDB;
    const std::vector<uint8_t> stored = ReadFile(Board_Path("/mnt/cfg/t5.cod"));
    EXPECT_EQ(Ask(T5CSRQ_CHANGE, StartData()), 55);
    EXPECT_EQ(pDB, db);
    EXPECT_EQ(SR(193) & 0x03, 0x01);
    EXPECT_EQ(OLPMode, 0);
    uint16_t code = 0, arg;
    uint32_t data;
    EXPECT_EQ(T5VMLog_Pop(pDB, &code, &arg, &data), 1);
    EXPECT_EQ(code, 55);
    const uint16_t before = AQ(1);
    Scans(2);
    EXPECT_EQ(AQ(1), before + 2);  // still the old step
    EXPECT_EQ(ReadFile(Board_Path("/mnt/cfg/t5.cod")), stored);
    // Without a loaded change file the answer is 1.
    std::filesystem::remove(Board_Path("/mnt/cfg/t5.upd"));
    EXPECT_EQ(Ask(T5CSRQ_CHANGE, StartData()), 1);
}

// --- passes nested in the cycle ---

// A block that waits runs whole main-loop passes inside the cycle; what those passes hand the
// runtime (a mode change, a register clear, a new program, the tool's stop) must not pull the
// database and code from under the cycle, and happens once the cycle has returned.
constexpr const char* NESTED = R"(
.app NESTED
.class TNEST
.instance waiter TNEST
.var DINT calls
.var DINT kept = 7
.retain kept
.retainsig 0x4E455354
.program main
    CALLFB 1, [calls]
    END
)";

std::function<void()> g_inside;
void Inside()
{
    if (g_inside)
        g_inside();
}

class NestedPass : public Change {
protected:
    void SetUp() override
    {
        Runtime::SetUp();
        if (IsSkipped())
            return;
        const std::string lib = Board_Path(T5BLOCKS_LIBRARY);
        std::filesystem::create_directories(std::filesystem::path(lib).parent_path());
        std::filesystem::copy_file(T5_TESTBLOCKS_NESTED, lib, std::filesystem::copy_options::overwrite_existing);
        Store(NESTED);
        SetPlcMode(0);
        testing::internal::CaptureStdout();
        LoadValtrix(ladder_bl.data);
        SetPlcMode(2);
        testing::internal::GetCapturedStdout();
        ASSERT_NE(pDB, nullptr);
        ASSERT_NE(Hook(), nullptr);
        Scans(2);
        ASSERT_EQ(Dint("calls"), 2);
    }
    void TearDown() override
    {
        SetHook(nullptr);
        g_inside = nullptr;
        Runtime::TearDown();
    }
    // The library's hook as loaded now: a restart of the runtime loads the library again.
    static void (**Hook())()
    {
        void* h = dlopen(Board_Path(T5BLOCKS_LIBRARY).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!h)
            return nullptr;
        auto* hook = static_cast<void (**)()>(dlsym(h, "tb_nested"));
        dlclose(h);
        return hook;
    }
    static void SetHook(void (*fn)())
    {
        if (auto* hook = Hook())
            *hook = fn;
    }
    // One scan whose cycle runs `inside` in the block's wait.
    void ScanWith(std::function<void()> inside)
    {
        g_inside = std::move(inside);
        SetHook(Inside);
        Scans(1);
        SetHook(nullptr);
        g_inside = nullptr;
    }
};

TEST_F(NestedPass, WhatStopsTheRuntimeWaitsForTheCycleToReturn)
{
    struct Case {
        const char* what;
        std::function<void()> inside;
        bool running_after;  // the runtime is up again once the cycle returned
        bool iec_after;      // the stored program still holds an IEC application
    };
    const Case cases[] = {
        {"mode 0 then 2", [] { SetPlcMode(0); SetPlcMode(2); }, true, true},
        {"register clear", [] { PlcRegClear(); }, false, true},
        {"ladder program stored",
         [] {
             ladder_bl.data[0] = 0x09;
             ladder_bl.data[1] = 0x00;
             ladder_bl.size = 2;
             ladder_bl.check = crc16(ladder_bl.data, 2);
             SaveLadder();
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!pDB) {
            Store(NESTED);
            testing::internal::CaptureStdout();
            LoadValtrix(ladder_bl.data);
            testing::internal::GetCapturedStdout();
            ASSERT_NE(pDB, nullptr);
        }
        std::filesystem::remove(Board_Path("/mnt/cfg/t5.ret"));
        T5VmDb* db = pDB;
        bool intact = false;
        testing::internal::CaptureStdout();
        ScanWith([&] {
            c.inside();
            intact = pDB == db && ValtrixRuntime == 1 && valtrix_variables_enumerateded == 1;
        });
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(intact) << "the database went while the cycle was on the stack";
        EXPECT_NE(out.find("Application stopped"), std::string::npos) << out;
        EXPECT_EQ(pDB != nullptr, c.running_after);
        EXPECT_EQ(ValtrixRuntime, c.iec_after ? 1 : 0);
        if (c.what == std::string("register clear")) {
            EXPECT_FALSE(std::filesystem::exists(Board_Path("/mnt/cfg/t5.ret"))) << "retained values came back";
        }
    }
}

TEST_F(NestedPass, TheToolsStopIsRefusedInsideTheCycle)
{
    T5VmDb* db = pDB;
    int rc = -1;
    ScanWith([&] { rc = Ask(T5CSRQ_STOP, {1, 0, 'N', 'E', 'S', 'T', 'E', 'D', 0}); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(pDB, db);
    EXPECT_EQ(Dint("calls"), 3);
    EXPECT_EQ(Ask(T5CSRQ_STOP, {1, 0, 'N', 'E', 'S', 'T', 'E', 'D', 0}), 0);
    EXPECT_EQ(pDB, nullptr);
}

}  // namespace
