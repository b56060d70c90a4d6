// The remote I/O scanners with an IEC application loaded: the references of their lists name
// variables, digital data travel as one BOOL per bit and words as the variables themselves, and
// the CAN scanners hold still until the application's variables are enumerated.
#include <chrono>
#include <functional>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "board/board.h"
#include "core/hdisk.h"
#include "core/plc.h"
#include "core/util.h"
#include "drivers/etnio.h"
#include "drivers/scanner.h"
#include "drivers/scanner_test_util.h"
#include "drivers/sr_tvcan.h"
#include "iec/vm/t5vm.h"
#include "iec_test_util.h"
#include "net/net_test_util.h"

using iectest::BuildCode;
using iectest::Output;
using iectest::StoreProgramImage;
using iectest::Symbols;
using namespace scantest;

namespace {

constexpr uint32_t Token(uint32_t cls, uint32_t index) { return 0xC0000000u | cls << 26 | index; }

// guard follows the 24 input BOOLs, so an input written past them shows there.
constexpr const char* APP = R"(
.app RIO
.var BOOL din[24]
.var BOOL guard[8]
.var BOOL dout[16]
.var INT status
.var INT ain[4]
.var INT aout[2]
.program main
    END
)";

// The application as a program download stores it, its variables by name.
class RioApp {
public:
    void Load()
    {
        std::filesystem::create_directories(Board_Path("/mnt/cfg"));
        ASSERT_TRUE(StoreProgramImage(APP, &symbols_));
        testing::internal::CaptureStdout();
        LoadValtrix(ladder_bl.data);
        testing::internal::GetCapturedStdout();
        ASSERT_NE(pDB, nullptr);
        ASSERT_EQ(valtrix_variables_enumerateded, 1);
        ASSERT_TRUE(RioIecMode());
        // The first VM cycle would clear the start-up bit, which forces every output send.
        S_Put(1, false);
    }
    void Stop()
    {
        ValtrixStop();
        ValtrixRuntime = 0;
    }
    uint32_t Index(const std::string& n) const { return symbols_.at(n).index; }
    uint8_t* Bools(const std::string& n) const { return T5_Seg(pDB, T5SEG_DATA8) + Index(n); }
    std::vector<uint8_t> BoolValues(const std::string& n, uint32_t count) const
    {
        return std::vector<uint8_t>(Bools(n), Bools(n) + count);
    }
    uint8_t* Word(const std::string& n, uint32_t k = 0) const
    {
        return T5_Seg(pDB, T5SEG_DATA16) + 2 * (Index(n) + k);
    }
    uint16_t W(const std::string& n, uint32_t k = 0) const { return T5_Rd16(Word(n, k)); }
    void SetW(const std::string& n, uint32_t k, uint16_t v) const { T5_Wr16(Word(n, k), v); }
    uint32_t BoolRef(const std::string& n) const { return Token(0, Index(n)); }
    uint32_t WordRef(const std::string& n) const { return Token(1, Index(n)); }

private:
    Symbols symbols_;
};

std::vector<uint8_t> Ones(size_t n) { return std::vector<uint8_t>(n, 1); }

class RioIec : public KovoTest {
protected:
    void SetUp() override
    {
        KovoTest::SetUp();
        app.Load();
    }
    void TearDown() override { app.Stop(); }
    RioApp app;
};

TEST_F(RioIec, ADigitalModuleTradesItsBitsWithBoolVariables)
{
    auto m = Module(1, 3, 2);
    Le32(m, 12, app.BoolRef("din"));
    Le32(m, 16, app.BoolRef("dout"));
    Le32(m, 20, app.WordRef("status"));
    std::memset(app.Bools("din"), 1, 24);
    std::memset(app.Bools("guard"), 1, 8);
    BringUp(m);
    ASSERT_EQ(kovoScanTable[0].state, 13);
    // The set-up cleared the 24 input BOOLs, three bytes' worth, and nothing after them.
    EXPECT_EQ(app.BoolValues("din", 24), std::vector<uint8_t>(24, 0));
    EXPECT_EQ(app.BoolValues("guard", 8), Ones(8));
    EXPECT_EQ(app.W("status") & 0x0003, 0) << "running and set up, in the status variable";

    app.Bools("dout")[0] = 1;
    app.Bools("dout")[9] = 1;
    Answer(0x8001, 0x00FF, 0x0001, 1);
    KovoScanner();
    auto f = Sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].id, Out(4));
    ASSERT_FALSE(f[0].words.empty());
    EXPECT_EQ(f[0].words[0], 0x0201) << "the output BOOLs packed, the first one lowest";
    // Word 0 into BOOLs 0-15, the low byte of word 1 into 16-23; the guard keeps its values.
    std::vector<uint8_t> in(24, 0);
    in[0] = in[15] = 1;
    std::fill(in.begin() + 16, in.end(), 1);
    EXPECT_EQ(app.BoolValues("din", 24), in);
    EXPECT_EQ(app.BoolValues("guard", 8), Ones(8));

    // Unchanged BOOLs send nothing; a changed one sends the outputs again.
    FakeClock::AdvanceMs(10);
    Answer(0x8001, 0x00FF, 0x0001, 1);
    KovoScanner();
    EXPECT_TRUE(Sent().empty());
    app.Bools("dout")[0] = 0;
    Answer(0x8001, 0x00FF, 0x0001, 1);
    KovoScanner();
    f = Sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].words[0], 0x0200);
}

TEST_F(RioIec, AnAnalogModuleTradesItsWordsWithIntVariables)
{
    auto m = Module(12, 4, 4);
    Le32(m, 12, app.WordRef("ain"));
    Le32(m, 16, app.WordRef("aout"));
    Le32(m, 20, app.WordRef("status"));
    BringUp(m);
    ASSERT_EQ(kovoScanTable[0].state, 13);
    TakeTx();
    app.SetW("aout", 0, 0x1234);
    app.SetW("aout", 1, 0x5678);
    Deliver(MakeFrame(kNode, 3, {0x11, 0x00, 0x22, 0x00}, 4));
    Answer(0, 0, 0x0001, 12);
    KovoScanner();
    bool sent = false;
    for (const Exchange& e : Sent())
        sent |= e.id == Out(7) && e.words == std::vector<uint16_t> {0x1234, 0x5678};
    EXPECT_TRUE(sent) << "the output INTs as type-7 words";
    EXPECT_EQ(app.W("ain", 0), 0x11);
    EXPECT_EQ(app.W("ain", 1), 0x22);
    EXPECT_EQ(app.W("ain", 2), 0) << "two input words, two variables";
}

TEST_F(RioIec, TheCanScannersWaitForTheVariablesToBeEnumerated)
{
    auto m = Module(1, 2, 2);
    Le32(m, 12, app.BoolRef("din"));
    StoreList(0xCF00, m);
    ASSERT_EQ(InitKovoScanner(io_config_bl.data), 0);
    StoreList(0xCF02, NodeList(1, 1));
    ASSERT_EQ(Sr_TvcanInit(io_config_bl.data), 1);
    valtrix_variables_enumerateded = 0;
    app.Bools("din")[0] = 1;
    EXPECT_EQ(KovoScanner(), 1);
    Sr_TvcanIo();
    EXPECT_EQ(kovoScanTable[0].state, 0);
    EXPECT_EQ(SrNodeMode[0].mode, 0);
    EXPECT_TRUE(TakeTx().empty()) << "no module was asked for anything";
    EXPECT_EQ(app.Bools("din")[0], 1);
    valtrix_variables_enumerateded = 1;
    StoreList(0xCF00, m);
    InitKovoScanner(io_config_bl.data);
    EXPECT_EQ(KovoScanner(), 0);
    EXPECT_EQ(kovoScanTable[0].state, 1);
    EXPECT_EQ(app.Bools("din")[0], 0) << "the first step cleared the inputs";
}

TEST_F(RioIec, TheSecondFamilysGroupsTradeWithVariables)
{
    auto b = NodeList(1, 2);
    Le32(b, 16 + 4, app.WordRef("status"));
    Le32(b, 16 + 32, app.WordRef("ain"));
    Le32(b, 16 + 36, app.WordRef("aout"));
    Le32(b, 16 + 40, app.BoolRef("din"));
    Le32(b, 16 + 44, app.BoolRef("dout"));
    StoreList(0xCF02, b);
    ASSERT_EQ(Sr_TvcanInit(io_config_bl.data), 1);
    for (int step = 0; step < 10 && SrNodeMode[0].mode != 5; ++step) {
        Answer(0, 0, 0, 12 | 3 << 8);
        Sr_TvcanIo();
    }
    ASSERT_EQ(SrNodeMode[0].mode, 5);
    EXPECT_EQ(app.W("status") & 0x0003, 0);
    TakeTx();
    for (int k : {0, 2, 4, 6})
        app.Bools("dout")[k] = 1;
    app.SetW("aout", 0, 0x0101);
    app.SetW("aout", 1, 0x0202);
    Deliver(MakeFrame(kNode, 3, {0x77, 0x00}, 2));
    Deliver(MakeFrame(kNode, 3, {0x10, 0x00, 0x20, 0x00, 0, 0, 0, 0}, 9));
    Answer(0, 0, 0, 12 | 3 << 8);
    Sr_TvcanIo();
    auto f = Sent();
    ASSERT_GE(f.size(), 2u);
    EXPECT_EQ(f[0], (Exchange {Out(7), 8, {0x0055, 0, 0, 0}})) << "the output BOOLs packed";
    EXPECT_EQ(f[1], (Exchange {Out(7), 9, {0x0101, 0x0202, 0, 0}}));
    const std::vector<uint8_t> in = {1, 1, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(app.BoolValues("din", 16), in);
    EXPECT_EQ(app.W("ain", 0), 0x10);
    EXPECT_EQ(app.W("ain", 1), 0x20);
}

// ---- the Ethernet scanner ---------------------------------------------------------------------

// A node on loopback played by the test: a Modbus TCP server on port 502 that takes the
// configuration and the outputs and answers a read with its inputs.
class EtnIec : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = nettest::StartOnLoopback(); !why.empty())
            GTEST_SKIP() << why;
        app.Load();
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000001);
        a.sin_port = htons(ETNIO_PORT);
        ASSERT_EQ(bind(listen_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listen_, 4), 0);
        Enet_IpInstance[0].nx_ip_link_up = 1;
        ASSERT_EQ(EtnIo_Init(&Enet_IpInstance[0], &EnetPacketPoolCtrl), 0u);
    }
    void TearDown() override
    {
        if (conn_ >= 0)
            close(conn_);
        if (listen_ >= 0) {
            close(listen_);
            app.Stop();
        }
    }

    // One node at 127.0.0.1: a group of kind 10 (a digital input and a digital output byte) and
    // one of kind 14 (four analog input and four analog output bytes).
    void StoreNode()
    {
        std::vector<uint8_t> b(16 + 192);
        Le16(b, 0, 0xAA55);
        Le16(b, 4, 1);
        Le32(b, 16, 0x7F000001);
        Le32(b, 16 + 4, app.WordRef("status"));
        Le32(b, 16 + 32, app.WordRef("ain"));
        Le32(b, 16 + 36, app.WordRef("aout"));
        Le32(b, 16 + 40, app.BoolRef("din"));
        Le32(b, 16 + 44, app.BoolRef("dout"));
        Le16(b, 16 + 52, 2);
        Le16(b, 16 + 64 + 4, 10);
        Le16(b, 16 + 80 + 4, 14);
        StoreList(0xCF01, b);
        nettest::SetRun(true);
    }

    // Answers every whole request that has come in.
    void Serve()
    {
        if (conn_ < 0 && (conn_ = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) < 0)
            return;
        uint8_t buf[512];
        for (ssize_t n; (n = recv(conn_, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            got_.insert(got_.end(), buf, buf + n);
        while (got_.size() >= 8 && got_.size() >= 6u + GetBe16(&got_[4])) {
            const std::vector<uint8_t> req(got_.begin(), got_.begin() + 6 + GetBe16(&got_[4]));
            got_.erase(got_.begin(), got_.begin() + static_cast<std::ptrdiff_t>(req.size()));
            std::vector<uint8_t> rep(req.begin(), req.begin() + 8);
            if (req[7] == 2) {
                rep.push_back(static_cast<uint8_t>(inputs.size()));
                rep.insert(rep.end(), inputs.begin(), inputs.end());
                ++reads;
            } else if (req.size() >= 12) {
                if (req[7] == 15)
                    written.assign(req.begin() + 13, req.end());
                rep.insert(rep.end(), req.begin() + 8, req.begin() + 12);
            }
            PutBe16(&rep[4], static_cast<uint16_t>(rep.size() - 6));
            send(conn_, rep.data(), rep.size(), MSG_NOSIGNAL);
        }
    }

    bool RunUntil(const std::function<bool()>& pred)
    {
        return nettest::RunUntil(
            [this] {
                EtnIo_Scan(0);
                EnetThread(0);
                Serve();
            },
            pred, std::chrono::seconds(10));
    }

    ScratchRoot root;
    RioApp app;
    int listen_ = -1, conn_ = -1;
    std::vector<uint8_t> got_;
    std::vector<uint8_t> inputs, written;
    int reads = 0;
};

TEST_F(EtnIec, AnEthernetNodeTradesItsGroupsWithVariables)
{
    app.Bools("dout")[1] = 1;
    app.Bools("dout")[7] = 1;
    app.SetW("aout", 0, 0x0102);
    app.SetW("aout", 1, 0x0304);
    app.SetW("status", 0, 0x7777);
    std::memset(app.Bools("guard"), 1, 8);
    inputs = {0xA5, 0x34, 0x12, 0x78, 0x56};
    StoreNode();
    ASSERT_TRUE(RunUntil([this] { return !written.empty() && reads > 0 && app.W("ain", 0) != 0; }));
    // The output byte packed from the BOOLs, then the two INTs low byte first.
    EXPECT_EQ(written, (std::vector<uint8_t> {0x82, 0x02, 0x01, 0x04, 0x03}));
    // The input byte as 16 BOOLs (a group's unit is 16 bits), the analog words into the INTs.
    const std::vector<uint8_t> in = {1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(app.BoolValues("din", 16), in);
    EXPECT_EQ(app.W("ain", 0), 0x1234);
    EXPECT_EQ(app.W("ain", 1), 0x5678);
    EXPECT_EQ(app.W("status"), 0) << "the node answers";
    EXPECT_EQ(app.BoolValues("guard", 8), Ones(8));

    // A changed BOOL is written again.
    app.Bools("dout")[7] = 0;
    ASSERT_TRUE(RunUntil([this] { return !written.empty() && written[0] == 0x02; }));
}

}  // namespace
