// The web thread: its configuration file, its life from start request to stop in the main loop's
// turns, its status bits, and the upload watch.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "../net/net_test_util.h"
#include "board/board.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "test_root.h"
#include "web/tarvi_auth.h"
#include "web/tarvi_comm_dispatcher.h"

namespace fs = std::filesystem;

namespace {

bool WaitFor(const std::function<bool()>& done, int seconds = 30)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void Parse(const std::string& text)
{
    tarVI_global_config_file_size = static_cast<uint16_t>(text.size());
    tarvi_update_global_config_parameters(text.c_str());
    tarVI_global_config_file_size = 0;
}

}  // namespace

TEST(WebConfig, GlobalConfigurationText)
{
    const struct {
        const char* text;
        uint16_t connection, session;
        uint8_t method;
    } cases[] = {
        {"InactivityTimeOut:10\r\nKeepAlive:30\r\n", 30, 600, 2},
        {"KeepAlive:45\nAuthentication:Basic\n", 45, 0, 1},
        {"Authentication:Digest\n", 0, 0, 2},
        {"Authentication:anything\n", 0, 0, 2},
        {"Unknown:1\nKeepAlive:30\nInactivityTimeOut:2\n", 0, 0, 2},  // an unknown key spoils the next
        {"KeepAlive:30", 30, 0, 2},                                   // value on the last line
        {"KeepAlive:", 0, 0, 2},                                      // a key without a value
        {"keepalive:30\n", 0, 0, 2},                                  // keys are case-sensitive
    };
    for (const auto& c : cases) {
        ConnectionTimeOut = SessionTimeOut = 0;
        tarvi_authentication_method = 2;
        Parse(c.text);
        EXPECT_EQ(ConnectionTimeOut, c.connection) << c.text;
        EXPECT_EQ(SessionTimeOut, c.session) << c.text;
        EXPECT_EQ(tarvi_authentication_method, c.method) << c.text;
    }
    Parse("Authentication:Basic\nBasicOverHTTP:Allow\n");
    EXPECT_EQ(tarvi_basic_over_http, 1);
    Parse("Authentication:Basic\n");
    EXPECT_EQ(tarvi_basic_over_http, 0) << "a file without the line takes the permission back";
    Parse("BasicOverHTTP:no\n");
    EXPECT_EQ(tarvi_basic_over_http, 0);
}

TEST(WebConfig, ConfigurationBufferIsBounded)
{
    ScratchRoot root;
    const std::string path = root.path() + "/long.cfg";
    std::ofstream(path) << "KeepAlive:30\n" << std::string(400, 'x') << "\n";
    char buffer[251];
    std::memset(buffer, 0x55, sizeof buffer);
    tarVI_global_config_file_size = 0;
    tarvi_read_file(buffer, 250, path.c_str(), 2);
    EXPECT_EQ(tarVI_global_config_file_size, 249);
    EXPECT_EQ(buffer[249], 0);
    EXPECT_EQ(static_cast<uint8_t>(buffer[250]), 0x55) << "nothing written past the buffer";
    EXPECT_EQ(tarvi_read_file(buffer, 250, "/nonexistent", 2), 0);
}

// The whole life of the server in a namespace of the test's own: start in mode 1 (status page 4),
// the status bit, a page request answered, stop at the end of a turn.
TEST(WebThread, StartServeAndStopWithTheMainLoopHoldingItsTurns)
{
    ScratchRoot root;
    Board_Init();
    ASSERT_TRUE(nettest::EnterFreshNetNamespace());
    ASSERT_TRUE(nettest::LoopbackUp());
    fs::create_directories(root.path() + "/mnt/USB0/tarVI/wwwroot");
    fs::create_directories(root.path() + "/mnt/USB0/tarVI/config");
    std::ofstream(root.path() + "/mnt/USB0/tarVI/config/tarVIGlobal.cfg") << "KeepAlive:30\nInactivityTimeOut:10\n";
    std::ofstream(root.path() + "/mnt/USB0/tarVI/wwwroot/index.htm") << "hello";
    SR_Put(5, 1);
    SR_Put(4, 0);
    ConnectionTimeOut = SessionTimeOut = 0;
    tarvi_authentication_method = 2;  // the power-up value; a file without the key leaves it

    // The main loop: holds demoMutex, and gives the web thread its turn at each service point.
    pthread_mutex_lock(&demoMutex);
    demoMutexHeld = 1;
    TarviServerState = TARVI_START_REQUESTED;
    tarvi_thread_create();
    TarviThreadCreated = 1;
    TarviServerState = TARVI_CREATED;
    auto service_point = [] {
        pthread_mutex_unlock(&demoMutex);
        tarvi_hand_over_turn();
        pthread_mutex_lock(&demoMutex);
    };
    ASSERT_TRUE(WaitFor([&] {
        service_point();
        return TarviServerState == TARVI_RUNNING;
    }));
    EXPECT_EQ(tarvi_error_page, 4) << "mode 1 at the start";
    EXPECT_EQ(TarviServerStatus, 1);
    EXPECT_TRUE(SR(209) & 0x08) << "ESR17 bit 3 while serving";
    EXPECT_EQ(ConnectionTimeOut, 30);
    EXPECT_EQ(SessionTimeOut, 600);

    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(s, request, sizeof request - 1, 0), static_cast<ssize_t>(sizeof request - 1));
    std::string reply;
    ASSERT_TRUE(WaitFor([&] {
        service_point();
        char b[4096];
        const ssize_t n = recv(s, b, sizeof b, MSG_DONTWAIT);
        if (n > 0)
            reply.append(b, static_cast<size_t>(n));
        return n == 0;
    }));
    close(s);
    // Digest is the default: nobody sees even the status page without logging in.
    EXPECT_EQ(reply.substr(0, 35), "HTTP/1.0 401 Authorization Required");
    EXPECT_NE(reply.find("WWW-Authenticate: Digest realm=\"tarVI\""), std::string::npos);

    TarviServerState = TARVI_STOP_REQUESTED;
    ASSERT_TRUE(WaitFor([&] {
        service_point();
        return TarviServerState == TARVI_STOPPED;
    }));
    EXPECT_EQ(TarviThreadCreated, 0);
    EXPECT_EQ(TarviServerStatus, 0);
    EXPECT_FALSE(SR(209) & 0x18) << "ESR17 bits 3 and 4 cleared";
    pthread_mutex_unlock(&demoMutex);
}

TEST(WebUploadWatch, DeletedPagesStopTheServerUntilTheMarker)
{
    ScratchRoot root;
    Board_Init();  // the root of this test, also when earlier tests of the process had theirs
    const std::string dir = root.path() + "/mnt/USB0/tarVI";
    fs::create_directories(dir + "/wwwroot");
    tarviFtpStates = 0;
    TarviServerState = TARVI_RUNNING;
    tarvi_check_ftp_state();
    EXPECT_EQ(tarviFtpStates, 1);
    tarvi_check_ftp_state();
    EXPECT_EQ(tarviFtpStates, 2);
    tarvi_check_ftp_state();
    EXPECT_EQ(tarviFtpStates, 2) << "nothing changed";
    std::ofstream(dir + "/wwwroot/page.htm") << "x";
    fs::remove(dir + "/wwwroot/page.htm");
    tarvi_check_ftp_state();
    EXPECT_EQ(tarviFtpStates, 2) << "a file deleted inside is no upload";
    fs::remove_all(dir + "/wwwroot");
    tarvi_check_ftp_state();
    EXPECT_EQ(tarviFtpStates, 4);
    EXPECT_EQ(TarviFtping, 1);
    EXPECT_EQ(TarviServerState, TARVI_STOP_REQUESTED);
    tarvi_check_ftp_state();
    EXPECT_EQ(tarviFtpStates, 4) << "waits for the marker and the stopped thread";
    std::ofstream(root.path() + "/mnt/USB0/EndOfFTP.txt") << "";
    tarvi_check_ftp_state();
    EXPECT_EQ(tarviFtpStates, 4);
    TarviServerState = TARVI_STOPPED;
    tarvi_check_ftp_state();
    EXPECT_EQ(tarviFtpStates, 0);
    EXPECT_EQ(TarviFtping, 0);
    EXPECT_EQ(TarviServerState, TARVI_START_REQUESTED);
    EXPECT_FALSE(fs::exists(root.path() + "/mnt/USB0/EndOfFTP.txt"));
}

TEST(WebUploadWatch, MissingFolderWatchedUntilItAppears)
{
    ScratchRoot root;
    Board_Init();  // the root of this test, also when earlier tests of the process had theirs
    tarviFtpStates = 0;
    TarviServerState = TARVI_RUNNING;
    TarviThreadCreated = 1;
    int calls = 0;
    while (tarviFtpStates == 0 && calls < 200) {
        tarvi_check_ftp_state();
        ++calls;
    }
    EXPECT_EQ(calls, 102);
    EXPECT_EQ(tarviFtpStates, 3);
    tarvi_check_ftp_state();
    EXPECT_EQ(tarviFtpStates, 3);
    fs::create_directories(root.path() + "/mnt/USB0/tarVI");
    tarvi_check_ftp_state();
    EXPECT_EQ(tarviFtpStates, 4);
    EXPECT_EQ(TarviServerState, TARVI_STOP_REQUESTED);
}

// A card inserted after start-up brings the folder while no server runs: that is no upload, and
// no marker will come, so the watch must not hold the server back waiting for one.
TEST(WebUploadWatch, FolderArrivingWithItsCardHoldsNoUpload)
{
    ScratchRoot root;
    Board_Init();  // the root of this test, also when earlier tests of the process had theirs
    tarviFtpStates = 3;
    TarviThreadCreated = 0;
    TarviServerState = TARVI_STOP_REQUESTED;  // the media manager's answer to a missing card
    tarvi_check_ftp_state();
    EXPECT_EQ(tarviFtpStates, 3);
    fs::create_directories(root.path() + "/mnt/USB0/tarVI/wwwroot");
    tarvi_check_ftp_state();
    EXPECT_EQ(tarviFtpStates, 0);
    EXPECT_EQ(TarviFtping, 0);
    tarvi_check_ftp_state();
    tarvi_check_ftp_state();
    EXPECT_EQ(tarviFtpStates, 2) << "the folder is watched from now on";
}
