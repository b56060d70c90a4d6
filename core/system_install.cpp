// Firmware installer: the installer mode (boot stream, UBI volumes, firmware file, MAC addresses,
// OEM code and update package from a medium on /mnt/USB), the LOAD-button update from the SD
// card, and the MAC-address pool of "MACIDS.TXT".
//
// Every step is a fixed command line; what the medium brings (file names of the fixed list, the
// update package's script) is data: the script is checked whole before any of it runs, and a
// command that exits with a failure fails its step.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board/board.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/system.h"
#include "core/timer.h"

#ifndef PLC_MAC_OUI
// kOui takes these three bytes; only pool addresses and image slots starting with them count as
// carrying the prefix.
#define PLC_MAC_OUI 0x02, 0x00, 0x00  // the build's setting (CMake PLC_MAC_OUI)
#endif

// State of UpdateKernFirmApplic, one step per call: 4 looks at the medium, 5 does the work, and
// any other value reports the result and returns to 4.
uint16_t InstallMode = 4;

namespace {

constexpr uint8_t kOui[3] = {PLC_MAC_OUI};

// The first name present wins, so with both mfw100n and mfw400 on the medium, mfw100n is the one
// copied.
constexpr const char* kFirmwareFiles[] = {"mfw100n", "mfw100",  "mfw100c", "mfw100j", "mfw100d",
                                          "mfw200",  "mfw200c", "mfw200j", "mfw300",  "mfw300c",
                                          "mfw300j", "mfw400",  "mfw400c", "mfw400j"};
// Tried in order, each partition before its whole device; the first that opens is used.
constexpr const char* kDevices[] = {"/dev/mmcblk0p1", "/dev/mmcblk0", "/dev/sda1", "/dev/sda"};
// Each line runs only after the previous one succeeded: re-create the UBI device, make three
// volumes, fill volumes 0 to 2 from the medium (their numbers follow the order of the ubimkvol
// lines), then mount firm and cfg again.
constexpr const char* kUbiLines[] = {
    "ubidetach /dev/ubi_ctrl -d 0",
    "ubiformat /dev/mtd1 -q",
    "ubiattach /dev/ubi_ctrl -d 0 -m 1",
    "ubimkvol /dev/ubi0 -N rootfs1 -s 26MiB",
    "ubimkvol /dev/ubi0 -N firm -s 13MiB",
    "ubimkvol /dev/ubi0 -N cfg -s 64MiB",
    "ubiupdatevol /dev/ubi0_0 /mnt/USB/vdinit.ufs",
    "ubiupdatevol /dev/ubi0_1 /mnt/USB/vdfirm.ufs",
    "ubiupdatevol /dev/ubi0_2 /mnt/USB/vdcfg.ufs",
    "mount -t ubifs ubi0:firm /mnt/firm",
    "mount -t ubifs ubi0:cfg /mnt/cfg",
};

// Bits of the need/done masks and of update_flags/update_status; kNothing is reported when no step
// was done.
constexpr uint32_t kBoot = 0x01, kVolumes = 0x02, kFirmware = 0x04, kMacs = 0x10, kMedium = 0x20,
                   kDefaultPgm = 0x40, kNothing = 0x80;

// A value of 0 lets StartLeds start a child, so at most one runs; StopLeds kills and reaps only a
// positive id but always clears it to 0.
int led_child = 0;

void SleepMs(long ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// A command line of the installer; false when it could not run or exited with a failure.
bool Run(const std::string& line)
{
    const int rc = Board_Shell(line.c_str());
    if (rc == 0)
        return true;
    std::printf("Installer: \"%s\" failed (%d)\n", line.c_str(), rc);
    std::fflush(stdout);
    Board_Record("installer: failed: %s", line.c_str());
    return false;
}

// Up to size bytes of a file of this machine: the count, or -1 when it does not open.
long ReadHost(const std::string& host, char* buffer, size_t size)
{
    const int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t got = 0;
    // Stops at size bytes, at end of file or at a read error, returning what it got; -1 means only
    // that open failed.
    for (ssize_t n; got < size && (n = read(fd, buffer + got, size - got)) > 0;)
        got += static_cast<size_t>(n);
    close(fd);
    return static_cast<long>(got);
}

bool Exists(const std::string& board_path)
{
    struct stat st {};
    return stat(Board_MediumPath(board_path).c_str(), &st) == 0;
}

const char* MediumDevice()
{
    for (const char* d : kDevices)
        if (Board_DeviceOpens(d))
            return d;
    return nullptr;
}

// The first firmware file of the list on the medium mounted at dir, empty when none.
std::string FirmwareFile(const std::string& dir)
{
    for (const char* name : kFirmwareFiles)
        if (Exists(dir + "/" + name))
            return name;
    return "";
}

// SR(200) equal to 1 selects vd3m, and any other value the plain firmware name, for both the
// installer and the LOAD update.
std::string FirmwareDestination() { return SR(200) == 1 ? "/mnt/firm/vd3m" : "/mnt/firm/firmware"; }

void StartLeds()
{
    if (!led_child)
        led_child = SetStatusLeds_fork();
}

void StopLeds()
{
    if (led_child > 0) {
        kill(led_child, SIGKILL);
        waitpid(led_child, nullptr, 0);
    }
    led_child = 0;
}

void WipeProgramFiles()
{
    DeleteProgram();
    DelAutoRegFile();
    ClrRegFile();
}

// Nothing happens when GPIOPtr is null; otherwise both persistent registers are set and the block
// is flushed through Board_FlushRegs.
void SetOrderlyReset()
{
    if (!GPIOPtr)
        return;
    HwReg(RTC_PERSIST3) = PS_ORDERLY;
    HwReg(RTC_PERSIST4) = 0;
    Board_FlushRegs(GPIOPtr, BOARD_PINCTRL_SIZE);
}

// Writes a whole file below the board root (created with mode 0600, synced); false on a failure.
bool WriteWhole(const std::string& host, const void* data, size_t size)
{
    // Mode 0600 applies only to a new file and O_TRUNC empties an existing one; a short write is a
    // failure, and fsync and close are still tried after it.
    const int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = write(fd, data, size) == static_cast<ssize_t>(size);
    ok = fsync(fd) == 0 && ok;
    return close(fd) == 0 && ok;
}

// The OEM code of "oeminfo.txt" (one to three digits, at most 255) into "/mnt/cfg/oeminfo".
void StoreOemCode(const std::string& dir)
{
    // At most seven bytes are read into eight, which keeps a NUL for strspn. Example: 42 followed
    // by CR LF gives n 4, digits 2, two blank bytes and value 42, written as one raw byte; 256
    // fails the limit and 0042 the digit count.
    char text[8] = {};
    const long n = ReadHost(Board_MediumPath(dir + "/oeminfo.txt"), text, sizeof text - 1);
    if (n <= 0)
        return;
    size_t digits = 0;
    while (digits < static_cast<size_t>(n) && std::isdigit(static_cast<unsigned char>(text[digits])))
        ++digits;
    const bool rest_blank = std::strspn(text + digits, "\r\n \t") == static_cast<size_t>(n) - digits;
    const int value = digits ? std::atoi(std::string(text, digits).c_str()) : -1;
    if (digits < 1 || digits > 3 || !rest_blank || value > 255) {
        std::printf("Installer: oeminfo.txt does not hold an OEM code\n");
        return;
    }
    const uint8_t code = static_cast<uint8_t>(value);
    if (!WriteWhole(Board_Path("/mnt/cfg/oeminfo"), &code, 1))
        std::printf("Installer: /mnt/cfg/oeminfo not written\n");
}

// The update package of a medium mounted at dir: unpacked, its script checked whole, then run.
bool RunUpdatePackage(const std::string& dir)
{
    // Mount, unpack directory, unzip, in that order; a failure ends the package before any of the
    // script is read.
    if (!Run("mount -t ubifs ubi0:rootfs1 /mnt/rwfs") || !Run("mkdir /dev/shm/update") ||
        !Run("unzip " + dir + "/update.init -d /dev/shm/update"))
        return false;
    std::string script;
    char buffer[4096];
    // Read in 4096-byte chunks at a growing offset until Board_ReadFile returns 0 or less.
    for (long n, at = 0; (n = Board_ReadFile("/dev/shm/update/path.info", buffer, sizeof buffer, at)) > 0; at += n)
        script.append(buffer, static_cast<size_t>(n));
    std::vector<std::string> lines;
    std::string why;
    if (!InstallScriptCheck(script.data(), script.size(), lines, why)) {
        std::printf("Installer: update script refused, nothing of it ran: %s\n", why.c_str());
        Board_Record("installer: update script refused: %s", why.c_str());
        return false;
    }
    // The first failing line stops the rest; lines that already ran stay done.
    for (const std::string& line : lines)
        if (!Run(line))
            return false;
    return true;
}

// The end of the installer mode, for ever: the failure pattern, or the flash count of the last
// address result followed by two dark seconds.
[[noreturn]] void ShowForEver(bool failed, int flashes)
{
    // On failure, TimerISR and a fixed LED pattern every 10 ms, for ever. Otherwise the loop waits
    // for Flashcount to read 0, at most 100000 passes of 10 ms, then calls SYS_SetStatusLeds(0,
    // 0), sleeps 2 s and repeats.
    for (;;) {
        if (failed) {
            TimerISR();
            SYS_SetStatusLeds(0xC, 0xC);
            SleepMs(10);
            continue;
        }
        Flashcount = static_cast<uint8_t>(flashes);
        for (int i = 0; i < 100000 && Flashcount != 0; ++i) {
            TimerISR();
            SleepMs(10);
        }
        SYS_SetStatusLeds(0, 0);
        SleepMs(2000);
    }
}

void WaitForLoadRelease()
{
    // A fixed 3 s first, then LOAD is polled every 10 ms until it is released, at most 100000
    // polls.
    SleepMs(3000);
    for (int i = 0; i < 100000 && (ButtonSample() & BUTTON_LOAD); ++i)
        SleepMs(10);
}

// ---- the update script ------------------------------------------------------------------------

constexpr size_t kLineMax = 200;
// Script paths must lie strictly below one of these; the closing slash keeps /mnt/cfgx from
// matching.
constexpr const char* kScriptRoots[] = {"/dev/shm/update/", "/mnt/rwfs/", "/mnt/firm/", "/mnt/cfg/", "/mnt/USB/"};

// Absolute, no .. anywhere, no //, only letters, digits and / . _ + -, with at least one character
// after a root: /mnt/cfg/a.txt passes, /mnt/cfg/ and /tmp/x do not. No quote passes, so a name
// cannot close the quotes CheckLine adds.
bool CheckedPath(const std::string& p)
{
    if (p.empty() || p[0] != '/' || p.find("..") != std::string::npos || p.find("//") != std::string::npos)
        return false;
    for (char c : p)
        if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("/._+-", c))
            return false;
    for (const char* root : kScriptRoots)
        if (p.compare(0, std::strlen(root), root) == 0 && p.size() > std::strlen(root))
            return true;
    return false;
}

struct ScriptForm {
    const char* verb;
    const char* options;  // the options it may take, each a single word
    int paths;            // path arguments after the options (-1: one or more)
    bool mode;            // an octal mode comes first
};
// sync takes no option and no name; chmod takes no option, then a mode and one name; rm and mkdir
// take one or more names.
constexpr ScriptForm kScriptForms[] = {
    {"cp", "-a -r -f -p", 2, false}, {"mv", "-f", 2, false},  {"rm", "-f -r -rf", -1, false},
    {"mkdir", "-p", -1, false},      {"chmod", "", 1, true}, {"ln", "-s -sf", 2, false},
    {"sync", "", 0, false},
};

// Exact match against the space-separated list, so -r does not accept -rf.
bool HasOption(const char* options, const std::string& word)
{
    for (const char* p = options; *p;) {
        const size_t n = std::strcspn(p, " ");
        if (word.size() == n && word.compare(0, n, p, n) == 0)
            return true;
        p += n + (p[n] ? 1 : 0);
    }
    return false;
}

// One script line as the command line to run (each path in single quotes); empty with why set
// when the line is not one of the allowed forms.
std::string CheckLine(const std::string& line, std::string& why)
{
    std::vector<std::string> words;
    for (size_t i = 0; i < line.size();) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t')
            ++j;
        if (j > i)
            words.push_back(line.substr(i, j - i));
        i = j;
    }
    if (words.empty())
        return "";
    const ScriptForm* form = nullptr;
    for (const ScriptForm& f : kScriptForms)
        if (words[0] == f.verb)
            form = &f;
    if (!form) {
        why = "not an allowed command: " + words[0];
        return "";
    }
    std::string out = form->verb;
    size_t k = 1;
    // Only the leading words that start with - are options; a later one reaches CheckedPath, which
    // refuses it.
    while (k < words.size() && words[k][0] == '-') {
        if (!HasOption(form->options, words[k])) {
            why = "option not allowed: " + words[k];
            return "";
        }
        out += " " + words[k++];
    }
    if (form->mode) {
        const std::string& m = k < words.size() ? words[k] : "";
        // Three or four octal digits such as 755 or 0644; a missing mode fails.
        if (m.size() < 3 || m.size() > 4 || m.find_first_not_of("01234567") != std::string::npos) {
            why = "not an octal mode: " + m;
            return "";
        }
        out += " " + m;
        ++k;
    }
    // Example: cp -a /mnt/USB/a /mnt/rwfs/b leaves k at 2 and paths at 2, as cp needs.
    const size_t paths = words.size() - k;
    if ((form->paths >= 0 && paths != static_cast<size_t>(form->paths)) || (form->paths < 0 && paths == 0)) {
        why = "wrong number of names for " + words[0];
        return "";
    }
    for (; k < words.size(); ++k) {
        if (!CheckedPath(words[k])) {
            why = "name not allowed: " + words[k];
            return "";
        }
        out += " '" + words[k] + "'";
    }
    return out;
}

// ---- MAC addresses ----------------------------------------------------------------------------

bool ImageHasOui(const uint8_t* image, int n) { return std::memcmp(image + 8 + 6 * n, kOui, 3) == 0; }

// Low four bytes of an address held least significant first, the way convert_MACSTR_MACINT leaves
// it.
uint32_t LowFour(const uint8_t* le) { return le[0] | le[1] << 8 | le[2] << 16 | static_cast<uint32_t>(le[3]) << 24; }

}  // namespace

// Lines end only at CR; LF, tab and every other byte below 0x20 are dropped, so text with bare LF
// endings forms one line. The first refused line returns false and leaves the lines gathered so
// far.
bool InstallScriptCheck(const char* text, size_t size, std::vector<std::string>& lines, std::string& why)
{
    lines.clear();
    std::string line;
    bool too_long = false;
    for (size_t i = 0; i <= size; ++i) {
        const char c = i < size ? text[i] : '\r';
        if (c == '\r' || (i == size && !line.empty())) {
            // A character arriving after 200 are held marks the line: 200 characters pass, 201
            // fail.
            if (too_long) {
                why = "a line longer than 200 characters";
                return false;
            }
            if (!line.empty()) {
                const std::string checked = CheckLine(line, why);
                // An empty result with why set is a refusal; with why empty, it is a blank line to
                // skip.
                if (checked.empty() && !why.empty())
                    return false;
                if (!checked.empty())
                    lines.push_back(checked);
            }
            line.clear();
            too_long = false;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20)
            continue;
        if (line.size() == kLineMax)
            too_long = true;
        else
            line += c;
    }
    return true;
}

void convert_BYTE_ASCIIHEX(char* text, uint8_t value)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    text[0] = kHex[value >> 4];
    text[1] = kHex[value & 15];
}

// The first pair goes to bytes[5], so bytes ends up least significant first. Returns 1 only when
// the top three bytes equal kOui, and 0 for a bad pair, a missing colon or another prefix.
int convert_MACSTR_MACINT(const char* text, uint8_t* bytes)
{
    for (int i = 0; i < 6; ++i) {
        const char* p = text + 3 * i;
        if (!std::isxdigit(static_cast<unsigned char>(p[0])) || !std::isxdigit(static_cast<unsigned char>(p[1])) ||
            (i < 5 && p[2] != ':'))
            return 0;
        const char hex[3] = {p[0], p[1], 0};
        bytes[5 - i] = static_cast<uint8_t>(std::strtoul(hex, nullptr, 16));
    }
    return bytes[5] == kOui[0] && bytes[4] == kOui[1] && bytes[3] == kOui[2] ? 1 : 0;
}

// Gives image slot n, the six bytes at offset 8 + 6n, the pool's next address. The pool holds next
// at offset 0 and last at offset 19, hence at least 36 bytes. Results: 5 no pool, 4 pool
// unreadable, 2 pool used up, 3 write or read-back failed, 0 done. A slot already carrying kOui
// takes no address, and the image is written unchanged.
int SaveMACID(uint8_t* image, int n)
{
    const std::string pool = Board_MediumPath("/mnt/USB/MACIDS.TXT");
    char text[129] = {};
    const long size = ReadHost(pool, text, 128);
    if (size < 0)
        return 5;
    uint8_t next[6], last[6];
    if (size < 36 || !convert_MACSTR_MACINT(text, next) || !convert_MACSTR_MACINT(text + 19, last))
        return 4;
    int result = 2;
    uint8_t copy[sizeof tinyImage];
    std::memcpy(copy, image, sizeof copy);
    const bool had_oui = ImageHasOui(image, n);
    // Nothing is taken once next passes last in its low four bytes; result stays 2.
    if (LowFour(next) <= LowFour(last) && !had_oui) {
        for (int i = 0; i < 6; ++i)
            copy[8 + 6 * n + i] = next[5 - i];
        // Adds one with carry over the low three bytes; a carry out of the third is dropped.
        for (int i = 0; i < 3 && ++next[i] == 0; ++i) {
        }
        // Rewrites hex pairs 3 to 6 of the first address: ...:00:00:FF becomes ...:00:01:00.
        for (int b = 3; b <= 6; ++b)
            convert_BYTE_ASCIIHEX(text + 3 * (b - 1), next[6 - b]);
        result = 3;
        // The removal is not checked; only a rewrite that reads back equal to text byte for byte
        // sets result to 0.
        Board_Shell("rm /mnt/USB/MACIDS.TXT");
        const std::string fresh = Board_MediumPath("/mnt/USB/MACIDS.TXT");
        char back[129] = {};
        if (WriteWhole(fresh, text, static_cast<size_t>(size)) && ReadHost(fresh, back, 128) == size &&
            std::memcmp(back, text, static_cast<size_t>(size)) == 0)
            result = 0;
    }
    const std::string tiny = Board_Path("/mnt/cfg/TINYIMGE.BIN");
    if (had_oui)
        return WriteWhole(tiny, image, sizeof copy) ? 0 : 3;
    if (result != 0)
        return result;
    if (!WriteWhole(tiny, copy, sizeof copy))
        return 3;
    std::memcpy(image, copy, sizeof copy);
    return 0;
}

// Every return goes through end, so all three outputs are set. Returns 0 when no device opens,
// otherwise 1 even after a failed step; the masks tell which steps were needed and done.
int InstallWork(uint32_t* needed, uint32_t* done, int* last_mac)
{
    uint32_t need = 0, did = 0;
    int mac_result = 0;
    const auto end = [&](int r) {
        *needed = need;
        *done = did;
        *last_mac = mac_result;
        return r;
    };
    StopWatchdog();
    const char* device = MediumDevice();
    if (!device)
        return end(0);
    // When mounting on /mnt/USB fails but the device opens, it is mounted read-write on /mnt/USB0,
    // while the steps below keep looking under /mnt/USB.
    Run("umount /mnt/USB0");
    Run("sync");
    if (!Run(std::string("mount ") + device + " /mnt/USB")) {
        if (!Board_DeviceOpens(device))
            return end(0);
        Run(std::string("mount ") + device + " /mnt/USB0");
        Run(std::string("mount -o remount,rw ") + device + " /mnt/USB0");
    }
    need |= kMedium;
    const std::string firmware = FirmwareFile("/mnt/USB");
    const std::string copy_line = "cp /mnt/USB/" + firmware + " " + FirmwareDestination();
    if (!firmware.empty())
        need |= kFirmware;
    // Volumes and addresses are needed only with a boot stream; volumes also need the three
    // images, ubiformat and a firmware file.
    if (Exists("/mnt/USB/vdkern.sb")) {
        need |= kBoot;
        if (Exists("/mnt/USB/vdinit.ufs") && Exists("/mnt/USB/vdfirm.ufs") && Exists("/mnt/USB/vdcfg.ufs") &&
            Exists("/usr/bin/ubiformat") && !firmware.empty())
            need |= kVolumes;
        if (Exists("/mnt/cfg/TINYIMGE.BIN") || Exists("/mnt/USB/MACIDS.TXT"))
            need |= kMacs;
    }
    StartLeds();

    if (need & kBoot) {
        // A failed erase only leaves kBoot undone; a failed kobs-ng after a good erase ends the
        // work at once.
        if (Run("flash_eraseall /dev/mtd0")) {
            if (!Run("kobs-ng init /mnt/USB/vdkern.sb"))
                return end(1);
            did |= kBoot;
        }
    }
    if (need & kVolumes) {
        uint8_t image[sizeof tinyImage];
        SYS_GetMACID(image);
        bool ok = Run("umount /mnt/firm") && Run("umount /mnt/cfg");
        for (const char* line : kUbiLines)
            ok = ok && Run(line);
        ok = ok && Run(copy_line);
        if (ok) {
            // The result for slot 0 is dropped; the result for slot 1 decides kMacs and is the
            // flash count shown.
            SaveMACID(image, 0);
            mac_result = SaveMACID(image, 1);
            if (mac_result == 0)
                did |= kMacs;
            StoreOemCode("/mnt/USB");
            SetOrderlyReset();
            WipeProgramFiles();
            if (Exists("/mnt/USB/update.init"))
                ok = RunUpdatePackage("/mnt/USB");
        }
        if (ok)
            did |= kVolumes;
    }
    // After the volume step, copy_line runs again; only this run sets kFirmware.
    if ((need & kFirmware) && Run(copy_line)) {
        did |= kFirmware;
        WipeProgramFiles();
    }
    Run("sync");
    return end(1);
}

void InstallBoot()
{
    std::printf("Installer mode\n");
    std::fflush(stdout);
    Board_Record("device: installer");
    uint32_t need = 0, done = 0;
    int mac = 0;
    InstallWork(&need, &done, &mac);
    // Any volumes, boot or firmware step that was needed but not done ends in the failure pattern.
    for (uint32_t bit : {kVolumes, kBoot, kFirmware}) {
        if ((need & bit) && !(done & bit)) {
            StopLeds();
            std::printf("Installer: failed (needed 0x%02X, done 0x%02X)\n", need, done);
            std::fflush(stdout);
            Board_Record("installer: failed, needed 0x%02X done 0x%02X", need, done);
            ShowForEver(true, 0);
        }
    }
    // A medium without vdkern.sb never needs kMacs, so it also ends in the flash display, with mac
    // still 0.
    if (!(need & kMacs) || !(done & kMacs)) {
        StopLeds();
        std::printf("Installer: done, MAC addresses not assigned (%d), needed 0x%02X done 0x%02X\n", mac, need, done);
        std::fflush(stdout);
        Board_Record("installer: done without MAC addresses (%d), needed 0x%02X done 0x%02X", mac, need, done);
        ShowForEver(false, mac);
    }
    Run("umount /mnt/USB0");
    Run("umount /mnt/firm");
    Run("umount /mnt/cfg");
    StopLeds();
    std::printf("Installer: done, needed 0x%02X done 0x%02X\n", need, done);
    std::fflush(stdout);
    Board_Record("installer: done, needed 0x%02X done 0x%02X", need, done);
    WaitForLoadRelease();
    SYS_WarmReset();
}

namespace {
uint32_t update_flags = 0;
uint32_t update_status = 0;
bool update_watchdog = false;  // the watchdog ran when the update stopped it
std::string update_copy;

bool ProcCmdlineUbifs()
{
    char text[1024] = {};
    const long n = Board_ReadFile("/proc/cmdline", text, sizeof text - 1);
    return n > 0 && std::strstr(text, "rootfstype=ubifs");
}
}  // namespace

// One step per call, returning 0 until the last. Step 4 looks at /mnt/USB0, notes whether the
// watchdog ran, stops it and starts the LEDs. Step 5 writes the boot stream or copies the
// firmware, warm-resetting after either. The last step restores the watchdog and returns the bits:
// only DEFAULT.PGM gives 0x40 | 0x20 = 0x60, and no device gives 0x80.
int UpdateKernFirmApplic()
{
    switch (InstallMode) {
    case 4: {
        update_status = 0;
        update_flags = 0;
        if (!MediumDevice()) {
            InstallMode = 6;
            return 0;
        }
        update_flags |= kMedium;
        const std::string firmware = FirmwareFile("/mnt/USB0");
        if (!firmware.empty()) {
            update_flags |= kFirmware;
            update_copy = "cp /mnt/USB0/" + firmware + " " + FirmwareDestination();
        }
        if (Exists("/mnt/USB0/vdkern.sb"))
            update_flags |= kBoot;
        if (Exists("/mnt/USB0/DEFAULT.PGM"))
            update_flags |= kDefaultPgm;
        update_watchdog = SYS_WatchdogTimeLeft() >= 0;
        StopWatchdog();
        StartLeds();
        InstallMode = 5;
        return 0;
    }
    case 5: {
        bool boot = (update_flags & kBoot) && Run("flash_eraseall /dev/mtd0") && Run("kobs-ng init /mnt/USB0/vdkern.sb");
        if (boot) {
            update_status |= kBoot;
            SetOrderlyReset();
            WipeProgramFiles();
            // The package runs only when the kernel command line contains rootfstype=ubifs, and
            // its result is not checked.
            if (ProcCmdlineUbifs() && Exists("/mnt/USB0/update.init"))
                RunUpdatePackage("/mnt/USB0");
            if ((update_flags & kFirmware) && Run(update_copy))
                update_status |= kFirmware;
            Run("sync");
            WaitForLoadRelease();
            SYS_WarmReset();
        }
        if ((update_flags & kFirmware) && Run(update_copy)) {
            update_status |= kFirmware;
            WipeProgramFiles();
            Run("sync");
            WaitForLoadRelease();
            SYS_WarmReset();
        }
        if (update_flags & kDefaultPgm)
            update_status |= kDefaultPgm;
        InstallMode = 6;
        return 0;
    }
    default: {
        StopLeds();
        if (update_watchdog)
            StartWatchdog();
        update_watchdog = false;
        // kNothing when no step was done; kMedium is added whenever a device was found.
        const int result = static_cast<int>((update_status ? update_status : kNothing) | (update_flags & kMedium));
        InstallMode = 4;
        return result;
    }
    }
}
