// The SP5 master side against the slave side on the two ends of a pseudo-terminal, both stepped
// by the test: files both ways with resumed transfers, fragmented messages, retries that end.
#include <chrono>
#include <filesystem>
#include <functional>
#include <cstring>
#include <fstream>
#include <memory>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "board/board.h"
#include "iec/comm/t5file.h"
#include "iec/comm/t5sp5.h"
#include "../test_root.h"

namespace {

constexpr uint16_t ADDRESS = 3;

std::string Read(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void Write(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

class Sp5 : public ::testing::Test {
protected:
    ScratchRoot root;
    int ends[2] = {-1, -1};
    std::unique_ptr<T5SP5Tls> slave = std::make_unique<T5SP5Tls>();
    std::unique_ptr<T5SP5Ftlm> master = std::make_unique<T5SP5Ftlm>();
    T5SP5FtState state{};
    bool serving = true;
    std::string echoed;

    void SetUp() override
    {
        // The slave names its files below the board root: this test's, whatever an earlier test
        // of the same process made the board read.
        Board_Init();
        ASSERT_EQ(openpty(&ends[0], &ends[1], nullptr, nullptr, nullptr), 0);
        for (int fd : ends) {
            termios t;
            tcgetattr(fd, &t);
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
        std::filesystem::create_directories(root.path() + "/opt/zelmar");
        T5SP5Ftls_Open(slave.get(), &state, "pw", 0, ADDRESS, "");
        slave->dl.frm.port.fd = ends[1];
        T5SP5Ftlm_Open(master.get(), "pw", T5SP5O_SMODE, "", 300, 2);
        master->tl.dl.frm.port.fd = ends[0];
    }
    void TearDown() override
    {
        close(ends[0]);
        close(ends[1]);
    }

    void StepSlave()
    {
        uint8_t m[T5SP5_DATA];
        for (int k = 0; k < 64 && serving; ++k) {
            const int n = T5SP5Ftls_Listen(slave.get(), &state, sizeof m, m, nullptr);
            if (n > 0) {
                echoed.assign(reinterpret_cast<const char*>(m), static_cast<size_t>(n));
                T5SP5Ftls_Send(slave.get(), static_cast<uint32_t>(n), m);
            }
        }
    }

    // Steps both sides until the master's transfer ends (bounded).
    int Run(const std::function<int()>& master_step)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            StepSlave();
            if (const int rc = master_step())
                return rc;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return 0;
    }
    int Transfer() { return Run([this] { return T5SP5Ftlm_GetAnswer(master.get()); }); }

    std::string Board(const std::string& name) { return root.path() + "/opt/zelmar/" + name; }
};

TEST_F(Sp5, FilesGoBothWaysAndResume)
{
    std::string content;
    for (int k = 0; k < 4567; ++k)
        content += static_cast<char>(k * 7 + 1);
    const std::string local = root.path() + "/local.bin";
    Write(local, content);
    T5SP5Ftlm_SendFile(master.get(), ADDRESS, local.c_str(), "copy.bin");
    ASSERT_EQ(Transfer(), 1);
    EXPECT_EQ(Read(Board("copy.bin")), content);

    // Back, with a local copy holding the first 1500 bytes: only the rest moves.
    const std::string back = root.path() + "/back.bin";
    Write(back, content.substr(0, 1500));
    T5SP5Ftlm_RcvFile(master.get(), ADDRESS, "copy.bin", back.c_str());
    ASSERT_EQ(Transfer(), 1);
    EXPECT_EQ(Read(back), content);
    // A local copy that does not match is replaced whole.
    Write(back, "nonsense");
    T5SP5Ftlm_RcvFile(master.get(), ADDRESS, "copy.bin", back.c_str());
    ASSERT_EQ(Transfer(), 1);
    EXPECT_EQ(Read(back), content);

    // A send resumes from the slave's matching partial copy.
    const std::string changed = content.substr(0, 1000) + std::string(2000, 'z');
    Write(Board("sp5ftw.tmp"), changed.substr(0, 1000));
    Write(local, changed);
    T5SP5Ftlm_SendFile(master.get(), ADDRESS, local.c_str(), "copy.bin");
    ASSERT_EQ(Transfer(), 1);
    EXPECT_EQ(Read(Board("copy.bin")), changed);

    // A wrong password ends the transfer with the slave's error; a missing remote file too.
    T5SP5Ftls_SetPassword(&state, "other");
    T5SP5Ftlm_RcvFile(master.get(), ADDRESS, "copy.bin", back.c_str());
    EXPECT_EQ(Transfer(), -1);
    EXPECT_EQ(master->error, T5SP5E_PASSWORD);
    T5SP5Ftls_SetPassword(&state, "pw");
    T5SP5Ftlm_RcvFile(master.get(), ADDRESS, "none.bin", back.c_str());
    EXPECT_EQ(Transfer(), -1);
    EXPECT_EQ(master->error, T5SP5E_FILE);
}

TEST_F(Sp5, NothingTheControllerRunsOrLoadsIsSentAndNoLinkLeadsOut)
{
    const std::string local = root.path() + "/local.bin";
    Write(local, "#!/bin/sh\necho owned\n");
    std::filesystem::create_directories(Board("wifi"));
    const char* own[] = {"MasterScript.sh", "libt5blocks.so", "wifi/wifi.sh"};
    for (const char* name : own)
        Write(Board(name), "board's own");
    for (const char* name : {"MasterScript.sh", "libt5blocks.so", "libnew.so.1", "wifi/wifi.sh", "boot.sh"}) {
        SCOPED_TRACE(name);
        T5SP5Ftlm_SendFile(master.get(), ADDRESS, local.c_str(), name);
        EXPECT_EQ(Transfer(), -1);
        EXPECT_EQ(master->error, T5SP5E_FILE);
    }
    for (const char* name : own)
        EXPECT_EQ(Read(Board(name)), "board's own") << name;
    EXPECT_FALSE(std::filesystem::exists(Board("libnew.so.1")));
    EXPECT_FALSE(std::filesystem::exists(Board("boot.sh")));

    // Links out of the runtime's directory are neither read nor written through.
    std::filesystem::create_directories(root.path() + "/outside");
    Write(root.path() + "/outside/secret.txt", "secret");
    std::filesystem::create_directory_symlink(root.path() + "/outside", Board("out"));
    std::filesystem::create_symlink(root.path() + "/outside/secret.txt", Board("leak"));
    const std::string back = root.path() + "/back.bin";
    for (const char* name : {"out/secret.txt", "leak"}) {
        SCOPED_TRACE(name);
        T5SP5Ftlm_RcvFile(master.get(), ADDRESS, name, back.c_str());
        EXPECT_EQ(Transfer(), -1);
        EXPECT_EQ(master->error, T5SP5E_FILE);
        T5SP5Ftlm_SendFile(master.get(), ADDRESS, local.c_str(), name);
        EXPECT_EQ(Transfer(), -1);
    }
    // Nor through a link put in place of the transfer's own copy.
    std::filesystem::remove(Board("sp5ftw.tmp"));
    std::filesystem::create_symlink(root.path() + "/outside/secret.txt", Board("sp5ftw.tmp"));
    T5SP5Ftlm_SendFile(master.get(), ADDRESS, local.c_str(), "plain.txt");
    EXPECT_EQ(Transfer(), -1);
    EXPECT_EQ(master->error, T5SP5E_FILE);
    EXPECT_EQ(Read(root.path() + "/outside/secret.txt"), "secret");
    EXPECT_FALSE(std::filesystem::exists(back));
    std::filesystem::remove(Board("sp5ftw.tmp"));

    // The tool's own files still go.
    T5SP5Ftlm_SendFile(master.get(), ADDRESS, local.c_str(), "plain.txt");
    ASSERT_EQ(Transfer(), 1);
    EXPECT_EQ(Read(Board("plain.txt")), Read(local));
}

TEST_F(Sp5, MessagesOfEverySizeAndRetriesThatEnd)
{
    for (const size_t n : {1u, 239u, 240u, 481u, 1024u}) {
        std::string m(n, 'm');
        m[0] = 'x';  // not a file transfer
        T5SP5Ftlm_Send(master.get(), ADDRESS, static_cast<uint32_t>(n), reinterpret_cast<const uint8_t*>(m.data()));
        const int got = Run([this] { return T5SP5Tlm_GetAnswer(&master->tl); });
        ASSERT_EQ(got, static_cast<int>(n)) << n;
        EXPECT_EQ(echoed, m);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(master->tl.message), n), m);
    }
    // A slave that does not answer: the retries run out and the request fails.
    serving = false;
    const uint8_t m[] = {'x', 'y'};
    T5SP5Ftlm_Send(master.get(), ADDRESS, sizeof m, m);
    EXPECT_EQ(Run([this] { return T5SP5Tlm_GetAnswer(&master->tl); }), -1);
    // Another address is not answered either.
    serving = true;
    T5SP5Ftlm_Send(master.get(), ADDRESS + 1, sizeof m, m);
    EXPECT_EQ(Run([this] { return T5SP5Tlm_GetAnswer(&master->tl); }), -1);
}

}  // namespace
