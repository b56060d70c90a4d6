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
#include "core/command.h"
#include "core/hdisk.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "iec/vm/t5vm.h"
#include "serial/atcmd.h"
#include "serial/cellular.h"

GSMGPRSInfo_St GSMGPRSInfo;
ModemConnRequest tolvex_sock_conn_info;

namespace {

constexpr uint32_t kSmsValid = 0x534D5631;
constexpr uint32_t kRecordSizes[] = {96, 48, 36};
// Slot-1 modules that carry a modem even without a messaging table.
constexpr uint16_t kModemIds[] = {28175, 28431, 44559, 44815, 48911, 57103, 60943, 61199};

struct Config {
    const uint8_t* rec = nullptr;  // the record, null: none
    uint32_t rec_size = 0;
    const uint8_t* area = nullptr;  // the string area
    uint32_t area_len = 0;
};
Config cfg;
int32_t loaded_crc = -1;
uint32_t timer_start = 0;
int32_t timer_limit = 0;
char operator_copy[GSM_TEXT_MAX + 2];
uint8_t operator_numeric = 0;

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A field of the record; older, shorter records lack the later ones.
uint32_t Field32(uint32_t at) { return cfg.rec && at + 4 <= cfg.rec_size ? Le32(cfg.rec + at) : 0; }
uint8_t Field8(uint32_t at) { return cfg.rec && at < cfg.rec_size ? cfg.rec[at] : 0; }

// A text of the string area named by the {offset, length} pair at record offset at, cut to max;
// empty when it lies outside the area.
std::string AreaText(uint32_t at, uint32_t max)
{
    if (!cfg.rec || at + 4 > cfg.rec_size)
        return {};
    const uint32_t off = Le16(cfg.rec + at), len = Le16(cfg.rec + at + 2);
    if (off > cfg.area_len || len > cfg.area_len - off)
        return {};
    return std::string(reinterpret_cast<const char*>(cfg.area + off), std::min(len, max));
}

// A register text of up to max characters, ending at a zero byte or at two blanks.
std::string RegText(uint32_t ref, uint32_t max)
{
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
    if (Field8(6) & 0x02)
        return RegText(Field32(at), reg_max);
    return AreaText(at, max);
}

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
    return (ref >= 1024 && ref <= REF_ESR_LAST) || (ValtrixRuntime && valtrix_variables_enumerateded);
}

bool Elapsed(uint32_t start, uint32_t ticks) { return FPGA_GetFrt() - start >= ticks; }

}  // namespace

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
    const uint32_t size = std::min<uint32_t>(sms_table_bl.size, sms_table_bl.capacity);
    const uint8_t* data = sms_table_bl.data;
    const bool valid = size >= 100 && Le32(data + 4) == kSmsValid;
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
    if (crc == loaded_crc || crc == 0xFFFF)
        return 1;
    if (Cmd_Downloading)
        return 1;
    loaded_crc = crc;
    ModemReset();
    g.flags_a &= ~GSM_A_REGISTERED;
    cfg = {};
    const int32_t at = valid ? GsmFindRecord(data, size) : -1;
    uint16_t sr163 = 0;
    PlcReg_Get(&sr163, SR_Ref(163), 16);
    if (sr163 != 7 && sr163 != 11 && sr163 != 13)
        g.owner = g.requester = 0;
    g.flags_c &= ~0x04;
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
    cfg.rec_size = Le32(data) - static_cast<uint32_t>(at);
    // The string area ends at the record; a length reaching before the section's header is cut.
    cfg.area_len = std::min<uint32_t>(Le32(data + 44), static_cast<uint32_t>(at) - 100);
    cfg.area = cfg.rec - cfg.area_len;
    const uint8_t ra = cfg.rec[4], rb = cfg.rec[6];
    g.flags_b = static_cast<uint8_t>((g.flags_b & ~0x0F) | (ra & 0x07) | (ra & 0x40 ? GSM_B_STAY : 0));
    g.operator_name = 0;
    g.flags_b &= ~GSM_B_OPERATOR;
    if (rb & 0x04) {
        const uint32_t off = Le16(cfg.rec + 32) + Le16(cfg.rec + 34);
        if (off < cfg.area_len) {
            g.operator_name = static_cast<uint32_t>(cfg.area + off - data);
            g.flags_b |= GSM_B_OPERATOR;
        }
    }
    g.idle_timeout = std::max<uint8_t>(cfg.rec[5], 10);
    g.flags_a = static_cast<uint8_t>((g.flags_a & ~GSM_A_SERVER) | (ra & 0x20 ? GSM_A_SERVER : 0));
    // Answer mode is what the record says; only a table without a record answers by default.
    g.flags_a |= GSM_A_CONFIGURED;
    g.stay_ref = rb & 0x10 ? Field32(48) : 0;
    g.linger_ref = rb & 0x10 ? Field32(52) : 0;
    g.marker = GSM_CONFIG_MARKER;
    string_init();
    DbgLog.control_ref = Field32(56);
    DbgLog.enable = DbgLog.control_ref != 0;
    GsmRemoteAddress = RemoteAddress();
    GsmConfigMarker = GSM_CONFIG_MARKER;
    return 1;
}

void string_init()
{
    if (!cfg.rec)
        return;
    const std::string apn = ConfigText(16, GSM_APN_MAX, GSM_APN_MAX + 1);
    const std::string user = ConfigText(20, GSM_TEXT_MAX, GSM_TEXT_MAX);
    const std::string pass = ConfigText(24, GSM_TEXT_MAX, GSM_TEXT_MAX);
    // A text that would break out of its quoted command is refused and leaves the string empty.
    for (auto [n, s] : {std::pair {AT_CFG_APN, &apn}, {AT_CFG_USER, &user}, {AT_CFG_PASSWORD, &pass}}) {
        if (!AtConfigSet(n, s->data(), static_cast<uint16_t>(s->size())))
            AtConfigSet(n, "", 0);
    }
    ModemConnRequest& c = tolvex_sock_conn_info;
    c = {};
    const std::string port = AreaText(32, GSM_TEXT_MAX);
    c.port = static_cast<uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
    c.index = 1;
    c.address = RemoteAddress();
    c.flags = c.address ? MODEM_SOCK_CLIENT : 0;
}

int GSMGPRSOprtor()
{
    GSMGPRSInfo_St& g = GSMGPRSInfo;
    AtConfigSet(AT_CFG_OPERATOR, "", 0);
    operator_copy[0] = 0;
    operator_numeric = 0;
    if (!g.operator_name || !cfg.rec)
        return 0;
    std::string raw;
    if (cfg.rec[6] & 0x08) {
        // The name's register reference stands where the text would.
        const uint32_t ref =
            g.operator_name + 4 <= sms_table_bl.capacity ? Le32(sms_table_bl.data + g.operator_name) : 0;
        raw = RegText(ref, GSM_TEXT_MAX);
    } else {
        const uint8_t* p = sms_table_bl.data + g.operator_name;
        raw.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(cfg.rec - p));
    }
    std::string name;
    size_t i = 0;
    while (i < raw.size() && raw[i] == ' ')
        ++i;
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
    operator_numeric = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (operator_numeric)
        std::strncat(operator_copy, "\"", sizeof operator_copy - std::strlen(operator_copy) - 1);
    return static_cast<int>(name.size());
}

const char* GsmOperatorName() { return operator_copy; }

int GSMGPRSRsrcMngr(int user, int op)
{
    GSMGPRSInfo_St& g = GSMGPRSInfo;
    const bool data_user = user == GSM_USER_PROGRAM || user == GSM_USER_LINK;
    switch (op) {
    case 0: return g.owner == user || g.owner == 0;
    case 1: return g.owner == GSM_USER_SMS ? 5 : g.owner == GSM_USER_EMAIL ? 7 : g.owner;
    case 2:
        if (g.requester == 0 || (user == GSM_USER_EMAIL && g.owner == GSM_USER_SMS) ||
            (data_user && g.owner == GSM_USER_EMAIL)) {
            g.requester = static_cast<uint8_t>(user);
            return 1;
        }
        return 0;
    case 3:
        if (g.owner == user)
            return 2;
        if (g.requester != 0 && g.requester != user)
            return 0;
        if (data_user && (g.flags_c & GSM_C_ESCAPED)) {
            if (!(g.flags_b & GSM_B_ANSWER))
                return 0;
            // Resuming an escaped call needs the modem's carrier line, which this modem does not
            // report: the escape is forgotten.
            g.flags_c &= ~GSM_C_ESCAPED;
        }
        g.owner = static_cast<uint8_t>(user);
        g.requester = 0;
        g.idle_start = 0;
        return 1;
    case 4: {
        if (user == GSM_USER_SMS || user == GSM_USER_EMAIL) {
            if (g.owner == user)
                g.owner = 0;
            return 1;
        }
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
        if (g.requester == GSM_USER_PROGRAM && g.owner == GSM_USER_LINK) {
            g.owner = 0;
            g.state = 0;
            return 1;
        }
        if ((g.requester == GSM_USER_SMS || g.requester == GSM_USER_EMAIL) && (g.flags_b & GSM_B_STAY) &&
            !(g.flags_c & 0x04) && g.status != 2) {
            if (g.idle_start == 0)
                g.idle_start = FPGA_GetFrt() | 1;
            if (!Elapsed(g.idle_start, g.idle_timeout * 10000u))
                return 0;
            g.flags_c |= GSM_C_IDLE_HANGUP;
            if (!GSMSMSDisconnect(g.port, 1))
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
        return GSMSMSDisconnect(g.port, user == GSM_USER_SMS ? !(g.flags_c & GSM_C_ESCAPED) : 1);
    case 6:
        if (g.requester == user || user == GSM_USER_SMS || user == GSM_USER_EMAIL)
            g.requester = 0;
        if (g.owner == user) {
            if (data_user && !GSMSMSDisconnect(g.port, 1))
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
    if (!cfg.rec) {
        text[0] = static_cast<char>(255);
        *flag = 0;
        return;
    }
    std::string s;
    switch (kind) {
    case 0: *flag = (cfg.rec[4] & 0x08) ? 1 : 0; return;
    case 1: s = AreaText(28, GSM_TEXT_MAX); break;
    case 2: s = AreaText(8, GSM_TEXT_MAX); break;
    case 3: s = AreaText(12, GSM_TEXT_MAX); break;
    case 4:
        string_init();
        s = "\"" + std::string(ConfigDataInStr[AT_CFG_APN - 1].text) + "\"";
        break;
    case 5:
        string_init();
        s = std::string(ConfigDataInStr[AT_CFG_USER - 1].text) + "," + ConfigDataInStr[AT_CFG_PASSWORD - 1].text;
        break;
    case 6: s = AreaText(32, GSM_TEXT_MAX); break;
    case 7: {
        if (GSMGPRSRsrcMngr(GSM_USER_LINK, 1) != 2)
            return;
        const uint32_t a = RemoteAddress();
        char d[sizeof g.dial];
        int n = std::snprintf(d, sizeof d, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
        if ((g.flags_a & GSM_A_SERVER) || (g.flags_b & GSM_B_ANSWER)) {
            if (g.flags_b & GSM_B_ANSWER)
                n = std::snprintf(d, sizeof d, "1");
        } else if (g.flags_d & GSM_D_EMAIL) {
            std::snprintf(d + n, sizeof d - n, "/%s", AreaText(32, GSM_TEXT_MAX).c_str());
        } else {
            std::snprintf(d + n, sizeof d - n, "/18501");
        }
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

int GSMSMSDisconnect(int port, int hangup)
{
    (void)port;
    (void)hangup;
    // The cellular module's data goes through its sockets: no data call is online to escape from
    // or to hang up, so ending one is done at once.
    GSMGPRSInfo.flags_a &= ~GSM_A_ONLINE;
    return 1;
}

int GSMPlcReg_Get(void* dst, uint32_t ref, uint32_t bits)
{
    return RegAllowed(ref) ? PlcReg_Get(dst, ref, bits) : 0;
}
int GSMPlcReg_Set(uint32_t ref, const void* src, uint32_t bits)
{
    return RegAllowed(ref) ? PlcReg_Set(ref, src, bits) : 0;
}
int SMSPlcReg_Get(void* dst, uint32_t ref, uint32_t bits) { return GSMPlcReg_Get(dst, ref, bits); }
int SMSPlcReg_Set(uint32_t ref, const void* src, uint32_t bits) { return GSMPlcReg_Set(ref, src, bits); }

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
