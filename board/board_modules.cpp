/*
 * Simulates the I/O modules of two slots for the board's I2C bus, shift chains, pin registers,
 * converter and SPI notes. Each Sim_* and Board_Module* call except the reset first runs
 * EnsureLoaded, which reads the configuration once, lets the modules settle and re-reads the
 * inputs file when it changed. The call is then routed to the present modules, logged, and
 * followed by FlushOutputs, which rewrites the outputs file only when marked dirty and its text
 * differs. All of this shares one lazily built State, which Board_ModulesReset rebuilds so the
 * next call loads everything again.
 */
#include "board/board_modules.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "board/board.h"
#include "board/board_gpio.h"
#include "board/sim_module.h"

namespace {

// Board_Path resolves these below the board root at each use.
constexpr const char* kConfigFile = "/sim/modules.conf";
constexpr const char* kInputFile = "/sim/modules.in";
constexpr const char* kOutputFile = "/sim/modules.out";
constexpr const char* kLogFile = "/modules.log";
// 4 << 20 is 4,194,304 bytes; size is checked before each write, so the file can pass the limit by
// one line.
constexpr off_t kLogLimit = 4 << 20;            // then the log moves to modules.log.1
constexpr double kInputPollSeconds = 0.02;      // how often a changed inputs file is noticed

enum class LogMode { Off, Changes, All };

// One per process, reached only through S(); Board_ModulesReset destroys and rebuilds it in place.
struct State {
    bool loaded = false;
    // A null entry is a slot that no configuration line filled.
    std::unique_ptr<sim::Module> slot[2];
    LogMode log_mode = LogMode::Changes;
    int log_fd = -1;
    std::map<std::string, std::string> last_answer;  // "changes" mode: key -> last answer
    // Read transfers put this byte in their log key, so a read after a different command byte
    // counts as a new event.
    std::map<uint8_t, uint8_t> last_command;         // first byte last written to each address
    // Starts true so the first flush writes the file.
    bool outputs_dirty = true;
    std::string outputs_text;
    // Negative means never checked, so the first poll always calls stat.
    double input_checked = -1;
    struct stat input_stat {};
    bool input_seen = false;
    uint8_t spi_header[4] = {};
    bool spi_header_pending = false;
    // All ones can never equal the masked values, so the first Sim_PinsChanged always logs the
    // pins.
    uint32_t pins_logged[2] = {0xFFFFFFFF, 0xFFFFFFFF};
};

State& S()
{
    static State s;
    return s;
}

// Host monotonic time, used only to pace input polling.
double RealSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

std::string Trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

std::vector<std::string> Words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string x; in >> x;)
        w.push_back(x);
    return w;
}

// Exact, case-sensitive match; anything else gives -1.
int SlotOf(const std::string& word)
{
    if (word == "slot0")
        return 0;
    if (word == "slot1")
        return 1;
    return -1;
}

// Opens the log lazily and rotates it when it is over the limit; rename replaces any earlier
// modules.log.1. A failed write loses the line.
void WriteLogLine(const std::string& line)
{
    State& s = S();
    if (s.log_mode == LogMode::Off)
        return;
    const std::string path = Board_Path(kLogFile);
    if (s.log_fd < 0)
        s.log_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (s.log_fd < 0)
        return;
    struct stat st {};
    if (fstat(s.log_fd, &st) == 0 && st.st_size > kLogLimit) {
        close(s.log_fd);
        rename(path.c_str(), (path + ".1").c_str());
        s.log_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (s.log_fd < 0)
            return;
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.6f ", sim::Seconds());
    const std::string text = stamp + line + "\n";
    ssize_t w = write(s.log_fd, text.data(), text.size());
    (void)w;
}

// "changes" mode keeps a line only when its answer differs from the last one under its key.
void LogKeyed(const std::string& key, const std::string& line, const std::string& answer)
{
    State& s = S();
    if (s.log_mode == LogMode::Changes) {
        // try_emplace stores the first answer under a key, so the first line for any key is always
        // written.
        auto [it, fresh] = s.last_answer.try_emplace(key, answer);
        if (!fresh) {
            if (it->second == answer)
                return;
            it->second = answer;
        }
    }
    WriteLogLine(line);
}

// For example {0x1a, 0x02} gives "1a 02"; b holds a space, two digits and the terminator.
std::string Hex(const uint8_t* data, uint32_t count)
{
    std::string out;
    char b[4];
    for (uint32_t i = 0; i < count; ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", data[i]);
        out += b;
    }
    return out;
}

// "12.5mV" gives 12.5 with unit "mV"; "0x10" gives 16 with an empty unit; "abc" consumes nothing,
// so ok is false.
sim::Value ParseValue(const std::string& text, bool* ok)
{
    sim::Value v;
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0)
        v.number = static_cast<double>(std::strtoul(start, &end, 16));
    else
        v.number = std::strtod(start, &end);
    *ok = end != start && errno == 0 && std::isfinite(v.number);
    v.unit = Trim(end ? end : "");
    return v;
}

// Each line of a board file with its number, without its comment, skipping empty ones.
template <class Fn>
void ForEachLine(const char* board_path, Fn fn)
{
    std::ifstream in(Board_Path(board_path));
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Everything from the first '#' is dropped. Blank lines still advance the number, so
        // reported numbers match the file.
        line = Trim(line.substr(0, line.find('#')));
        if (!line.empty())
            fn(number, line);
    }
}

// Lines are "slotN MODULE", "log MODE", "fault slotN name..." and "option slotN key[=value]...".
// For example "option slot1 gain=2 fast" sets gain to "2" and fast to "1". Faults and options need
// the slot filled by an earlier line. A later slot line replaces the module and drops them.
void LoadConfig()
{
    State& s = S();
    ForEachLine(kConfigFile, [&](int number, const std::string& line) {
        std::vector<std::string> w = Words(line);
        std::string error;
        if (w.size() == 2 && SlotOf(w[0]) >= 0) {
            const int slot = SlotOf(w[0]);
            s.slot[slot] = sim::MakeModule(slot, w[1], &error);
        } else if (w.size() == 2 && w[0] == "log") {
            if (w[1] == "off")
                s.log_mode = LogMode::Off;
            else if (w[1] == "changes")
                s.log_mode = LogMode::Changes;
            else if (w[1] == "all")
                s.log_mode = LogMode::All;
            else
                error = "log mode is off, changes or all";
        } else if (w.size() >= 3 && (w[0] == "fault" || w[0] == "option") && SlotOf(w[1]) >= 0) {
            sim::Module* m = s.slot[SlotOf(w[1])].get();
            if (!m) {
                error = "no module in " + w[1] + " (name the module first)";
            } else {
                for (size_t i = 2; i < w.size(); ++i) {
                    if (w[0] == "fault") {
                        m->faults.insert(w[i]);
                    } else {
                        const size_t eq = w[i].find('=');
                        m->options[w[i].substr(0, eq)] = eq == std::string::npos ? "1" : w[i].substr(eq + 1);
                    }
                }
            }
        } else {
            error = "not understood";
        }
        if (!error.empty())
            Board_Record("modules: %s line %d: %s", kConfigFile, number, error.c_str());
    });
    // Written after the whole file is read, so it already follows the configured log mode.
    for (int slot = 0; slot < 2; ++slot)
        WriteLogLine("slot" + std::to_string(slot) + ": " + (s.slot[slot] ? s.slot[slot]->name() : "empty"));
}

// Options and faults take effect once the modules know them all (EEPROM contents, sensors).
void FinishModules()
{
    for (auto& m : S().slot)
        if (m)
            m->PinsChanged();
}

// Only marks outputs dirty; the file is written by the caller's later FlushOutputs.
bool ApplyInput(int slot, const std::string& point, const std::string& text, std::string* error)
{
    sim::Module* m = slot >= 0 && slot < 2 ? S().slot[slot].get() : nullptr;
    if (!m) {
        *error = "no module in slot" + std::to_string(slot);
        return false;
    }
    bool ok = false;
    sim::Value v = ParseValue(text, &ok);
    if (!ok) {
        *error = "not a number: " + text;
        return false;
    }
    if (!m->Input(point, v)) {
        *error = "no input " + point + " on " + m->name();
        return false;
    }
    sim::MarkOutputsChanged();
    return true;
}

void ReadInputs()
{
    ForEachLine(kInputFile, [](int number, const std::string& line) {
        // "slot0.AI2 = 12.5mV" or "slot0 AI2 12.5mV"
        std::string head, value;
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            head = Trim(line.substr(0, eq));
            value = Trim(line.substr(eq + 1));
        } else {
            std::vector<std::string> w = Words(line);
            if (w.size() == 3) {
                head = w[0] + "." + w[1];
                value = w[2];
            }
        }
        const size_t dot = head.find('.');
        std::string error = "not understood";
        if (dot != std::string::npos && SlotOf(head.substr(0, dot)) >= 0 &&
            ApplyInput(SlotOf(head.substr(0, dot)), head.substr(dot + 1), value, &error))
            return;
        // Input errors go to the modules log, not to Board_Record.
        WriteLogLine("inputs line " + std::to_string(number) + ": " + error);
    });
}

// Re-reads the inputs file when it changed (checked at most every 20 ms of real time).
void PollInputs()
{
    State& s = S();
    const double now = RealSeconds();
    // Checked at 1.000 s, a call at 1.015 s returns here; one at 1.021 s calls stat again.
    if (s.input_checked >= 0 && now - s.input_checked < kInputPollSeconds)
        return;
    s.input_checked = now;
    struct stat st {};
    const bool exists = stat(Board_Path(kInputFile).c_str(), &st) == 0;
    // A removed file leaves inputs at their last values. Clearing input_seen makes a reappearing
    // file be read even when its stat matches.
    if (!exists) {
        s.input_seen = false;
        return;
    }
    // A file replaced by rename changes inode, and an edit in place changes size or modification
    // time.
    if (s.input_seen && st.st_ino == s.input_stat.st_ino && st.st_size == s.input_stat.st_size &&
        st.st_mtim.tv_sec == s.input_stat.st_mtim.tv_sec && st.st_mtim.tv_nsec == s.input_stat.st_mtim.tv_nsec)
        return;
    s.input_seen = true;
    s.input_stat = st;
    // The file holds the whole input state: what it no longer names is back at rest.
    for (auto& m : s.slot)
        if (m)
            m->ResetInputs();
    ReadInputs();
}

bool EnsureLoaded()
{
    State& s = S();
    if (!s.loaded) {
        // Set before loading, so calls made while loading do not start a second load.
        s.loaded = true;
        LoadConfig();
        FinishModules();
    }
    PollInputs();
    return s.slot[0] || s.slot[1];
}

// One "slotN.name = value" line per output, slot 0 first.
std::string BuildOutputs()
{
    std::string text;
    for (auto& m : S().slot) {
        if (!m)
            continue;
        sim::OutputList list;
        m->Outputs(list);
        for (auto& [name, value] : list)
            text += "slot" + std::to_string(m->slot()) + "." + name + " = " + value + "\n";
    }
    return text;
}

void FlushOutputs()
{
    State& s = S();
    if (!s.outputs_dirty)
        return;
    // Cleared before building, so nothing is retried until the next MarkOutputsChanged.
    s.outputs_dirty = false;
    std::string text = BuildOutputs();
    if (text == s.outputs_text)
        return;
    s.outputs_text = text;
    const std::string path = Board_Path(kOutputFile);
    const std::string tmp = path + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    // Readers see the old file or the new one, never a half-written one.
    if (whole)
        rename(tmp.c_str(), path.c_str());
    else
        unlink(tmp.c_str());
}

}  // namespace

namespace sim {

void Log(const char* fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to 511 characters.
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    WriteLogLine(line);
}

void MarkOutputsChanged() { S().outputs_dirty = true; }

double Seconds() { return static_cast<double>(Board_MonotonicNs()) / 1e9; }

uint32_t PinRegister(uint32_t phys) { return Board_RegRead(phys); }

}  // namespace sim

// The low address bit is masked off. The first present module, slot 0 before slot 1, that answers
// anything but Absent decides the acknowledge.
bool Sim_I2c(uint8_t address, bool read, uint8_t* data, uint32_t count, int khz, const char* road)
{
    State& s = S();
    EnsureLoaded();
    const uint8_t device = static_cast<uint8_t>(address & 0xFE);
    sim::Ack ack = sim::Ack::Absent;
    for (auto& m : s.slot) {
        if (!m || !m->present)
            continue;
        ack = m->I2c(device, read, data, count);
        if (ack != sim::Ack::Absent)
            break;
    }
    const bool ok = ack == sim::Ack::Ack;
    // Logging off skips the formatting but still flushes outputs.
    if (s.log_mode == LogMode::Off) {
        FlushOutputs();
        return ok;
    }
    char head[64];
    std::snprintf(head, sizeof head, "i2c %s %dk %c 0x%02X", road, khz, count == 0 ? 'Q' : read ? 'R' : 'W', device);
    std::string answer = ok ? (count && data ? Hex(data, count) : "ack") : "nak";
    if (!ok && read && count && data)
        answer = "nak";
    // An acknowledged write of 10 02 ff to 0xA0 gets key "W160:3:10 02" and stores 0x10. A later
    // two-byte read gets key "R160:2:16".
    std::string key = std::string(count == 0 ? "Q" : read ? "R" : "W") + std::to_string(device) + ":" +
                      std::to_string(count);
    // A short write is keyed by what it writes: a base board that sets a pointer or a selector
    // to one value after another every pass repeats each line, and only its first is news.
    if (!read && count && data)
        key += ":" + Hex(data, std::min<uint32_t>(count, 2));
    else if (read)
        key += ":" + std::to_string(s.last_command[device]);
    // Updated after the key is built, so a write's key never depends on its own first byte.
    if (!read && count && data && ok)
        s.last_command[device] = data[0];
    const std::string line = std::string(head) + (count && !read && data ? ": " + Hex(data, count) + (ok ? "" : " nak")
                                                                        : ": " + answer);
    // The line serves as the answer, so "changes" mode drops exact repeats under the same key.
    LogKeyed(key, line, line);
    FlushOutputs();
    return ok;
}

// Each present module may change the input bits in turn, slot 1 seeing what slot 0 left.
uint16_t Sim_ShiftChain(int chain, uint32_t image, uint16_t undriven)
{
    State& s = S();
    EnsureLoaded();
    uint16_t in = undriven;
    for (auto& m : s.slot)
        if (m && m->present)
            m->Chain(chain, image, &in);
    if (s.log_mode == LogMode::Off) {
        FlushOutputs();
        return in;
    }
    char line[64];
    std::snprintf(line, sizeof line, "chain %d: 0x%04X", chain, image & 0xFFFF);
    // Keyed by chain and image bits 14–15: image 0x4003 on chain 1 gives key "chain1:1".
    LogKeyed("chain" + std::to_string(chain) + ":" + std::to_string((image >> 14) & 3), line, line);
    FlushOutputs();
    return in;
}

void Sim_PinsChanged()
{
    State& s = S();
    EnsureLoaded();
    // Only these masked bits are compared, so changes elsewhere in the registers log nothing.
    const uint32_t wp = Board_RegRead(BOARD_DOUT0) & (1u << 17);
    const uint32_t mux = Board_RegRead(BOARD_DOUT4) & 0xE00;
    if (wp != s.pins_logged[0] || mux != s.pins_logged[1]) {
        s.pins_logged[0] = wp;
        s.pins_logged[1] = mux;
        sim::Log("pins: write-protect line %s, multiplexer 0x%03X", wp ? "high" : "low", mux);
    }
    for (auto& m : s.slot)
        if (m && m->present)
            m->PinsChanged();
    FlushOutputs();
}

// The first present module whose Lradc returns true supplies the result. With none, the result
// stays 0 and 0 is returned.
int Sim_LradcConvert(uint32_t* result)
{
    State& s = S();
    EnsureLoaded();
    *result = 0;
    for (auto& m : s.slot) {
        if (!m || !m->present || !m->Lradc(result))
            continue;
        char line[64];
        std::snprintf(line, sizeof line, "lradc ch0: %u", *result);
        // Keyed by the multiplexer bits, so "changes" mode logs a new value per multiplexer
        // setting.
        LogKeyed("lradc:" + std::to_string(Board_RegRead(BOARD_DOUT4) & 0xE00), line, line);
        return m->faults.count("adc-stuck") ? -1 : 0;
    }
    return 0;
}

void Sim_SpiNote(uint8_t ssp, const char* what, const uint8_t* data, uint32_t count)
{
    State& s = S();
    EnsureLoaded();
    if (s.log_mode == LogMode::Off)
        return;
    const bool transfer = std::strcmp(what, "read") == 0 || std::strcmp(what, "write") == 0;
    if (!transfer || !data) {
        sim::Log("spi ssp%u %s", ssp, what);
        return;
    }
    // The FPGA link sends a 4-byte header and then the value: one line for both.
    if (!s.spi_header_pending && count == 4 && std::strcmp(what, "write") == 0) {
        std::memcpy(s.spi_header, data, 4);
        s.spi_header_pending = true;
        return;
    }
    s.spi_header_pending = false;
    char line[128];
    std::snprintf(line, sizeof line, "spi ssp%u%s %s: %s | %s", ssp, ssp == 0 ? " (no port)" : "", what,
                  Hex(s.spi_header, 4).c_str(), Hex(data, count).c_str());
    // Keyed by the header, so repeats of one register access show only when the value changes.
    LogKeyed("spi:" + Hex(s.spi_header, 4), line, line);
}

void Board_ModulesReset()
{
    State& s = S();
    if (s.log_fd >= 0)
        close(s.log_fd);
    // The static object keeps its storage; the rebuilt State has log_fd -1 and loaded false.
    s.~State();
    new (&s) State();
}

int Board_ModuleInput(int slot, const char* point, const char* value)
{
    EnsureLoaded();
    std::string error;
    const bool ok = ApplyInput(slot, point, value, &error);
    if (!ok)
        WriteLogLine("input: " + error);
    FlushOutputs();
    // Returns 1 when accepted and 0 otherwise; the reason goes to the log.
    return ok ? 1 : 0;
}

std::string Board_ModuleOutputs()
{
    EnsureLoaded();
    // Forcing dirty makes the file match the returned text even when nothing was marked.
    S().outputs_dirty = true;
    FlushOutputs();
    return BuildOutputs();
}
