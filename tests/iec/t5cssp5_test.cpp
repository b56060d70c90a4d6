// The tool server opened with the SP5 option: its place 1 speaks the SP5 stack's slave side on
// the programming port (a pseudo-terminal), and the SP5 master the tests already use asks its
// questions, moves files and meets the password T5CS_SetSP5Password set.
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "core/command.h"
#include "core/util.h"
#include "drivers/sci.h"
#include "iec/comm/t5cs.h"
#include "iec/comm/t5sp5.h"
#include "net/net_test_util.h"
#include "test_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t SLAVE = 3;

Bytes Frame(uint8_t code, const Bytes& data = {})
{
    Bytes f(5 + data.size());
    f[0] = 'T';
    f[1] = '5';
    PutBe16(f.data() + 2, static_cast<uint16_t>(data.size() + 1));
    f[4] = code;
    std::copy(data.begin(), data.end(), f.begin() + 5);
    return f;
}

class Sp5ToolLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The server opens its discovery socket: in a namespace of the test's own when it can.
        nettest::EnterFreshNetNamespace();
        Board_Init();  // this test's board root, whatever an earlier test of the process read
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        for (int fd : {master_, slave_}) {
            termios t;
            tcgetattr(fd, &t);
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
        sci0_state.FileDes = slave_;
        Vcomm_Host = HOST_SERIAL;
        std::filesystem::create_directories(Board_Path("/opt/zelmar"));
        Tool("");
    }
    void TearDown() override
    {
        T5CS_Close(&csData);
        sci0_state.FileDes = -1;
        close(master_);
        close(slave_);
    }
    // The tool's end: an SP5 master with the file-transfer password given.
    void Tool(const char* password)
    {
        T5SP5Ftlm_Open(tool_.get(), password, T5SP5O_SMODE, "", 300, 3);
        tool_->tl.dl.frm.port.fd = master_;
    }
    void Open(uint16_t sp5, const char* serial = "DUMM")
    {
        const T5CommSettings settings{0, sp5, serial, 0};
        T5CS_Open(&csData, &settings, 0);
    }

    // Steps the server and, as its owner would, answers the questions it hands on (RC 5, or
    // nothing for a Modbus frame), until the master's step ends (bounded).
    int Run(const std::function<int()>& step)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            T5CS_Activate(&csData);
            uint16_t place = 0;
            if (const uint16_t code = T5CS_GetQuestion(&csData, &place)) {
                asked_.push_back(code);
                if (code == T5CSRQ_VMREQ && vmAnswer_) {
                    std::memset(T5CS_GetVMAnswerBuffer(&csData, place), 0x3C, vmAnswer_);
                    T5CS_SendVMAnswer(&csData, place, vmAnswer_);
                } else if (code != T5CSRQ_MODBUSSER) {
                    T5CS_SendRC(&csData, place, 5);
                }
                T5CS_ReleaseQuestion(&csData, place);
            }
            if (const int rc = step())
                return rc;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return 0;
    }
    // A question through the SP5 link; the answer's bytes (empty when the request failed).
    Bytes Ask(const Bytes& question)
    {
        T5SP5Ftlm_Send(tool_.get(), SLAVE, static_cast<uint32_t>(question.size()), question.data());
        const int n = Run([this] { return T5SP5Tlm_GetAnswer(&tool_->tl); });
        return n > 0 ? Bytes(tool_->tl.message, tool_->tl.message + n) : Bytes{};
    }
    int Transfer() { return Run([this] { return T5SP5Ftlm_GetAnswer(tool_.get()); }); }

    ScratchRoot root;
    int master_ = -1, slave_ = -1;
    std::unique_ptr<T5SP5Ftlm> tool_ = std::make_unique<T5SP5Ftlm>();
    std::vector<uint16_t> asked_;
    uint16_t vmAnswer_ = 0;  // bytes of the owner's answer to a VM request; 0: RC 5
};

TEST_F(Sp5ToolLink, ThePlaceSpeaksSp5AndServesTheToolsQuestions)
{
    Open(SLAVE);
    ASSERT_EQ(csData.place[0].flags, T5CSF_USED | T5CSF_SP5);
    EXPECT_EQ(csData.place[0].number, 1);
    EXPECT_EQ(csData.sp5, T5CS_SP5_HANDLE);
    // The capability question, answered by the server itself.
    EXPECT_EQ(Ask(Frame(21, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0})), (Bytes{'T', '5', 0, 3, 21, 0, 0}));
    // A question of the owner's, answered with its return code.
    EXPECT_EQ(Ask(Frame(77, {1, 2})), (Bytes{'T', '5', 0, 3, 77, 0, 5}));
    EXPECT_EQ(asked_, (std::vector<uint16_t>{77}));
    // A Modbus frame nobody answers: the master gives up, and the link takes the next question.
    const Bytes modbus = {1, 3, 0, 0, 0, 1};
    T5SP5Ftlm_Send(tool_.get(), SLAVE, static_cast<uint32_t>(modbus.size()), modbus.data());
    ASSERT_TRUE(Run([this] { return asked_.size() == 2 ? 1 : 0; }));
    EXPECT_EQ(asked_.back(), T5CSRQ_MODBUSSER);
    T5SP5Tlm_AbortRequest(&tool_->tl);
    EXPECT_EQ(Ask(Frame(78)), (Bytes{'T', '5', 0, 3, 78, 0, 5}));
    // A long question comes in fragments, whole.
    Bytes data(600, 0x5A);
    EXPECT_EQ(Ask(Frame(79, data)), (Bytes{'T', '5', 0, 3, 79, 0, 5}));
}

TEST_F(Sp5ToolLink, AnAnswerTheMessageCannotHoldIsRefusedNotCut)
{
    Open(SLAVE);
    // A VM answer of n bytes is a frame of n + 5; the link's messages hold 1024 bytes.
    const struct {
        uint16_t n;
        bool whole;
    } cases[] = {{1019, true}, {1020, false}, {1027, false}, {300, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        vmAnswer_ = c.n;
        const Bytes answer = Ask(Frame(T5CSRQ_VMREQ, {9, 1, 0, 0}));
        if (!c.whole) {
            EXPECT_TRUE(answer.empty());
            continue;
        }
        ASSERT_EQ(answer.size(), c.n + 5u);
        EXPECT_EQ(GetBe16(answer.data() + 2), c.n + 1);
        EXPECT_EQ(answer.back(), 0x3C);
    }
    // The refusals left the link serving.
    EXPECT_EQ(Ask(Frame(21, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0})), (Bytes{'T', '5', 0, 3, 21, 0, 0}));
}

TEST_F(Sp5ToolLink, FilesMoveUnderThePasswordTheServerSets)
{
    Open(SLAVE);
    std::string content;
    for (int k = 0; k < 2500; ++k)
        content += static_cast<char>(k * 13 + 5);
    const std::string local = root.path() + "/local.bin";
    std::ofstream(local, std::ios::binary) << content;
    // No password yet: the tool's empty one is right.
    T5SP5Ftlm_SendFile(tool_.get(), SLAVE, local.c_str(), "moved.bin");
    ASSERT_EQ(Transfer(), 1);
    std::ifstream f(Board_Path("/opt/zelmar/moved.bin"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), content);
    // Once set, a tool without it is refused and one with it is served.
    T5CS_SetSP5Password(&csData, "secret");
    const std::string back = root.path() + "/back.bin";
    T5SP5Ftlm_RcvFile(tool_.get(), SLAVE, "moved.bin", back.c_str());
    EXPECT_EQ(Transfer(), -1);
    EXPECT_EQ(tool_->error, T5SP5E_PASSWORD);
    Tool("secret");
    T5SP5Ftlm_RcvFile(tool_.get(), SLAVE, "moved.bin", back.c_str());
    ASSERT_EQ(Transfer(), 1);
    std::ifstream b(back, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(b), {}), content);
}

TEST_F(Sp5ToolLink, OneStackForTheOnePortAndNoLinkWithoutSettings)
{
    // No serial settings: no link in place 1.
    Open(SLAVE, nullptr);
    EXPECT_EQ(csData.place[0].flags, 0);
    EXPECT_EQ(csData.sp5, 0u);
    T5CS_Close(&csData);
    Open(SLAVE);
    ASSERT_EQ(csData.place[0].flags, T5CSF_USED | T5CSF_SP5);
    // Another server block finds the stack taken, and says so.
    T5CommServer other;
    const T5CommSettings settings{0, 4, "DUMM", 0};
    testing::internal::CaptureStdout();
    T5CS_Open(&other, &settings, 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("SP5 link to slave 4 not opened"), std::string::npos);
    EXPECT_EQ(other.place[0].flags, 0);
    T5CS_Close(&other);
    // Closed, the stack releases the port record and can be opened again.
    T5CS_Close(&csData);
    EXPECT_EQ(csData.place[0].flags, 0);
    Open(SLAVE);
    EXPECT_EQ(csData.place[0].flags, T5CSF_USED | T5CSF_SP5);
    EXPECT_EQ(Ask(Frame(21, {0, 2, 0, 0, 0, 0, 0, 0, 0, 0})), (Bytes{'T', '5', 0, 3, 21, 0, 1}));
}

}  // namespace
