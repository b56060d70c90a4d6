#include "board/board.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <csignal>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/reboot.h>
#include <sys/time.h>
#include <unistd.h>

#include "board/board_proc.h"
#include "board/board_modules.h"
#include "board/board_sim.h"

namespace {

std::vector<char*> g_args;
std::vector<pid_t> g_children;
void (*g_reboot_handler)() = nullptr;
bool g_inited = false;
bool g_simulated = true;
std::string g_root;
uint64_t (*g_clock)() = nullptr;

// Simulated register blocks handed out so far. Drivers keep the address they were given for
// the whole run, so when the board root is read again (a new root) each block is mapped anew
// from the new root's file at the same address.
struct SimBlock {
    void* address;
    uint32_t phys, len;
};
std::vector<SimBlock> g_sim_blocks;

void MakeDirs(const std::string& path)
{
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/') {
            std::string part = path.substr(0, i);
            mkdir(part.c_str(), 0755);
        }
    mkdir(path.c_str(), 0755);
}

void EnsureInit()
{
    if (!g_inited)
        Board_Init();
}

// Default contents of simulated register blocks: the buttons have pull-ups, so a released
// button reads 1; everything else powers up as 0.
struct RegDefault { uint32_t phys, offset, value; };
constexpr RegDefault kRegDefaults[] = {
    {BOARD_PINCTRL_BASE, BOARD_GPIO_DIN0, 0xFFFFFFFF},
    {BOARD_PINCTRL_BASE, BOARD_GPIO_DIN1, 0xFFFFFFFF},
};

// Simulated "rm" of board paths: only plain file names, nothing the shell would expand.
void SimRemove(const char* args)
{
    while (*args == ' ') ++args;
    if (std::strncmp(args, "-f ", 3) == 0) args += 3;
    while (*args == ' ') ++args;
    if (*args != '/' || std::strpbrk(args, " *?;&|$`<>\"'\\"))
        return;
    unlink(Board_Path(args).c_str());
}

// A test makes commands fail as a board would: each line of "sim/shell-fail" that begins a
// command line makes it exit with status 1, without its harmless equivalent.
bool SimShellFails(const char* command)
{
    std::FILE* f = std::fopen((g_root + "/sim/shell-fail").c_str(), "r");
    if (!f)
        return false;
    char line[256];
    bool fails = false;
    while (!fails && std::fgets(line, sizeof line, f)) {
        line[std::strcspn(line, "\r\n")] = 0;
        fails = line[0] && std::strncmp(command, line, std::strlen(line)) == 0;
    }
    std::fclose(f);
    return fails;
}

// The file of a simulated register block below the root, at least len bytes, with the
// power-up defaults when it is new.
int OpenSimBlock(uint32_t phys, uint32_t len)
{
    char name[64];
    std::snprintf(name, sizeof name, "/sim/regs-%08X.bin", phys);
    std::string path = g_root + name;
    bool fresh = access(path.c_str(), F_OK) != 0;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || (static_cast<uint64_t>(st.st_size) < len && ftruncate(fd, len) != 0)) {
        close(fd);
        return -1;
    }
    if (fresh)
        for (const RegDefault& d : kRegDefaults)
            if (d.phys == phys && d.offset + 4 <= len) {
                ssize_t w = pwrite(fd, &d.value, 4, d.offset);
                (void)w;
            }
    return fd;
}

void CloseRtc();
void WatchdogPowerUp();

// Blocks handed out under an earlier root now show the new root's files.
void RemapSimBlocks()
{
    for (const SimBlock& b : g_sim_blocks) {
        int fd = OpenSimBlock(b.phys, b.len);
        if (fd < 0)
            continue;
        void* p = mmap(b.address, b.len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
        (void)p;
        close(fd);
    }
}

}  // namespace

void Board_Init()
{
    const std::string previous = g_root;
    g_inited = true;
    const char* kind = std::getenv("PLC_BOARD");
    g_simulated = !(kind && std::strcmp(kind, "imx28") == 0);
    if (!g_simulated) {
        g_root.clear();
        return;
    }
    const char* root = std::getenv("PLC_ROOT");
    g_root = (root && *root) ? root : "board-root";
    while (g_root.size() > 1 && g_root.back() == '/')
        g_root.pop_back();
    MakeDirs(g_root);
    for (const char* dir : {"/mnt/cfg", "/mnt/USB0", "/mnt/USB1", "/mnt/USB", "/mnt/firm", "/dev/shm", "/opt/zelmar",
                            "/proc", "/sim"})
        MakeDirs(g_root + dir);
    // The power controller's state as the board kernel reports it in "/proc/powerdown": five
    // 16-bit words; a fresh board has mains power and a charged battery (3300 mV). Tests and
    // users edit the file to simulate a weak battery.
    std::string state = g_root + "/proc/powerdown";
    if (access(state.c_str(), F_OK) != 0) {
        static constexpr uint8_t kGoodPower[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0xE4, 0x0C};
        int fd = open(state.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t w = write(fd, kGoodPower, sizeof kGoodPower);
            (void)w;
            close(fd);
        }
    }
    if (g_root != previous)
        RemapSimBlocks();
}

void Board_PowerUp()
{
    WatchdogPowerUp();
    g_inited = false;
    g_reboot_handler = nullptr;
    g_clock = nullptr;
    CloseRtc();
    Board_ModulesReset();
}

bool Board_IsSimulated()
{
    EnsureInit();
    return g_simulated;
}

std::string Board_Path(std::string_view board_path)
{
    EnsureInit();
    if (!g_simulated || board_path.empty() || board_path[0] != '/')
        return std::string(board_path);
    return g_root + std::string(board_path);
}

long Board_ReadFile(std::string_view board_path, void* dst, size_t size, size_t offset)
{
    int fd = open(Board_Path(board_path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t got = 0;
    auto* p = static_cast<uint8_t*>(dst);
    while (got < size) {
        ssize_t n = pread(fd, p + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    return static_cast<long>(got);
}

void Board_Record(const char* fmt, ...)
{
    EnsureInit();
    if (!g_simulated)
        return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t len = std::min<size_t>(static_cast<size_t>(n), sizeof line - 2);
    line[len++] = '\n';
    // One write per line on an O_APPEND descriptor keeps lines whole between processes.
    int fd = open((g_root + "/board.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t w = write(fd, line, len);
    (void)w;
    close(fd);
}

int Board_Shell(const char* command)
{
    EnsureInit();
    if (!g_simulated)
        return std::system(command);
    Board_Record("shell: %s", command);
    if (SimShellFails(command))
        return 1;
    if (SimMediaShell(command))
        return 0;
    if (std::strncmp(command, "rm ", 3) == 0)
        SimRemove(command + 3);
    // Power-fail registration: the simulated kernel keeps the id beside its state file.
    int pid = 0, end = 0;
    if (std::sscanf(command, "echo %d > /proc/powerdown%n", &pid, &end) == 1 &&
        static_cast<size_t>(end) == std::strlen(command)) {
        std::string path = g_root + "/sim/powerdown.pid";
        if (FILE* f = std::fopen(path.c_str(), "w")) {
            std::fprintf(f, "%d\n", pid);
            std::fclose(f);
        }
    }
    return 0;
}

volatile uint32_t* Board_MapRegs(uint32_t phys, uint32_t size)
{
    EnsureInit();
    long page = sysconf(_SC_PAGESIZE);
    uint32_t len = static_cast<uint32_t>((size + page - 1) / page * page);
    int fd;
    if (g_simulated) {
        fd = OpenSimBlock(phys, len);
        if (fd < 0)
            return nullptr;
        Board_Record("device: map %08X+%X", phys, len);
    } else {
        fd = open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
    }
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, g_simulated ? 0 : static_cast<off_t>(phys));
    close(fd);
    if (p == MAP_FAILED)
        return nullptr;
    if (g_simulated)
        g_sim_blocks.push_back({p, phys, len});
    return static_cast<volatile uint32_t*>(p);
}

void Board_FlushRegs(volatile uint32_t* map, uint32_t size)
{
    if (map)
        msync(const_cast<uint32_t*>(map), size, MS_SYNC);
}

uint64_t Board_MonotonicNs()
{
    if (g_clock)
        return g_clock();
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void Board_SetClock(uint64_t (*now_ns)())
{
    g_clock = now_ns;
}

void Board_SetSystemTime(uint32_t utc_seconds)
{
    EnsureInit();
    if (g_simulated) {
        Board_Record("device: set system time %u", utc_seconds);
        return;
    }
    timeval tv {static_cast<time_t>(utc_seconds), 0};
    settimeofday(&tv, nullptr);
}

namespace {

// Only system calls: safe in the child of a threaded program.
void CloseRange(unsigned from, unsigned to)
{
    if (close_range(from, to, 0) == 0)
        return;
    // Kernels before 5.9 have no close_range: every descriptor the limit allows.
    rlimit limit {};
    const unsigned most = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                              ? static_cast<unsigned>(limit.rlim_cur) : 65536u;
    for (unsigned fd = from; fd <= to && fd < most; ++fd)
        close(static_cast<int>(fd));
}

void CloseInherited(std::initializer_list<int> keep)
{
    unsigned from = 3;
    for (;;) {
        int next = -1;  // the lowest kept descriptor from `from` on
        for (int k : keep)
            if (k >= static_cast<int>(from) && (next < 0 || k < next))
                next = k;
        if (next < 0) {
            CloseRange(from, ~0u);
            return;
        }
        if (static_cast<unsigned>(next) > from)
            CloseRange(from, static_cast<unsigned>(next) - 1);
        from = static_cast<unsigned>(next) + 1;
    }
}

}  // namespace

int Board_Fork(std::initializer_list<int> keep)
{
    std::fflush(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        CloseInherited(keep);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)  // the parent died before the request took hold
            _exit(0);
        g_children.clear();
    } else if (pid > 0) {
        g_children.push_back(pid);
    }
    return pid;
}

namespace {

std::string ProgramPath(const char* name)
{
    for (const char* dir : {"/bin/", "/usr/bin/"}) {
        std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

}  // namespace

int Board_RunProgram(const char* const argv[], int niceness, BoardChild& child)
{
    EnsureInit();
    if (!argv || !argv[0])
        return -1;
    if (g_simulated) {
        std::string line = "run:";
        for (const char* const* a = argv; *a; ++a)
            line += std::string(" ") + *a;
        Board_Record("%s", line.c_str());
    }
    const std::string path = ProgramPath(argv[0]);
    if (path.empty())
        return -1;
    {
        std::lock_guard<std::mutex> hold(child.lock);
        if (child.ended)
            return -1;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only calls that are safe in the child of a threaded program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        CloseInherited({});
        if (nice(niceness) == -1) {
            // runs at the controller's own niceness
        }
        execv(path.c_str(), const_cast<char* const*>(argv));
        _exit(127);
    }
    if (pid < 0)
        return -1;
    bool ended;
    {
        std::lock_guard<std::mutex> hold(child.lock);
        child.pid = pid;
        ended = child.ended;
    }
    if (ended)
        kill(pid, SIGKILL);
    // The process is reaped only after its id is withdrawn, so Board_EndChild never signals
    // another process that took the same id.
    siginfo_t info {};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> hold(child.lock);
        child.pid = 0;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Board_EndChild(BoardChild& child)
{
    std::lock_guard<std::mutex> hold(child.lock);
    child.ended = true;
    if (child.pid > 0)
        kill(child.pid, SIGKILL);
}

void Board_PowerOff()
{
    Board_Record("device: power off");
    std::fflush(nullptr);
    _exit(0);
}

void Board_SetArgs(int argc, char** argv)
{
    g_args.assign(argv, argv + argc);
    g_args.push_back(nullptr);
}

void Board_SetRebootHandler(void (*handler)())
{
    g_reboot_handler = handler;
}

namespace {

// The signal state the program was started with, taken before anything of ours ran.
struct StartSignals {
    sigset_t mask;
    sigset_t ignored;
    StartSignals()
    {
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        sigemptyset(&ignored);
        for (int s = 1; s < NSIG; ++s) {
            struct sigaction sa {};
            if (sigaction(s, nullptr, &sa) == 0 && !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN)
                sigaddset(&ignored, s);
        }
    }
};
const StartSignals g_start_signals;

// A restart begins with the signals of a fresh start, whichever road leads to it. The new program
// keeps the caller's mask and the signals waiting for it, and the caller may be the watchdog's
// timer thread, which blocks every signal, or a crash handler, which blocks its own: kept so, the
// restarted controller would never see a stop, Ctrl-C or the power-fail signal. Waiting signals
// are dropped before the mask opens, so that none reaches the old program's handlers; the
// handlers themselves go back to the start's just before the exec (a test standing in for the
// restart keeps its own).
void SignalsAsAtStart(bool dispositions)
{
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction now {};
        if (s == SIGKILL || s == SIGSTOP || sigaction(s, nullptr, &now) != 0)
            continue;  // the kernel's own, or one the C library keeps for its threads
        // Ignoring a signal drops it where it waits; not the child signal, which would reap the
        // children for us meanwhile, and is ignored by default anyway.
        if (s != SIGCHLD) {
            struct sigaction ignore {};
            sigemptyset(&ignore.sa_mask);
            ignore.sa_handler = SIG_IGN;
            sigaction(s, &ignore, nullptr);
        }
        if (dispositions) {
            now = {};
            sigemptyset(&now.sa_mask);
            now.sa_handler = sigismember(&g_start_signals.ignored, s) ? SIG_IGN : SIG_DFL;
        }
        sigaction(s, &now, nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &g_start_signals.mask, nullptr);
}

}  // namespace

void Board_Reboot()
{
    EnsureInit();
    std::fflush(nullptr);
    if (!g_simulated) {
        sync();
        reboot(RB_AUTOBOOT);
        for (;;)
            pause();
    }
    Board_Record("device: reboot");
    SignalsAsAtStart(false);
    if (g_reboot_handler) {
        g_reboot_handler();
        _exit(1);
    }
    // A reboot ends every process of the board: the children we started go with the old program.
    // A child already reaped (the status LEDs' stopped blinker) is no longer ours: its id may
    // belong to another process by now, so only ids the kernel still calls our children are ended.
    for (pid_t pid : g_children) {
        siginfo_t info {};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            continue;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // Nor does the kernel's power-fail registration outlive it: the new program registers once its
    // handler is in place, and a power fail before that finds no one to end.
    unlink((g_root + "/sim/powerdown.pid").c_str());
    // The program starts afresh as after a power-up: a descriptor of the old one kept over the
    // exec (a listening socket opened without close-on-exec) would hold its port from the new one.
    CloseInherited({});
    SignalsAsAtStart(true);
    if (!g_args.empty())
        execv("/proc/self/exe", g_args.data());
    _exit(1);
}

namespace {

// Simulated watchdog: a thread that reboots the board when no keep-alive came within the time-out.
struct SimWatchdog {
    std::mutex lock;
    bool open = false;
    bool thread_started = false;
    bool magic = false;  // 'V' written: the close disarms
    int timeout_s = 60;
    uint64_t last_ns = 0;
} g_wd;
int g_wd_fd = -1;

uint64_t RealNowNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

int SimTimeLeftMs()
{
    int64_t left = static_cast<int64_t>(g_wd.timeout_s) * 1000 -
                   static_cast<int64_t>((RealNowNs() - g_wd.last_ns) / 1000000);
    return left > 0 ? static_cast<int>(left) : 0;
}

void SimWatchdogThread()
{
    for (;;) {
        usleep(50000);
        std::lock_guard<std::mutex> guard(g_wd.lock);
        if (g_wd.open && SimTimeLeftMs() == 0) {
            Board_Record("device: watchdog expired, no keep-alive for %d s", g_wd.timeout_s);
            Board_Reboot();
        }
    }
}

}  // namespace

int Board_WatchdogOpen()
{
    EnsureInit();
    if (!g_simulated) {
        if (g_wd_fd < 0)
            g_wd_fd = open("/dev/watchdog", O_RDWR | O_CLOEXEC);
        return g_wd_fd >= 0 ? 0 : -1;
    }
    std::lock_guard<std::mutex> guard(g_wd.lock);
    g_wd.open = true;
    g_wd.last_ns = RealNowNs();
    if (!g_wd.thread_started) {
        g_wd.thread_started = true;
        // Block every signal in the timer thread: power-fail and crash signals are the main
        // thread's.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        std::thread(SimWatchdogThread).detach();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    Board_Record("device: watchdog open");
    return 0;
}

int Board_WatchdogSetTimeout(int seconds)
{
    if (!g_simulated) {
        if (g_wd_fd < 0)
            return -1;
        return ioctl(g_wd_fd, WDIOC_SETTIMEOUT, &seconds);
    }
    std::lock_guard<std::mutex> guard(g_wd.lock);
    if (!g_wd.open)
        return -1;
    g_wd.timeout_s = seconds;
    g_wd.last_ns = RealNowNs();
    Board_Record("device: watchdog time-out %d s", seconds);
    return 0;
}

int Board_WatchdogWrite(char c)
{
    if (!g_simulated) {
        if (g_wd_fd < 0)
            return -1;
        return static_cast<int>(write(g_wd_fd, &c, 1));
    }
    std::lock_guard<std::mutex> guard(g_wd.lock);
    if (!g_wd.open)
        return -1;
    g_wd.last_ns = RealNowNs();
    g_wd.magic = c == 'V';
    return 1;
}

int Board_WatchdogTimeLeft()
{
    if (!g_simulated) {
        int left = -1;
        if (g_wd_fd < 0 || ioctl(g_wd_fd, WDIOC_GETTIMELEFT, &left) != 0)
            return -1;
        return left;
    }
    std::lock_guard<std::mutex> guard(g_wd.lock);
    return g_wd.open ? SimTimeLeftMs() : -1;
}

void Board_WatchdogClose()
{
    if (!g_simulated) {
        if (g_wd_fd >= 0)
            close(g_wd_fd);
        g_wd_fd = -1;
        return;
    }
    std::lock_guard<std::mutex> guard(g_wd.lock);
    // Without the magic 'V' the watchdog keeps counting after the close.
    if (g_wd.open && g_wd.magic) {
        g_wd.open = false;
        g_wd.magic = false;
        g_wd.timeout_s = 60;
        Board_Record("device: watchdog closed");
    }
}

namespace {

// The watchdog of a board just powered up is not running until the program opens it; the
// simulated one's thread stays, idle.
void WatchdogPowerUp()
{
    if (g_wd_fd >= 0)
        close(g_wd_fd);
    g_wd_fd = -1;
    std::lock_guard<std::mutex> guard(g_wd.lock);
    g_wd.open = false;
    g_wd.magic = false;
    g_wd.timeout_s = 60;
    g_wd.last_ns = 0;
}

}  // namespace

// ---- real-time clock ----

#include <linux/rtc.h>
#include <sys/ioctl.h>

namespace {

int g_rtc_fd = -1;

// The clock's file belongs to the root it was opened under.
void CloseRtc()
{
    if (g_rtc_fd >= 0)
        close(g_rtc_fd);
    g_rtc_fd = -1;
}

int RtcDescriptor()
{
    EnsureInit();
    if (g_rtc_fd >= 0)
        return g_rtc_fd;
    // The simulated clock's file is opened (and made) here, so that a path that cannot hold it
    // (say a directory a test put in its place) stands for a board without a clock.
    auto open_clock = [] {
        return g_simulated ? open(Board_Path("/sim/rtc").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)
                           : open("/dev/rtc0", O_RDONLY | O_CLOEXEC);
    };
    int fd = open_clock();
    // Descriptor 0 reads as "not open" to the clock's users; the first one stays taken.
    if (fd == 0)
        fd = open_clock();
    g_rtc_fd = fd;
    return fd;
}

int64_t RealtimeSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

// The stored offset; an empty file counts as none, anything else that is not a number fails.
bool SimRtcOffset(int fd, int64_t* offset)
{
    char text[32];
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n < 0)
        return false;
    text[n] = '\0';
    *offset = 0;
    if (n == 0)
        return true;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (end == text || errno != 0)
        return false;
    while (*end == '\n' || *end == ' ')
        ++end;
    if (*end != '\0')
        return false;
    *offset = v;
    return true;
}

}  // namespace

int Board_RtcOpen()
{
    return RtcDescriptor();
}

namespace {

// Calendar arithmetic in 64 bits: the simulated clock keeps dates past 2038 also where time_t
// has 32 bits, as the board's RTC does.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromSeconds(int64_t seconds, tm* t)
{
    int64_t days = seconds / 86400, rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2);
    *t = tm {};
    t->tm_sec = static_cast<int>(rest % 60);
    t->tm_min = static_cast<int>(rest / 60 % 60);
    t->tm_hour = static_cast<int>(rest / 3600);
    t->tm_mday = static_cast<int>(d);
    t->tm_mon = static_cast<int>(m - 1);
    t->tm_year = static_cast<int>(y - 1900);
    t->tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    t->tm_yday = static_cast<int>(days - DaysFromCivil(y, 1, 1));
}

}  // namespace

int Board_RtcRead(struct tm* t)
{
    int fd = RtcDescriptor();
    if (fd < 0 || !t)
        return -1;
    if (g_simulated) {
        int64_t offset = 0;
        if (!SimRtcOffset(fd, &offset))
            return -1;
        CivilFromSeconds(static_cast<int64_t>(RealtimeSeconds()) + offset, t);
        return 0;
    }
    rtc_time rt {};
    if (ioctl(fd, RTC_RD_TIME, &rt) != 0)
        return -1;
    *t = tm {};
    t->tm_sec = rt.tm_sec;
    t->tm_min = rt.tm_min;
    t->tm_hour = rt.tm_hour;
    t->tm_mday = rt.tm_mday;
    t->tm_mon = rt.tm_mon;
    t->tm_year = rt.tm_year;
    t->tm_wday = rt.tm_wday;
    t->tm_yday = rt.tm_yday;
    return 0;
}

int Board_RtcWrite(const struct tm* t)
{
    int fd = RtcDescriptor();
    if (fd < 0 || !t)
        return -1;
    if (g_simulated) {
        const int64_t at = DaysFromCivil(t->tm_year + 1900LL, t->tm_mon + 1LL, t->tm_mday) * 86400 +
                           t->tm_hour * 3600LL + t->tm_min * 60LL + t->tm_sec;
        long long offset = static_cast<long long>(at - static_cast<int64_t>(RealtimeSeconds()));
        char text[32];
        int n = std::snprintf(text, sizeof text, "%lld\n", offset);
        if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(n), 0) != n)
            return -1;
        Board_Record("device: rtc set %04d-%02d-%02d %02d:%02d:%02d", t->tm_year + 1900, t->tm_mon + 1,
                     t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec);
        return 0;
    }
    rtc_time rt {};
    rt.tm_sec = t->tm_sec;
    rt.tm_min = t->tm_min;
    rt.tm_hour = t->tm_hour;
    rt.tm_mday = t->tm_mday;
    rt.tm_mon = t->tm_mon;
    rt.tm_year = t->tm_year;
    rt.tm_wday = t->tm_wday;
    return ioctl(fd, RTC_SET_TIME, &rt) == 0 ? 0 : -1;
}

// ---- factory hardware addresses ----

namespace {

constexpr int kFactoryMacs = 2;  // eth0, eth1
using FactoryMacs = uint8_t[kFactoryMacs][6];

bool ParseMacs(const char* text, FactoryMacs& macs)
{
    for (auto& mac : macs) {
        unsigned b[6];
        int used = 0;
        if (std::sscanf(text, " %2x:%2x:%2x:%2x:%2x:%2x%n", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &used) != 6)
            return false;
        for (int i = 0; i < 6; ++i)
            mac[i] = static_cast<uint8_t>(b[i]);
        text += used;
    }
    return true;
}

// Locally administered unicast: bit 1 of the first byte set, bit 0 clear. The second byte is
// never 0, which the identity image takes for "no eth1 address".
bool DrawMacs(FactoryMacs& macs)
{
    if (getrandom(macs, sizeof macs, 0) != static_cast<ssize_t>(sizeof macs))
        return false;
    for (auto& mac : macs) {
        mac[0] = static_cast<uint8_t>((mac[0] & 0xFC) | 0x02);
        if (mac[1] == 0)
            mac[1] = 1;
    }
    return true;
}

// Whole or not at all: a start cut short leaves no half-written file to be read as addresses.
void StoreMacs(const FactoryMacs& macs)
{
    char text[64];
    int len = 0;
    for (const auto& m : macs)
        len += std::snprintf(text + len, sizeof text - static_cast<size_t>(len), "%02X:%02X:%02X:%02X:%02X:%02X\n",
                             m[0], m[1], m[2], m[3], m[4], m[5]);
    const std::string path = Board_Path("/sim/mac");
    const std::string temp = path + ".new";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const bool written = write(fd, text, static_cast<size_t>(len)) == len && fsync(fd) == 0;
    close(fd);
    if (!written || rename(temp.c_str(), path.c_str()) != 0)
        unlink(temp.c_str());
}

}  // namespace

bool Board_FactoryMac(int n, uint8_t mac[6])
{
    EnsureInit();
    if (!g_simulated || n < 0 || n >= kFactoryMacs)
        return false;
    FactoryMacs macs;
    char text[128] = {};
    if (Board_ReadFile("/sim/mac", text, sizeof text - 1) < 0) {
        if (errno != ENOENT || !DrawMacs(macs))
            return false;
        StoreMacs(macs);
        Board_Record("device: hardware addresses drawn into /sim/mac");
    } else if (!ParseMacs(text, macs)) {
        Board_Record("device: /sim/mac holds no hardware addresses");
        return false;
    }
    std::memcpy(mac, macs[n], 6);
    return true;
}

// ---- serial devices ----

int Board_SerialOpen(std::string_view board_path)
{
    return open(Board_Path(board_path).c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool Board_CellularPort()
{
    if (!Board_IsSimulated())
        return true;
    const char* v = std::getenv("PLC_CELLULAR_PORT");
    return v && std::strcmp(v, "1") == 0;
}

int Board_SerialRequest(int fd, unsigned request, unsigned long arg)
{
    EnsureInit();
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (!g_simulated)
        return ioctl(fd, request, arg);
    // Frame-ready questions come with every check for input and re-arming with every flush; only
    // the settings of an open are worth a line.
    if (request == BOARD_SERIAL_LINE_MODE || request == BOARD_SERIAL_RTU_GAP)
        Board_Record("device: serial request 0x%04X %lu", request, arg);
    if (request == BOARD_SERIAL_LINE_MODE) {
        errno = ENOTTY;
        return -1;
    }
    return SimSerialGapRequest(fd, request, arg);
}

// ---- code modules ----

namespace {

// The controller's own libraries, and the drivers downloaded with the program, which are written
// to shared memory before they are loaded.
// The MQTT payload plug-ins are written into a private directory of their own before loading.
constexpr std::string_view kModuleDirs[] = {"/opt/zelmar/", "/dev/shm/", "/dev/shm/mqtt-dpc/"};
std::string g_module_error;

bool InModuleDir(std::string_view path)
{
    for (std::string_view dir : kModuleDirs) {
        if (path.size() <= dir.size() || path.substr(0, dir.size()) != dir)
            continue;
        const std::string_view name = path.substr(dir.size());
        if (name.find('/') == std::string_view::npos && name != "." && name != "..")
            return true;
    }
    return false;
}

}  // namespace

void* Board_LoadModule(std::string_view board_path, bool bind_now)
{
    void* module = nullptr;
    if (!InModuleDir(board_path)) {
        g_module_error = std::string(board_path) + ": not in a module directory";
    } else {
        dlerror();
        module = dlopen(Board_Path(board_path).c_str(), (bind_now ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL);
        const char* why = module ? nullptr : dlerror();
        g_module_error = why ? why : module ? "" : std::string(board_path) + ": not loaded";
    }
    if (!module)
        Board_Record("module: %s", g_module_error.c_str());
    return module;
}

void* Board_LoadLibrary(const char* name, std::string* error)
{
    void* library = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (!library && error) {
        const char* why = dlerror();
        *error = why ? why : "";
    }
    return library;
}

const char* Board_LoaderError()
{
    const char* why = dlerror();
    return why ? why : "";
}

const char* Board_ModuleError() { return g_module_error.c_str(); }

void* Board_ModuleSymbol(void* module, const char* name) { return module ? dlsym(module, name) : nullptr; }

void Board_UnloadModule(void* module)
{
    if (module)
        dlclose(module);
}
