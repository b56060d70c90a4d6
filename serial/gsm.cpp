/*
 * Loads the messaging table's GSM configuration record into file-local state, derives the cellular
 * dialogue's flags, texts and register references from it, shares the modem among its users, and
 * drives an AT-command dialogue as a state machine over a serial port. GSMGPRSParmInit finds the
 * record through GsmFindRecord and fills GSMGPRSInfo and cfg, and string_init and GSMGPRSOprtor
 * turn record texts into AT configuration strings. GSMModemInit is called over and over and takes
 * one step per call: Command sends a line and parks the dialogue in GSM_DLG_WAIT, where Await
 * reads the answer through GSMGetResult. GSMSMSDisconnect ends or escapes a call in steps,
 * returning 0 until it has finished. Every timed step shares the one timer behind GSMTimer, so
 * only one wait can run at a time.
 */
#include "serial/gsm.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "core/cfmgr.h"
#include "core/pgm_port.h"
#include "core/hdisk.h"
#include "core/plc_state.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "drivers/ioapi.h"
#include "drivers/sci.h"
#include "core/iec_access.h"
#include "serial/atcmd.h"
#include "serial/cellular.h"
#include "serial/sms.h"

GSMGPRSInfo_St GSMGPRSInfo;
uint8_t ATPort = GSM_NO_PORT;
uint8_t ComportCfg[6];
// Rebuilt by string_init from the record: remote port, index 1, remote address, and the client
// flag only when an address is set.
ModemConnRequest tolvex_sock_conn_info;

namespace {

// The validity word expected at offset 4 of the table; a table without it counts as invalid.
constexpr uint32_t kSmsValid = 0x534D5631;
// Record lengths tried in this order; the record ends the section. For example, with a section
// length of 400, a marker at 304 is taken as a 96-byte record.
constexpr uint32_t kRecordSizes[] = {96, 48, 36};
// Slot-1 modules that carry a modem even without a messaging table.
constexpr uint16_t kModemIds[] = {28175, 28431, 44559, 44815, 48911, 57103, 60943, 61199};

// A view into sms_table_bl.data. It stays meaningful only while that buffer holds the table it was
// built from.
struct Config {
    const uint8_t* rec = nullptr;  // the record, null: none
    uint32_t rec_size = 0;
    const uint8_t* area = nullptr;  // the string area
    uint32_t area_len = 0;
};
Config cfg;
// The table check last loaded. As -1 equals no 16-bit check, the first call after a reset always
// loads.
int32_t loaded_crc = -1;
uint32_t timer_start = 0;
// A negative limit means the timer never expires.
int32_t timer_limit = 0;
// The configured operator name, upper-cased, plus a closing quote when it is numeric; the two
// extra bytes hold that quote and the terminator.
char operator_copy[GSM_TEXT_MAX + 2];
uint8_t operator_numeric = 0;

// Little-endian read; the top byte is widened first so that shifting it by 24 stays unsigned.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A field of the record; older, shorter records lack the later ones.
uint32_t Field32(uint32_t at) { return cfg.rec && at + 4 <= cfg.rec_size ? Le32(cfg.rec + at) : 0; }
// Byte 6 of the record holds the source flags read below: 0x01 makes the remote address a register
// reference, 0x02 takes the texts from registers, and 0x08 does the same for the operator name.
uint8_t Field8(uint32_t at) { return cfg.rec && at < cfg.rec_size ? cfg.rec[at] : 0; }

// A text of the string area named by the {offset, length} pair at record offset at, cut to max;
// empty when it lies outside the area.
std::string AreaText(uint32_t at, uint32_t max)
{
    // The {offset, length} pair needs all four of its bytes inside the record.
    if (!cfg.rec || at + 4 > cfg.rec_size)
        return {};
    const uint32_t off = Le16(cfg.rec + at), len = Le16(cfg.rec + at + 2);
    // Written as a subtraction so that off + len cannot overflow. For example, with area_len 50,
    // off 40 and len 20, 20 > 10 gives an empty text.
    if (off > cfg.area_len || len > cfg.area_len - off)
        return {};
    return std::string(reinterpret_cast<const char*>(cfg.area + off), std::min(len, max));
}

// A register text of up to max characters, ending at a zero byte or at two blanks.
std::string RegText(uint32_t ref, uint32_t max)
{
    // Each character is an 8-bit read at ref, stepping by 8 per character. A refused read or a
    // zero byte ends the text. For example, "AB  C" gives "AB", while "A B" stays as it is.
    std::string s;
    for (uint32_t i = 0; i < max; ++i) {
        uint8_t c = 0;
        if (!GSMPlcReg_Get(&c, ref + 8 * i, 8) || c == 0)
            break;
        if (c == ' ' && !s.empty() && s.back() == ' ') {
            s.pop_back();
            break;
        }
        s.push_back(static_cast<char>(c));
    }
    return s;
}

// The access-point name, user name and password: register texts or string-area texts.
std::string ConfigText(uint32_t at, uint32_t max, uint32_t reg_max)
{
    // With this record flag, the field at `at` holds a register reference instead of an offset
    // pair.
    if (Field8(6) & 0x02)
        return RegText(Field32(at), reg_max);
    return AreaText(at, max);
}

// Record field 36 is either the address itself or, with flag 0x01, the reference of a 32-bit
// register holding it; a refused read gives 0, meaning no address.
uint32_t RemoteAddress()
{
    const uint32_t v = Field32(36);
    if (!(Field8(6) & 0x01))
        return v;
    uint8_t b[4] {};
    if (!GSMPlcReg_Get(b, v, 32))
        return 0;
    return Le32(b);
}

bool RegAllowed(uint32_t ref)
{
    // References from 1024 through REF_ESR_LAST are allowed, and any reference is allowed once
    // both runtime flags tested here are set.
    return (ref >= 1024 && ref <= REF_ESR_LAST) || (ValtrixRuntime && valtrix_variables_enumerateded);
}

// Unsigned subtraction keeps the test right across a counter wrap: a start of 0xFFFFFF00 and a
// reading of 0x00000100 give 0x200 elapsed.
bool Elapsed(uint32_t start, uint32_t ticks) { return FPGA_GetFrt() - start >= ticks; }

}  // namespace

// The first word is the section's length, cut to size. The marker opens each candidate record, and
// 100 header bytes must lie before it. The result is the record's offset from data, or -1.
// Example: size 1000 and a length word of 600 with the marker at 504 returns 504.
int32_t GsmFindRecord(const uint8_t* data, uint32_t size)
{
    if (size < 100)
        return -1;
    const uint32_t end = std::min(Le32(data), size);
    for (uint32_t n : kRecordSizes) {
        if (end >= 100 + n && Le32(data + end - n) == GSM_CONFIG_MARKER)
            return static_cast<int32_t>(end - n);
    }
    return -1;
}

void GsmConfigForget()
{
    loaded_crc = -1;
    cfg = {};
}

int GSMGPRSParmInit()
{
    GSMGPRSInfo_St& g = GSMGPRSInfo;
    // The length is cut to the buffer's capacity so that every read stays inside it.
    const uint32_t size = std::min<uint32_t>(sms_table_bl.size, sms_table_bl.capacity);
    const uint8_t* data = sms_table_bl.data;
    const bool valid = size >= 100 && Le32(data + 4) == kSmsValid;
    // Without a valid table and without one of the listed modules in slot 1, the cycle is
    // unconfigured: mode bits, ownership and register references are cleared, and 0 is returned.
    if (!valid && std::find(std::begin(kModemIds), std::end(kModemIds), io_init[1]) == std::end(kModemIds)) {
        g.flags_b &= ~0x0F;
        g.flags_a &= ~(GSM_A_CONFIGURED | GSM_A_SERVER);
        g.idle_timeout = 0;
        g.owner = g.requester = 0;
        g.stay_ref = g.linger_ref = 0;
        GsmConfigMarker = 0;
        return 0;
    }
    const uint16_t crc = static_cast<uint16_t>(sms_table_bl.check);
    // The same check as the one loaded (or the value 0xFFFF) leaves the loaded configuration
    // alone.
    if (crc == loaded_crc || crc == 0xFFFF)
        return 1;
    // loaded_crc is not updated here, so the load is tried again on a later call once the download
    // ends.
    if (Cmd_Downloading)
        return 1;
    // Stored before parsing, so a table without a usable record is not parsed again on every call.
    loaded_crc = crc;
    ModemReset();
    if (valid)
        SmsSimPin(data, size);
    g.flags_a &= ~GSM_A_REGISTERED;
    cfg = {};
    const int32_t at = valid ? GsmFindRecord(data, size) : -1;
    uint16_t sr163 = 0;
    PlcReg_Get(&sr163, SR_Ref(163), 16);
    // Only these three values of SR 163 keep the current owner and requester.
    if (sr163 != 7 && sr163 != 11 && sr163 != 13)
        g.owner = g.requester = 0;
    g.flags_c &= ~GSM_C_FIRST_ACQUIRE;
    // This covers a valid table with no marker and a slot-1 modem without a table: answer mode and
    // external modem, no dial-out, stay or operator, configured but not a server, and 0 is
    // returned.
    if (at < 0) {
        g.flags_b = static_cast<uint8_t>((g.flags_b | GSM_B_ANSWER | GSM_B_EXTERNAL) &
                                         ~(GSM_B_DIAL_OUT | GSM_B_STAY | GSM_B_OPERATOR));
        g.flags_a = static_cast<uint8_t>((g.flags_a | GSM_A_CONFIGURED) & ~GSM_A_SERVER);
        g.idle_timeout = 0;
        g.marker = 0;
        GsmConfigMarker = 0;
        GsmRemoteAddress = 0;
        return 0;
    }
    cfg.rec = data + at;
    // Field reads stop at the section's end, not at the guessed record length.
    cfg.rec_size = Le32(data) - static_cast<uint32_t>(at);
    // The string area ends at the record; a length reaching before the section's header is cut.
    cfg.area_len = std::min<uint32_t>(Le32(data + 44), static_cast<uint32_t>(at) - 100);
    cfg.area = cfg.rec - cfg.area_len;
    const uint8_t ra = cfg.rec[4], rb = cfg.rec[6];
    // Record byte 4 supplies the low three mode bits, and its bit 0x40 selects stay-online. Its
    // 0x20 selects server mode below, and its 0x08 is read by GSMGPRSParm kind 0.
    g.flags_b = static_cast<uint8_t>((g.flags_b & ~0x0F) | (ra & 0x07) | (ra & 0x40 ? GSM_B_STAY : 0));
    g.operator_name = 0;
    g.flags_b &= ~GSM_B_OPERATOR;
    // The operator name follows the text named at field 32, at that text's offset plus its length.
    // It is stored as an offset from the table's start, which is where GSMGPRSOprtor reads it.
    if (rb & 0x04) {
        const uint32_t off = Le16(cfg.rec + 32) + Le16(cfg.rec + 34);
        if (off < cfg.area_len) {
            g.operator_name = static_cast<uint32_t>(cfg.area + off - data);
            g.flags_b |= GSM_B_OPERATOR;
        }
    }
    // Record byte 5 gives the idle time in seconds, at least 10: a value of 3 becomes 10, while 30
    // stays 30.
    g.idle_timeout = std::max<uint8_t>(cfg.rec[5], 10);
    g.flags_a = static_cast<uint8_t>((g.flags_a & ~GSM_A_SERVER) | (ra & 0x20 ? GSM_A_SERVER : 0));
    // Answer mode is what the record says; only a table without a record answers by default.
    g.flags_a |= GSM_A_CONFIGURED;
    // The stay and linger registers are used only when byte 6 has 0x10.
    g.stay_ref = rb & 0x10 ? Field32(48) : 0;
    g.linger_ref = rb & 0x10 ? Field32(52) : 0;
    g.marker = GSM_CONFIG_MARKER;
    // Must follow the setting of cfg, since string_init does nothing without a record.
    string_init();
    // Field 56 is the debug log's control register; 0 turns the log off.
    DbgLog.control_ref = Field32(56);
    DbgLog.enable = DbgLog.control_ref != 0;
    GsmRemoteAddress = RemoteAddress();
    // Set last, once every other value is in place.
    GsmConfigMarker = GSM_CONFIG_MARKER;
    return 1;
}

void string_init()
{
    if (!cfg.rec)
        return;
    // The register form may be one character longer than the string-area form of the access-point
    // name.
    const std::string apn = ConfigText(16, GSM_APN_MAX, GSM_APN_MAX + 1);
    const std::string user = ConfigText(20, GSM_TEXT_MAX, GSM_TEXT_MAX);
    const std::string pass = ConfigText(24, GSM_TEXT_MAX, GSM_TEXT_MAX);
    // A text that would break out of its quoted command is refused and leaves the string empty.
    for (auto [n, s] : {std::pair {AT_CFG_APN, &apn}, {AT_CFG_USER, &user}, {AT_CFG_PASSWORD, &pass}}) {
        if (!AtConfigSet(n, s->data(), static_cast<uint16_t>(s->size())))
            AtConfigSet(n, "", 0);
    }
    ModemConnRequest& c = tolvex_sock_conn_info;
    // Cleared first, so that fields of an earlier configuration never survive.
    c = {};
    const std::string port = AreaText(32, GSM_TEXT_MAX);
    // The field-32 text is parsed as decimal; no leading digits gives port 0.
    c.port = static_cast<uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
    c.index = 1;
    c.address = RemoteAddress();
    c.flags = c.address ? MODEM_SOCK_CLIENT : 0;
}

int GSMGPRSOprtor()
{
    GSMGPRSInfo_St& g = GSMGPRSInfo;
    // Cleared first, so every early return leaves no operator configured.
    AtConfigSet(AT_CFG_OPERATOR, "", 0);
    operator_copy[0] = 0;
    operator_numeric = 0;
    if (!g.operator_name || !cfg.rec)
        return 0;
    std::string raw;
    // In this form, the four bytes at the name's position are a little-endian register reference.
    // They are read only when they lie within the buffer's capacity.
    if (cfg.rec[6] & 0x08) {
        // The name's register reference stands where the text would.
        const uint32_t ref =
            g.operator_name + 4 <= sms_table_bl.capacity ? Le32(sms_table_bl.data + g.operator_name) : 0;
        raw = RegText(ref, GSM_TEXT_MAX);
    } else {
        const uint8_t* p = sms_table_bl.data + g.operator_name;
        // The plain form takes every byte from the name's start up to the record; the loop below
        // cuts it.
        raw.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(cfg.rec - p));
    }
    std::string name;
    size_t i = 0;
    while (i < raw.size() && raw[i] == ' ')
        ++i;
    // Copying stops at a control or non-ASCII byte, at a quote, at GSM_TEXT_MAX characters, or at
    // a blank followed by a blank, a control byte or the end. Example: "  my net  x" gives "MY
    // NET".
    for (; i < raw.size() && name.size() < GSM_TEXT_MAX; ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c < 0x20 || c > 0x7E || c == '"')
            break;
        if (c == ' ') {
            const auto next = i + 1 < raw.size() ? static_cast<unsigned char>(raw[i + 1]) : 0;
            if (next <= ' ')
                break;
        }
        name.push_back(static_cast<char>(std::toupper(c)));
    }
    AtConfigSet(AT_CFG_OPERATOR, name.data(), static_cast<uint16_t>(name.size()));
    std::snprintf(operator_copy, sizeof operator_copy, "%s", name.c_str());
    // A numeric name such as "26201" is stored as 26201 followed by a quote, ready to close the
    // quoted selection argument sent in dialogue state 9.
    operator_numeric = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (operator_numeric)
        std::strncat(operator_copy, "\"", sizeof operator_copy - std::strlen(operator_copy) - 1);
    // Returns the name's length, 0 when there is none.
    return static_cast<int>(name.size());
}

const char* GsmOperatorName() { return operator_copy; }

int GSMGPRSRsrcMngr(int user, int op)
{
    GSMGPRSInfo_St& g = GSMGPRSInfo;
    const bool data_user = user == GSM_USER_PROGRAM || user == GSM_USER_LINK;
    // op 0 asks whether the user may use the modem, 1 reports the owner, 2 requests it, 3 takes
    // it, 4 offers a release to the waiting user, 5 ends the owner's call, and 6 gives everything
    // up.
    switch (op) {
    case 0: return g.owner == user || g.owner == 0;
    // SMS ownership is reported as 5 and e-mail ownership as 7; any other owner is returned as it
    // is.
    case 1: return g.owner == GSM_USER_SMS ? 5 : g.owner == GSM_USER_EMAIL ? 7 : g.owner;
    case 2:
        // A request is accepted when nobody waits, when e-mail preempts an SMS owner, or when a
        // data user preempts an e-mail owner; in the last two cases it replaces any waiting
        // requester.
        if (g.requester == 0 || (user == GSM_USER_EMAIL && g.owner == GSM_USER_SMS) ||
            (data_user && g.owner == GSM_USER_EMAIL)) {
            g.requester = static_cast<uint8_t>(user);
            return 1;
        }
        return 0;
    case 3:
        if (g.owner == user)
            return 2;
        // A different waiting requester blocks the taking; an owner already in place gets 2.
        if (g.requester != 0 && g.requester != user)
            return 0;
        // After an escaped call, a data user may take the modem only in answer mode.
        if (data_user && (g.flags_c & GSM_C_ESCAPED)) {
            if (!(g.flags_b & GSM_B_ANSWER))
                return 0;
            // Resuming an escaped call needs the modem's carrier line, which this modem does not
            // report: the escape is forgotten.
            g.flags_c &= ~GSM_C_ESCAPED;
        }
        g.owner = static_cast<uint8_t>(user);
        g.requester = 0;
        // Cleared so that op 4 starts a fresh idle wait.
        g.idle_start = 0;
        return 1;
    case 4: {
        // SMS and e-mail only drop their own ownership and always report 1.
        if (user == GSM_USER_SMS || user == GSM_USER_EMAIL) {
            if (g.owner == user)
                g.owner = 0;
            return 1;
        }
        // While another user waits and a stay register exists, its bit 0 set gives a 1-second
        // timeout with idle_start pushed back 10000 ticks, so the wait below is already over. Bit
        // 0 clear restores 10 seconds when stay-online was set.
        if (g.requester != 0 && g.requester != user && g.stay_ref) {
            uint8_t stay = 0;
            GSMPlcReg_Get(&stay, g.stay_ref, 1);
            if (stay & 1) {
                g.idle_timeout = 1;
                g.flags_b |= GSM_B_STAY;
                g.idle_start = FPGA_GetFrt() - 10000;
            } else if (g.flags_b & GSM_B_STAY) {
                g.idle_timeout = 10;
            }
        }
        // A programming request takes over from the link at once, and the dialogue restarts in
        // state 0.
        if (g.requester == GSM_USER_PROGRAM && g.owner == GSM_USER_LINK) {
            g.owner = 0;
            g.state = 0;
            return 1;
        }
        // An SMS or e-mail request waits out the owner's idle time before the line is hung up.
        // This does not happen on a first acquisition or while status is 2.
        if ((g.requester == GSM_USER_SMS || g.requester == GSM_USER_EMAIL) && (g.flags_b & GSM_B_STAY) &&
            !(g.flags_c & GSM_C_FIRST_ACQUIRE) && g.status != 2) {
            if (g.idle_start == 0)
                g.idle_start = FPGA_GetFrt() | 1;
            // idle_timeout counts seconds: 10 gives 100000 ticks.
            if (!Elapsed(g.idle_start, g.idle_timeout * 10000u))
                return 0;
            // The flag stays set while the hang-up runs over several calls, each of which returns
            // 2.
            g.flags_c |= GSM_C_IDLE_HANGUP;
            if (!GSMSMSDisconnect(g.port & 0x0F, 1))
                return 2;
            g.flags_c &= ~GSM_C_IDLE_HANGUP;
            g.owner = 0;
            return 1;
        }
        return 0;
    }
    case 5:
        if (g.owner != user)
            return 1;
        // For an SMS owner, an escaped call is passed a hangup of 0, so the call is not hung up
        // fully; other owners hang up.
        return GSMSMSDisconnect(g.port & 0x0F, user == GSM_USER_SMS ? !(g.flags_c & GSM_C_ESCAPED) : 1);
    case 6:
        // A request is cleared when it is the user's own; SMS and e-mail clear any request.
        if (g.requester == user || user == GSM_USER_SMS || user == GSM_USER_EMAIL)
            g.requester = 0;
        if (g.owner == user) {
            // A data owner keeps ownership until its disconnect has finished; the 0 returned here
            // makes the caller repeat.
            if (data_user && !GSMSMSDisconnect(g.port & 0x0F, 1))
                return 0;
            g.owner = 0;
        } else if (user == GSM_USER_SMS && g.owner == GSM_USER_PROGRAM) {
            g.owner = 0;
        }
        return 1;
    default: return 0;
    }
}

void GSMGPRSParm(char* text, uint8_t* flag, int kind)
{
    GSMGPRSInfo_St& g = GSMGPRSInfo;
    // The 255 in text[0] and a flag of 0 mark "no record"; Parm turns that into an empty text.
    if (!cfg.rec) {
        text[0] = static_cast<char>(255);
        *flag = 0;
        return;
    }
    std::string s;
    switch (kind) {
    // Only the flag is set here: bit 0x08 of record byte 4, which chooses the forwarding command
    // mode.
    case 0: *flag = (cfg.rec[4] & 0x08) ? 1 : 0; return;
    // Fields 28, 8 and 12 hold the forwarding, block-size and timeout texts used in dialogue
    // states 16, 13 and 14.
    case 1: s = AreaText(28, GSM_TEXT_MAX); break;
    case 2: s = AreaText(8, GSM_TEXT_MAX); break;
    case 3: s = AreaText(12, GSM_TEXT_MAX); break;
    case 4:
        // Refreshed first, so texts read from registers are current.
        string_init();
        s = "\"" + std::string(ConfigDataInStr[AT_CFG_APN - 1].text) + "\"";
        break;
    case 5:
        string_init();
        // User and password are joined by a comma, the form the dialogue's context command takes.
        s = std::string(ConfigDataInStr[AT_CFG_USER - 1].text) + "," + ConfigDataInStr[AT_CFG_PASSWORD - 1].text;
        break;
    case 6: s = AreaText(32, GSM_TEXT_MAX); break;
    case 7: {
        // A dial text is built only when the owner query returns 2; otherwise nothing is written
        // and the flag keeps its value.
        if (GSMGPRSRsrcMngr(GSM_USER_LINK, 1) != 2)
            return;
        const uint32_t a = RemoteAddress();
        char d[sizeof g.dial];
        int n = std::snprintf(d, sizeof d, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
        // In answer mode the dial text is "1", and a server without answer mode keeps the bare
        // address. Otherwise e-mail appends the field-32 port text, and everything else appends
        // the fixed port.
        if ((g.flags_a & GSM_A_SERVER) || (g.flags_b & GSM_B_ANSWER)) {
            if (g.flags_b & GSM_B_ANSWER)
                n = std::snprintf(d, sizeof d, "1");
        } else if (g.flags_d & GSM_D_EMAIL) {
            std::snprintf(d + n, sizeof d - n, "/%s", AreaText(32, GSM_TEXT_MAX).c_str());
        } else {
            std::snprintf(d + n, sizeof d - n, "/18501");
        }
        // The whole buffer is copied, terminator included, since d has the size of g.dial.
        std::memcpy(g.dial, d, sizeof d);
        *flag = 1;
        return;
    }
    default: return;
    }
    // The callers' buffers take the longest text, the quoted access-point name.
    std::memcpy(text, s.data(), s.size());
    text[s.size()] = 0;
    *flag = 1;
}

int GSMPlcReg_Get(void* dst, uint32_t ref, uint32_t bits)
{
    // A refused reference neither reads nor writes anything and returns 0.
    return RegAllowed(ref) ? PlcReg_Get(dst, ref, bits) : 0;
}
int GSMPlcReg_Set(uint32_t ref, const void* src, uint32_t bits)
{
    return RegAllowed(ref) ? PlcReg_Set(ref, src, bits) : 0;
}
// The SMS register access goes through the same reference gate.
int SMSPlcReg_Get(void* dst, uint32_t ref, uint32_t bits) { return GSMPlcReg_Get(dst, ref, bits); }
int SMSPlcReg_Set(uint32_t ref, const void* src, uint32_t bits) { return GSMPlcReg_Set(ref, src, bits); }

// A non-zero argument arms the timer in 100-microsecond ticks and returns 0; zero polls it.
// GSMTimer(150000) runs 15 seconds, and GSMTimer(-1) arms a timer that never expires.
int GSMTimer(int32_t ticks)
{
    if (ticks != 0) {
        timer_start = FPGA_GetFrt();
        timer_limit = ticks;
        return 0;
    }
    if (timer_limit < 0)
        return 0;
    return Elapsed(timer_start, static_cast<uint32_t>(timer_limit));
}

// ---- the "AT$" modem's dialogue ----

namespace {

constexpr int32_t kSecond = 10000;  // 100-us ticks
// Longer lines are cut to this length, and the rest is dropped up to the carriage return.
constexpr uint16_t kLineMax = 352;
// Registration through a configured operator may take one retry more than the automatic one.
constexpr uint8_t kRegRetries = 1, kManualRegRetries = 2;
// An address the modem never assigns ends the dialogue instead of asking for ever.
constexpr uint8_t kAddressRetries = 20;
// The user ports have no carrier line (their GetDCD always reads 0): a CONNECT stands for the
// carrier, and a call is left up until its user hangs up.
constexpr bool kCarrierLine = false;

struct Dialogue {
    uint8_t next = 0;       // state after the command's "OK"
    uint8_t from = 0;       // state that sent the command
    uint8_t phase = 0;      // step within a timed state (0, 23, 29)
    uint8_t hangup = 0;     // step of ending a call
    uint8_t reg_retries = 0;
    uint8_t address_retries = 0;
    bool later = false;     // state 0 passed once already
    bool later23 = false;   // state 23 passed once already
    char last_cmd[16] = {};  // what the result lines answer
    char line[kLineMax + 1] = {};
    uint16_t length = 0;
    char last_operator[GSM_TEXT_MAX + 2] = {};
};
// GsmDialogueReset clears it all, retries and the once-passed flags included.
Dialogue dlg;

// As kCarrierLine is false, this always returns false and GetDCD is not called.
bool Carrier(int port) { return kCarrierLine && Vcomm_Drv[port].GetDCD(port) != 0; }

void Send(int port, const std::string& text, bool cr = true)
{
    const VcommDriver& d = Vcomm_Drv[port];
    // Stale received bytes are dropped, so they are not taken for this command's answer.
    d.FlushRx(port);
    // PutnTx rather than PutsTx: it also serves a port whose driver a test intercepts.
    d.PutnTx(port, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size()));
    if (cr)
        d.PutTx(port, '\r');
    d.RtuTx(port);
    // The sent text is kept, cut to 15 characters, for Evaluate and GSMGetResult to match against;
    // only short commands are compared.
    std::snprintf(dlg.last_cmd, sizeof dlg.last_cmd, "%s", text.c_str());
    // Any half-read line is dropped.
    dlg.length = 0;
}

// A command step: the answer is awaited in state 25, "OK" goes on with next.
void Command(int port, const std::string& text, uint8_t next, int32_t seconds = 10)
{
    GSMGPRSInfo_St& g = GSMGPRSInfo;
    Send(port, text);
    GSMTimer(seconds * kSecond);
    // Await uses the sending state to choose between retrying and failing.
    dlg.from = g.state;
    dlg.next = next;
    g.state = GSM_DLG_WAIT;
}

void Failed()
{
    GSMGPRSInfo_St& g = GSMGPRSInfo;
    // Status becomes failed, both flags are cleared, and state 0 restarts the dialogue with its
    // pause.
    g.status = GSM_ST_FAILED;
    g.flags_a &= static_cast<uint8_t>(~(GSM_A_FAILED | GSM_A_ONLINE));
    g.state = 0;
    dlg.phase = 0;
}

// Empty when there is no record or when the kind gives no text.
std::string Parm(int kind)
{
    char text[GSM_APN_MAX + 8] = {};
    uint8_t flag = 0;
    GSMGPRSParm(text, &flag, kind);
    return flag && static_cast<uint8_t>(text[0]) != 255 ? std::string(text) : std::string();
}

// An e-mail owner uses fixed block, timeout and command-mode settings instead of the record's.
bool EmailOwns() { return GSMGPRSInfo.owner == GSM_USER_EMAIL; }

// A line of the operator list: the numeric code that follows the configured name, digits only.
void OperatorSearchLine(const char* line)
{
    GSMGPRSInfo_St& g = GSMGPRSInfo;
    // Runs only for a configured name; a numeric operator needs no search.
    if (!operator_copy[0] || operator_numeric)
        return;
    std::string up(line);
    for (auto& c : up)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Example: for MYNET, the line (2,"MYNET","MYNET","26201") gives 26201 followed by a quote in
    // operator_code; the search stops at the first non-digit after the digits or at ')'.
    const std::string name = std::string("\"") + operator_copy + "\"";
    const size_t at = up.find(name);
    if (at == std::string::npos)
        return;
    std::string code;
    for (size_t i = at + name.size(); i < up.size() && up[i] != ')'; ++i) {
        if (std::isdigit(static_cast<unsigned char>(up[i]))) {
            // Room is kept for the closing quote and the terminator.
            if (code.size() + 2 < sizeof g.operator_code)
                code.push_back(up[i]);
        } else if (!code.empty()) {
            break;
        }
    }
    if (!code.empty())
        std::snprintf(g.operator_code, sizeof g.operator_code, "%s\"", code.c_str());
}

// "...NETIP...,A.B.C.D...": the address after the first comma, with the name server's port.
void AddressLine(const char* line)
{
    GSMGPRSInfo_St& g = GSMGPRSInfo;
    const char* p = std::strchr(line, ',');
    // Both "NETIP" and a comma must appear in the line.
    if (!std::strstr(line, "NETIP") || !p)
        return;
    ++p;
    while (*p == ' ' || *p == '"')
        ++p;
    std::string a;
    // At most 15 digits and dots, the length of a dotted address.
    while ((std::isdigit(static_cast<unsigned char>(*p)) || *p == '.') && a.size() < 15)
        a.push_back(*p++);
    unsigned o[4];
    char end;
    if (std::sscanf(a.c_str(), "%u.%u.%u.%u%c", &o[0], &o[1], &o[2], &o[3], &end) != 4 || o[0] > 255 ||
        o[1] > 255 || o[2] > 255 || o[3] > 255 || (o[0] | o[1] | o[2] | o[3]) == 0)
        return;
    std::snprintf(g.address, sizeof g.address, "%s/53", a.c_str());
}

// "CSQ: rssi,ber": both numbers into the signal-report register, the first in the high byte.
void SignalLine(const char* line)
{
    unsigned rssi = 0, ber = 0;
    // The '+' was dropped in GSMGetResult, so the line starts "CSQ:".
    const char* p = std::strstr(line, "CSQ:");
    if (!p || std::sscanf(p + 4, " %u , %u", &rssi, &ber) != 2 || rssi > 255 || ber > 255)
        return;
    const uint32_t ref = Field32(44);
    // Example: "CSQ: 17,99" gives 0x1163, written to the register named at record field 44;
    // nothing is written when that field is 0.
    const uint16_t word = static_cast<uint16_t>(rssi << 8 | ber);
    if (ref)
        GSMPlcReg_Set(ref, &word, 16);
}

bool Starts(const char* line, const char* word) { return std::strncmp(line, word, std::strlen(word)) == 0; }

uint16_t Evaluate(const char* line)
{
    GSMGPRSInfo_St& g = GSMGPRSInfo;
    // The side parsers read every line before the result words are checked, so the information
    // lines are still seen.
    if (g.flags_b & GSM_B_OP_SEARCH)
        OperatorSearchLine(line);
    if (std::strcmp(dlg.last_cmd, "AT$NETIP?") == 0)
        AddressLine(line);
    if (std::strcmp(dlg.last_cmd, "AT+CSQ") == 0)
        SignalLine(line);
    // Result words begin their line; an error may follow a prefix ("+CME ERROR: ...").
    if (Starts(line, "OK"))
        return GSM_ST_OK;
    if (std::strstr(line, "ERROR"))
        return GSM_ST_FAILED;
    if (Starts(line, "CONNECT"))
        return GSM_ST_CONNECTED;
    if (Starts(line, "NO CARRIER"))
        return GSM_ST_CARRIER_LOST;
    if (Starts(line, "RING"))
        return GSM_RC_RING;
    if (Starts(line, "LISTEN"))
        return GSM_ST_LISTENING;
    if (std::strstr(line, "AT-Command"))
        return GSM_ST_FAILED;
    // The model line only informs: the command's own "OK" follows it, and taking the model line
    // for the answer would leave that "OK" to be read as the next command's.
    if (std::strstr(line, "Enabler-II"))
        g.flags_c |= GSM_C_ENABLER;
    // Information lines return busy, so reading goes on to the next line.
    return GSM_ST_BUSY;
}

}  // namespace

uint16_t GSMGetResult(int port)
{
    GSMGPRSInfo_St& g = GSMGPRSInfo;
    const VcommDriver& d = Vcomm_Drv[port];
    uint16_t r = GSM_ST_BUSY;
    // Reading stops at the first decisive result; any bytes after it stay for the next call.
    while (r == GSM_ST_BUSY && d.CheckRx(port) == 1) {
        const int b = d.GetRx(port);
        if (b < 0)
            break;
        // Line feeds, plus signs and zero bytes are dropped, so "+CME ERROR" arrives as "CME
        // ERROR".
        if (b == '\n' || b == '+' || b == 0)
            continue;
        // A partial line stays in dlg.line between calls until its carriage return arrives.
        if (b != '\r') {
            if (dlg.length < kLineMax)
                dlg.line[dlg.length++] = static_cast<char>(b);
            continue;
        }
        dlg.line[dlg.length] = 0;
        // Empty lines, such as the one before an answer, are skipped.
        if (dlg.length)
            r = Evaluate(dlg.line);
        dlg.length = 0;
    }
    // The timeout is tested only when no decisive line arrived.
    if (r == GSM_ST_BUSY && GSMTimer(0)) {
        // A model that names itself but sends no "OK" behind it has still answered.
        const bool named = std::strcmp(dlg.last_cmd, "AT+GMM") == 0 && (g.flags_c & GSM_C_ENABLER);
        r = named ? GSM_ST_OK : GSM_ST_TIMEOUT;
    }
    // Timeouts and failures are counted, saturating at 255. From the second one, registration is
    // forgotten and Restart is asked to reset the module.
    if (r == GSM_ST_TIMEOUT || r == GSM_ST_FAILED) {
        if (g.results < 255)
            ++g.results;
        if (g.results >= 2) {
            g.flags_a &= ~GSM_A_REGISTERED;
            dlg.last_operator[0] = 0;
            g.flags_c |= GSM_C_RESET;
        }
    }
    return r;
}

void GsmDialogueReset()
{
    // After this, Restart's first pause is the long one again.
    dlg = {};
    GSMGPRSInfo.state = 0;
}

void Gsm_PowerUp()
{
    // Everything held by the cycle is cleared.
    GSMGPRSInfo = {};
    ATPort = GSM_NO_PORT;
    std::memset(ComportCfg, 0, sizeof ComportCfg);
    tolvex_sock_conn_info = {};
    GsmConfigForget();
    timer_start = 0;
    timer_limit = 0;
    std::memset(operator_copy, 0, sizeof operator_copy);
    operator_numeric = 0;
    GsmDialogueReset();
}

// Retry counts, once-passed flags and the last operator are kept, unlike in GsmDialogueReset.
void GsmDialogueRestart()
{
    dlg.phase = 0;
    dlg.hangup = 0;
    dlg.length = 0;
    GSMGPRSInfo.state = 0;
}

namespace {

// State 0: the line dropped, a pause (15 s at power-up), then a reset of the module when one was
// asked for, else an escape to command mode.
void Restart(int port)
{
    GSMGPRSInfo_St& g = GSMGPRSInfo;
    const VcommDriver& d = Vcomm_Drv[port];
    // Power is cycled only when a reset is asked for and the model line was seen; otherwise the
    // reset is a command.
    const bool power = (g.flags_c & GSM_C_RESET) && (g.flags_c & GSM_C_ENABLER);
    switch (dlg.phase) {
    case 0:
        g.flags_a &= ~GSM_A_ONLINE;
        g.status = GSM_ST_BUSY;
        d.Enable(port, 0);
        if (power) {
            IoCommReset(port, 1);
            IoCommPwr(port, 0);
        }
        // 15 seconds on the first pass, 1.1 seconds afterwards.
        GSMTimer(dlg.later ? 11000 : 15 * kSecond);
        dlg.later = true;
        dlg.phase = 1;
        return;
    case 1:
        if (!GSMTimer(0))
            return;
        d.Enable(port, 1);
        if (g.flags_c & GSM_C_RESET) {
            if (power) {
                IoCommReset(port, 0);
                IoCommPwr(port, 1);
            } else {
                // Sent without waiting for an answer; the flush after the 15-second wait drops the
                // reply.
                Send(port, "AT$RESET");
            }
            // Both cleared, so two more failures are needed before the next reset.
            g.flags_c &= ~GSM_C_RESET;
            g.results = 0;
            GSMTimer(15 * kSecond);
        } else {
            // Sent without a carriage return, followed by a 4.5-second guard time.
            Send(port, "+++", false);
            GSMTimer(45000);
        }
        dlg.phase = 2;
        return;
    default:
        if (!GSMTimer(0))
            return;
        // Reset or escape chatter is dropped before the first command.
        d.FlushRx(port);
        dlg.phase = 0;
        // A registered modem skips the baud-rate command.
        g.state = (g.flags_a & GSM_A_REGISTERED) ? 2 : 1;
        return;
    }
}

// State 25: the answer to a command.
void Await(int port)
{
    GSMGPRSInfo_St& g = GSMGPRSInfo;
    uint16_t r = GSMGetResult(port);
    // A NO CARRIER answer to the address query counts as an answer; the address check below
    // decides the rest.
    if (r == GSM_ST_CARRIER_LOST && std::strcmp(dlg.last_cmd, "AT$NETIP?") == 0)
        r = GSM_ST_OK;
    if (r == GSM_ST_OK) {
        // Operator listing or selection succeeded, so the list lines are no longer searched.
        if (dlg.from == 7 || dlg.from == 9)
            g.flags_b &= ~GSM_B_OP_SEARCH;
        // A query answered without a usable address is sent again from state 24. The 21st empty
        // answer fails.
        if (dlg.from == 24 && !g.address[0]) {
            if (++dlg.address_retries > kAddressRetries)
                return Failed();
            g.state = 24;
            return;
        }
        g.state = dlg.next;
        return;
    }
    if (r != GSM_ST_TIMEOUT && r != GSM_ST_FAILED)
        return;  // nothing yet, or a CONNECT, RING or NO CARRIER of no concern here
    g.flags_b &= ~GSM_B_OP_SEARCH;
    // The registration commands (the list, the selection and the signal query) failing restart the
    // dialogue from state 0. There is one retry, or two with a configured operator; after that the
    // failure stands and the count is cleared.
    if (dlg.from == 8 || dlg.from == 9 || dlg.from == 7) {
        const uint8_t limit = (g.flags_b & GSM_B_OPERATOR) ? kManualRegRetries : kRegRetries;
        if (dlg.reg_retries < limit) {
            ++dlg.reg_retries;
            g.flags_b |= GSM_B_REG_RETRIED;
            g.state = 0;
            dlg.phase = 0;
            return;
        }
        dlg.reg_retries = 0;
        g.flags_b &= ~GSM_B_REG_RETRIED;
    }
    // Status gets the timeout or error, and state 0 starts over.
    g.status = r;
    g.flags_a |= GSM_A_FAILED;
    g.state = 0;
    dlg.phase = 0;
}

}  // namespace

void GSMModemInit(int port)
{
    GSMGPRSInfo_St& g = GSMGPRSInfo;
    // Cheap when the table's check is unchanged; otherwise the modem is reset and the
    // configuration reloaded.
    GSMGPRSParmInit();
    // Without a valid port and driver, the configuration is loaded but no step is taken.
    if (port < 0 || port >= SCI_PORTS || !Vcomm_Drv[port].PutnTx)
        return;
    const bool answer = g.flags_b & GSM_B_ANSWER;
    const bool server = g.flags_a & GSM_A_SERVER;
    const bool dial_out = g.flags_b & GSM_B_DIAL_OUT;
    switch (g.state) {
    case 0: return Restart(port);
    case 1: return Command(port, "AT+IPR=115200", 2);
    case 2: {
        GSMGPRSOprtor();
        // A changed operator name forces a new registration.
        if (std::strcmp(dlg.last_operator, operator_copy) != 0)
            g.flags_a &= ~GSM_A_REGISTERED;
        std::memcpy(dlg.last_operator, operator_copy, sizeof dlg.last_operator);
        // A registered modem skips the model query and goes on to 6.
        return Command(port, "ATE0HS0=0Q0V1&C1&D1", (g.flags_a & GSM_A_REGISTERED) ? 6 : 4);
    }
    case 3:
        // The model named in Evaluate skips the functionality command.
        if (g.flags_c & GSM_C_ENABLER) {
            g.state = 5;
            return;
        }
        return Command(port, "AT+CFUN=1", 5);
    // The model's answer line sets the flag that decides state 35: that model gets the monitoring
    // command, and any other goes on to 3.
    case 4: return Command(port, "AT+GMM", 35);
    case 35:
        if (!(g.flags_c & GSM_C_ENABLER)) {
            g.state = 3;
            return;
        }
        return Command(port, "AT$NETMON=5,2,2,3", 3);
    case 5: return Command(port, "AT+FCLASS=0", 6);
    case 6:
        // Next comes the signal query when registered, the operator search when an operator is
        // configured, and otherwise automatic selection.
        return Command(port, "AT$AREG=0",
                       (g.flags_a & GSM_A_REGISTERED) ? 8 : (g.flags_b & GSM_B_OPERATOR) ? 7 : 9);
    case 7:
        // A numeric operator is used directly, closing quote included, without a list search.
        if (operator_numeric) {
            const size_t n = std::min(std::strlen(operator_copy), sizeof g.operator_code - 1);
            std::memcpy(g.operator_code, operator_copy, n);
            g.operator_code[n] = 0;
            g.state = 9;
            return;
        }
        g.operator_code[0] = 0;
        // The list may take 120 seconds; Evaluate feeds each line to OperatorSearchLine meanwhile.
        g.flags_b |= GSM_B_OP_SEARCH;
        return Command(port, "AT+COPS=?", 9, 120);
    case 9:
        // Manual selection needs a found code; a name missing from the list falls back to
        // automatic selection.
        if ((g.flags_b & GSM_B_OPERATOR) && g.operator_code[0])
            return Command(port, std::string("AT+COPS=1,2,\"") + g.operator_code, 8, 120);
        return Command(port, "AT+COPS=0", 8, 120);
    case 8:
        // Reaching this state means registration succeeded, so the retry count starts over.
        dlg.reg_retries = 0;
        g.flags_b &= ~GSM_B_REG_RETRIED;
        // A registered modem skips the data set-up: answer mode goes on to 26, anything else to
        // 22.
        return Command(port, "AT+CSQ", (g.flags_a & GSM_A_REGISTERED) ? (answer ? 26 : 22) : 10);
    // Answer mode goes on to the call modes straight after this command.
    case 10: return Command(port, "AT+CBST=7,0,1", answer ? 26 : 11);
    // Parm(4) is already quoted; an empty result leaves nothing after the comma.
    case 11: return Command(port, "AT+CGDCONT=1,\"IP\"," + Parm(4), 12);
    case 12: return Command(port, "AT%CGPCO=1," + Parm(5), 22);
    // 2 with the dial flag, else 1.
    case 22: return Command(port, std::string("AT$HOSTIF= ") + ((g.flags_a & GSM_A_DIAL) ? '2' : '1'), 13);
    // Other owners take the record's block size and, below, its timeout; an empty text sends the
    // command with nothing after '='.
    case 13: return Command(port, EmailOwns() ? std::string("AT$PADBLK=512") : "AT$PADBLK=" + Parm(2), 14);
    case 14: return Command(port, EmailOwns() ? std::string("AT$PADTO=1") : "AT$PADTO=" + Parm(3), 15);
    case 15: {
        uint8_t mode3 = 0;
        char none[4];
        GSMGPRSParm(none, &mode3, 0);
        // 00 for e-mail or for no forwarding text; otherwise 03 or 01, as record byte 4's bit 0x08
        // chooses.
        const char* cmd = EmailOwns() || Parm(1).empty() ? "AT$PADCMD=00" : mode3 ? "AT$PADCMD=03" : "AT$PADCMD=01";
        return Command(port, cmd, 16);
    }
    case 16: {
        const std::string fwd = Parm(1);
        // Without a forwarding text, the forwarding command is skipped.
        if (fwd.empty()) {
            g.state = 17;
            return;
        }
        return Command(port, "AT$PADFWD=" + fwd, 17);
    }
    case 17: return Command(port, "AT$UDPAPI=,1", 18);
    case 18: return Command(port, "AT$PADSRC=" + Parm(6), 19);
    case 19:
        // The destination is the dial text built by GSMGPRSParm kind 7; it stays empty unless that
        // call wrote it.
        if (server || (g.flags_d & GSM_D_EMAIL))
            return Command(port, "AT$PADDST=\"" + std::string(g.dial, strnlen(g.dial, sizeof g.dial)) + "\",0", 20);
        return Command(port, "AT$PADDST=\"0.0.0.0\"", 20);
    case 20:
        // 1 only with the dial flag and no server mode.
        return Command(port, (g.flags_a & GSM_A_DIAL) && !server ? "AT$ACTIVE=1" : "AT$ACTIVE=0", 21);
    case 21:
        dlg.address_retries = 0;
        // Cleared so that Await can tell whether the query returned an address.
        g.address[0] = 0;
        // Next comes the call modes for a server, the address query with the dial flag, and
        // otherwise the pause and escape of state 23.
        return Command(port, "AT$AREG=2", server ? 26 : (g.flags_a & GSM_A_DIAL) ? 24 : 23);
    case 23:
        if (dlg.phase == 0) {
            // 15 seconds on the first pass, 1.1 seconds afterwards, then "+++" and a 1.5-second
            // guard before the address query.
            GSMTimer(dlg.later23 ? 11000 : 15 * kSecond);
            dlg.later23 = true;
            dlg.phase = 1;
        } else if (dlg.phase == 1 && GSMTimer(0)) {
            Send(port, "+++", false);
            GSMTimer(15000);  // the escape's guard time before the next command
            dlg.phase = 2;
        } else if (dlg.phase == 2 && GSMTimer(0)) {
            dlg.phase = 0;
            g.state = 24;
        }
        return;
    // The address query waits only 5 seconds, as Await asks again up to kAddressRetries times.
    case 24: return Command(port, "AT$NETIP?", 26, 5);
    case GSM_DLG_WAIT: return Await(port);
    case GSM_DLG_HANGUP:
    // These states are advanced by GSMSMSDisconnect, not here.
    case GSM_DLG_HANGUP_WAIT: return;  // a call being ended
    case 26:
        g.flags_a |= GSM_A_REGISTERED;
        g.flags_a &= static_cast<uint8_t>(~(GSM_A_ANSWER_MODE | GSM_A_DIAL_MODE));
        dlg.phase = 0;
        // Answer mode, and a server that dials out, listen through state 29; a dial-out goes to
        // 28; anything else auto-answers without a mode flag.
        if (answer || (server && dial_out)) {
            g.flags_a |= GSM_A_ANSWER_MODE;
            g.state = 29;
        } else if (dial_out) {
            g.flags_a |= GSM_A_DIAL_MODE;
            g.state = 28;
        } else {
            g.state = 29;
        }
        return;
    case 27:
        // The dial text is sent as a command of its own, and its "OK" is awaited in state 30.
        Send(port, std::string(g.dial, strnlen(g.dial, sizeof g.dial)));
        GSMTimer(10 * kSecond);
        g.state = 30;
        return;
    case 28:
        if (Carrier(port)) {
            g.state = 0;
            return;
        }
        // The dial flag dials the dial text; otherwise the address from the query is dialled, and
        // CONNECT is awaited for 120 seconds.
        if (g.flags_a & GSM_A_DIAL)
            Send(port, "ATDT" + std::string(g.dial, strnlen(g.dial, sizeof g.dial)));
        else
            Send(port, "ATDP" + std::string(g.address, strnlen(g.address, sizeof g.address)));
        GSMTimer(120 * kSecond);
        g.state = GSM_DLG_CALL;
        return;
    case 29:
        // A server that dials out waits up to 120 seconds for the LISTEN line, then stays online
        // with the timer disarmed.
        if (server && dial_out) {
            if (dlg.phase == 0) {
                GSMTimer(120 * kSecond);
                dlg.phase = 1;
                return;
            }
            const uint16_t r = GSMGetResult(port);
            if (r == GSM_ST_LISTENING) {
                dlg.phase = 0;
                g.status = GSM_ST_LISTENING;
                g.flags_a |= GSM_A_ONLINE;
                GSMTimer(-1);
                g.state = GSM_DLG_CALL;
            } else if (r == GSM_ST_TIMEOUT) {
                Failed();
            }
            return;
        }
        // Auto-answer is turned on, and its "OK" is awaited for 10 seconds.
        Send(port, "ATS0=1");
        GSMTimer(10 * kSecond);
        g.state = 30;
        return;
    case 30: {
        const uint16_t r = GSMGetResult(port);
        if (r == GSM_ST_OK) {
            g.status = GSM_ST_OK;
            // Answer mode waits with no time limit; other modes allow 120 seconds for CONNECT.
            if (g.flags_a & GSM_A_ANSWER_MODE) {
                GSMTimer(-1);
                g.flags_a |= GSM_A_ONLINE;
            } else {
                GSMTimer(120 * kSecond);
            }
            g.state = GSM_DLG_CALL;
        } else if (r == GSM_ST_TIMEOUT || r == GSM_ST_FAILED) {
            Failed();
        }
        return;
    }
    case GSM_DLG_CALL: {
        const uint16_t r = GSMGetResult(port);
        // Without a carrier line, a CONNECT alone makes the call online.
        if (r == GSM_ST_CONNECTED && (Carrier(port) || !kCarrierLine)) {
            g.status = GSM_ST_CONNECTED;
            g.flags_a |= GSM_A_ONLINE;
            g.state = GSM_DLG_ONLINE;
        } else if (r == GSM_ST_TIMEOUT || r == GSM_ST_FAILED) {
            Failed();
        }
        return;
    }
    case GSM_DLG_ONLINE:
        // As kCarrierLine is false, the dialogue stays here until GSMSMSDisconnect moves it.
        if (!kCarrierLine || Carrier(port))
            return;
        g.status = GSM_ST_CARRIER_LOST;
        if (g.flags_a & GSM_A_ANSWER_MODE) {
            GSMTimer(120 * kSecond);
            g.state = GSM_DLG_CALL;
        } else {
            g.state = (g.flags_a & GSM_A_DIAL_MODE) ? 28 : 27;
        }
        return;
    // An unknown state fails, and the dialogue restarts from state 0.
    default: Failed(); return;
    }
}

namespace {

// A call is up, or being set up or ended, once the dialogue chose its call mode.
bool CallStates(uint8_t state) { return state >= 26 && state <= GSM_DLG_HANGUP_WAIT && state != 35; }

// Without a carrier line the call's CONNECT stands for the carrier.
bool CallCarrier(int port)
{
    // Without a carrier line, the online flag set at CONNECT stands for the carrier.
    return kCarrierLine ? Vcomm_Drv[port].GetDCD(port) != 0 : (GSMGPRSInfo.flags_a & GSM_A_ONLINE) != 0;
}

int HangupDone(int port)
{
    // Whatever the call left in the receive buffer is dropped; 1 tells the caller the disconnect
    // has finished.
    Vcomm_Drv[port].FlushRx(port);
    GSMGPRSInfo.flags_a &= ~GSM_A_ONLINE;
    dlg.hangup = 0;
    return 1;
}

}  // namespace

// Returns 0 while the disconnect is still running and 1 once it has finished; callers repeat the
// call.
int GSMSMSDisconnect(int port, int hangup)
{
    GSMGPRSInfo_St& g = GSMGPRSInfo;
    // The cellular option's data goes through its sockets, and a dialogue that never got as far
    // as a call has none: nothing to escape from or to hang up.
    if (port < 0 || port >= SCI_PORTS || !Vcomm_Drv[port].PutnTx || !CallStates(g.state)) {
        g.flags_a &= ~GSM_A_ONLINE;
        dlg.hangup = 0;
        return 1;
    }
    const VcommDriver& d = Vcomm_Drv[port];
    if (static_cast<uint32_t>(port) == ProgrammingPort)
        Cmd_Override = 1;
    const bool answer = g.flags_a & GSM_A_ANSWER_MODE;
    const bool dial = g.flags_a & GSM_A_DIAL_MODE;
    if (g.state < GSM_DLG_HANGUP) {
        const bool carrier = CallCarrier(port);
        // With hangup 0, no dial mode and a carrier, only an escape is made. Without a carrier,
        // hangup 0 outside answer mode ends at once, and answer mode hangs up. With hangup 1 or
        // dial mode, the call is always hung up.
        const bool escape_only = !hangup && !dial && carrier;
        if (!escape_only && !hangup && !dial && !(answer && !carrier))
            return HangupDone(port);
        // The escape: the line dropped for 1.1 s, "+++", then the guard time; without a carrier
        // only a short pause before the hang-up command.
        switch (dlg.hangup) {
        case 0:
            // Pending transmit bytes are dropped, so they do not follow the escape into command
            // mode.
            if (escape_only)
                d.FlushTx(port);
            if (carrier) {
                d.Enable(port, 0);
                GSMTimer(11000);
                dlg.hangup = 1;
            } else {
                GSMTimer(2500);
                // Step 3 lands in the default case, which goes straight to the hang-up command
                // after the 0.25-second pause.
                dlg.hangup = 3;
            }
            return 0;
        case 1:
            if (!GSMTimer(0))
                return 0;
            d.Enable(port, 1);
            Send(port, "+++", false);
            GSMTimer(15000);
            dlg.hangup = 2;
            return 0;
        default:
            if (!GSMTimer(0))
                return 0;
            if (escape_only) {
                // Op 3 of GSMGPRSRsrcMngr reads this flag when a data user takes the modem back.
                g.flags_c |= GSM_C_ESCAPED;
                return HangupDone(port);
            }
            g.state = GSM_DLG_HANGUP;
            // Goes on to send the hang-up command in this same call.
            break;
        }
    }
    if (g.state == GSM_DLG_HANGUP) {
        // Answer mode hangs up and turns auto-answer off; other modes send the registration-off
        // command instead. The answer is awaited for 10 seconds.
        Send(port, answer ? "ATHS0=0" : "AT$AREG=0");
        GSMTimer(10 * kSecond);
        g.state = GSM_DLG_HANGUP_WAIT;
        return 0;
    }
    const uint16_t r = GSMGetResult(port);
    if (r == GSM_ST_BUSY)
        return 0;
    if (kCarrierLine && d.GetDCD(port)) {
        g.state = 0;
        dlg.hangup = 0;
        return 0;
    }
    // Any answer other than "OK" is kept in status, but the call still counts as ended, and state
    // 0 restarts the dialogue.
    if (r != GSM_ST_OK)
        g.status = r;
    g.flags_a &= ~GSM_A_FAILED;
    g.state = 0;
    dlg.phase = 0;
    return HangupDone(port);
}
