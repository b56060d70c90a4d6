// The addresses a simulated board was made with: drawn once per board root, locally administered
// unicast, the same at every later start; none from a damaged store or on the real board.
#include "board/board.h"
#include "board/board_proc.h"

#include "test_root.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

std::string Slurp(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string MacText(const uint8_t* m)
{
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return text;
}

class FactoryMacTest : public ::testing::Test {
protected:
    ScratchRoot root_;
};

TEST_F(FactoryMacTest, FreshBoardDrawsOneLocallyAdministeredUnicastAddressPerInterfaceAndKeepsThem)
{
    uint8_t eth0[6], eth1[6], again[6];
    ASSERT_TRUE(Board_FactoryMac(0, eth0));
    ASSERT_TRUE(Board_FactoryMac(1, eth1));
    for (const uint8_t* m : {eth0, eth1}) {
        EXPECT_EQ(m[0] & 0x03, 0x02) << MacText(m);  // locally administered, not multicast
        EXPECT_NE(m[1], 0) << MacText(m);            // an image with 0 there has no eth1
    }
    EXPECT_NE(std::memcmp(eth0, eth1, 6), 0);
    EXPECT_EQ(Slurp(root_.path() + "/sim/mac"), MacText(eth0) + "\n" + MacText(eth1) + "\n");

    ASSERT_TRUE(Board_FactoryMac(0, again));
    EXPECT_EQ(MacText(again), MacText(eth0));
    ASSERT_TRUE(Board_FactoryMac(1, again));
    EXPECT_EQ(MacText(again), MacText(eth1));

    uint8_t none[6] = {};
    EXPECT_FALSE(Board_FactoryMac(2, none));
    EXPECT_FALSE(Board_FactoryMac(-1, none));
}

TEST_F(FactoryMacTest, AddressesWrittenIntoTheStoreAreTaken)
{
    std::ofstream(Board_Path("/sim/mac")) << "02:11:22:33:44:55\n06:aa:bb:cc:dd:ee\n";
    uint8_t m[6];
    ASSERT_TRUE(Board_FactoryMac(1, m));
    EXPECT_EQ(MacText(m), "06:AA:BB:CC:DD:EE");
}

TEST_F(FactoryMacTest, DamagedStoreGivesNoneAndStaysAsItIs)
{
    for (const char* text : {"", "02:11:22:33:44:55\n", "02:11:22:33:44\n06:aa:bb:cc:dd:ee\n", "not an address\n"}) {
        std::ofstream(Board_Path("/sim/mac")) << text;
        uint8_t m[6] = {};
        EXPECT_FALSE(Board_FactoryMac(0, m)) << text;
        EXPECT_EQ(Slurp(root_.path() + "/sim/mac"), text);
    }
    EXPECT_NE(Slurp(root_.path() + "/board.log").find("device: /sim/mac holds no hardware addresses"),
              std::string::npos);
}

TEST(FactoryMacRealBoard, RealBoardHasNoneBesidesItsIdentityImage)
{
    setenv("PLC_BOARD", "imx28", 1);
    Board_Init();
    uint8_t m[6] = {};
    EXPECT_FALSE(Board_FactoryMac(0, m));
    unsetenv("PLC_BOARD");
}

}  // namespace

// Programs the firmware starts itself: arguments passed as they are, the exit status answered,
// and only the program started is ended.
TEST(RunProgram, ArgumentsAreDataAndOnlyTheOwnChildIsEnded)
{
    ScratchRoot root;
    Board_Init();
    BoardChild child;
    const std::string target = root.path() + "/a b;$(x)";
    const char* touch[] = {"touch", target.c_str(), nullptr};
    EXPECT_EQ(Board_RunProgram(touch, 10, child), 0);
    EXPECT_TRUE(std::filesystem::exists(target));
    const char* fail[] = {"rm", root.path().c_str(), nullptr};  // a directory without -r
    EXPECT_NE(Board_RunProgram(fail, 10, child), 0);
    const char* missing[] = {"no-such-program-here", nullptr};
    EXPECT_EQ(Board_RunProgram(missing, 10, child), -1);

    // A long program ended from another thread; the wait is bounded by the sleep itself.
    BoardChild sleeper;
    std::atomic<int> status {1};
    std::thread t([&] {
        const char* sleep_argv[] = {"sleep", "30", nullptr};
        status = Board_RunProgram(sleep_argv, 10, sleeper);
    });
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard<std::mutex> hold(sleeper.lock);
            if (sleeper.pid > 0)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto start = std::chrono::steady_clock::now();
    Board_EndChild(sleeper);
    t.join();
    EXPECT_EQ(status.load(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
    // Once ended, the child slot starts nothing more.
    EXPECT_EQ(Board_RunProgram(touch, 10, sleeper), -1);
}

// A forked child keeps the standard descriptors and the ones its caller names, nothing else: a
// socket it kept would hold its port after the controller closed its own.
TEST(Fork, TheChildKeepsOnlyTheDescriptorsItIsGiven)
{
    ScratchRoot root;
    Board_Init();
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const int socket_fd = socket(AF_INET, SOCK_DGRAM, 0);  // no close-on-exec, as a child sees it
    ASSERT_GE(socket_fd, 0);
    const int pid = Board_Fork({report[1]});
    if (pid == 0) {
        const bool open[] = {fcntl(1, F_GETFD) >= 0, fcntl(report[1], F_GETFD) >= 0, fcntl(socket_fd, F_GETFD) >= 0,
                             fcntl(report[0], F_GETFD) >= 0};
        const char verdict = open[0] && open[1] && !open[2] && !open[3] ? 'y' : 'n';
        ssize_t w = write(report[1], &verdict, 1);
        _exit(w == 1 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    close(report[1]);
    char verdict = 0;
    EXPECT_EQ(read(report[0], &verdict, 1), 1);
    EXPECT_EQ(verdict, 'y');
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    close(report[0]);
    close(socket_fd);
}

// A restart hands the new program the signals of a fresh start, whoever asks for it: here a
// thread that blocks every signal, as the watchdog's timer does, with a stop signal waiting. The
// reboot handler stands where the new program would begin.
sigset_t g_start_mask;

void JudgeRestartSignals()
{
    sigset_t mask, pending;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigpending(&pending);
    bool as_at_start = true;
    for (int s = 1; s < NSIG; ++s)
        as_at_start = as_at_start && sigismember(&mask, s) == sigismember(&g_start_mask, s) && !sigismember(&pending, s);
    _exit(as_at_start ? 0 : 1);
}

TEST(Reboot, TheRestartBeginsWithTheSignalsOfAFreshStart)
{
    ScratchRoot root;
    Board_Init();
    pthread_sigmask(SIG_SETMASK, nullptr, &g_start_mask);
    const int pid = Board_Fork();
    if (pid == 0) {
        Board_SetRebootHandler(JudgeRestartSignals);
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        kill(getpid(), SIGTERM);
        std::thread([] { Board_Reboot(); }).join();
        _exit(2);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Code is loaded from the controller's module directories only, each module by its full name
// there: a path elsewhere, one that climbs out of them, or one the loader would resolve from the
// working directory loads nothing, whatever the file holds.
TEST(Modules, OnlyTheModuleDirectoriesAreLoadedFrom)
{
    ScratchRoot root;
    Board_Init();
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(root.path());
    struct Case {
        const char* path;   // board path given to the loader
        const char* place;  // where the module is put, below the board root
        bool loads;
    };
    const Case cases[] = {
        {"/opt/zelmar/mod1.so", "opt/zelmar/mod1.so", true},
        {"/dev/shm/mod2.so", "dev/shm/mod2.so", true},
        {"/mnt/cfg/mod3.so", "mnt/cfg/mod3.so", false},
        {"/opt/zelmar/../../mnt/cfg/mod4.so", "mnt/cfg/mod4.so", false},
        {"/opt/zelmar/sub/mod5.so", "opt/zelmar/sub/mod5.so", false},
        {"./mod6.so", "mod6.so", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::filesystem::path file = root.path() + "/" + c.place;
        std::filesystem::create_directories(file.parent_path());
        std::filesystem::copy_file(BOARD_TEST_MODULE, file, std::filesystem::copy_options::overwrite_existing);
        void* module = Board_LoadModule(c.path);
        EXPECT_EQ(module != nullptr, c.loads);
        if (module) {
            EXPECT_NE(Board_ModuleSymbol(module, "T5Blocks_GetBlockName"), nullptr);
            Board_UnloadModule(module);
        } else {
            EXPECT_STRNE(Board_ModuleError(), "");
        }
    }
    std::filesystem::current_path(cwd);
}
