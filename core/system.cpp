#include "core/system.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "board/board.h"
#include "core/cfmgr.h"
#include "core/pgm_port.h"
#include "core/hdisk.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "core/rtc.h"
#include "core/settings_files.h"
#include "core/timer.h"
#include "core/util.h"
#include "drivers/ioapi.h"
#include "core/dpr_map.h"
#include "board/rtos/nx_api.h"
#include "web/tarvi_engine_session.h"

volatile uint32_t* GPIOPtr = nullptr;
const char kFirmwareVersion[] = "01.00";
char KernelRev[20];
uint32_t InitRdVer;
char productId[32];

namespace {

constexpr uint16_t kProductCode = 55;
constexpr uint32_t kTicksPerSecond = 10000;  // 100-us time base

// Scratch GPIO block so that LED and button code never sees a null block when mapping failed.
uint32_t g_scratch_gpio[BOARD_PINCTRL_SIZE / 4];

// ---------------------------------------------------------------------------------------------
// Hardware check and register set-up

// Start-up commands, in this order: short write-back delays so that stored files reach the
// flash soon, ARP for two ports on one network, dead TCP peers dropped quickly, and the kernel's
// revision left where the hardware check reads it.
constexpr const char* kStartupShellLines[] = {
    "killall -9 inetd",
    "echo 10 >  /proc/sys/vm/dirty_writeback_centisecs",
    "echo 20 >  /proc/sys/vm/dirty_expire_centisecs",
    "echo 0 > /proc/sys/net/ipv4/conf/eth0/arp_filter",
    "echo 0 > /proc/sys/net/ipv4/conf/eth1/arp_filter",
    "echo 1 > /proc/sys/net/ipv4/conf/all/arp_ignore",
    "echo 1 > /proc/sys/net/ipv4/conf/all/proxy_arp",
    "echo 5 > /proc/sys/net/ipv4/tcp_retries2",
    "uname -a > /dev/shm/rev.txt",
};

// A register update: new = (old & ~clear) | set; clear of all ones is a plain store.
struct RegUpdate {
    uint32_t phys;
    uint32_t clear;
    uint32_t set;
};
constexpr uint32_t kStore = 0xFFFFFFFF;

// The board's wiring: the clock's persistent register 0 and the LRADC first, then pin
// functions, drive strengths and pull-ups.
constexpr RegUpdate kPinSetup[] = {
    {0x80056060, kStore, 0x00010021},
    {0x80050000, 0xC0000000, 0x04000000},
    {0x80050140, 0x0000000F, 0},
    {0x80050028, kStore, 0x01000000},
    {0x80018120, 0, 0x30},
    {0x80018320, 0, 0x00600600},
    {0x80018B00, 1u << 21, 0},
    {0x80018B10, 1u << 2, 0},
    {0x80018B40, 0, 0x3E00},
    {0x80018160, 0, 0x30000000},
    {0x800183D0, 0, 0x06000000},
    {0x80018B30, 0, 0x4000},
    {0x80018110, 0, 0xC00},
};

// Set after the power-fail registration: these pins belong to the power controller's lines.
constexpr RegUpdate kPinSetupAfterPowerFail[] = {
    {0x80018150, ~0x00C00000u, 0x00150000},
    {0x800183B0, 0, 0x6000},
    {0x80018B20, 0, 0x08000000},
};

void ApplyRegUpdates(const RegUpdate* rows, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        volatile uint32_t& r = HwReg(rows[i].phys);
        r = rows[i].clear == kStore ? rows[i].set : (r & ~rows[i].clear) | rows[i].set;
    }
}

size_t ReadBoardFile(const char* board_path, void* dst, size_t size)
{
    long n = Board_ReadFile(board_path, dst, size);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

// The revision as the board's tools have always laid it out in SR201-SR205: the digits and dots
// of "uname -a" from the first kept one to the next blank, with the last two collected digits
// moved to characters 8 and 9 (start-up takes the kernel's build number from there).
void ParseKernelRev(const char* s, size_t n, char (&out)[20])
{
    char got[20];
    size_t count = 0;
    for (size_t i = 0; i < n && count < sizeof got; ++i) {
        const char c = s[i];
        if ((c >= '0' && c <= '9') || c == '.') {
            if (c == '4' && count == 0)
                continue;
            got[count++] = c;
        } else if (c == ' ' && count > 0) {
            break;
        }
    }
    std::memset(out, 0, sizeof out);
    std::memcpy(out, got, count);
    if (count >= 2) {
        out[7] = got[count - 2];
        out[8] = got[count - 1];
    }
    std::memset(out + 9, 0, sizeof out - 9);
}

uint32_t LeadingNumber(const char* s, size_t n)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n && s[i] >= '0' && s[i] <= '9'; ++i)
        v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    return v;
}

// ---------------------------------------------------------------------------------------------
// Crash handling. The handler runs on its own stack (a stack overflow is a crash too); its own
// steps use only what was made ready at start-up, with no allocation and no stdio. The time
// base, the register save and the reboot it ends with are the ones normal running uses.

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Room for the handler and the register save it ends with (which copies the whole image).
alignas(16) uint8_t g_crash_stack[1u << 20];
char g_logfile_path[4096];
char g_saved_path[4096];
pid_t g_main_pid = 0;
pid_t g_main_tid = 0;
bool g_crash_ready = false;
std::atomic<int> g_log_written {0};

void CopyPath(char (&dst)[4096], const std::string& path)
{
    dst[0] = '\0';
    if (path.size() < sizeof dst)
        std::memcpy(dst, path.c_str(), path.size() + 1);
}

void PrepareCrashHandling()
{
    if (g_crash_ready)
        return;
    CopyPath(g_logfile_path, Board_Path("/mnt/cfg/logfile"));
    CopyPath(g_saved_path, Board_Path("/mnt/cfg/saved.dat"));
    // The first backtrace() loads the unwinder; that must not happen inside the handler.
    void* frames[2];
    backtrace(frames, 2);
    g_main_pid = getpid();
    g_main_tid = static_cast<pid_t>(syscall(SYS_gettid));
    stack_t ss {};
    ss.ss_sp = g_crash_stack;
    ss.ss_size = sizeof g_crash_stack;
    sigaltstack(&ss, nullptr);
    g_crash_ready = true;
}

void WriteOut(const char* s)
{
    size_t n = std::strlen(s);
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, s, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

const char* CrashMessage(int sig)
{
    switch (sig) {
    case SIGSEGV: return "Invalid Memory Access Fault\n";
    case SIGBUS: return "Memory Alignment Fault\n";
    case SIGILL: return "Illegal Code execution\n";
    case SIGABRT: return "Buffer Overflow error\n";
    default: return "Erroneous Arithmetic Operation performed\n";
    }
}

// The reset after a crash saves the registers but is never an orderly shutdown: the next start
// must count the reset and must not take the register file as one saved on purpose.
[[noreturn]] void CrashReset()
{
    if (GPIOPtr)
        HwReg(RTC_PERSIST3) = HwReg(RTC_PERSIST3) & ~PS_ORDERLY;
    if (g_saved_path[0])
        unlink(g_saved_path);
    // The save may hang or fault on a damaged image; an armed watchdog still resets the board.
    Watchdog_RearmForPowerDown();
    AutoSaveRegisters();
    sync();
    if (GPIOPtr)
        Board_FlushRegs(GPIOPtr, BOARD_PINCTRL_SIZE);
    Board_Reboot();
}

// ---------------------------------------------------------------------------------------------
// Watchdog

std::atomic<bool> g_wd_open {false};

bool OpenWatchdog()
{
    if (!WatchDogDisable && !g_wd_open && Board_WatchdogOpen() == 0)
        g_wd_open = true;
    return g_wd_open;
}

// ---------------------------------------------------------------------------------------------
// Register control blocks

RegControlBlock g_pool_load[400];
RegControlBlock g_pool_mode1[64];
RegControlBlock g_pool_other[16];
RegControlBlock* g_pool = g_pool_other;
size_t g_pool_size = std::size(g_pool_other);
size_t g_pool_used = 0;

constexpr uint32_t kPseudoFirst = 992, kPseudoLast = 1023;
constexpr uint32_t kTransferBytes = 128;

void ApplySizeCode(RegControlBlock& r, uint16_t size, bool byte_form)
{
    if (byte_form && (size & 0x8000)) {
        r.bytes = size & 0x7F;
        r.width = static_cast<uint16_t>(8 * r.bytes);
        return;
    }
    const uint8_t f = size & 0x3F;
    const uint16_t kind = size & 0xC0;
    if (kind == 0xC0) {
        r.bytes = f;
        r.width = static_cast<uint16_t>(8 * f);
    } else {
        r.width = f;
        r.bytes = static_cast<uint8_t>((f + 7) / 8);
        if (kind == 0)
            r.bytes |= RCB_SIGN_EXTEND;
    }
}

void Target(RegControlBlock& r, uint32_t ref, uint16_t size, bool byte_form)
{
    ApplySizeCode(r, size, byte_form);
    r.base = ref;
    r.ref = ref;
    r.flag = ref == 1 ? 1 : 0;
}

RegControlBlock* Link(uint32_t ref, uint16_t size, bool byte_form)
{
    if (g_pool_used >= g_pool_size)
        return nullptr;
    RegControlBlock* r = &g_pool[g_pool_used++];
    *r = {};
    Target(*r, ref, size, byte_form);
    return r;
}

// Registers move at most the transfer buffer's bits.
uint32_t TransferBits(const RegControlBlock& r) { return std::min<uint32_t>(r.width, 8 * kTransferBytes); }

uint8_t* SrBytes(uint32_t n) { return plc_reg + 2 * SR_Word(n); }

constexpr size_t kClockBytes = 6;  // three clock words: second, minute, hour or day, month, year

// Pseudo-registers 1015-1017 and 1019-1021: address, mask and gateway of eth0 and eth1.
uint32_t& PseudoAddressField(uint32_t number)
{
    DprEnetConfig& c = Dpr_Configuration[number < 1018 ? 0 : 1];
    const uint32_t field = (number - 1015) % 4;
    return field == 0 ? c.ip : field == 1 ? c.mask : c.gateway;
}

void ReadPseudo(uint32_t number, uint8_t* buf)
{
    switch (number) {
    case 992:
    case 993:
        buf[0] = Dpr_Configuration[number - 992].dhcp;
        break;
    case 994:
    case 995:
        PutLe32(buf, Dpr_Configuration[number - 994].dns);
        break;
    case 996:
        PutLe16(buf, SR(208));
        break;
    case 1002:
        buf[0] = TarviServerState == TARVI_RUNNING;
        break;
    case 1003:
        buf[0] = user_details_list.count != 0;
        break;
    case 1005: {
        const int16_t zone = static_cast<int16_t>(SR(210));  // minutes, signed
        PutLe16(buf + 2, static_cast<uint16_t>(zone % 60));
        PutLe16(buf + 4, static_cast<uint16_t>(zone / 60));
        break;
    }
    case 1006:
        PutLe16(buf, SR(211));
        break;
    case 1007:
        std::memcpy(buf, SrBytes(212), kClockBytes);
        break;
    case 1008:
        std::memcpy(buf, SrBytes(215), kClockBytes);
        break;
    case 1010:
    case 1011:
    case 1012:
    case 1013:
        PutLe16(buf, SR(195 + (number - 1010)));
        break;
    case 1014:
        std::memcpy(buf, tinyImage + 32, 18);
        break;
    case 1018:
        std::memcpy(buf, tinyImage + 50, 18);
        break;
    case 1015:
    case 1016:
    case 1017:
    case 1019:
    case 1020:
    case 1021: {
        PutLe32(buf, PseudoAddressField(number));
        break;
    }
    case 1022:
        std::memcpy(buf, KernelRev, sizeof KernelRev);
        break;
    case 1023:
        PutLe32(buf, InitRdVer);
        break;
    default:
        break;
    }
}

bool IsWritablePseudo(uint32_t number)
{
    return (number >= 992 && number <= 1008) || (number >= 1014 && number <= kPseudoLast);
}

void WritePseudo(uint32_t number, const uint8_t* val, uint32_t count)
{
    switch (number) {
    case 992:
    case 993:
        Dpr_Configuration[number - 992].dhcp = val[0];
        break;
    case 994:
    case 995:
        Dpr_Configuration[number - 994].dns = GetLe32(val);
        break;
    case 1005: {
        const int minutes = static_cast<int16_t>(GetLe16(val + 2));
        const int hours = static_cast<int16_t>(GetLe16(val + 4));
        SR_Put(210, static_cast<uint16_t>(minutes + 60 * hours));
        UtcChanged = 1;
        break;
    }
    case 1006:
        SR_Put(211, GetLe16(val));
        break;
    case 1007:
    case 1008:
        std::memcpy(SrBytes(number == 1007 ? 212 : 215), val, std::min<size_t>(count, kClockBytes));
        UtcChanged = 1;
        break;
    case 1015:
    case 1016:
    case 1017:
    case 1019:
    case 1020:
    case 1021: {
        PseudoAddressField(number) = GetLe32(val);
        break;
    }
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Mailbox server and line termination

uint8_t g_channel_state[4];

void ServeChannel(uint8_t& state, uint8_t& request, uint8_t& ack, int32_t& result, CFCB& block, int (*load)())
{
    switch (state) {
    case 0:
        if (request != ack && load())
            state = 2;
        break;
    case 2:
        if (CFM_PollReq(&block, &result) == 4) {
            ack = request;
            state = 0;
        }
        break;
    default:
        state = 0;
        break;
    }
}

void ServeChannel(uint8_t& state, DpramChannel& ch, CFCB& block, int (*load)())
{
    ServeChannel(state, ch.request, ch.ack, ch.result, block, load);
}

// The termination relays latch: a 15-ms pulse on the "on" or "off" coil switches them, after
// which both coils are released.
struct TermPort {
    uint8_t sr_bit;  // in SR152
    uint8_t on_coil;
    uint8_t off_coil;
    bool settled;
    uint8_t applied;  // bit the relay was last switched to
    bool pulsing;
    uint8_t pulsed;   // bit being switched to by the running pulse
    uint16_t start;
};
TermPort g_term[2] = {
    {0x01, 0x10, 0x20, false, 0, false, 0, 0},
    {0x02, 0x40, 0x80, false, 0, false, 0, 0},
};
uint8_t g_term_control = 0;
constexpr uint16_t kTermPulseTicks = 150;

void TermStep(TermPort& p)
{
    const uint8_t bit = (SR(152) & p.sr_bit) ? 1 : 0;
    if (p.settled && bit == p.applied && !p.pulsing)
        return;
    const uint16_t now = static_cast<uint16_t>(FPGA_GetFrt());
    if (!p.pulsing) {
        const uint8_t coil = bit ? p.on_coil : p.off_coil;
        const uint8_t other = bit ? p.off_coil : p.on_coil;
        g_term_control = static_cast<uint8_t>((g_term_control | coil) & ~other);
        IoTermSet(g_term_control);
        p.pulsing = true;
        p.pulsed = bit;
        p.start = now;
    } else if (static_cast<uint16_t>(now - p.start) > kTermPulseTicks) {
        g_term_control = static_cast<uint8_t>(g_term_control & ~(p.on_coil | p.off_coil));
        IoTermSet(g_term_control);
        p.settled = true;
        p.applied = p.pulsed;
        p.pulsing = false;
    }
}

// ---------------------------------------------------------------------------------------------
// OEM sign-on table
//
// The table is configuration, kept in "/opt/zelmar/oem.cfg", one item per line; blank lines and
// lines starting with '#' are skipped:
//     product <row> <product code>
//     module <row> <module id> <model start> <model length> <sign-on text>
// Rows 0-3 belong to OEM codes 0-3 and row 4 to code 128. Numbers are decimal. The sign-on text
// is the rest of the line (at most 20 characters); the model name is the part of it that starts
// at character <model start> (from 0) and is <model length> long. A row keeps its first 11
// modules, in the order of the file.

constexpr int kOemRows = 5;
constexpr int kOemModules = 11;
constexpr size_t kOemTextLen = 20;

struct OemEntry {
    uint16_t module;
    char text[kOemTextLen + 1];
    uint8_t first;
    uint8_t length;
};

struct OemChoice {
    char text[kOemTextLen + 1] = "*Unknown*";
    uint8_t first = 0;
    uint8_t length = 9;
};

OemChoice OemLookup(uint16_t product, uint16_t module)
{
    OemChoice choice;
    const uint8_t code = crc_header[3];
    const unsigned row = code == 128 ? 4 : code;
    if (row >= kOemRows)
        return choice;
    FILE* f = std::fopen(Board_Path(OEM_SETTINGS).c_str(), "r");
    if (!f)
        return choice;
    bool have_product = false;
    unsigned row_product = 0;
    OemEntry entries[kOemModules];
    int count = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        line[std::strcspn(line, "\r\n")] = '\0';
        unsigned r, a, b, c;
        int text_at = -1;
        if (std::sscanf(line, "product %u %u", &r, &a) == 2) {
            if (r == row && !have_product) {
                have_product = true;
                row_product = a;
            }
        } else if (std::sscanf(line, "module %u %u %u %u %n", &r, &a, &b, &c, &text_at) == 4 && text_at > 0) {
            if (r != row || count == kOemModules || a > 0xFFFF || b > 255 || c > 255)
                continue;
            OemEntry& e = entries[count++];
            e.module = static_cast<uint16_t>(a);
            e.first = static_cast<uint8_t>(b);
            e.length = static_cast<uint8_t>(c);
            std::memset(e.text, 0, sizeof e.text);
            std::strncpy(e.text, line + text_at, kOemTextLen);
        }
    }
    std::fclose(f);
    if (!have_product || row_product != product)
        return choice;
    for (int i = 0; i < count; ++i)
        if (entries[i].module == module) {
            std::memcpy(choice.text, entries[i].text, sizeof choice.text);
            choice.first = entries[i].first;
            choice.length = entries[i].length;
            break;
        }
    return choice;
}

// ---------------------------------------------------------------------------------------------
// Routines kept for older callers

constexpr uint32_t kLastSr = 448;  // SR193 on are the ESR words
int g_pack_regs = 0;
uint16_t g_legacy_seg[6];
uint32_t g_bbr_next = 128;
uint32_t g_alarm_block = 0;
uint32_t g_alarm_len = 0;

uint32_t EvenUp(uint32_t n) { return n + (n & 1); }

}  // namespace

// =============================================================================================
// Start-up

void SYS_HardwareCheck()
{
    int fd = open(Board_Path("/mnt/cfg/TINYIMGE.BIN").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t r = read(fd, tinyImage, sizeof tinyImage);
        (void)r;
        close(fd);
        PutLe16(tinyImage + 4, 24);
    } else {
        // Without its identity image a board still has the addresses it was made with, where
        // the board keeps them apart (the simulated board does).
        uint8_t mac[6];
        for (int n = 0; n < 2; ++n)
            if (Board_FactoryMac(n, mac))
                std::memcpy(tinyImage + 8 + 6 * n, mac, sizeof mac);
    }
    Etn_SetMacId(tinyImage + 8, 0);
    if (tinyImage[15] != 0)
        Etn_SetMacId(tinyImage + 14, 1);

    for (const char* line : kStartupShellLines)
        Board_Shell(line);

    fd = open(Board_Path("/sys/class/graphics/fbcon/cursor_blink").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        const char off = 0;
        ssize_t w = write(fd, &off, 1);
        (void)w;
        close(fd);
    }

    char text[4096];
    ParseKernelRev(text, ReadBoardFile("/dev/shm/rev.txt", text, sizeof text), KernelRev);
    InitRdVer = LeadingNumber(text, ReadBoardFile("/usr/version", text, sizeof text));

    SR_Put(200, static_cast<uint16_t>(InitRdVer));
    std::memcpy(SrBytes(201), KernelRev, 10);
}

// The board kernel sends signal 44 on power failure to the process whose id was written to
// "/proc/powerdown".
void GPIOInit()
{
    GPIOPtr = Board_MapRegs(BOARD_PINCTRL_BASE, BOARD_PINCTRL_SIZE);
    if (!GPIOPtr) {
        std::printf("GPIO map failed\n");
        g_scratch_gpio[BOARD_GPIO_DIN0 / 4] = 0xFFFFFFFF;
        g_scratch_gpio[BOARD_GPIO_DIN1 / 4] = 0xFFFFFFFF;
        GPIOPtr = g_scratch_gpio;
    }
    ApplyRegUpdates(kPinSetup, std::size(kPinSetup));

    struct sigaction sa {};
    sa.sa_handler = PowerDownSignaled;
    sigemptyset(&sa.sa_mask);
    sigaction(44, &sa, nullptr);
    char line[64];
    const int pid = static_cast<int>(getpid());
    std::snprintf(line, sizeof line, "echo %d > /proc/powerdown", pid);
    Board_Shell(line);
    ApplyRegUpdates(kPinSetupAfterPowerFail, std::size(kPinSetupAfterPowerFail));
}

void PowerDownSignaled(int) { PowerdownSignal = 1; }

int SYS_Init(const char** product)
{
    std::snprintf(productId, sizeof productId, "Controller: %.5s", kFirmwareVersion);
    if (product)
        *product = productId;
    SR_Put(37, kProductCode);
    PrepareCrashHandling();
    struct sigaction sa {};
    sa.sa_handler = ExceptionISR;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK;
    for (int s : kCrashSignals)
        sigaction(s, &sa, nullptr);
    return fwload_set_def ? 1 : 0;
}

int Oem_GetSignon(const char** product, uint16_t product_code, uint16_t module_id)
{
    const OemChoice c = OemLookup(product_code, module_id);
    std::memcpy(productId, c.text, sizeof c.text);
    if (product)
        *product = productId;
    return static_cast<int>(std::strlen(productId));
}

void Oem_GetModel(uint8_t* dst, uint16_t product_code, uint16_t module_id)
{
    constexpr size_t kModelMax = 10;
    const OemChoice c = OemLookup(product_code, module_id);
    size_t n = 0;
    if (c.first < kOemTextLen)
        n = std::min({static_cast<size_t>(c.length), kModelMax, kOemTextLen - c.first});
    std::memcpy(dst, c.text + c.first, n);
    if (n < kModelMax)
        dst[n] = 0;
}

// =============================================================================================
// Crash handling and resets

int GenLogFile()
{
    PrepareCrashHandling();
    if (!g_logfile_path[0])
        return 0;
    int fd = open(g_logfile_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    fchmod(fd, 0600);
    void* frames[32];
    const int n = backtrace(frames, 32);
    backtrace_symbols_fd(frames, n, fd);
    fdatasync(fd);
    close(fd);
    return 1;
}

void ExceptionISR(int sig)
{
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    if (g_main_pid == getpid() && tid != g_main_tid) {
        // Another thread failed: its own back trace is the one worth keeping, but the countdown
        // belongs to the main thread, so that the main loop stops for it.
        if (!g_log_written.exchange(1))
            GenLogFile();
        syscall(SYS_tgkill, getpid(), g_main_tid, sig);
        for (;;)
            pause();
    }
    Enable_Interrupt(0);
    if (!g_log_written.exchange(1))
        GenLogFile();
    WriteOut("System Exception Occurred\n");
    WriteOut(CrashMessage(sig));
    StopWatchdog();

    int count = 59;
    uint32_t mark = FPGA_GetFrt();
    while (count > 0) {
        TimerISR();
        SYS_SetStatusLeds(12, 12);
        if (FPGA_GetFrt() - mark >= kTicksPerSecond) {
            mark += kTicksPerSecond;
            --count;
            char line[] = "Reset in:00\n";
            line[9] = static_cast<char>('0' + count / 10);
            line[10] = static_cast<char>('0' + count % 10);
            WriteOut(line);
        }
    }
    CrashReset();
}

void SYS_WarmReset()
{
    if (GPIOPtr)
        HwReg(RTC_PERSIST3) = PS_ORDERLY;
    AutoSaveRegistersMarked();
    sync();
    if (GPIOPtr)
        Board_FlushRegs(GPIOPtr, BOARD_PINCTRL_SIZE);
    Board_Reboot();
}

void SYS_VDG()
{
    DeleteProgram();
    DelAutoRegFile();
    ClrRegFile();
    sync();
    if (GPIOPtr)
        Board_FlushRegs(GPIOPtr, BOARD_PINCTRL_SIZE);
    Board_Reboot();
}

// =============================================================================================
// Watchdog. The real device's habit of handing out descriptor 6 (which the old code dodged by
// reopening) has no counterpart here: the board layer owns the descriptor.

void StartWatchdog()
{
    if (OpenWatchdog())
        Board_WatchdogSetTimeout(5);
}

void StopWatchdog()
{
    if (!g_wd_open)
        return;
    Board_WatchdogWrite('V');
    Board_WatchdogClose();
    g_wd_open = false;
}

int TickleWatchdogReal() { return g_wd_open ? Board_WatchdogWrite('w') : -1; }

void set_watchdog_time(int seconds)
{
    if (g_wd_open)
        Board_WatchdogSetTimeout(seconds);
}

void Watchdog_RearmForPowerDown()
{
    if (OpenWatchdog())
        Board_WatchdogSetTimeout(60);
}

int SYS_WatchdogTimeLeft() { return g_wd_open ? Board_WatchdogTimeLeft() : -1; }

// =============================================================================================
// Battery and board options

// SR196 is the power controller's battery state (3, 7 and 10 are its fault states), SR198 the
// battery voltage in millivolts.
int SYS_BattTest()
{
    const uint16_t state = SR(196);
    if (state == 3 || state == 7 || state == 10 || SR(198) <= 3000)
        return 0;
    return 1;
}

void SYS_MenuOption(int option, int on)
{
    if (!GPIOPtr)
        return;
    if (option == 0)
        HwReg(on ? 0x80018734 : 0x80018738) = 0x4000;       // bank 3 pin 14
    else if (option == 1)
        HwReg(on ? 0x80018724 : 0x80018728) = 0x08000000;   // bank 2 pin 27
}

// =============================================================================================
// Register control blocks

void Sys_PowerUp()
{
    std::memset(tinyImage, 0, sizeof tinyImage);
    std::memset(KernelRev, 0, sizeof KernelRev);
    InitRdVer = 0;
    std::memset(productId, 0, sizeof productId);
    // The board's power-up has disarmed the watchdog itself.
    g_wd_open = false;
    std::memset(g_channel_state, 0, sizeof g_channel_state);
    for (TermPort& p : g_term) {
        p.settled = false;
        p.applied = 0;
        p.pulsing = false;
        p.pulsed = 0;
        p.start = 0;
    }
    g_term_control = 0;
    SYS_ResetRCBs(-1);
    g_pack_regs = 0;
    std::memset(g_legacy_seg, 0, sizeof g_legacy_seg);
    g_bbr_next = 128;
    g_alarm_block = 0;
    g_alarm_len = 0;
}

void SYS_ResetRCBs(int mode)
{
    switch (mode) {
    case 0:
        g_pool = g_pool_load;
        g_pool_size = std::size(g_pool_load);
        break;
    case 1:
        g_pool = g_pool_mode1;
        g_pool_size = std::size(g_pool_mode1);
        break;
    default:
        g_pool = g_pool_other;
        g_pool_size = std::size(g_pool_other);
        break;
    }
    g_pool_used = 0;
}

RegControlBlock* SYS_LinkReg(uint32_t ref, uint16_t size) { return Link(ref, size, true); }
RegControlBlock* SYS_32LinkReg(uint32_t ref, uint16_t size) { return Link(ref, size, false); }

void SYS_ChgLink(RegControlBlock* rcb, uint32_t ref, uint16_t size)
{
    if (rcb)
        Target(*rcb, ref, size, true);
}

void SYS_ModLink(RegControlBlock* rcb, uint32_t offset)
{
    if (rcb)
        rcb->ref = rcb->base + offset;
}

void SYS_InitRogueRCB(RegControlBlock* rcb, uint32_t base)
{
    if (rcb)
        rcb->base = base;
}

void SYS_WriteRogueRCB(const RegControlBlock* rcb, uint32_t offset, uint32_t bits, const void* src)
{
    if (!rcb || !src)
        return;
    PlcReg_Set(rcb->base + offset, src, bits <= 1 ? bits : (bits + 7) / 8 * 8);
}

void SYS_ReadReg(void* dst, const RegControlBlock* rcb, uint32_t len)
{
    if (!rcb || !dst)
        return;
    uint8_t buf[kTransferBytes] = {};
    if (rcb->ref >= kPseudoFirst && rcb->ref <= kPseudoLast)
        ReadPseudo(rcb->ref, buf);
    else
        PlcReg_Get(buf, rcb->ref, TransferBits(*rcb));
    auto* out = static_cast<uint8_t*>(dst);
    const uint32_t n = std::min<uint32_t>(rcb->bytes & 0x7F, len);
    std::memcpy(out, buf, n);
    const bool extend = (rcb->bytes & RCB_SIGN_EXTEND) && n > 0 && (buf[n - 1] & 0x80);
    std::memset(out + n, extend ? 0xFF : 0, len - n);
}

void SYS_WriteReg(const RegControlBlock* rcb, const void* src, uint32_t len)
{
    if (!rcb || !src)
        return;
    uint8_t val[kTransferBytes] = {};
    const uint32_t count = rcb->bytes & 0x7F;
    const uint32_t n = std::min(count, len);
    std::memcpy(val, src, n);
    const bool extend = (rcb->bytes & RCB_SIGN_EXTEND) && n > 0 && (val[n - 1] & 0x80);
    std::memset(val + n, extend ? 0xFF : 0, count - n);
    if (IsWritablePseudo(rcb->ref))
        WritePseudo(rcb->ref, val, count);
    else
        PlcReg_Set(rcb->ref, val, TransferBits(*rcb));
}

void SYS_LoadRCBs() {}

// =============================================================================================
// Battery-backed block and stored-block memory

void SYS_ReadCmd(void* dst, uint32_t offset, uint32_t len)
{
    if (!dst || offset >= PLC_BBRAM_SIZE)
        return;
    std::memcpy(dst, bbram + offset, std::min(len, PLC_BBRAM_SIZE - offset));
}

void SYS_WriteCmd(const void* src, uint32_t offset, uint32_t len)
{
    if (!src || offset >= PLC_BBRAM_SIZE || len == 0)
        return;
    std::memcpy(bbram + offset, src, std::min(len, PLC_BBRAM_SIZE - offset));
    SaveBBRAMFile();
}

void SYS_BlockErase(void* block, uint32_t len)
{
    if (block)
        std::memset(block, 0xFF, std::min<uint32_t>(len, 1024));
}

void SYS_FlashWrite(const void* src, void* dst, uint32_t words)
{
    if (src && dst)
        std::memcpy(dst, src, 2 * static_cast<size_t>(words));
}

void SYS_GetMACID(uint8_t* dst)
{
    if (dst)
        std::memcpy(dst, tinyImage, sizeof tinyImage);
}

// =============================================================================================
// Mailbox server and line termination

void SYS_Update()
{
    DpramFileChannel& f = dpram.file;
    ServeChannel(g_channel_state[0], f.request, f.ack, f.result, tCFCB[CFCB_DPRAM], CFM_LoadDpramReq);
    ServeChannel(g_channel_state[1], dpram.logger, tCFCB[CFCB_LOGGER], CFM_LoadLoggerReq);
    ServeChannel(g_channel_state[2], dpram.email, tCFCB[CFCB_EMAIL], CFM_LoadEmailReq);
    ServeChannel(g_channel_state[3], dpram.dbglog, tCFCB[CFCB_DBGLOG], CFM_LoadDBGLoggerReq);
    SYS_ExtendedOption();
}

void SYS_ExtendedOption()
{
    TermStep(g_term[0]);
    TermStep(g_term[1]);
}

void SYS_Wait(uint32_t n)
{
    const uint64_t ms = static_cast<uint64_t>(n) * 10;
    Delay(ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms));
}

// =============================================================================================
// Routines kept for older callers

int SYS_Test(int n)
{
    if (n == 1)
        for (;;)
            pause();
    return 0;
}

void SYS_Contrast(int) {}
void LogicTickleWatchdog() {}
int SYS_GetModel() { return 0; }
uint16_t SYS_RunMode() { return SR(5); }

int SYS_PackRegs(int pack)
{
    const int old = g_pack_regs;
    g_pack_regs = pack;
    return old;
}

uint16_t SYS_ReadSys(uint32_t n) { return n >= 1 && n <= kLastSr ? SR(n) : 0; }

void SYS_WriteSys(uint32_t n, uint16_t value)
{
    if (n < 1 || n > kLastSr)
        return;
    uint8_t v[2];
    PutLe16(v, value);
    PlcReg_Set(n <= 192 ? SR_Ref(n) : REF_ESR_FIRST + (n - 193) * 16, v, 16);
}

uint16_t SYS_ReadSeg(uint32_t index) { return index < std::size(g_legacy_seg) ? g_legacy_seg[index] : 0; }

void SYS_WriteSeg(uint32_t index, uint16_t value)
{
    if (index < std::size(g_legacy_seg))
        g_legacy_seg[index] = value;
}

void SYS_InitBBR() { g_bbr_next = 128; }

uint32_t SYS_AllocBBR(uint32_t size)
{
    const uint32_t at = g_bbr_next;
    g_bbr_next += EvenUp(size);
    return at;
}

uint32_t SYS_ExpandBBR(uint32_t size)
{
    g_bbr_next += EvenUp(size);
    return g_bbr_next;
}

void SYS_LoadAlarmRcb(uint32_t block, uint32_t len)
{
    g_alarm_block = block;
    g_alarm_len = (len + 7) / 8 * 8;
}

RegControlBlock* SYS_InitRTC() { return SYS_LinkReg(SR_Ref(44), 0x8000 | 14); }

// The battery-backed block ends at byte 32; nothing lies at 128 and beyond to clear.
void SYS_ClearCmd() {}

int SYS_ValidateParmTbl(const uint8_t* table)
{
    if (!table || GetLe16(table) != 8)
        return 0;
    return crc16(table + 4, 8) == GetLe16(table + 2) ? 1 : 0;
}

