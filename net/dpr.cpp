/*
 * Keeps the memory map shared through Dpr_Map_Ptr and the Ethernet configuration of four
 * interfaces. Dpr_Init lays out the map's table offsets and signature. Dpr_Config and
 * DprParseConfig read the stored records at EtnConfp into Dpr_Configuration: interface 0 takes the
 * first record and 1 the next; 2 and 3 take the Wi-Fi record or a copy bounded to record 0.
 * Parsing goes through a bounded Reader, so a malformed section refuses the whole record and names
 * the reason in Dpr_Refusal. Dpr_Io_Service runs each pass: it reparses on entry into run mode,
 * copies the clock and flags I/O configuration changes through the toggle words. EtnValidateReq
 * bounds register references, and Dpr_Data_Block moves bytes or bits between registers and
 * callers' buffers.
 */
#include "net/dpr.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <cstring>
#include <filesystem>
#include <string>

#include "board/board.h"
#include "core/pgm_port.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/rtc.h"
#include "core/system.h"
#include "core/util.h"
#include "iec/vm/t5vm.h"
#include "core/plc_state.h"
#include "net/enet.h"

#ifndef PLC_ENET_KEY
// Shared with the programming tool, which scrambles with the same 40 characters.
#define PLC_ENET_KEY "Zq7#mV2p!Lx9Rt4$Wc8Nb1@Hs6Fd3&Jk5Gy0*Ue%"
#endif
// Dpr_StrCrypt indexes the key modulo ENET_KEY_LEN, so the key must have exactly that many
// characters.
static_assert(sizeof(PLC_ENET_KEY) - 1 == ENET_KEY_LEN);

DprMemMap DprMap;
DprMemMap* Dpr_Map_Ptr = &DprMap;
DprEnetConfig Dpr_Configuration[4];

const uint8_t* EtnConfp;
uint32_t EtnConfSize;
uint32_t Dpr_EgdStatusCount;
uint8_t NTP_Enabled;
uint8_t NTP_Reset;
// First references of the two windows EtnValidateReq checks. SetWindows moves them when 16-bit
// register tokens are in use.
uint32_t T_token = 0x10008000;
uint32_t M_token = 0x1001C000;
// Reason the last record was refused, or empty.
const char* Dpr_Refusal = "";

namespace {

// Index of the first empty entry of the read and write request tables, found by ParseRecord.
uint32_t g_rd_next[2], g_wr_next[2];
// Last seen check, size and pointer of the I/O configuration, so Dpr_Io_Service can detect a
// change.
uint32_t g_io_check, g_io_size;
const uint8_t* g_io_confp;

uint8_t* Map() { return Dpr_Map_Ptr->raw; }
void Put16(uint32_t at, uint16_t v) { PutLe16(Map() + at, v); }
uint16_t Get16(uint32_t at) { return GetLe16(Map() + at); }
void AccessDone() { Map()[dpr::ACCESS_FLAG] = 0; }

// In this mode, references whose top two bits are set are variable tokens rather than register
// addresses.
bool IecMode() { return ValtrixRuntime && valtrix_variables_enumerateded; }
bool IsToken(uint32_t ref) { return (ref & 0xC0000000u) == 0xC0000000u; }

void SetWindows()
{
    T_token = RegTokLen_16b ? 0x3000 : 0x10008000;
    M_token = RegTokLen_16b ? 0x3800 : 0x1001C000;
}

// ---- parse ---------------------------------------------------------------------------------

// Bounded reader over one record: every read past the sections' end refuses the record.
struct Reader {
    const uint8_t* p;
    uint32_t pos;
    uint32_t end;
    const char* fault = nullptr;

    // Written as n <= end - pos so a large n cannot wrap. Once a fault is set every read refuses,
    // returns 0 and leaves pos unchanged.
    bool Has(uint32_t n) const { return !fault && n <= end - pos; }
    bool Need(uint32_t n)
    {
        if (Has(n))
            return true;
        // The first fault message is kept.
        if (!fault)
            fault = "section runs past the end of the record";
        return false;
    }
    uint32_t U32()
    {
        if (!Need(4))
            return 0;
        pos += 4;
        return GetLe32(p + pos - 4);
    }
    uint16_t U16()
    {
        if (!Need(2))
            return 0;
        pos += 2;
        return GetLe16(p + pos - 2);
    }
    void Skip(uint32_t n)
    {
        if (Need(n))
            pos += n;
    }
    // The words of a section ended by a zero word (the zero word itself is not consumed).
    void SkipNonZero()
    {
        while (Need(4) && GetLe32(p + pos) != 0)
            pos += 4;
    }
};

// A stored string: u8 length, scrambled bytes, padded to 4 bytes.
void ReadString(Reader& r, char* dst, size_t cap)
{
    if (!r.Need(1))
        return;
    const uint32_t n = r.p[r.pos];
    // Up to 251 characters, so the length byte and text round to at most 252 bytes.
    if (n > 251) {
        r.fault = "string longer than 251 characters";
        return;
    }
    // Length byte plus text, rounded up to 4 bytes. Example: n = 5 gives (1 + 5 + 3) & ~3 = 8; n =
    // 0 gives 4.
    const uint32_t total = (1 + n + 3) & ~3u;
    if (!r.Need(total))
        return;
    // With a null dst the string is only stepped over. Dpr_StrCrypt refuses when n leaves no room
    // for the terminator.
    if (dst && !Dpr_StrCrypt(dst, cap, r.p + r.pos + 1, n)) {
        r.fault = "string longer than its field";
        return;
    }
    r.pos += total;
}

void ReadUsers(Reader& r, DprUser* users, int stored)
{
    for (int k = 0;; ++k) {
        // Entries beyond the stored count are still read, so the walk stays in step, and then
        // dropped.
        DprUser* u = k < stored ? &users[k] : nullptr;
        // sizeof does not evaluate u, so a null u is fine here.
        ReadString(r, u ? u->name : nullptr, sizeof u->name);
        ReadString(r, u ? u->password : nullptr, sizeof u->password);
        ReadString(r, u ? u->home : nullptr, sizeof u->home);
        const uint32_t w = r.U32();
        if (r.fault)
            return;
        if (u)
            u->access = static_cast<uint8_t>(w);
        // A zero second byte of the access word marks the last user of the list.
        if (((w >> 8) & 0xFF) == 0)
            return;
    }
}

// Returns 0 for a reference that fails validation. Reference 0 is below 0x400 and fails too, so 0
// means unusable.
uint32_t ValidRef(uint32_t ref, uint32_t size)
{
    const DprRegBlock b {ref, size};
    return EtnValidateReq(&b) == 0 ? ref : 0;
}

// A register of the ping and options sections with the size its record states; the register is
// checked at the width it is used at, so no stated size can let a write reach the next area.
uint32_t ReadUsedReg(Reader& r, uint32_t used_bits)
{
    const uint32_t ref = r.U32();
    // The stated size is stepped over; the caller's width is used instead.
    r.Skip(4);
    return ValidRef(ref, used_bits);
}

struct ParseFlags {
    bool modbus_port_seen = false;  // bit 18 of a Modbus section
    bool modbus_map_seen = false;   // bit 17
    bool ping_bad = false, eip_bad = false, ascii_bad = false;
};

void ReadEgd(Reader& r, DprEnetConfig& c, uint32_t& count, uint32_t tag)
{
    // ParseRecord's loop only calls this while count is below the size of c.egd.
    DprEgdExchange& x = c.egd[count];
    x.flags = tag;
    x.id = r.U32();
    x.address = r.U32();
    x.period = r.U32();
    x.timeout = r.U32();
    size_t n = 0;
    // Data entries run up to a zero word, which is left unread; ParseRecord's 8-byte step passes
    // it.
    while (r.Need(4) && GetLe32(r.p + r.pos) != 0) {
        if (n == std::size(x.data)) {
            r.fault = "EGD exchange with more than 99 data entries";
            return;
        }
        DprEgdEntry& e = x.data[n++];
        e.ref = r.U32();
        e.kind_len = r.U32();
        if (r.fault)
            return;
        // The kind is the top three bits of the entry's 16-bit kind and length (100: status).
        if ((e.kind_len & 0xE000) == 0x8000) {
            if (!Dpr_Add_Egd_Status_Req(e.ref, static_cast<uint16_t>((e.kind_len & 0x7FF) * 8))) {
                r.fault = "EGD status table full";
                return;
            }
            // Counts this interface's status entries; Dpr_EgdStatusCount counts those of all
            // interfaces.
            c.egd_status_count++;
        }
    }
    ++count;
}

void ReadPing(Reader& r, DprEnetConfig& c, ParseFlags& f)
{
    r.Skip(8);
    c.ping_period = r.U32();
    r.Skip(4);
    const uint32_t target = ReadUsedReg(r, DPR_DWORD_REG_BITS);
    const uint32_t result = ReadUsedReg(r, DPR_DWORD_REG_BITS);
    // Ping is kept only when both registers are usable. Otherwise both are cleared and ping is
    // switched off, with ping_bad reapplying that after a later options section.
    if (target && result) {
        c.ping_target_reg = target;
        c.ping_result_reg = result;
    } else {
        c.ping_target_reg = c.ping_result_reg = 0;
        c.options &= ~DPR_PING;
        f.ping_bad = true;
    }
}

void ReadEip(Reader& r, DprEnetConfig& c, ParseFlags& f, uint32_t tag)
{
    r.Skip(16);
    DprRegBlock b {r.U32(), 0};
    b.size = r.U32();
    // The size counts bytes: the block is checked at the bits it moves.
    const DprRegBlock bits {b.ref, b.size <= 0x1FFFFFFF ? 8 * b.size : 0xFFFFFFFF};
    if (EtnValidateReq(&bits) != 0) {
        c.options &= ~DPR_EIP;
        f.eip_bad = true;
    }
    (tag & 0x2 ? c.eip_produced : tag & (1u << 29) ? c.eip_status : c.eip_consumed) = b;
}

void ReadModbus(Reader& r, DprEnetConfig& c, ParseFlags& f)
{
    const uint32_t flags = r.U32();
    // The seen bits stay set for later Modbus sections of the same record.
    f.modbus_map_seen |= (flags >> 17) & 1;
    f.modbus_port_seen |= (flags >> 18) & 1;
    const bool iec = IecMode();
    uint16_t transport = 0, port = 502;
    // The transport and port words are present when bit 18 was seen or an earlier options section
    // set DPR_MODBUS_PORT.
    const bool with_port = f.modbus_port_seen || (c.addr_options & DPR_MODBUS_PORT);
    if (with_port) {
        transport = static_cast<uint16_t>(r.U32());
        port = static_cast<uint16_t>(r.U32());
    }
    const uint32_t inhibit = r.U32();
    // IEC mode fills modbus_iec, otherwise modbus; the other struct keeps its values.
    if (iec) {
        DprModbusIec& m = c.modbus_iec;
        m.write_inhibit = inhibit;
        m.present = 1;
        if (with_port) {
            m.transport = transport;
            m.port = port;
        }
    } else {
        DprModbus& m = c.modbus;
        m.write_inhibit = inhibit;
        m.present = 1;
        if (with_port) {
            m.transport = transport;
            m.port = port;
        }
    }
    // The map words go into modbus_iec.map in either mode when bit 17 was seen or ValtrixRuntime
    // is set.
    if (f.modbus_map_seen || ValtrixRuntime)
        for (uint32_t& w : c.modbus_iec.map)
            w = r.U32();
}

void ReadAscii(Reader& r, DprEnetConfig& c, ParseFlags& f)
{
    DprAscii& a = c.ascii;
    uint32_t* w[] = {&a.port_from_reg, &a.port, &a.tx_block, &a.tx_trigger, &a.rx_block, &a.status};
    for (uint32_t* v : w)
        *v = r.U32();
    // Registers are 16-bit words except the block registers, whose length the protocol sets.
    const bool ok = (!a.port_from_reg || ValidRef(a.port, 16)) && ValidRef(a.tx_block, 16) &&
                    ValidRef(a.tx_trigger, 16) && ValidRef(a.rx_block, 16) && ValidRef(a.status, 16);
    if (!ok) {
        c.addr_options &= ~DPR_ASCII;
        f.ascii_bad = true;
    }
}

// Host-name syntax (labels of letters, digits and inner hyphens; or a dotted address): a
// name from the configuration must not be able to add lines or options to the NTP daemon's file.
bool NtpNameOk(const char* name, size_t n)
{
    if (n == 0 || n > 253)
        return false;
    size_t label = 0;
    for (size_t k = 0; k < n; ++k) {
        const char ch = name[k];
        if (ch == '.') {
            // A label may not be empty or end in a hyphen. Example: "pool.ntp.org" passes, while
            // "a..b", "-a" and "a\nserver b" fail.
            if (label == 0 || name[k - 1] == '-')
                return false;
            label = 0;
            continue;
        }
        const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        // A hyphen is allowed only after the first character of a label; every other
        // non-alphanumeric byte fails, line breaks and spaces included.
        if (!alnum && !(ch == '-' && label > 0))
            return false;
        if (++label > 63)
            return false;
    }
    return name[n - 1] != '-';
}

void WriteNtpConf(const DprNtp& ntp)
{
    const std::string path = Board_Path("/etc/ntp.conf");
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::string text;
    for (const auto& name : ntp.servers) {
        // strnlen bounds a name that fills its field without a terminator. The first empty name
        // ends the list.
        const size_t n = strnlen(name, sizeof name);
        if (n == 0)
            break;
        if (!NtpNameOk(name, n)) {
            std::fprintf(stderr, "ntp.conf: a server name that is not a host name was left out\n");
            continue;
        }
        text += "server ";
        text.append(name, n);
        text += '\n';
    }
    if (!ReplaceFile(path, {{text.data(), text.size()}}, 0644, true))
        std::perror("ntp.conf");
}

void ReadNtp(Reader& r, DprEnetConfig& c, int i)
{
    // The whole section must fit before anything is stored or skipped.
    if (!r.Need(4 + sizeof c.ntp.servers))
        return;
    // Only interface 0 takes NTP settings; the other interfaces step over the same bytes.
    if (i != 0) {
        r.pos += 4 + sizeof c.ntp.servers;
        return;
    }
    c.ntp.word0 = r.U16();
    c.ntp.word1 = r.U16();
    std::memcpy(c.ntp.servers, r.p + r.pos, sizeof c.ntp.servers);
    r.pos += sizeof c.ntp.servers;
    // Only Dpr_PowerUp clears this flag. ReadOptions of interface 0 reads it, so an NTP section
    // read in this or an earlier parse sets the NTP clock option.
    NTP_Enabled = 1;
    NTP_Reset = 1;
    WriteNtpConf(c.ntp);
}

void SetClockFromUtc()
{
    // The clock is set only when CmdRun is 255, and only when UtcGet reads the UTC registers
    // successfully. Just the seconds are used.
    if (CmdRun != 255)
        return;
    uint32_t t[2] {};  // seconds, microseconds
    if (UtcGet(plc_reg + 2 * SR_Word(212), t))
        Board_SetSystemTime(t[0]);
}

void ReadOptions(Reader& r, DprEnetConfig& c, int i)
{
    const uint32_t o = r.U32();
    c.gateway = r.U32();
    // The DNS word is present only when option bit 15 is set; the DNS register below follows the
    // same rule.
    if (o & (1u << 15))
        c.dns = r.U32();
    c.version_reg = ReadUsedReg(r, DPR_WORD_REG_BITS);
    c.status_reg = ReadUsedReg(r, DPR_WORD_REG_BITS);
    c.ip_reg = ReadUsedReg(r, DPR_DWORD_REG_BITS);
    if (o & (1u << 29)) {
        c.mask_reg = ReadUsedReg(r, DPR_DWORD_REG_BITS);
        c.gateway_reg = ReadUsedReg(r, DPR_DWORD_REG_BITS);
    }
    if (o & (1u << 15))
        c.dns_reg = ReadUsedReg(r, DPR_DWORD_REG_BITS);
    // On a read fault the options already in c stay untouched.
    if (r.fault)
        return;

    // clear gives v when the option bit is 0, so a set bit switches that service off; set gives v
    // when the bit is 1. Example: o with bit 9 set turns DPR_STATIC off and both dhcp and DPR_DHCP
    // on.
    auto clear = [o](int bit, uint8_t v) { return (o >> bit & 1) ? uint8_t {0} : v; };
    auto set = [o](int bit, uint8_t v) { return (o >> bit & 1) ? v : uint8_t {0}; };
    c.options = clear(1, DPR_SRTP) | clear(3, DPR_MODBUS) | clear(4, DPR_EGD) | clear(5, DPR_PING) |
                clear(6, DPR_EIP) | clear(7, DPR_FTP) | clear(8, DPR_HTTP) | clear(9, DPR_STATIC);
    c.dhcp = set(9, 1);
    // Of the earlier address options only DPR_NOT_CONFIGURED survives; the rest are rebuilt from
    // o.
    c.addr_options = (c.addr_options & DPR_NOT_CONFIGURED) | clear(10, DPR_ASCII) | set(0, DPR_NETID_OCTET) |
                     set(29, DPR_MASK_GW_REGS) | set(2, DPR_IP_FROM_REG) | set(30, DPR_MASK_FROM_REG) |
                     set(31, DPR_GW_FROM_REG);
    // With Modbus on (bit 3 clear), both Modbus structs return to port 502 and transport 0. Unless
    // bit 12 is set, later Modbus sections carry port words.
    if (!(o & (1u << 3))) {
        c.modbus.port = 502;
        c.modbus.transport = 0;
        c.modbus_iec.port = 502;
        c.modbus_iec.transport = 0;
        if (!(o & (1u << 12)))
            c.addr_options |= DPR_MODBUS_PORT;
    }
    c.more_options = set(15, DPR_DNS_GIVEN) | set(16, DPR_DNS_FROM_REG) | set(9, DPR_DHCP);
    // NTP and clock handling below apply to interface 0 only.
    if (i != 0)
        return;
    if (NTP_Enabled) {
        if (!(o & (1u << 13))) {
            c.more_options |= DPR_NTP_CLOCK;
            SetClockFromUtc();
        }
    } else {
        NTP_Enabled = 0;
        SetClockFromUtc();
    }
}

// Interface 0 without a usable record keeps the addresses it last had from one.
void TakeBackup(DprEnetConfig& c)
{
    // The 24-byte command-store block holds ENET_BACKUP_MARKER at 4 and then ip, mask, gateway and
    // DNS at 8, 12, 16 and 20, in the layout Dpr_Config writes.
    uint8_t b[24] {};
    SYS_ReadCmd(b, 0, sizeof b);
    if (GetLe32(b + 4) != ENET_BACKUP_MARKER)
        return;
    c.ip = GetLe32(b + 8);
    c.mask = GetLe32(b + 12);
    c.gateway = GetLe32(b + 16);
    c.dns = GetLe32(b + 20);
}

// Finds the end of a request table (the first empty entry); false when it is full.
bool TableEnd(uint32_t at, uint32_t entries, uint32_t& next)
{
    // An entry whose first word is zero is empty.
    for (uint32_t k = 0; k < entries; ++k)
        if (GetLe32(Map() + at + k * dpr::ENTRY_BYTES) == 0) {
            next = k;
            return true;
        }
    return false;
}

int ParseRecord(int i, const uint8_t* rec, uint32_t avail)
{
    DprEnetConfig& c = Dpr_Configuration[i];
    // A zero record length gives "not configured" without clearing c or naming a refusal.
    if (avail >= 4 && GetLe16(rec + 2) == 0)
        return 1;
    // The status count before this record, so refuse can take back only the entries this record
    // added.
    const uint32_t status_before = Dpr_EgdStatusCount;
    // A refused record leaves the interface not configured, also when run mode parses again;
    // the status entries it registered do not stay.
    auto refuse = [&](const char* why) {
        // Zeroes exactly the status entries added since status_before and restores both counts. It
        // then clears c, marks it not configured and gives interface 0 its backup addresses.
        const uint32_t added = Dpr_EgdStatusCount - status_before;
        for (uint32_t k = 0; k < added; ++k)
            std::memset(Map() + dpr::STATUS_AT + (status_before + k) * dpr::ENTRY_BYTES, 0, dpr::ENTRY_BYTES);
        Dpr_EgdStatusCount = status_before;
        Put16(dpr::EGD_STATUS_COUNT, static_cast<uint16_t>(status_before));
        std::memset(&c, 0, sizeof c);
        c.addr_options = DPR_NOT_CONFIGURED;
        if (i == 0)
            TakeBackup(c);
        Dpr_Refusal = why;
        return 1;
    };
    std::memset(&c, 0, sizeof c);
    if (avail < 4)
        return refuse("record header truncated");
    const uint32_t reclen = GetLe16(rec + 2);
    // The length must cover the configuration length word, ip and mask (12 bytes), and 16 header
    // bytes must be stored.
    if (reclen < 12 || avail < 16)
        return refuse("record shorter than its addresses");
    if (4 + reclen > avail)
        return refuse("record runs past the stored data");
    const uint32_t bound = 4 + reclen;
    const uint32_t L = GetLe32(rec + 4);
    // 64-bit so L near 2^32 cannot wrap. The end is rounded down to 4 bytes: L = 30 gives 34 & ~3
    // = 32.
    const uint64_t end = (static_cast<uint64_t>(L) + 4) & ~uint64_t {3};
    if (end > bound)
        return refuse("configuration length beyond the record");
    c.config_len = L;
    c.ip = GetLe32(rec + 8);
    c.mask = GetLe32(rec + 12);

    // The end is at least 16, so the Reader never starts past its end.
    Reader r {rec, 16, static_cast<uint32_t>(std::max<uint64_t>(end, 16))};
    ParseFlags f;
    uint32_t exchanges = 0;
    // Parsing stops once c.egd is full, leaving any later sections unread.
    while (exchanges < std::size(c.egd) && r.Has(4)) {
        const uint32_t tag = r.U32();
        if (tag == 0)
            break;
        // Tag bits are tested in this order and the first match wins. Bit 29 comes after bits 28
        // to 21, so a tag with bits 29 and 28 is an EIP section, where bit 29 selects the status
        // block.
        if (tag & (1u << 31))
            ReadEgd(r, c, exchanges, tag);
        else if (tag & (1u << 30))
            ReadPing(r, c, f);
        else if (tag & (1u << 28))
            ReadEip(r, c, f, tag);
        else if (tag & (1u << 27))
            ReadUsers(r, c.ftp_users, 2);
        else if (tag & (1u << 26))
            ReadUsers(r, &c.http_user, 1);
        else if (tag & (1u << 24))
            ReadModbus(r, c, f);
        else if (tag & (1u << 23))
            ReadAscii(r, c, f);
        else if (tag & (1u << 21))
            ReadNtp(r, c, i);
        else if (tag & (1u << 29))
            ReadOptions(r, c, i);
        else if (tag == 0x00100000) {
            r.Skip(4);
            c.srtp[0] = r.U32();
            c.srtp[1] = r.U32();
        } else {
            // An unknown section is stepped over as 16 bytes, then words up to a zero word.
            r.Skip(16);
            r.SkipNonZero();
        }
        if (r.fault)
            break;
        // Trailing bytes of the last section may be cut by the rounded end: the list just ends.
        r.pos = r.end - r.pos < 8 ? r.end : r.pos + 8;
    }
    if (r.fault)
        return refuse(r.fault);
    // A section read before the options word must still switch off what it could not serve.
    if (f.ping_bad)
        c.options &= ~DPR_PING;
    if (f.eip_bad)
        c.options &= ~DPR_EIP;
    if (f.ascii_bad)
        c.addr_options &= ~DPR_ASCII;
    // When the exchange list is not full, a zero flags word marks its end.
    if (exchanges < std::size(c.egd))
        c.egd[exchanges].flags = 0;
    // A full request table also gives "not configured". Unlike refuse, this path keeps the parsed
    // values and the added status entries.
    if (!TableEnd(dpr::RD_TABLE1_AT, dpr::RD_TABLE1_ENTRIES, g_rd_next[0]) ||
        !TableEnd(dpr::WR_TABLE1_AT, dpr::WR_TABLE1_ENTRIES, g_wr_next[0]))
        return Dpr_Refusal = "request table full", 1;
    // Both next indexes of each kind start at the first table's empty entry.
    g_rd_next[1] = g_rd_next[0];
    g_wr_next[1] = g_wr_next[0];
    return 0;
}

// The record of the Wi-Fi interfaces: the 0xEF01 record itself among the first 40 records of
// the stored I/O configuration; null when there is none.
const uint8_t* FindWifiRecord(uint32_t& avail)
{
    // The stated size is clamped to the data buffer.
    const uint32_t size = std::min<uint32_t>(io_config_bl.size, sizeof io_config_bl.data);
    uint32_t at = 0;
    for (int k = 0; k < 40 && size - at >= 4; ++k) {
        const uint16_t type = GetLe16(io_config_bl.data + at);
        const uint16_t len = GetLe16(io_config_bl.data + at + 2);
        // A length of 0xFFFF marks the end of the records.
        if (len == 0xFFFF)
            break;
        if (type == ENET_WIFI_RECORD) {
            avail = size - at;
            return io_config_bl.data + at;
        }
        // Header plus length, rounded down to 4 bytes: a length of 12 steps 16 bytes.
        const uint32_t step = (4u + len) & ~3u;
        if (step > size - at)
            break;
        at += step;
    }
    return nullptr;
}

}  // namespace

// ---- mailbox -------------------------------------------------------------------------------

void Dpr_Init()
{
    // Clears the whole map before writing the signature, identity, limits and table offsets.
    std::memset(Map(), 0, sizeof(DprMemMap));
    using namespace dpr;
    Put16(SIGNATURE, 0x7162);
    PutLe32(Map() + IDENT, 0x16000000);
    Put16(VERSION_LIMIT, 512);
    Put16(WR_TABLE1, WR_TABLE1_AT);
    Put16(RD_TABLE1, RD_TABLE1_AT);
    const uint16_t limits[] = {256, 256, 248, 128, 120, 122};
    for (size_t k = 0; k < std::size(limits); ++k)
        Put16(LIMITS + 2 * k, limits[k]);
    // TOGGLE_A differing from TOGGLE_B marks a configuration waiting to be taken. Dpr_Config
    // copies A into B, and Dpr_Io_Service makes them differ again when the I/O configuration
    // changes.
    Put16(TOGGLE_A, static_cast<uint16_t>(~Get16(TOGGLE_B)));
    // TOGGLE2 is set against the word after it in the same way, as Dpr_Ask_Config also does.
    Put16(TOGGLE2, static_cast<uint16_t>(~Get16(TOGGLE2 + 2)));
    Put16(WR_TABLE2, WR_TABLE2_AT);
    Put16(RD_TABLE2, RD_TABLE2_AT);
    Put16(FIXED_WR, FIXED_WR_AT);
    Put16(FIXED_RD, FIXED_RD_AT);
    Put16(STATUS_TABLE, STATUS_AT);
    const uint16_t fifo[] = {24960, FIFO_RX_AT, FIFO_TX_AT, FIFO_CHAR_AT};
    for (size_t k = 0; k < std::size(fifo); ++k)
        Put16(FIFO + 2 * k, fifo[k]);
    DprInitReq();
    // 32-bit references until run mode is entered, which sets the windows of the loaded program.
    T_token = 0x10008000;
    M_token = 0x1001C000;
}

void DprInitReq()
{
    using namespace dpr;
    // Clears everything from the first write table up to the status table, plus the first status
    // entry, and restarts the table indexes.
    std::memset(Map() + WR_TABLE1_AT, 0, STATUS_AT - WR_TABLE1_AT);
    std::memset(Map() + STATUS_AT, 0, ENTRY_BYTES);
    g_rd_next[0] = g_rd_next[1] = g_wr_next[0] = g_wr_next[1] = 0;
}

int DprParseConfig(int i)
{
    // 1 means the interface stays not configured.
    if (i < 0 || i > 3)
        return 1;
    Dpr_Refusal = "";
    if (!EtnConfp)
        return 1;
    if (EtnConfSize < 4)
        return Dpr_Refusal = "record header truncated", 1;
    // A first word of all ones gives "not configured" without a refusal reason.
    if (GetLe32(EtnConfp) == 0xFFFFFFFFu)
        return 1;
    const uint8_t* rec = EtnConfp;
    uint32_t avail = EtnConfSize;
    bool borrowed = false;
    if (i == 1) {
        // Interface 1 takes the record after interface 0's, stepped as in FindWifiRecord. It has
        // none when that step reaches the end of the data.
        const uint32_t step = (4u + GetLe16(EtnConfp + 2)) & ~3u;
        if (step >= avail)
            return 1;
        rec += step;
        avail -= step;
    } else if (i >= 2) {
        uint32_t wifi_avail = 0;
        if (const uint8_t* w = FindWifiRecord(wifi_avail)) {
            rec = w;
            avail = wifi_avail;
        } else {
            // Without a Wi-Fi record, interfaces 2 and 3 parse record 0, bounded to that record's
            // own length.
            avail = std::min<uint32_t>(avail, 4u + GetLe16(EtnConfp + 2));
            borrowed = true;
        }
    }
    const int result = ParseRecord(i, rec, avail);
    if (borrowed && i == 3) {
        // The access point serves a network of its own: eth0's address, or its DHCP lease or
        // address registers, would put the wired LAN's subnet on a second interface. Without a
        // record of its own it takes the Wi-Fi manager's default address.
        DprEnetConfig& c = Dpr_Configuration[i];
        c.ip = c.mask = c.gateway = c.dns = 0;
        c.dhcp = 0;
        c.addr_options &= static_cast<uint8_t>(~(DPR_NETID_OCTET | DPR_MASK_GW_REGS | DPR_IP_FROM_REG |
                                                 DPR_MASK_FROM_REG | DPR_GW_FROM_REG));
        c.more_options &= static_cast<uint8_t>(~(DPR_DNS_GIVEN | DPR_DNS_FROM_REG | DPR_DHCP));
    }
    return result;
}

void Dpr_Config()
{
    // Only interface 0 is cleared here; ParseRecord clears the others unless it returns before its
    // memset.
    std::memset(&Dpr_Configuration[0], 0, sizeof Dpr_Configuration[0]);
    // EGD stays on only when the parse returns before ParseRecord's memset, for example on a zero
    // record length.
    Dpr_Configuration[0].options |= DPR_EGD;
    Dpr_Configuration[1].options |= DPR_EGD;
    DprInitReq();
    // Takes the waiting configuration, making the toggle words equal.
    Put16(dpr::TOGGLE_B, Get16(dpr::TOGGLE_A));
    Dpr_EgdStatusCount = 0;
    Put16(dpr::EGD_STATUS_COUNT, 0);

    for (int i = 0; i < 4; ++i) {
        uint8_t backup[24] {};
        // A missing backup block is written with the marker and zero addresses, so TakeBackup
        // later reads zeros.
        if (i == 0) {
            SYS_ReadCmd(backup, 0, sizeof backup);
            if (GetLe32(backup + 4) != ENET_BACKUP_MARKER) {
                std::memset(backup, 0, sizeof backup);
                PutLe32(backup + 4, ENET_BACKUP_MARKER);
                SYS_WriteCmd(backup, 0, sizeof backup);
            }
        }
        const int result = DprParseConfig(i);
        DprEnetConfig& c = Dpr_Configuration[i];
        if (result)
            c.addr_options |= DPR_NOT_CONFIGURED;
        else
            c.addr_options &= ~DPR_NOT_CONFIGURED;
        if (i == 0) {
            if (result) {
                TakeBackup(c);
            } else {
                // A good record of interface 0 becomes the backup for later refused ones.
                PutLe32(backup + 4, ENET_BACKUP_MARKER);
                PutLe32(backup + 8, c.ip);
                PutLe32(backup + 12, c.mask);
                PutLe32(backup + 16, c.gateway);
                PutLe32(backup + 20, c.dns);
                SYS_WriteCmd(backup, 0, sizeof backup);
            }
        }
        Etn_UpdateSecurity();
    }
}

int Dpr_Io_Service()
{
    // RUN_FLAG follows whether SR(5) is 2. On the first pass with SR(5) at 2 the windows are set
    // and every interface is reparsed once.
    if (SR(5) != 2) {
        Put16(dpr::RUN_FLAG, 0);
    } else if (Get16(dpr::RUN_FLAG) == 0) {
        SetWindows();
        // The status table is rebuilt by the parse, not appended to on every entry into run.
        std::memset(Map() + dpr::STATUS_AT, 0, Dpr_EgdStatusCount * dpr::ENTRY_BYTES);
        Dpr_EgdStatusCount = 0;
        Put16(dpr::EGD_STATUS_COUNT, 0);
        for (int i = 0; i < 4; ++i)
            DprParseConfig(i);
        Put16(dpr::RUN_FLAG, 1);
    }
    // 12 bytes of registers from word 171 are copied to the CLOCK area each pass.
    std::memcpy(Map() + dpr::CLOCK, plc_reg + 2 * 171, 12);
    // Changes are not taken during a download. The snapshot is updated, but TOGGLE_A is flipped
    // only when the previous change was taken (A equal to B).
    if ((io_config_bl.check != g_io_check || io_config_bl.size != g_io_size || EtnConfp != g_io_confp) &&
        !Cmd_Downloading) {
        g_io_check = io_config_bl.check;
        g_io_size = io_config_bl.size;
        g_io_confp = EtnConfp;
        if (Get16(dpr::TOGGLE_A) == Get16(dpr::TOGGLE_B))
            Put16(dpr::TOGGLE_A, static_cast<uint16_t>(~Get16(dpr::TOGGLE_B)));
    }
    return 0;
}

// ---- register access -----------------------------------------------------------------------

int EtnValidateReq(const DprRegBlock* block)
{
    // Returns 0 for a usable block and nonzero for one that is refused.
    const uint32_t r = block->ref;
    // 64-bit so ref + size cannot wrap.
    const uint64_t end = static_cast<uint64_t>(r) + block->size;
    // IEC tokens are not bounded here.
    if (IecMode() && IsToken(r))
        return 0;
    if (r < 0x400)
        return 1;
    struct Area {
        uint32_t last, limit;
    };
    // A reference at or below an area's last address must end by its limit. Example: ref 0x4F0
    // with size 0x10 ends at 0x500 and is accepted; size 0x11 is refused.
    static constexpr Area areas[] = {{0x4FF, 0x500},   {0x5FF, 0x600},   {0x6FF, 0x700},
                                     {0x7FF, 0x800},   {0x9FF, 0xA00},   {0xBFF, 0xC00},
                                     {0x17FF, 0x1800}, {0x27FF, 0x2800}};
    for (const Area& a : areas)
        if (r <= a.last)
            return end > a.limit;
    // This area uses >=, so a block must end before 0x5800: ref 0x57F0 with size 0x10 is refused.
    if (r <= 0x57FE)
        return end >= 0x5800;
    // The window ranges are tested before the 0x6000 and 0x8000 areas.
    if (r >= T_token && r <= 0x1000BFFE)
        return end > 0x1000C000;
    if (r >= M_token && r <= 0x1001FFFE)
        return end > 0x10020000;
    if (r < 0x6000)
        return end > 0x6000;
    if (r < 0x8000)
        return end > 0x8000;
    return end > 0xCB4F0;
}

bool Dpr_RunFlag() { return Get16(dpr::RUN_FLAG) != 0; }
bool Dpr_IecMode() { return IecMode(); }

uint32_t Dpr_BitsInArea(uint32_t ref, uint32_t bits)
{
    // Validity is monotonic in the count: the largest valid count is found by halving.
    uint32_t lo = 0, hi = bits;
    while (lo < hi) {
        // mid rounds up, so lo always advances. Example: bits = 10 with up to 6 valid tests 5, 8,
        // 6 and 7, then returns 6. The result is 0 when no count is valid.
        const uint32_t mid = lo + (hi - lo + 1) / 2;
        const DprRegBlock b {ref, mid};
        if (EtnValidateReq(&b) == 0)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

int Dpr_Data_Block(uint32_t ref, uint32_t bits, uint8_t* buffer, int to_registers, int mode)
{
    // The access flag is cleared on every call, also one that is refused.
    AccessDone();
    if (!buffer || bits == 0 || (to_registers && !PlcReg_PeerWritable(ref)))
        return 0;
    const bool iec = IecMode() && IsToken(ref);
    // A byte-aligned reference and length are copied as whole bytes.
    if (!iec && ref % 8 == 0 && bits % 8 == 0) {
        uint8_t* p = PlcReg_Ptr(ref, bits);
        if (!p)
            return 0;
        to_registers ? std::memcpy(p, buffer, bits / 8) : std::memcpy(buffer, p, bits / 8);
        return 1;
    }
    if (iec) {
        const uint32_t cls = (ref >> 26) & 7;
        // Whole bytes are used when bit 29 is clear, bits 20 to 25 are zero and the class in bits
        // 26 to 28 is at most 2.
        const bool whole = !(ref & (1u << 29)) && ((ref >> 20) & 0x3F) == 0 && cls <= 2;
        if (whole && bits % 8 == 0) {
            uint8_t* p = PlcReg_Ptr(ref, bits);
            if (!p)
                return 0;
            to_registers ? std::memcpy(p, buffer, bits / 8) : std::memcpy(buffer, p, bits / 8);
            return 1;
        }
        // One byte per BOOL variable on the IEC side, packed bits on the caller's side.
        uint8_t* p = PlcReg_Ptr(ref, 8 * bits);
        if (!p)
            return 0;
        for (uint32_t k = 0; k < bits; ++k) {
            // Mode 1 packs from bit 0 of the buffer; other modes start the buffer at the
            // reference's bit within its byte.
            const uint32_t b = mode == 1 ? k : (ref & 7) + k;
            uint8_t& byte = buffer[b / 8];
            if (to_registers)
                p[k] = (byte >> (b % 8)) & 1;
            else
                byte = static_cast<uint8_t>(p[k] ? byte | on_mask[b % 8] : byte & off_mask[b % 8]);
        }
        return 1;
    }
    uint8_t* p = PlcReg_Ptr(ref, bits);
    if (!p)
        return 0;
    // p is the byte holding the reference's bit. Example: ref % 8 = 3 with 4 bits uses register
    // bits 3 to 6 of p[0] and buffer bits 0 to 3 in mode 1, or 3 to 6 otherwise.
    const uint32_t first = ref % 8;
    for (uint32_t k = 0; k < bits; ++k) {
        const uint32_t rb = first + k;
        const uint32_t bb = mode == 1 ? k : rb;
        uint8_t& reg = p[rb / 8];
        uint8_t& buf = buffer[bb / 8];
        if (to_registers)
            reg = static_cast<uint8_t>((buf >> (bb % 8)) & 1 ? reg | on_mask[rb % 8] : reg & off_mask[rb % 8]);
        else
            buf = static_cast<uint8_t>((reg >> (rb % 8)) & 1 ? buf | on_mask[bb % 8] : buf & off_mask[bb % 8]);
    }
    return 1;
}

// A value starts at the reference's own bit (mode 1), so an unaligned reference neither shifts
// it nor reaches past the value's bytes.
void Dpr_Set_Dw_Data(uint32_t ref, uint32_t value)
{
    uint8_t b[4];
    PutLe32(b, value);
    Dpr_Data_Block(ref, 32, b, 1, 1);
}
uint32_t Dpr_Get_Dw_Data(uint32_t ref)
{
    uint8_t b[4] {};
    Dpr_Data_Block(ref, 32, b, 0, 1);
    return GetLe32(b);
}
void Dpr_Set_W_Data(uint32_t ref, uint16_t value)
{
    uint8_t b[2];
    PutLe16(b, value);
    Dpr_Data_Block(ref, 16, b, 1, 1);
}
uint16_t Dpr_Get_W_Data(uint32_t ref)
{
    uint8_t b[2] {};
    Dpr_Data_Block(ref, 16, b, 0, 1);
    return GetLe16(b);
}
void Dpr_Set_Char_Data(uint32_t ref, uint8_t value) { Dpr_Data_Block(ref, 8, &value, 1, 1); }
uint8_t Dpr_Get_Char_Data(uint32_t ref)
{
    uint8_t b = 0;
    Dpr_Data_Block(ref, 8, &b, 0, 1);
    return b;
}

int Dpr_Add_Req(const void*) { return 1; }

namespace {
int Pending(uint32_t t1, uint32_t t2)
{
    // A table is pending while its two first words differ. The result is 1 for the first table, 2
    // for the second and 3 for both.
    auto differ = [](uint32_t at) { return GetLe32(Map() + at) != GetLe32(Map() + at + 4); };
    return (differ(t1) ? 1 : 0) + (differ(t2) ? 2 : 0);
}
}  // namespace

int Dpr_Chk_Rd_Pending() { return Pending(dpr::RD_TABLE1_AT, dpr::RD_TABLE2_AT); }
int Dpr_Chk_Wr_Pending() { return Pending(dpr::WR_TABLE1_AT, dpr::WR_TABLE2_AT); }

void Dpr_Set_Egd_Status(uint16_t value, uint32_t index)
{
    AccessDone();
    // An index past the table or an entry without a reference is ignored. Otherwise the 16-bit
    // value is written and the entry's first byte counts the updates, wrapping at 256.
    if (index >= dpr::STATUS_ENTRIES)
        return;
    uint8_t* e = Map() + dpr::STATUS_AT + index * dpr::ENTRY_BYTES;
    const uint32_t ref = GetLe32(e + 4);
    if (ref == 0)
        return;
    uint8_t b[2];
    PutLe16(b, value);
    Dpr_Data_Block(ref, 16, b, 1, 1);
    e[0]++;
}

bool Dpr_Add_Egd_Status_Req(uint32_t ref, uint16_t bits)
{
    if (Dpr_EgdStatusCount >= dpr::STATUS_ENTRIES)
        return false;
    // Entry layout: bit count at 2, reference at 4. The map's count is raised from its own value,
    // apart from Dpr_EgdStatusCount.
    uint8_t* e = Map() + dpr::STATUS_AT + Dpr_EgdStatusCount * dpr::ENTRY_BYTES;
    std::memset(e, 0, dpr::ENTRY_BYTES);
    PutLe16(e + 2, bits);
    PutLe32(e + 4, ref);
    ++Dpr_EgdStatusCount;
    Put16(dpr::EGD_STATUS_COUNT, static_cast<uint16_t>(Get16(dpr::EGD_STATUS_COUNT) + 1));
    return true;
}

void DprSetSemaphore() { AccessDone(); }
void DprClearSemaphore() { AccessDone(); }

void Dpr_Ask_Config()
{
    Put16(dpr::SIGNATURE, 0x7162);
    Put16(dpr::TOGGLE2, static_cast<uint16_t>(~Get16(dpr::TOGGLE2 + 2)));
}

bool Dpr_StrCrypt(char* dst, size_t cap, const uint8_t* src, size_t n)
{
    // The text must leave room for the terminator: a 32-byte field takes at most 31 characters.
    // XOR undoes itself, so the same call scrambles and unscrambles.
    if (cap == 0 || n >= cap)
        return false;
    static constexpr char key[] = PLC_ENET_KEY;
    // Longer strings (home texts) reuse the key from its start.
    for (size_t j = 0; j < n; ++j)
        dst[j] = static_cast<char>(src[j] ^ static_cast<uint8_t>(key[j % ENET_KEY_LEN]));
    dst[n] = '\0';
    return true;
}

void Dpr_PowerUp()
{
    // Returns the map, configuration, windows, table indexes and change snapshot to their starting
    // values.
    std::memset(DprMap.raw, 0, sizeof DprMap.raw);
    Dpr_Map_Ptr = &DprMap;
    for (DprEnetConfig& c : Dpr_Configuration)
        c = {};
    EtnConfp = nullptr;
    EtnConfSize = 0;
    Dpr_EgdStatusCount = 0;
    NTP_Enabled = NTP_Reset = 0;
    T_token = 0x10008000;
    M_token = 0x1001C000;
    Dpr_Refusal = "";
    for (uint32_t* v : {g_rd_next, g_wr_next})
        v[0] = v[1] = 0;
    g_io_check = g_io_size = 0;
    g_io_confp = nullptr;
}
