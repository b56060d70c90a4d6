/*
 * Runs the Wi-Fi adapter as an access point, a station, a scanner or off, driven by WiFi_Scan on
 * every main-loop pass after WiFi_Init. Settings come from the configuration record that
 * wifiConfigDownload copies into wifiConf, or from PLC registers where the record's flag word says
 * so. The states turn these settings into command lines for a shell script, written through
 * MasterWrite. Each state sends its line once, makes commanded_mode equal to mode, then waits on
 * step_timer or poll_timer before handing back to StateSupervise. StateSupervise picks the next
 * state whenever Request has changed mode. A watchdog thread samples signal quality and level into
 * atomics that station supervision reads, and the status word is written to a register on every
 * pass.
 */
#include "net/wifi.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "board/board.h"
#include "board/board_net.h"
#include "core/pgm_port.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/settings_files.h"
#include "core/timer.h"
#include "core/util.h"
#include "drivers/scanner.h"
#include "net/dpr.h"
#include "net/enet.h"

#ifndef PLC_WIFI_DEFAULT_SSID
// Put in place of an invalid configured SSID, paired with the unit's own passphrase; the
// static_assert after ApTextValid holds it to the access-point text rules.
#define PLC_WIFI_DEFAULT_SSID "PLC-WiFi"
#endif
#ifndef PLC_WIFI_AP_IP
// Given to interface 3 when its configuration holds no address; parsed at compile time into
// kDefaultApIp, which must be a private /24 host address.
#define PLC_WIFI_AP_IP "192.168.50.1"
#endif

// The Wi-Fi settings record, zeroed and refilled by wifiConfigDownload; offsets come from
// wifi_conf and multi-byte fields are little-endian.
uint8_t wifiConf[WIFI_CONF_SIZE];
WifiControlFlow wifiCntFlw {};

namespace {

using namespace wifi_conf;

constexpr const char* kScript = "/opt/zelmar/wifi/wifi.sh";
constexpr const char* kApStatusFile = "/opt/zelmar/wifi/wifi_ap.sts";
// Both paths must lie under WIFI_SETTINGS; moving either elsewhere fails to compile.
static_assert(std::string_view(kScript).starts_with(WIFI_SETTINGS) &&
              std::string_view(kApStatusFile).starts_with(WIFI_SETTINGS));
constexpr const char* kScanFile = "/tmp/wifilist.txt";
constexpr const char* kRenewLine = "/root/bin/renew_udhcpc.sh\n";
constexpr const char* kUsbVendor = "/sys/devices/platform/fsl-ehci.0/usb2/2-1/idVendor";
constexpr const char* kUsbProduct = "/sys/devices/platform/fsl-ehci.0/usb2/2-1/idProduct";
// The unit's own access-point passphrase, on the configuration drive.
constexpr const char* kUnitPassFile = "/mnt/cfg/wifi_ap.key";
constexpr const char* kStation = "mlan0";
// Indices into Dpr_Configuration and Enet_IpInstance: the station's address lives on interface 2,
// the access point's on interface 3.
constexpr int kStationIface = 2, kApIface = 3;

// FPGA_GetFrt counts 100-microsecond ticks, so 10000 ticks make a second and every limit below is
// seconds times this.
constexpr uint32_t kSecond = 10000;  // 100-us ticks
constexpr uint32_t kApAnswerTicks = 20 * kSecond, kApPollTicks = 2 * kSecond, kScanTicks = 5 * kSecond,
                   kStationTicks = 10 * kSecond, kDisableTicks = 3 * kSecond, kLoadTicks = 20 * kSecond,
                   kUnloadTicks = 2 * kSecond, kSuperviseTicks = 5 * kSecond;
// After this many start failures in a row ApFailed stops asking for a retry, and the access point
// stays off until the apply bit clears the count.
constexpr uint8_t kMaxApFailures = 5;
// Access-point SSID and passphrase hold 4 to 16 and 8 to 16 characters; station texts up to 32
// bytes.
constexpr size_t kApTextMax = 16, kApSsidMin = 4, kApPassMin = 8, kStationTextMax = 32;
constexpr size_t kUnitPassLength = 16;

constexpr uint32_t kDefaultApIp = EnetParseIpv4(PLC_WIFI_AP_IP);
static_assert(EnetIsPrivate(kDefaultApIp) && EnetIsHostOf24(kDefaultApIp),
              "PLC_WIFI_AP_IP must be one private IPv4 host address of a /24 network");

// Accepts ASCII letters, digits and the 13 listed marks only; spaces, quotes and any byte above
// 0x7E are refused.
constexpr bool ApTextChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::char_traits<char>::find("~!@#$%^*_+-=.", 13, c) != nullptr);
}

// A 17th character makes n reach 16 inside the loop and fails. With min 8, "abc12345" passes,
// while "abc1234" (7 characters) and "abc 12345" (a space) fail.
constexpr bool ApTextValid(const char* s, size_t min)
{
    size_t n = 0;
    for (; s[n] != '\0'; ++n)
        if (n >= kApTextMax || !ApTextChar(s[n]))
            return false;
    return n >= min;
}

static_assert(ApTextValid(PLC_WIFI_DEFAULT_SSID, kApSsidMin),
              "PLC_WIFI_DEFAULT_SSID must have 4 to 16 letters, digits or characters of ~!@#$%^*_+-=.");

// Sampled by the watchdog thread, read by the main loop.
std::atomic<uint8_t> g_quality {0};
// 0xFF00 read as int16 is -256, which with quality 0 WifiSignalBits reports as no signal; the same
// value stands before the first sample.
std::atomic<uint16_t> g_level {0xFF00};
// Opened by watchdogStModeStatus on first use and kept; -1 until then.
int g_stats_fd = -1;

uint16_t Conf16(size_t at) { return GetLe16(wifiConf + at); }
uint32_t Conf32(size_t at) { return GetLe32(wifiConf + at); }
bool FromReg(uint16_t flag) { return (Conf16(FLAGS) & flag) != 0; }

// A reference of 0 means no register is assigned; it and a failed read both give 0.
uint16_t Reg16(uint32_t ref)
{
    uint8_t b[2] {};
    return ref && PlcReg_Get(b, ref, 16) ? GetLe16(b) : 0;
}

// A text of at most size bytes from a register (NUL-terminated into out, which holds size + 1).
void RegText(uint32_t ref, size_t size, char* out)
{
    // Sized for the widest text asked for (kStationTextMax); a failed read yields an empty text.
    // out is cut at the first NUL or after size bytes.
    uint8_t b[kStationTextMax] {};
    if (!ref || !PlcReg_Get(b, ref, static_cast<uint32_t>(8 * size)))
        std::memset(b, 0, sizeof b);
    std::memcpy(out, b, size);
    out[strnlen(out, size)] = '\0';
}

// out must hold size + 1 bytes, since the field need not end in a NUL within size.
void ConfText(size_t at, size_t size, char* out)
{
    std::memcpy(out, wifiConf + at, size);
    out[strnlen(out, size)] = '\0';
}

// A text written back where it came from: its register (NUL-padded to size bytes) or the record.
void PutText(bool from_reg, uint32_t ref, size_t at, size_t size, const char* text)
{
    // Zero-filled, so the text is NUL-padded and cut to size. A register gets size bytes (8 * size
    // bits); the record field gets all TEXT bytes.
    uint8_t b[TEXT] {};
    std::memcpy(b, text, std::min(std::strlen(text), size));
    if (from_reg) {
        if (ref)
            PlcReg_Set(ref, b, static_cast<uint32_t>(8 * size));
    } else {
        std::memcpy(wifiConf + at, b, TEXT);
    }
}

// Stamp notes the current tick. Elapsed is true once ticks have passed; nonBlkDelay then zeroes
// the timer, so callers stamp again before the next wait.
void Stamp(uint32_t& timer) { nonBlkDelay(&timer, 0, 0); }
bool Elapsed(uint32_t& timer, uint32_t ticks) { return nonBlkDelay(&timer, ticks, 1) != 0; }

// The Ethernet supervisor restarts the services of interfaces 2 and 3 whenever the mode changes.
void Request(WifiControlFlow* c, uint8_t mode)
{
    // restarted is cleared only on a real change, so asking again for the same mode does not
    // restart the services.
    if (c->mode != mode)
        c->restarted = 0;
    c->mode = mode;
}

void SetFailures(WifiControlFlow* c)
{
    // The low four bits of ap_failures are shifted up by 12: 5 failures put 0x5000 there, and
    // counts above 15 wrap in the field.
    c->status = static_cast<uint16_t>((c->status & ~WIFI_STS_FAILURES) | (c->ap_failures & 0xF) << 12);
}

uint8_t TakeMode()
{
    // Only the low byte of the mode register counts: 0x0102 gives mode 2.
    return FromReg(FROM_REG_MODE) ? static_cast<uint8_t>(Reg16(Conf32(MODE_REG)) & 0xFF) : wifiConf[MODE];
}

uint16_t TakeApSecurity()
{
    const uint16_t v = FromReg(FROM_REG_AP_SECURITY) ? Reg16(Conf32(AP_SECURITY_REG)) : wifiConf[AP_SECURITY];
    // Converted to the script's security argument: a setting of 1 gives 2, and every other value
    // gives 32.
    return v == 1 ? 2 : 32;
}

uint16_t TakeChannelSelector()
{
    return FromReg(FROM_REG_AP_CHANNEL) ? Reg16(Conf32(AP_CHANNEL_REG)) : Conf16(AP_CHANNEL);
}

uint16_t TakeStSecurity()
{
    return FromReg(FROM_REG_ST_SECURITY) ? Reg16(Conf32(ST_SECURITY_REG)) : wifiConf[ST_SECURITY];
}

void TakeApTexts(char* ssid, char* pass)
{
    // The record's texts are taken whole: one cut to 16 characters would be another SSID or
    // passphrase than the one configured, and must be refused instead.
    if (FromReg(FROM_REG_AP_SSID))
        RegText(Conf32(AP_SSID_REG), kApTextMax, ssid);
    else
        ConfText(AP_SSID, TEXT, ssid);
    if (FromReg(FROM_REG_AP_PASS))
        RegText(Conf32(AP_PASS_REG), kApTextMax, pass);
    else
        ConfText(AP_PASS, TEXT, pass);
}

// Station texts are taken up to 32 bytes from either source.
void TakeStTexts(char* ssid, char* pass)
{
    if (FromReg(FROM_REG_ST_SSID))
        RegText(Conf32(ST_SSID_REG), kStationTextMax, ssid);
    else
        ConfText(ST_SSID, kStationTextMax, ssid);
    if (FromReg(FROM_REG_ST_PASS))
        RegText(Conf32(ST_PASS_REG), kStationTextMax, pass);
    else
        ConfText(ST_PASS, kStationTextMax, pass);
}

// An empty text passes. Only bytes below 0x20 and DEL fail, so bytes above 0x7F are allowed.
bool NoControlChars(const char* s)
{
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7F)
            return false;
    return true;
}

// Selectors 1, 2 and 3 pick channels 1, 6 and 11; any other value, 0 included, gives 0, automatic
// choice.
uint8_t Channel(uint16_t selector)
{
    switch (selector) {
    case 1: return 1;
    case 2: return 6;
    case 3: return 11;
    default: return 0;  // automatic
    }
}

void ConfigureAccessPoint(WifiControlFlow* c)
{
    // configured_mode is the mode returned to after a driver load or when an adapter is plugged
    // in.
    c->configured_mode = WIFI_ACCESS_POINT;
    Request(c, WIFI_ACCESS_POINT);
    TakeApTexts(c->ap_ssid, c->ap_pass);
    c->ap_security = TakeApSecurity();
    DprEnetConfig& ap = Dpr_Configuration[kApIface];
    if (ap.ip == 0) {
        ap.ip = kDefaultApIp;
        ap.mask = 0xFFFFFF00;
    }
    c->ap_address = ap.ip;
    Enet_IpInstance[kApIface].nx_ip_address = ap.ip;
    c->ap_channel_sel = TakeChannelSelector();
    c->ap_channel = Channel(c->ap_channel_sel);
    // Country flag 1 takes the option bit and country code from the record. A code shorter than
    // two characters, or one holding control characters, falls back to "US".
    if (wifiConf[COUNTRY_FLAG] == 1) {
        c->ap_option = wifiConf[AP_OPTION] & 1;
        ConfText(COUNTRY, TEXT, c->country);
        if (c->country[0] == '\0' || c->country[1] == '\0' || !NoControlChars(c->country))
            std::strcpy(c->country, "US");
    } else {
        c->ap_option = 1;
        std::strcpy(c->country, "US");
    }

    // The bad and default flags are recomputed on every configuration, so none stays from an
    // earlier attempt.
    c->status &= static_cast<uint16_t>(~(WIFI_STS_SSID_BAD | WIFI_STS_PASS_BAD | WIFI_STS_DEFAULT));
    const bool ssid_ok = ApTextValid(c->ap_ssid, kApSsidMin);
    const bool pass_ok = ApTextValid(c->ap_pass, kApPassMin);
    if (ssid_ok && pass_ok)
        return;
    // Either text failing replaces both: the SSID becomes PLC_WIFI_DEFAULT_SSID and the passphrase
    // becomes this unit's own.
    if (!ssid_ok)
        c->status |= WIFI_STS_SSID_BAD;
    if (!pass_ok)
        c->status |= WIFI_STS_PASS_BAD;
    // Not one passphrase for every unit: the default SSID goes with the unit's own passphrase.
    char pass[kUnitPassLength + 1];
    // With no unit passphrase the access point is not started: mode off is requested, and the
    // status keeps only the bad flags.
    if (!WifiUnitPassphrase(pass, sizeof pass)) {
        std::printf("Wi-Fi: no passphrase of this unit could be had; the access point stays off\n");
        Request(c, WIFI_OFF);
        return;
    }
    std::strcpy(c->ap_ssid, PLC_WIFI_DEFAULT_SSID);
    std::strcpy(c->ap_pass, pass);
    explicit_bzero(pass, sizeof pass);
    // The replacements go back to where the settings came from, register or record. A later
    // ApplyRegisters comparison therefore sees no change and does not restart the access point.
    PutText(FromReg(FROM_REG_AP_SSID), Conf32(AP_SSID_REG), AP_SSID, kApTextMax, c->ap_ssid);
    PutText(FromReg(FROM_REG_AP_PASS), Conf32(AP_PASS_REG), AP_PASS, kApTextMax, c->ap_pass);
    c->status |= WIFI_STS_DEFAULT;
}

void ConfigureStation(WifiControlFlow* c)
{
    c->configured_mode = WIFI_STATION;
    Request(c, WIFI_STATION);
    TakeStTexts(c->st_ssid, c->st_pass);
    c->st_security = TakeStSecurity();
    c->st_option = FromReg(ST_OPTION) ? 1 : 0;
    // The texts go to the shell as arguments: a control character would end or split the line.
    c->status &= static_cast<uint16_t>(~(WIFI_STS_SSID_BAD | WIFI_STS_PASS_BAD | WIFI_STS_DEFAULT));
    const bool ssid_ok = NoControlChars(c->st_ssid), pass_ok = NoControlChars(c->st_pass);
    if (!ssid_ok)
        c->status |= WIFI_STS_SSID_BAD;
    if (!pass_ok)
        c->status |= WIFI_STS_PASS_BAD;
    // While this is 0, sendCmdToMscript refuses the station line, so the station is not joined.
    c->st_texts_ok = ssid_ok && pass_ok;
    if (!c->st_texts_ok)
        std::printf("Wi-Fi: the station's SSID or passphrase holds a control character; not joined\n");
}

void StateConfigure(WifiControlFlow* c)
{
    // reconfigure (a changed record) and reread (set by WiFi_Init) make the record be read again
    // before the mode is taken.
    if (c->reconfigure || c->reread) {
        wifiConfigDownload(nullptr);
        c->reconfigure = 0;
        c->reread = 0;
    }
    const uint8_t mode = TakeMode();
    c->taken_mode = mode;
    switch (mode) {
    case WIFI_ACCESS_POINT: ConfigureAccessPoint(c); break;
    case WIFI_STATION: ConfigureStation(c); break;
    // A scan, a driver load or unload is asked for as a mode of its own.
    case WIFI_SCAN:
    case WIFI_LOAD:
    case WIFI_UNLOAD: Request(c, mode); break;
    default:
        c->configured_mode = WIFI_OFF;
        Request(c, WIFI_OFF);
        break;
    }
    // retry is cleared here; a later failure must set it anew for StateDisable to lead back
    // through this state.
    c->retry = 0;
    // StateSupervise then moves to the requested mode's state whenever that mode differs from
    // commanded_mode.
    c->state = WIFI_ST_SUPERVISE;
}

// A start failure of the access point: retried until kMaxApFailures were counted.
void ApFailed(WifiControlFlow* c)
{
    c->status &= static_cast<uint16_t>(~WIFI_STS_AP_UP);
    c->ap_up = 0;
    c->ap_status = 0;
    // The count stops at 255. Retries are asked for only after failures 1 to 4; at the fifth,
    // retry stays at the 0 StateConfigure left, so StateDisable does not reconfigure.
    if (c->ap_failures < 0xFF)
        ++c->ap_failures;
    if (c->ap_failures < kMaxApFailures)
        c->retry = 1;
    Request(c, WIFI_OFF);
}

// First character of the access point's status file; 0 when there is none yet.
char ApResult()
{
    // Only the first byte is read; a missing or empty file gives 0, which counts as no answer yet.
    char b = 0;
    return Board_ReadFile(kApStatusFile, &b, 1) == 1 ? b : 0;
}

void StateAccessPoint(WifiControlFlow* c)
{
    // First pass for this mode: the old status file is removed so an earlier start's result cannot
    // be taken for this one. Then the line is sent and both timers start.
    if (c->commanded_mode != c->mode) {
        unlink(Board_Path(kApStatusFile).c_str());
        c->ap_status = 1;
        sendCmdToMscript(c, WIFI_ACCESS_POINT);
        c->commanded_mode = c->mode;
        Stamp(c->step_timer);
        Stamp(c->poll_timer);
        return;
    }
    if (c->ap_status) {
        bool answered = false;
        // The status file is read every 2 seconds. '0' means the access point is up, '1' to '4' a
        // failure, and any other byte keeps waiting.
        if (Elapsed(c->poll_timer, kApPollTicks)) {
            Stamp(c->poll_timer);
            const char r = ApResult();
            if (r == '0') {
                c->ap_up = 1;
                c->ap_status = 0;
                c->status |= WIFI_STS_AP_UP;
                c->ap_failures = 0;
                IpAddr3Change = 1;
                answered = true;
            } else if (r >= '1' && r <= '4') {
                ApFailed(c);
                answered = true;
            }
        }
        // With no answer, waiting goes on until 20 seconds after the line was sent; then the start
        // counts as failed. A line that never produced a status file ends this way too.
        if (!answered) {
            if (!Elapsed(c->step_timer, kApAnswerTicks))
                return;
            ApFailed(c);
        }
        SetFailures(c);
    }
    Stamp(c->poll_timer);
    c->state = WIFI_ST_SUPERVISE;
}

// The states that send their line once and then wait a fixed time before supervising.
bool SentAndWaited(WifiControlFlow* c, int command, uint32_t ticks)
{
    if (c->commanded_mode != c->mode) {
        sendCmdToMscript(c, command);
        c->commanded_mode = c->mode;
        Stamp(c->step_timer);
        return false;
    }
    if (!Elapsed(c->step_timer, ticks))
        return false;
    Stamp(c->poll_timer);
    c->state = WIFI_ST_SUPERVISE;
    return true;
}

void StateStation(WifiControlFlow* c)
{
    // Only on the pass that sends the line: the link becomes connecting, and no address is known
    // until supervision reads one.
    if (c->commanded_mode != c->mode) {
        c->link_state = WIFI_LINK_CONNECTING;
        c->st_address = 0;
    }
    SentAndWaited(c, WIFI_STATION, kStationTicks);
}

void StateDisable(WifiControlFlow* c)
{
    // First pass of disabling: the station's address is dropped from the control record, the
    // configuration and the IP instance.
    if (c->commanded_mode != WIFI_OFF && c->commanded_mode != c->mode) {
        c->link_state = WIFI_LINK_IDLE;
        c->st_address = 0;
        c->quality = 0;
        Dpr_Configuration[kStationIface].ip = 0;
        Enet_IpInstance[kStationIface].nx_ip_address = 0;
        // Without an adapter there is nothing to switch off, unless one was driven until now.
        const uint8_t driven = c->commanded_mode;
        // WiFi_Init sets commanded_mode to WIFI_DISABLE, so at start-up with no adapter nothing is
        // sent. An adapter removed while in another mode still gets its disable line.
        if (c->hw_present || (driven != WIFI_DISABLE && driven != WIFI_RECONFIGURE))
            sendCmdToMscript(c, WIFI_DISABLE);
        c->commanded_mode = c->mode;
        Stamp(c->step_timer);
        return;
    }
    // Allows 3 seconds for the script to act before the flags are cleared.
    if (!Elapsed(c->step_timer, kDisableTicks))
        return;
    c->st_connected = 0;
    c->ap_up = 0;
    c->ap_status = 0;
    c->status &= static_cast<uint16_t>(~(WIFI_STS_AP_UP | WIFI_STS_CONNECTED | WIFI_STS_SSID_BAD | WIFI_STS_PASS_BAD |
                                         WIFI_STS_DEFAULT | WIFI_STS_SIGNAL));
    // A record change or a failure that asked for a retry leads back through StateConfigure;
    // otherwise the requested mode stands.
    if (c->reconfigure || c->retry)
        Request(c, WIFI_RECONFIGURE);
    Stamp(c->poll_timer);
    c->state = WIFI_ST_SUPERVISE;
}

// After the wait, the MAC address is read again. A load returns to the configured mode; an unload
// leaves mode and commanded_mode at unload, so supervision does nothing more.
void StateLoad(WifiControlFlow* c, int command, uint32_t ticks)
{
    if (!SentAndWaited(c, command, ticks))
        return;
    getMacAddress(c);
    if (command == WIFI_LOAD)
        Request(c, c->configured_mode);
}

// The apply bit: settings that come from registers are taken again, and a change sets the mode up
// anew.
void ApplyRegisters(WifiControlFlow* c)
{
    const uint32_t apply = Conf32(APPLY_BIT);
    uint8_t bit = 0;
    // Only a bit read as exactly 1 applies. Clearing it makes one setting apply once, and the
    // failure count restarts whether or not anything changed.
    if (!apply || !PlcReg_Get(&bit, apply, 1) || bit != 1)
        return;
    c->ap_failures = 0;
    SetFailures(c);
    bit = 0;
    PlcReg_Set(apply, &bit, 1);

    // A setting counts only when it comes from a register and differs from the value in use;
    // record settings change through FollowDownload instead.
    bool changed = FromReg(FROM_REG_MODE) && TakeMode() != c->taken_mode;
    char ssid[kStationTextMax + 1], pass[kStationTextMax + 1];
    TakeApTexts(ssid, pass);
    changed |= FromReg(FROM_REG_AP_SSID) && std::strcmp(ssid, c->ap_ssid) != 0;
    changed |= FromReg(FROM_REG_AP_PASS) && std::strcmp(pass, c->ap_pass) != 0;
    changed |= FromReg(FROM_REG_AP_SECURITY) && TakeApSecurity() != c->ap_security;
    changed |= FromReg(FROM_REG_AP_CHANNEL) && TakeChannelSelector() != c->ap_channel_sel;
    TakeStTexts(ssid, pass);
    changed |= FromReg(FROM_REG_ST_SSID) && std::strcmp(ssid, c->st_ssid) != 0;
    changed |= FromReg(FROM_REG_ST_PASS) && std::strcmp(pass, c->st_pass) != 0;
    changed |= FromReg(FROM_REG_ST_SECURITY) && TakeStSecurity() != c->st_security;
    explicit_bzero(pass, sizeof pass);
    if (!changed)
        return;
    c->retry = 1;
    // Requesting off while already off would change nothing, so that case asks for reconfiguration
    // directly. Otherwise the path is off, StateDisable, then back to StateConfigure because retry
    // is set.
    Request(c, c->mode == WIFI_OFF ? WIFI_RECONFIGURE : WIFI_OFF);
}

void SuperviseStation(WifiControlFlow* c)
{
    // Every 5 seconds the watchdog's latest sample becomes signal bits; a result of 0 means the
    // link is lost.
    if (!Elapsed(c->poll_timer, kSuperviseTicks))
        return;
    Stamp(c->poll_timer);
    uint8_t quality = 0;
    int16_t level = 0;
    getStModeStatus(&quality, &level);
    const uint16_t signal = WifiSignalBits(quality, level);
    c->status &= static_cast<uint16_t>(~WIFI_STS_SIGNAL);
    if (signal == 0) {
        // A lost link shows as a weak signal with the connected bit cleared, and quality is set to
        // 0x80 instead of a sample.
        c->status = static_cast<uint16_t>(c->status & ~WIFI_STS_CONNECTED) | WIFI_SIGNAL_WEAK;
        c->st_connected = 0;
        c->link_state = WIFI_LINK_LOST;
        c->quality = 0x80;
    } else {
        c->status |= WIFI_STS_CONNECTED | signal;
        c->st_connected = 1;
        c->link_state = WIFI_LINK_CONNECTED;
        c->quality = quality;
    }
    DprEnetConfig& st = Dpr_Configuration[kStationIface];
    if (c->st_connected) {
        // After a loss, the first connected pass only asks for a DHCP renewal; the address is read
        // from the next pass on.
        if (c->renew_pending) {
            c->renew_pending = 0;
            MasterWrite(kRenewLine, std::strlen(kRenewLine));
            return;
        }
        uint32_t address = 0, mask = 0;
        const BoardNetSocket s(BoardNetUse::Read);
        // Failing to open the socket or read the address counts as no address; the mask is taken
        // only when there is an address.
        if (!s || s.Address(kStation, &address) != 0)
            address = 0;
        if (address != 0 && s.Mask(kStation, &mask) == 0)
            Enet_IpInstance[kStationIface].nx_ip_network_mask = mask;
        // The station's record carries the address the network gave, as the access point's
        // carries its own: the supervisor follows the link of an interface with an address.
        Enet_IpInstance[kStationIface].nx_ip_address = address;
        c->st_address = address;
        // IpAddr2Change is raised only when the address differs from the configuration, as after a
        // new lease.
        if (address != st.ip) {
            st.ip = address;
            IpAddr2Change = 1;
        }
    } else if (c->st_address != 0 || st.ip != 0) {
        st.ip = 0;
        Enet_IpInstance[kStationIface].nx_ip_address = 0;
        c->st_address = 0;
        c->renew_pending = 1;
    }
}

void SuperviseScan(WifiControlFlow* c)
{
    if (!Elapsed(c->poll_timer, kSuperviseTicks))
        return;
    Stamp(c->poll_timer);
    const std::string list = Board_Path(kScanFile);
    if (access(list.c_str(), F_OK) == 0 && unlink(list.c_str()) == 0) {
        // The script must not find the old list on the medium after the removal.
        const int dir = open(Board_Path("/tmp").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            syncfs(dir);
            close(dir);
        }
    }
    // Sent every 5 seconds while scan mode stands, after the line SentAndWaited sent on entry.
    sendCmdToMscript(c, WIFI_SCAN);
}

void StateSupervise(WifiControlFlow* c)
{
    ApplyRegisters(c);
    // With no adapter now or at the last look, off is requested on every pass. An unplugging first
    // only updates hw_present_last; the next pass turns the mode off.
    if (!c->hw_present && !c->hw_present_last) {
        Request(c, WIFI_OFF);
    } else if (c->hw_present != c->hw_present_last) {
        c->hw_present_last = c->hw_present;
        getMacAddress(c);
        // An adapter plugged in later takes up the configured mode.
        if (c->hw_present && c->configured_mode != WIFI_OFF)
            Request(c, WIFI_RECONFIGURE);
    }
    // A requested mode not yet commanded picks its state; WIFI_OFF, WIFI_DISABLE and any unknown
    // mode go to StateDisable.
    if (c->commanded_mode != c->mode) {
        switch (c->mode) {
        case WIFI_ACCESS_POINT: c->state = WIFI_ST_ACCESS_POINT; break;
        case WIFI_STATION: c->state = WIFI_ST_STATION; break;
        case WIFI_RECONFIGURE: c->state = WIFI_ST_CONFIGURE; break;
        case WIFI_LOAD: c->state = WIFI_ST_LOAD; break;
        case WIFI_UNLOAD: c->state = WIFI_ST_UNLOAD; break;
        case WIFI_SCAN: c->state = WIFI_ST_SCAN; break;
        default: c->state = WIFI_ST_DISABLE; break;
        }
        return;
    }
    switch (c->commanded_mode) {
    case WIFI_STATION: SuperviseStation(c); break;
    case WIFI_SCAN: SuperviseScan(c); break;
    case WIFI_ACCESS_POINT:
        // A changed address for interface 3 restarts the access point: off with retry, then
        // StateDisable leads back through StateConfigure, which takes the new address.
        if (c->ap_address != Dpr_Configuration[kApIface].ip) {
            c->retry = 1;
            Request(c, WIFI_OFF);
        }
        break;
    default: break;
    }
}

// A new I/O configuration is read one pass after its check word changed, once no download runs.
// true when the pass ends here.
bool FollowDownload(WifiControlFlow* c)
{
    // The first call, or a new check word, ends this pass and the next pass on which no download
    // runs; the record is compared on the pass after that. While a download runs, the state
    // machine keeps going.
    if (!c->config_seen || io_config_bl.check != c->config_check) {
        c->config_seen = 1;
        c->config_check = io_config_bl.check;
        c->download_done = 1;
        c->download_wait = 1;
        return true;
    }
    if (c->download_wait && !Cmd_Downloading) {
        c->download_wait = 0;
        return true;
    }
    if (c->download_done && !Cmd_Downloading) {
        c->download_done = 0;
        uint8_t previous[WIFI_CONF_SIZE];
        std::memcpy(previous, wifiConf, sizeof previous);
        wifiConfigDownload(nullptr);
        // Only a real difference restarts Wi-Fi: off, or reconfigure when already off. reconfigure
        // is set so StateDisable leads to StateConfigure, which rereads the record.
        if (std::memcmp(previous, wifiConf, sizeof previous) != 0) {
            Request(c, c->mode == WIFI_OFF ? WIFI_RECONFIGURE : WIFI_OFF);
            c->reconfigure = 1;
            c->state = WIFI_ST_SUPERVISE;
        }
    }
    return false;
}

}  // namespace

// ---- helpers -------------------------------------------------------------------------------

bool WifiShellQuote(const char* text, size_t length, char* out, size_t size)
{
    // put keeps a byte free for the closing NUL: it fails when o + n would reach size.
    size_t o = 0;
    auto put = [&](const char* s, size_t n) {
        if (o + n >= size)
            return false;
        std::memcpy(out + o, s, n);
        o += n;
        return true;
    };
    if (!put("'", 1))
        return false;
    // Each single quote becomes '\'' (close, escaped quote, reopen), so ab'c gives 'ab'\''c'.
    // Thirty-two quotes need 2 + 128 bytes plus the NUL, which is the 4 * 32 + 3 of
    // sendCmdToMscript's buffers.
    for (size_t k = 0; k < length; ++k) {
        const char ch = text[k];
        // A control character or DEL refuses the whole text; out then holds no finished text.
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
            return false;
        if (!(ch == '\'' ? put("'\\''", 4) : put(&ch, 1)))
            return false;
    }
    if (!put("'", 1))
        return false;
    out[o] = '\0';
    return true;
}

bool WifiUnitPassphrase(char* out, size_t size)
{
    // out needs room for 16 characters and the NUL.
    if (size <= kUnitPassLength)
        return false;
    const std::string path = Board_Path(kUnitPassFile);
    // Room for 16 characters, a newline and the NUL. read takes 17 bytes, so a 17th character
    // before any newline fails the length test.
    char stored[kUnitPassLength + 2] {};
    // O_NOFOLLOW makes a symbolic link at the path fail to open, and a new passphrase is drawn; a
    // missing file leads there without a message.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        const ssize_t n = read(fd, stored, sizeof stored - 1);
        // Only its owner may read it, whatever left it otherwise.
        fchmod(fd, 0600);
        close(fd);
        if (n >= 0) {
            stored[n] = '\0';
            stored[strcspn(stored, "\n")] = '\0';
            // Only exactly 16 characters of the access-point set count. Anything else, a read
            // error included, is announced and replaced.
            if (std::strlen(stored) == kUnitPassLength && ApTextValid(stored, kApPassMin)) {
                std::strcpy(out, stored);
                explicit_bzero(stored, sizeof stored);
                return true;
            }
        }
        std::printf("Wi-Fi: %s is not a passphrase of this unit; a new one is drawn\n", kUnitPassFile);
    }
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kCount = sizeof kAlphabet - 1;
    size_t got = 0;
    // Up to 64 rounds of 32 random bytes; a failing random source ends with false. Of the 256 byte
    // values, 248 (256 / 62 * 62) are kept: byte 250 is dropped, and byte 70 gives 70 % 62 = 8,
    // 'I'.
    for (int draws = 0; got < kUnitPassLength && draws < 64; ++draws) {
        uint8_t random[32];
        if (!Board_Random(random, sizeof random))
            return false;
        // Bytes of the last partial round of 62 are dropped, so every character is as likely.
        for (uint8_t r : random)
            if (got < kUnitPassLength && r < 256 / kCount * kCount)
                stored[got++] = kAlphabet[r % kCount];
        explicit_bzero(random, sizeof random);
    }
    stored[got] = '\0';
    stored[got + 1] = '\0';
    std::string text(stored, got);
    text += '\n';
    // The file holds the passphrase and a newline, written with mode 0600 through ReplaceFile. out
    // is filled only if the write succeeds, so a passphrase that could not be kept is never used.
    const bool ok = got == kUnitPassLength && ReplaceFile(path, {{text.data(), text.size()}}, 0600, true);
    if (ok)
        std::strcpy(out, stored);
    else
        std::printf("Wi-Fi: %s could not be written\n", kUnitPassFile);
    // Every copy made here is wiped before returning.
    explicit_bzero(text.data(), text.size());
    explicit_bzero(stored, sizeof stored);
    return ok;
}

uint16_t WifiSignalBits(uint8_t quality, int16_t level)
{
    // Quality 0 with a level outside -255 to -1 dBm means no reading, as with the watchdog's -256
    // default, so no signal bits are returned.
    if (quality == 0 && (level < -255 || level > -1))
        return 0;
    // The bands -67 and -80 dBm fall between are given to the weaker neighbour.
    if (level >= -29)
        return WIFI_SIGNAL_STRONG;
    // -50 dBm gives good, -67 fair and -80 weak.
    if (level >= -66)
        return WIFI_SIGNAL_GOOD;
    if (level >= -79)
        return WIFI_SIGNAL_FAIR;
    return WIFI_SIGNAL_WEAK;
}

int nonBlkDelay(uint32_t* timer, uint32_t ticks, int test)
{
    // The unsigned difference stays right across the counter's wrap: timer 0xFFFFFF00 and now
    // 0x100 give 512 ticks. test 0 only stamps; on expiry the timer is zeroed.
    const uint32_t now = FPGA_GetFrt();
    if (test == 0) {
        *timer = now;
        return 0;
    }
    if (now - *timer < ticks)
        return 0;
    *timer = 0;
    return 1;
}

void getIpString(uint32_t a, char* out, size_t size)
{
    std::snprintf(out, size, "%d.%d.%d.%d", static_cast<int>(a >> 24), static_cast<int>(a >> 16 & 0xFF),
                  static_cast<int>(a >> 8 & 0xFF), static_cast<int>(a & 0xFF));
}

void setWifiStatusReg(uint32_t offset, uint32_t value, uint32_t bits)
{
    // The status register base comes from the record, with offset added to it. Only 1, 8, 16 and
    // 32-bit writes are made, and a missing base writes nothing.
    const uint32_t ref = Conf32(STATUS_REG);
    if (ref == 0 || (bits != 1 && bits != 8 && bits != 16 && bits != 32))
        return;
    uint8_t b[4];
    PutLe32(b, value);
    // A 1-bit write keeps only bit 0 of value.
    if (bits == 1)
        b[0] &= 1;
    PlcReg_Set(ref + offset, b, bits);
}

int wifiHwStatus()
{
    // Reads a sysfs id as hex text; an unreadable or unparsable file gives -1, which matches
    // nothing.
    auto id = [](const char* path) {
        char text[8] {};
        if (Board_ReadFile(path, text, 7) <= 0)
            return -1;
        unsigned short v = 0;
        return std::sscanf(text, "%hx", &v) == 1 ? static_cast<int>(v) : -1;
    };
    // Counts as present only for vendor 0x1286 with product 0x2049 or 0x204A; any other device, or
    // none, counts as absent.
    if (id(kUsbVendor) != 0x1286)
        return 0;
    const int product = id(kUsbProduct);
    return product == 0x2049 || product == 0x204A ? 1 : 0;
}

int getMacAddress(WifiControlFlow* c)
{
    uint8_t m[6];
    const BoardNetSocket s(BoardNetUse::Read);
    // mac_read is set only on success, so WiFi_Scan tries again each second. Failure shows X's
    // when an adapter is seen and zeros when none is.
    if (s && s.HwAddress(kStation, m) == 0) {
        std::snprintf(c->mac, sizeof c->mac, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", m[0], m[1], m[2], m[3], m[4], m[5]);
        c->mac_read = 1;
        return 1;
    }
    std::strcpy(c->mac, c->hw_present ? "XX:XX:XX:XX:XX:XX" : "00:00:00:00:00:00");
    return 0;
}

int wifiConfigDownload(const uint8_t* records)
{
    if (!records)
        records = io_config_bl.data;
    // Cleared first: with no Wi-Fi record among the first 40, every setting is 0 and 0 is
    // returned.
    std::memset(wifiConf, 0, sizeof wifiConf);
    IoRecordView r {};
    // Only the first record of the Wi-Fi type is used, and data beyond WIFI_CONF_SIZE is ignored.
    for (int n = 0; n < 40 && IoConfigRecordAt(records, n, r); ++n) {
        if (r.type != WIFI_RECORD_TYPE)
            continue;
        // A short record leaves the rest of the settings 0.
        std::memcpy(wifiConf, r.data, std::min<size_t>(r.length, sizeof wifiConf));
        return 1;
    }
    return 0;
}

int sendCmdToMscript(WifiControlFlow* c, int command)
{
    // SSID and passphrase in quotes of up to 4 bytes each per character, plus the rest.
    char line[512];
    int n = 0;
    switch (command) {
    case WIFI_ACCESS_POINT: {
        // Each buffer covers WifiShellQuote's worst case for its field: 4 bytes per character, two
        // quotes and the NUL. ip holds a dotted address.
        char ssid[4 * kStationTextMax + 3], pass[4 * kStationTextMax + 3], country[4 * TEXT + 3], ip[16];
        if (!WifiShellQuote(c->ap_ssid, std::strlen(c->ap_ssid), ssid, sizeof ssid) ||
            !WifiShellQuote(c->ap_pass, std::strlen(c->ap_pass), pass, sizeof pass) ||
            !WifiShellQuote(c->country, std::strlen(c->country), country, sizeof country))
            return 0;
        getIpString(c->ap_address, ip, sizeof ip);
        n = std::snprintf(line, sizeof line, "%s apMode %s %s %s %u %u %u %s\n", kScript, ssid, pass, ip,
                          c->ap_security, c->ap_channel, c->ap_option, country);
        explicit_bzero(pass, sizeof pass);
        break;
    }
    case WIFI_STATION: {
        char ssid[4 * kStationTextMax + 3], pass[4 * kStationTextMax + 3];
        // st_texts_ok, set by ConfigureStation, must hold before the station line is built.
        if (!c->st_texts_ok || !WifiShellQuote(c->st_ssid, std::strlen(c->st_ssid), ssid, sizeof ssid) ||
            !WifiShellQuote(c->st_pass, std::strlen(c->st_pass), pass, sizeof pass))
            return 0;
        n = std::snprintf(line, sizeof line, "%s stMode %s %s\n", kScript, ssid, pass);
        explicit_bzero(pass, sizeof pass);
        break;
    }
    case WIFI_SCAN: n = std::snprintf(line, sizeof line, "%s %s\n", kScript, "scan"); break;
    case WIFI_LOAD: n = std::snprintf(line, sizeof line, "%s %s\n", kScript, "load"); break;
    case WIFI_UNLOAD: n = std::snprintf(line, sizeof line, "%s %s\n", kScript, "unLoad"); break;
    case WIFI_DISABLE: n = std::snprintf(line, sizeof line, "%s %s\n", kScript, "disable"); break;
    default: return 0;
    }
    // The passphrase lines are never printed: a failed write names only the script.
    const bool ok = n > 0 && static_cast<size_t>(n) < sizeof line &&
                    MasterWrite(line, static_cast<size_t>(n), "Wi-Fi script line");
    // The line is wiped whatever the command, since it may hold a passphrase.
    explicit_bzero(line, sizeof line);
    return ok ? 1 : 0;
}

// ---- manager -------------------------------------------------------------------------------

int WiFi_Init(WifiControlFlow* c)
{
    // A null control record is ignored but still reports 1.
    if (!c)
        return 1;
    *c = WifiControlFlow {};
    c->hw_present = static_cast<uint8_t>(wifiHwStatus());
    c->hw_present_last = c->hw_present;
    getMacAddress(c);
    Stamp(c->hw_timer);
    c->state = WIFI_ST_CONFIGURE;
    c->commanded_mode = WIFI_DISABLE;
    // reread makes the first StateConfigure read the record again before taking the mode.
    c->reread = 1;
    wifiConfigDownload(nullptr);
    c->status = 0;
    // The status register starts at 0; from then on WiFi_Scan writes status there on every pass.
    setWifiStatusReg(0, 0, 16);
    return 1;
}

int WiFi_Scan(WifiControlFlow* c)
{
    if (!c)
        return 1;
    // Published at the start of each pass, so it shows what the previous pass left.
    setWifiStatusReg(0, c->status, 16);
    // Once a second the adapter is looked for again and the adapter bit updated; StateSupervise
    // acts on any change.
    if (Elapsed(c->hw_timer, kSecond)) {
        Stamp(c->hw_timer);
        c->hw_present = static_cast<uint8_t>(wifiHwStatus());
        c->status = static_cast<uint16_t>((c->status & ~WIFI_STS_ADAPTER) | (c->hw_present ? WIFI_STS_ADAPTER : 0));
        if (!c->mac_read)
            getMacAddress(c);
    }
    // While a changed I/O configuration is being followed, some passes end here without running
    // the state machine.
    if (FollowDownload(c))
        return 1;
    switch (c->state) {
    case WIFI_ST_CONFIGURE: StateConfigure(c); break;
    case WIFI_ST_ACCESS_POINT: StateAccessPoint(c); break;
    case WIFI_ST_SCAN: SentAndWaited(c, WIFI_SCAN, kScanTicks); break;
    case WIFI_ST_STATION: StateStation(c); break;
    case WIFI_ST_DISABLE: StateDisable(c); break;
    case WIFI_ST_LOAD: StateLoad(c, WIFI_LOAD, kLoadTicks); break;
    case WIFI_ST_UNLOAD: StateLoad(c, WIFI_UNLOAD, kUnloadTicks); break;
    // WIFI_ST_SUPERVISE and any unknown state both supervise.
    default: StateSupervise(c); break;
    }
    return 1;
}

int watchdogStModeStatus()
{
    // The socket is opened on first use and kept for later samples; a failed open is tried again
    // on the next call.
    if (g_stats_fd < 0) {
        g_stats_fd = Board_NetWirelessOpen();
        if (g_stats_fd < 0) {
            std::fprintf(stderr, "Could not create simple datagram socket\n");
            return 0;
        }
    }
    // The no-signal values are stored first, so a failed query leaves no old reading behind.
    g_quality.store(0, std::memory_order_relaxed);
    g_level.store(0xFF00, std::memory_order_relaxed);
    uint8_t quality = 0, level = 0;
    if (Board_NetWirelessStats(g_stats_fd, kStation, &quality, &level) != 0)
        return 0;
    g_quality.store(quality, std::memory_order_relaxed);
    // The level byte is taken as dBm plus 256: 195 becomes -61, stored as 0xFFC3 and read back as
    // int16 by getStModeStatus.
    g_level.store(static_cast<uint16_t>(level - 256), std::memory_order_relaxed);
    return 1;
}

void getStModeStatus(uint8_t* quality, int16_t* level)
{
    // Either pointer may be null; that value is then skipped.
    if (quality)
        *quality = g_quality.load(std::memory_order_relaxed);
    if (level)
        *level = static_cast<int16_t>(g_level.load(std::memory_order_relaxed));
}
