#include "board/board.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <csignal>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

bool g_inited = false;
bool g_simulated = true;
std::string g_root;
uint64_t (*g_clock)() = nullptr;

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

}  // namespace

void Board_Init()
{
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
    for (const char* dir : {"/mnt/cfg", "/mnt/USB0", "/mnt/USB1", "/dev/shm", "/opt/zelmar", "/proc", "/sim"})
        MakeDirs(g_root + dir);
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
    if (std::strncmp(command, "rm ", 3) == 0)
        SimRemove(command + 3);
    return 0;
}

volatile uint32_t* Board_MapRegs(uint32_t phys, uint32_t size)
{
    EnsureInit();
    long page = sysconf(_SC_PAGESIZE);
    uint32_t len = static_cast<uint32_t>((size + page - 1) / page * page);
    int fd;
    if (g_simulated) {
        char name[64];
        std::snprintf(name, sizeof name, "/sim/regs-%08X.bin", phys);
        std::string path = g_root + name;
        bool fresh = access(path.c_str(), F_OK) != 0;
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return nullptr;
        struct stat st {};
        if (fstat(fd, &st) != 0 || (static_cast<uint64_t>(st.st_size) < len && ftruncate(fd, len) != 0)) {
            close(fd);
            return nullptr;
        }
        if (fresh)
            for (const RegDefault& d : kRegDefaults)
                if (d.phys == phys && d.offset + 4 <= len) {
                    ssize_t w = pwrite(fd, &d.value, 4, d.offset);
                    (void)w;
                }
        Board_Record("device: map %08X+%X", phys, len);
    } else {
        fd = open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
    }
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, g_simulated ? 0 : static_cast<off_t>(phys));
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<volatile uint32_t*>(p);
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

int Board_Fork()
{
    std::fflush(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)  // the parent died before the request took hold
            _exit(0);
    }
    return pid;
}

void Board_PowerOff()
{
    Board_Record("device: power off");
    std::fflush(nullptr);
    _exit(0);
}
