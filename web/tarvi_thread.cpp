// Web HMI server: the web thread, its start-up configuration from the card, its turns with the
// main loop, and the watch that stops and restarts it while new pages are uploaded.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <semaphore.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "board/board.h"
#include "core/pgm_port.h"
#include "core/threads.h"
#include "core/web_state.h"
#include "core/plc_regs.h"
#include "web/tarvi_auth.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_data_binding.h"
#include "web/tarvi_engine_session.h"
#include "web/tarvi_json.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"
#include "web/tarvi_user_rights.h"

uint8_t tarviFtpStates = 0;
uint8_t tarvi_error_page = 0;
uint16_t ConnectionTimeOut = 0;
uint16_t SessionTimeOut = 0;
uint8_t tarvi_authentication_method = 2;
uint8_t TarviServerStatus = 0;
uint16_t tarVI_global_config_file_size = 0;

namespace {

constexpr uint32_t kConfigBuffer = 250;
constexpr uint32_t kEsr17 = 209;        // ESR17 as SR number
constexpr uint16_t kServingBit = 0x08;  // ESR17 bit 3
constexpr uint16_t kLoggedInBit = 0x10; // ESR17 bit 4
constexpr int kTurnWaitMs = 20;         // the longest the main loop waits for the web thread to take its turn

// Turn hand-over: the web thread asks, the main loop wakes it at its web-service point.
std::atomic<uint32_t> g_turn_wanted {0};
std::atomic<uint32_t> g_turns {0};
sem_t g_wake;
pthread_once_t g_wake_once = PTHREAD_ONCE_INIT;
void InitWake() { sem_init(&g_wake, 0, 0); }

uint8_t g_misses = 0;
int g_inotify = -1;
int g_watch = -1;

bool OemBuild() { return crc_header[3] == 128; }

std::string WebPath(const char* tail)
{
    return Board_Path(std::string(OemBuild() ? "/mnt/USB0/b5TQX" : "/mnt/USB0/tarVI") + tail);
}

void SetEsr17(uint16_t bit, bool on)
{
    const uint16_t v = SR(kEsr17);
    SR_Put(kEsr17, on ? (v | bit) : (v & ~bit));
}

// Takes demoMutex the way the web thread always does: by try-lock, asking the main loop for a
// turn while it is busy.
void TakeTurn()
{
    pthread_once(&g_wake_once, InitWake);
    while (pthread_mutex_trylock(&demoMutex) != 0) {
        g_turn_wanted = 1;
        timespec ts {};
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_nsec += 1000000;
        if (ts.tv_nsec >= 1000000000) {
            ts.tv_nsec -= 1000000000;
            ++ts.tv_sec;
        }
        while (sem_timedwait(&g_wake, &ts) != 0 && errno == EINTR) {
        }
    }
    g_turn_wanted = 0;
    ++g_turns;
}

void GiveTurn() { pthread_mutex_unlock(&demoMutex); }

void CloseWatch()
{
    if (g_inotify >= 0) {
        if (g_watch >= 0)
            inotify_rm_watch(g_inotify, g_watch);
        close(g_inotify);
    }
    g_inotify = g_watch = -1;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// 1 when the watched folder or "wwwroot" went away since the last look.
int PollWatch()
{
    pollfd p {g_inotify, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return 0;
    alignas(inotify_event) static char events[32 * 1024];
    const ssize_t n = read(g_inotify, events, sizeof events);
    if (n <= 0) {
        std::perror("read");
        return 0;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        const bool self = e->len == 0 || e->name[0] == 0;
        const bool www = (e->mask & IN_DELETE) && (e->mask & IN_ISDIR) && !(e->mask & IN_CREATE) &&
                         std::strcmp(e->name, "wwwroot") == 0;
        if (self || www) {
            CloseWatch();
            return 1;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    return 0;
}

}  // namespace

const char* tarvi_web_directory() { return OemBuild() ? "/mnt/USB0/b5TQX" : "/mnt/USB0/tarVI"; }

void tarvi_hand_over_turn()
{
    if (!g_turn_wanted || !TarviThreadCreated)
        return;
    pthread_once(&g_wake_once, InitWake);
    const uint32_t seen = g_turns;
    sem_post(&g_wake);
    timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (g_turns != seen)
            return;
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >= kTurnWaitMs)
            return;
        sched_yield();
    }
}

int tarvi_read_file(char* buffer, uint32_t size, const char* path, int mode)
{
    const int fd = tarvi_sys_open_on_card(path, O_RDONLY);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "rb");
    if (!f) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    // One byte is kept for the terminating NUL; a longer file is cut, not overrun.
    const size_t n = size ? std::fread(buffer, 1, size - 1, f) : 0;
    if (size)
        buffer[n] = 0;
    if ((mode == 2 || mode == 3) && n > 0)
        tarVI_global_config_file_size = static_cast<uint16_t>(n);
    return std::fclose(f);
}

void tarvi_config_power_up()
{
    ConnectionTimeOut = SessionTimeOut = 0;
    tarvi_authentication_method = 2;
    tarvi_basic_over_http = 0;
    tarvi_write_right = 0;
    tarVI_global_config_file_size = 0;
}

void tarvi_update_global_config_parameters(const char* text)
{
    const size_t length = tarVI_global_config_file_size ? tarVI_global_config_file_size : std::strlen(text);
    // Passwords in clear over HTTP only while the file read now says so.
    tarvi_basic_over_http = 0;
    tarvi_write_right = 0;
    size_t at = 0;
    for (;;) {
        // A key up to ":", its value up to the line end.
        const char* key = text + at;
        const char* colon = static_cast<const char*>(std::memchr(key, ':', length - at));
        if (!colon)
            return;
        const size_t key_length = static_cast<size_t>(colon - key);
        at = static_cast<size_t>(colon - text) + 1;
        if (at >= length)
            return;
        const bool keep_alive = key_length == 9 && std::strncmp(key, "KeepAlive", 9) == 0;
        const bool inactivity = key_length == 17 && std::strncmp(key, "InactivityTimeOut", 17) == 0;
        const bool auth = key_length == 14 && std::strncmp(key, "Authentication", 14) == 0;
        const bool basic_http = key_length == 13 && std::strncmp(key, "BasicOverHTTP", 13) == 0;
        const bool write_right = key_length == 10 && std::strncmp(key, "WriteRight", 10) == 0;
        if (!keep_alive && !inactivity && !auth && !basic_http && !write_right)
            continue;  // the value is not taken: the next token runs to the next ":"
        const char* value = text + at;
        const char* eol = static_cast<const char*>(std::memchr(value, '\n', length - at));
        const size_t value_length = eol ? static_cast<size_t>(eol - value) : length - at;
        char v[kConfigBuffer + 1];
        std::memcpy(v, value, value_length);
        v[value_length] = 0;
        if (keep_alive)
            ConnectionTimeOut = static_cast<uint16_t>(std::strtoul(v, nullptr, 10));
        else if (inactivity)
            SessionTimeOut = static_cast<uint16_t>(std::strtoul(v, nullptr, 10) * 60);
        else if (basic_http)
            tarvi_basic_over_http = std::strstr(v, "Allow") ? 1 : 0;
        else if (write_right)
            tarvi_write_right = static_cast<uint8_t>(std::min<unsigned long>(std::strtoul(v, nullptr, 10), 8));
        else
            tarvi_authentication_method = std::strstr(v, "Basic") ? 1 : 2;
        at += value_length + 1;
        if (at >= length)
            return;
    }
}

int tarvi_server_main()
{
    // Registers are read and written only during a turn.
    TakeTurn();
    TarviServerStatus = 0;
    SetEsr17(kServingBit, false);
    tarvi_error_page = (SR(4) & 0x100) ? 5 : SR(5) == 2 ? 0 : 4;
    GiveTurn();

    char config[kConfigBuffer];
    tarvi_read_file(config, sizeof config, WebPath("/config/tarVIGlobal.cfg").c_str(), 2);
    if (tarVI_global_config_file_size > 0)
        tarvi_update_global_config_parameters(config);
    tarVI_global_config_file_size = 0;

    tarvi_server_initialize();
    // The users and their password digests; without them nobody can log in.
    tarvi_get_acccess_rights();
    tarvi_server_set_auth_callbacks(tarvi_authentication_access_cb, tarvi_authentication_digest_cb,
                                    tarvi_authentication_user_info_cb, nullptr);
    tarvi_data_binding_register();
    tarvi_read_update_already_logged_users();
    tarvi_server_set_request_hook_callback(request_hook_callback);
    const bool oem = OemBuild();
    tarvi_options_set_web_root(WebPath("/wwwroot").c_str(), "index.htm;index.html");
    tarvi_options_set_server_name(oem ? "ULK_server" : "tarVI_server");
    tarvi_options_set_auth_options(tarvi_authentication_method, oem ? "b5TQX" : "tarVI");
    tarvi_options_set_http_options(nullptr, 80);
    tarvi_options_set_https_options(nullptr, 443, Board_Path("/mnt/USB0/server.pem").c_str(), nullptr);
    // Key generation takes its time and touches no register: outside the turn.
    tarvi_options_generate_temporary_rsa(1024, 65537);
    tarvi_global_options.server_kind = TARVI_KIND_SCADA;
    const int prepared = tarvi_server_prepare();
    tarvi_server_mainloop(prepared);

    if (ConnectionTimeOut == 0)
        ConnectionTimeOut = 60;
    if (SessionTimeOut == 0)
        SessionTimeOut = 300;
    TakeTurn();
    TarviServerStatus = 1;
    SetEsr17(kServingBit, true);
    GiveTurn();
    tarvi_sys_sleep(1);
    return 0;
}

void tarvi_set_login_status(bool on) { SetEsr17(kLoggedInBit, on); }

void tarvi_thread_clear()
{
    tarvi_comm_mainloop_exit();
    tarvi_server_clear();
    tarvi_server_free();
    tarvi_data_binding_clear();
    tarvi_acccess_rights_clear();
    if (TarviServerStatus == 1) {
        TarviServerStatus = 0;
        SetEsr17(kServingBit, false);
        tarvi_invalidate_all_user_login_details();
        tarvi_clear_user_login_details();
    }
}

void* tarvi_Loop(void*)
{
    tarvi_server_main();
    TarviServerState = TARVI_RUNNING;
    for (;;) {
        TakeTurn();
        tarvi_comm_mainloop_accept_conn();
        tarvi_automatic_update_variables();
        if (TarviServerState == TARVI_STOP_REQUESTED) {
            tarvi_sys_thread_shutdown_threads();
            tarvi_thread_clear();
            TarviThreadCreated = 0;
            GiveTurn();
            TarviServerState = TARVI_STOPPED;
            return nullptr;
        }
        GiveTurn();
        tarvi_sys_sleep(5);
    }
}

void tarvi_idle_cb(uint64_t now)
{
    static uint64_t last = 0;
    if (now == last)
        return;
    last = now;
    tarvi_automatic_update_variables();
}

const char* test_get_error_strings_simple_cb(int code) { return tarvi_get_error_strings(code, nullptr); }

void tarvi_thread_create()
{
    pthread_t id;
    CreateThreadNoAlarm(&id, tarvi_Loop);
}

void tarvi_check_ftp_state()
{
    // The watch looks at "/mnt/USB0/tarVI" in every build.
    const std::string folder = Board_Path("/mnt/USB0/tarVI");
    switch (tarviFtpStates) {
    case 0:
        if (Exists(folder)) {
            tarviFtpStates = 1;
        } else if (g_misses <= 100) {
            ++g_misses;
        } else {
            g_misses = 100;
            tarviFtpStates = 3;
        }
        break;
    case 1:
        CloseWatch();
        g_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (g_inotify < 0) {
            std::perror("inotify_init");
            break;
        }
        g_watch = inotify_add_watch(g_inotify, folder.c_str(), IN_DELETE | IN_DELETE_SELF);
        if (g_watch < 0) {
            std::perror("inotify_add_watch");
            CloseWatch();
            break;
        }
        tarviFtpStates = 2;
        break;
    case 2:
        if (PollWatch()) {
            TarviFtping = 1;
            TarviServerState = TARVI_STOP_REQUESTED;
            tarviFtpStates = 4;
        }
        break;
    case 3:
        if (!Exists(folder))
            break;
        if (!TarviThreadCreated) {
            // No server runs: the folder came with its card, not through an upload that ends with
            // a marker. No upload holds the server back, so the media manager's next look at the
            // card starts it, and the folder is watched from now on.
            tarviFtpStates = 0;
            TarviFtping = 0;
            break;
        }
        tarviFtpStates = 4;
        TarviFtping = 1;
        TarviServerState = TARVI_STOP_REQUESTED;
        break;
    case 4:
        if (Exists(Board_Path("/mnt/USB0/EndOfFTP.txt")) && TarviServerState == TARVI_STOPPED) {
            Board_Shell("rm /mnt/USB0/EndOfFTP.txt");
            Board_Shell("sync");
            TarviFtping = 0;
            TarviServerState = TARVI_START_REQUESTED;
            tarviFtpStates = 0;
        }
        break;
    default:
        tarviFtpStates = 0;
        break;
    }
}
