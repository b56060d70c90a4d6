/*
 * Exercises the DPR layer: the header that Dpr_Init writes, the checks that keep register blocks
 * inside one area, bit-aligned copies between caller buffers and the register image, and the
 * parsing of interface configuration records. Record builds a record as little-endian words, and
 * Bytes patches its lengths and adds the closing zero tag. The fixture points EtnConfp and
 * EtnConfSize at a vector it owns, so the bytes stay alive while DprParseConfig, Dpr_Config and
 * Dpr_Io_Service read them. Later tests drive run mode through SR_Word(5) and check the backup
 * addresses, the toggle words and the NTP file written under the scratch root.
 */
#include "net/dpr.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/command.h"
#include "core/plc_regs.h"
#include "core/system.h"
#include "core/util.h"
#include "ladder/logic.h"
#include "net/net_test_util.h"
#include "test_root.h"

namespace {

// The high bits of a section's first word give its tag; low bits can carry flags, as in TAG_EGD |
// 5 or TAG_EIP | 0x2, and a tag these constants do not name (0x40) is used below as an unknown
// section.
constexpr uint32_t TAG_EGD = 1u << 31, TAG_PING = 1u << 30, TAG_OPTIONS = 1u << 29, TAG_EIP = 1u << 28,
                   TAG_FTP = 1u << 27, TAG_HTTP = 1u << 26, TAG_MODBUS = 1u << 24, TAG_ASCII = 1u << 23,
                   TAG_NTP = 1u << 21, TAG_SRTP = 0x00100000;

// Builds one interface record; sections get their 8 trailing bytes from End().
struct Record {
    std::vector<uint8_t> b;

    // The record begins with two placeholder words, then the address and the mask; sections are
    // appended after them.
    Record(uint32_t ip = 0x0A000002, uint32_t mask = 0xFFFFFF00)
    {
        W(0);  // type and length, patched by Bytes()
        W(0);
        W(ip);
        W(mask);
    }
    Record& W(uint32_t v)
    {
        // Words are appended little-endian, the byte order the parser reads them in.
        nettest::AppendLe32(b, v);
        return *this;
    }
    Record& Ws(std::initializer_list<uint32_t> vs)
    {
        for (uint32_t v : vs)
            W(v);
        return *this;
    }
    Record& Str(const std::string& s)
    {
        // Appends the string in the scrambled form that the parser must undo, as
        // UserStringsAreUnscrambledAndPadded checks.
        nettest::AppendScrambled(b, s);
        return *this;
    }
    Record& End() { return W(0).W(0); }
    // Set to false to build a list with no closing zero tag, which the parser must refuse.
    bool terminated = true;  // a zero tag closes the section list

    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> r = b;
        if (terminated)
            r.insert(r.end(), 4, 0);
        // The stated length leaves out the first 4 bytes: a record with no sections is 16 bytes
        // plus the 4-byte terminator, so 16 goes into both the 16-bit field at byte 2 and the
        // 32-bit field at byte 4.
        const uint32_t len = static_cast<uint32_t>(r.size() - 4);
        PutLe16(r.data() + 2, static_cast<uint16_t>(len));
        PutLe32(r.data() + 4, len);
        return r;
    }
};

class Dpr : public ::testing::Test {
protected:
    // Gives the parser a directory of its own, so the etc/ntp.conf it writes can be read back by
    // NtpConf without touching the host.
    ScratchRoot root;
    // Owns the bytes EtnConfp points at; replacing them through Use invalidates the pointer it
    // held before.
    std::vector<uint8_t> store;

    void SetUp() override
    {
        CmdRun = 255;
        // Runs before each test, so the header, the configurations and the status entries start
        // fresh.
        Dpr_Init();
    }
    void Use(std::vector<uint8_t> bytes)
    {
        store = std::move(bytes);
        EtnConfp = store.data();
        EtnConfSize = static_cast<uint32_t>(store.size());
    }
    // Interface 1's record follows an addresses-only record of interface 0.
    int Parse(const Record& r, int i = 0)
    {
        std::vector<uint8_t> bytes = i == 1 ? Record().Bytes() : std::vector<uint8_t> {};
        const std::vector<uint8_t> own = r.Bytes();
        bytes.insert(bytes.end(), own.begin(), own.end());
        Use(bytes);
        // 0 means the record was accepted, 1 that it was refused or absent.
        return DprParseConfig(i);
    }
    std::string NtpConf() const
    {
        std::ifstream f(root.path() + "/etc/ntp.conf");
        std::stringstream s;
        // Reads the whole file, so a file without server lines compares equal to an empty string.
        s << f.rdbuf();
        return s.str();
    }
};

// Reads a 16-bit little-endian field at a byte offset of the mapped area.
uint16_t Hdr16(uint32_t at) { return GetLe16(Dpr_Map_Ptr->raw + at); }

TEST_F(Dpr, InitFillsTheHeader)
{
    // Byte offsets as peers of the mailbox count them (not the names), so a shifted field shows.
    const std::pair<uint32_t, uint16_t> words[] = {
        {0, 0x7162},     {8, 512},      {10, 49408},   {12, 52756},   {16, 256},     {26, 122},
        {64, 55080},     {66, 58428},   {68, 60752},   {70, 60820},   {76, 60888},   {82, 24960},
        {84, 64984},     {86, 65056},   {88, 65128},   {32, 0}};
    // Pins the named offsets at compile time, so moving one of them fails the build rather than a
    // peer's read.
    static_assert(dpr::NET_ID == 60 && dpr::EGD_STATUS_COUNT == 78 && dpr::STATISTICS == 92 && dpr::HEADER_END == 116);
    for (const auto& [at, v] : words)
        EXPECT_EQ(Hdr16(at), v) << "offset " << at;
    EXPECT_EQ(GetLe32(Dpr_Map_Ptr->raw + dpr::IDENT), 0x16000000u);
    // Each toggle pair starts as complements, and nothing is pending in either direction after
    // init.
    EXPECT_EQ(Hdr16(dpr::TOGGLE_A), static_cast<uint16_t>(~Hdr16(dpr::TOGGLE_B)));
    EXPECT_EQ(Hdr16(dpr::TOGGLE2), static_cast<uint16_t>(~Hdr16(dpr::TOGGLE2 + 2)));
    EXPECT_EQ(Dpr_Chk_Rd_Pending(), 0);
    EXPECT_EQ(Dpr_Chk_Wr_Pending(), 0);
}

TEST_F(Dpr, ValidateKeepsBlocksInsideOneArea)
{
    struct Case {
        uint32_t ref, bits;
        int invalid;
    } cases[] = {
        {0x3FF, 1, 1},        {0x400, 0x100, 0},       {0x4F8, 16, 1},         {0x4F8, 8, 0},
        {0x800, 0x200, 0},    {0x9FF, 2, 1},           {0xC00, 0xC00, 0},      {0xC00, 0xC01, 1},
        {0x2800, 0x2FFF, 0},  {0x2800, 0x3000, 1},     {0x5900, 0x700, 0},     {0x5900, 0x701, 1},
        {0x7000, 0x1000, 0},  {0x10008000, 0x4000, 0}, {0x10008000, 0x4001, 1}, {0x1001C000, 0x4000, 0},
        {0x1001C000, 0x4001, 1}, {0x8000, 0xC34F0, 0}, {0x8000, 0xC34F1, 1},   {0xFFFFFFF0, 0x20, 1},
    };
    for (const Case& c : cases) {
        const DprRegBlock b {c.ref, c.bits};
        // 1 means refused: 0x4F8 + 16 bits ends at 0x508, past the area end at 0x500, while 0x4F8
        // + 8 ends exactly at 0x500 and fits; 0x3FF starts below 0x400, and 0xFFFFFFF0 + 0x20
        // wraps past the top.
        EXPECT_EQ(EtnValidateReq(&b), c.invalid) << std::hex << c.ref << " + " << c.bits;
    }
}

TEST_F(Dpr, ByteAlignedBlockIsCopiedAsBytes)
{
    uint8_t* reg = PlcReg_Ptr(0x500, 16);
    ASSERT_NE(reg, nullptr);
    uint8_t in[2] = {0xA5, 0x3C};
    // Direction 1 copies the buffer into the registers and direction 0 copies the registers out;
    // only as many bytes as the bit count covers move, so out[2] keeps 0x77.
    Dpr_Data_Block(0x500, 16, in, 1, 0);
    EXPECT_EQ(reg[0], 0xA5);
    EXPECT_EQ(reg[1], 0x3C);
    uint8_t out[3] = {0, 0, 0x77};
    Dpr_Data_Block(0x500, 16, out, 0, 0);
    EXPECT_EQ(out[0], 0xA5);
    EXPECT_EQ(out[1], 0x3C);
    EXPECT_EQ(out[2], 0x77);
    EXPECT_EQ(Dpr_Get_W_Data(0x500), 0x3CA5);
}

TEST_F(Dpr, BitBlocksKeepOrPackTheirPositions)
{
    uint8_t* reg = PlcReg_Ptr(0x500, 16);
    ASSERT_NE(reg, nullptr);
    // Mode 0: the caller's buffer mirrors the register bytes; only bits 3..7 of byte 0 move.
    reg[0] = 0x00;
    uint8_t mirror[1] = {0xFF};
    Dpr_Data_Block(0x503, 5, mirror, 1, 0);
    EXPECT_EQ(reg[0], 0xF8);
    // Mode 1: the caller's bits start at bit 0 while the register side starts at bit 6.
    reg[0] = 0x00;
    reg[1] = 0x00;
    uint8_t packed[1] = {0b101};
    // 0b101 lands on register bits 6, 7 and 8: bit 6 is set (0x40 in byte 0), bit 7 stays clear
    // and bit 8 is set (0x01 in byte 1).
    Dpr_Data_Block(0x506, 3, packed, 1, 1);
    EXPECT_EQ(reg[0], 0x40);
    EXPECT_EQ(reg[1], 0x01);
    uint8_t back[1] = {0xF0};
    Dpr_Data_Block(0x506, 3, back, 0, 1);
    // Reading back writes 101 into the low three bits of the buffer and keeps its upper bits, so
    // 0xF0 becomes 0xF5.
    EXPECT_EQ(back[0], 0xF5);
}

TEST_F(Dpr, ValuesStartAtTheReferencesOwnBit)
{
    uint8_t* reg = PlcReg_Ptr(0x500, 48);
    ASSERT_NE(reg, nullptr);
    struct Case {
        uint32_t ref, bits, value;
    } cases[] = {{0x503, 8, 0x81}, {0x501, 16, 0x8001}, {0x507, 32, 0x80000001}, {0x510, 16, 0xA55A}};
    for (const Case& k : cases) {
        std::memset(reg, 0, 6);
        if (k.bits == 8)
            Dpr_Set_Char_Data(k.ref, static_cast<uint8_t>(k.value));
        else if (k.bits == 16)
            Dpr_Set_W_Data(k.ref, static_cast<uint16_t>(k.value));
        else
            Dpr_Set_Dw_Data(k.ref, k.value);
        // Bit j of the value is register bit ref + j; nothing else moves.
        uint64_t image = 0;
        // Bytes 5 down to 0 form one number, with byte 0 as the least significant.
        for (int j = 5; j >= 0; --j)
            image = image << 8 | reg[j];
        // For 0x507 with 32 bits, 0x80000001 is shifted left by 7, so it starts at bit 7 of byte 0
        // and spans five bytes.
        EXPECT_EQ(image, static_cast<uint64_t>(k.value) << (k.ref - 0x500)) << std::hex << k.ref;
        const uint32_t back = k.bits == 8 ? Dpr_Get_Char_Data(k.ref) : k.bits == 16 ? Dpr_Get_W_Data(k.ref)
                                                                                    : Dpr_Get_Dw_Data(k.ref);
        EXPECT_EQ(back, k.value) << std::hex << k.ref;
    }
    // An EGD status word at a bit reference lands there too.
    std::memset(reg, 0, 6);
    ASSERT_TRUE(Dpr_Add_Egd_Status_Req(0x504, 16));
    Dpr_Set_Egd_Status(0x1234, 0);
    EXPECT_EQ(Dpr_Get_W_Data(0x504), 0x1234);
    // 0x1234 shifted by 4 bits (0x504 − 0x500) gives 0x12340, whose low byte is 0x40.
    EXPECT_EQ(reg[0], 0x40);
}

TEST_F(Dpr, AccessOutsideTheImageIsIgnored)
{
    uint8_t buf[4] = {1, 2, 3, 4};
    // 0x100 lies below every area, so the write is dropped, and the read at 0xFFFFFFF0 leaves the
    // buffer as it was.
    Dpr_Data_Block(0x100, 32, buf, 1, 0);
    Dpr_Data_Block(0xFFFFFFF0, 32, buf, 0, 0);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(Dpr_Get_Dw_Data(0x200), 0u);
}

TEST_F(Dpr, FirstTagZeroGivesAddressesOnly)
{
    // A record whose first tag is the terminator still gives the address and the mask, with no EGD
    // exchange and no refusal text.
    EXPECT_EQ(Parse(Record(0xC0A80005, 0xFFFF0000)), 0);
    const DprEnetConfig& c = Dpr_Configuration[0];
    EXPECT_EQ(c.ip, 0xC0A80005u);
    EXPECT_EQ(c.mask, 0xFFFF0000u);
    EXPECT_EQ(c.egd[0].flags, 0u);
    EXPECT_STREQ(Dpr_Refusal, "");
}

TEST_F(Dpr, NoConfigurationLeavesTheInterfaceAlone)
{
    Dpr_Configuration[1].options = DPR_EGD;
    // Unlike a malformed record, a missing or empty configuration returns 1 without refusal text
    // and leaves interface 1's options as they were.
    EXPECT_EQ(DprParseConfig(1), 1);  // no pointer
    Use({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
    EXPECT_EQ(DprParseConfig(0), 1);
    Use({1, 0, 0, 0});  // length 0
    EXPECT_EQ(DprParseConfig(0), 1);
    EXPECT_EQ(Dpr_Configuration[1].options, DPR_EGD);
    EXPECT_STREQ(Dpr_Refusal, "");
}

TEST_F(Dpr, EgdExchangesAndStatusEntries)
{
    Record r;
    // After the flags, ID and address come two more words, then reference and size pairs; a size
    // with 0x8000 set becomes a status entry, and the following End supplies the zero pair that
    // closes the list.
    r.Ws({TAG_EGD | 5, 7, 0x0A0000FF, 100, 300, 0x500, 0x00000010, 0x600, 0x8004}).End();
    r.Ws({TAG_EGD, 8, 0, 50, 150, 0x700, 0x8002}).End();
    ASSERT_EQ(Parse(r), 0);
    const DprEnetConfig& c = Dpr_Configuration[0];
    EXPECT_EQ(c.egd[0].flags, TAG_EGD | 5);
    EXPECT_EQ(c.egd[0].id, 7u);
    EXPECT_EQ(c.egd[0].address, 0x0A0000FFu);
    EXPECT_EQ(c.egd[0].data[1].ref, 0x600u);
    EXPECT_EQ(c.egd[0].data[2].ref, 0u);
    EXPECT_EQ(c.egd[1].id, 8u);
    EXPECT_EQ(c.egd[2].flags, 0u);
    EXPECT_EQ(c.egd_status_count, 2u);
    EXPECT_EQ(Dpr_EgdStatusCount, 2u);
    EXPECT_EQ(Hdr16(dpr::EGD_STATUS_COUNT), 2);
    const uint8_t* e = Dpr_Map_Ptr->raw + dpr::STATUS_AT;
    // Each status entry takes 8 bytes, with its width at byte 2 and its reference at byte 4:
    // 0x8004 gives a 32-bit entry at 0x600, and 0x8002 a 16-bit one at 0x700.
    EXPECT_EQ(GetLe16(e + 2), 32);
    EXPECT_EQ(GetLe32(e + 4), 0x600u);
    EXPECT_EQ(GetLe16(e + 8 + 2), 16);

    Dpr_Set_Egd_Status(0x1234, 1);
    // Status index 1 is the second exchange's entry, so the value lands at 0x700 and the entry's
    // first byte becomes 1.
    EXPECT_EQ(Dpr_Get_W_Data(0x700), 0x1234);
    EXPECT_EQ(e[8], 1);
    Dpr_Set_Egd_Status(0x1234, 5);  // no register there
    // Indexes past the entry count must be accepted without effect.
    Dpr_Set_Egd_Status(0x1234, 100000);
}

TEST_F(Dpr, A129thExchangeIsNotRead)
{
    Record r;
    // 129 sections, while only 128 exchanges are stored.
    for (uint32_t k = 0; k < 129; ++k)
        r.Ws({TAG_EGD, k + 1, 0, 0, 0}).End();
    r.Ws({TAG_SRTP, 0, 11, 12}).End();
    // The parse still succeeds, yet the 129th section ends the list, so the SRTP section after it
    // is never read.
    ASSERT_EQ(Parse(r), 0);
    const DprEnetConfig& c = Dpr_Configuration[0];
    EXPECT_EQ(c.egd[127].id, 128u);
    EXPECT_NE(c.egd[127].flags, 0u);
    EXPECT_EQ(c.srtp[0], 0u);  // the list ended before it
}

TEST_F(Dpr, UserStringsAreUnscrambledAndPadded)
{
    Record r;
    // Each user is a name, a password, a home and a word whose low byte is the access level; the
    // 0x0100 bit says another user follows.
    r.W(TAG_FTP).Str("").Str("abc").Str("/home").W(0x0103);  // access 3, another follows
    r.Str("user").Str("pass").Str(std::string(200, 'h')).W(0x0105);
    // The third user is parsed and dropped, and 0x0007 has no follow bit, so End closes the FTP
    // section.
    r.Str("third").Str("x").Str("").W(0x0007);  // skipped: only two are stored
    r.End();
    r.W(TAG_HTTP).Str("web").Str("secret").Str("").W(0x0001).End();
    r.Ws({TAG_SRTP, 0, 21, 22}).End();
    // Parsing on through SRTP shows that each skipped user and the HTTP section used up exactly
    // their own words.
    ASSERT_EQ(Parse(r), 0) << Dpr_Refusal;
    const DprEnetConfig& c = Dpr_Configuration[0];
    EXPECT_STREQ(c.ftp_users[0].name, "");
    EXPECT_STREQ(c.ftp_users[0].password, "abc");
    EXPECT_STREQ(c.ftp_users[0].home, "/home");
    EXPECT_EQ(c.ftp_users[0].access, 3);
    EXPECT_STREQ(c.ftp_users[1].name, "user");
    EXPECT_STREQ(c.ftp_users[1].password, "pass");
    EXPECT_EQ(std::string(c.ftp_users[1].home), std::string(200, 'h'));
    EXPECT_STREQ(c.http_user.name, "web");
    EXPECT_STREQ(c.http_user.password, "secret");
    EXPECT_EQ(c.srtp[0], 21u);
    EXPECT_EQ(c.srtp[1], 22u);
}

TEST_F(Dpr, OptionsWordSetsTheOptionBytes)
{
    struct Case {
        uint32_t word;
        uint8_t options, addr, more, dhcp;
    } cases[] = {
        {0, 0xFF, DPR_ASCII | DPR_MODBUS_PORT, 0, 0},
        {0x7FE, 0x00, DPR_IP_FROM_REG, DPR_DHCP, 1},
        {(1u << 0) | (1u << 2) | (1u << 12) | (1u << 30) | (1u << 31), 0xFF,
         DPR_ASCII | DPR_NETID_OCTET | DPR_IP_FROM_REG | DPR_MASK_FROM_REG | DPR_GW_FROM_REG, 0, 0},
        {(1u << 3), 0xFD, DPR_ASCII, 0, 0},
        {(1u << 16), 0xFF, DPR_ASCII | DPR_MODBUS_PORT, DPR_DNS_FROM_REG, 0},
    };
    // After the options word come the gateway and three reference and size pairs, and none of them
    // depends on the word; each case goes through interface 1, behind an addresses-only record.
    for (const Case& k : cases) {
        Record r;
        r.Ws({TAG_OPTIONS, k.word, 0x0A000001, 0x600, 16, 0x610, 16, 0x620, 32}).End();
        ASSERT_EQ(Parse(r, 1), 0) << Dpr_Refusal;
        const DprEnetConfig& c = Dpr_Configuration[1];
        EXPECT_EQ(c.options, k.options) << std::hex << k.word;
        EXPECT_EQ(c.addr_options, k.addr) << std::hex << k.word;
        EXPECT_EQ(c.more_options, k.more) << std::hex << k.word;
        EXPECT_EQ(c.dhcp, k.dhcp) << std::hex << k.word;
        EXPECT_EQ(c.gateway, 0x0A000001u);
        EXPECT_EQ(c.version_reg, 0x600u);
        EXPECT_EQ(c.ip_reg, 0x620u);
    }
}

TEST_F(Dpr, OptionalRegistersFollowTheirBitsAndInvalidOnesReadZero)
{
    Record r;
    // With bits 15 and 29 set, the section carries a DNS address after the gateway and six
    // register pairs: version, status, address, mask, gateway and DNS.
    r.Ws({TAG_OPTIONS, (1u << 15) | (1u << 29), 0x0A0000FE, 0x08080808, 0x600, 16, 0x3F0, 16, 0x620, 32, 0x640,
          32, 0x660, 32, 0x4F8, 16})
        .End();
    r.Ws({TAG_SRTP, 0, 1, 2}).End();
    ASSERT_EQ(Parse(r), 0) << Dpr_Refusal;
    const DprEnetConfig& c = Dpr_Configuration[0];
    EXPECT_EQ(c.dns, 0x08080808u);
    EXPECT_EQ(c.version_reg, 0x600u);
    // 0x3F0 lies below 0x400, so only the status register is dropped and its neighbours are kept.
    EXPECT_EQ(c.status_reg, 0u);
    EXPECT_EQ(c.mask_reg, 0x640u);
    EXPECT_EQ(c.gateway_reg, 0x660u);
    EXPECT_EQ(c.dns_reg, 0u);  // crosses 0x500
    EXPECT_EQ(c.more_options & DPR_DNS_GIVEN, DPR_DNS_GIVEN);
    EXPECT_EQ(c.srtp[1], 2u);
}

// The supervisor writes the version and status words as 16 bits and the ping result, and reads
// the ping target and the addresses, as 32 bits: each register must fit its area at that width,
// whatever size its record states.
TEST_F(Dpr, RegistersAreCheckedAtTheWidthTheyAreUsedAt)
{
    struct Case {
        const char* what;
        uint32_t ref, stated;
        uint32_t DprEnetConfig::*field;
        bool kept;
    };
    // Status at 0x4F8 stated as 8 bits would end at 0x500, but used as 16 bits it crosses and is
    // dropped; the version at 0x5F0 is stated as 64 bits yet fits at the 16 it is used at, so it
    // stays.
    const Case cases[] = {
        {"status word stated as 8 bits at the end of %I", 0x4F8, 8, &DprEnetConfig::status_reg, false},
        {"status word stated as 8 bits at the end of %R", 0x57F0, 8, &DprEnetConfig::status_reg, false},
        {"status word fitting its area", 0x57E0, 8, &DprEnetConfig::status_reg, true},
        {"version word stated as 1 bit", 0x5F8, 1, &DprEnetConfig::version_reg, false},
        {"version word stated larger than its area", 0x5F0, 64, &DprEnetConfig::version_reg, true},
        {"address stated as 16 bits", 0x6F0, 16, &DprEnetConfig::ip_reg, false},
        {"address fitting", 0x7E0, 16, &DprEnetConfig::ip_reg, true},
        {"mask stated as 16 bits", 0x9F0, 16, &DprEnetConfig::mask_reg, false},
        {"gateway stated as 0 bits", 0xBF0, 0, &DprEnetConfig::gateway_reg, false},
        {"DNS stated as 16 bits", 0x17F0, 16, &DprEnetConfig::dns_reg, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every register of the section at a valid place, then the case's one in its slot.
        uint32_t regs[6][2] = {{0x600, 16}, {0x610, 16}, {0x620, 32}, {0x640, 32}, {0x660, 32}, {0x680, 32}};
        const uint32_t DprEnetConfig::*order[6] = {&DprEnetConfig::version_reg, &DprEnetConfig::status_reg,
                                                   &DprEnetConfig::ip_reg,      &DprEnetConfig::mask_reg,
                                                   &DprEnetConfig::gateway_reg, &DprEnetConfig::dns_reg};
        // Only the case's field is replaced; the other five keep references that are valid at
        // their widths.
        for (int k = 0; k < 6; ++k)
            if (order[k] == c.field) {
                regs[k][0] = c.ref;
                regs[k][1] = c.stated;
            }
        Record r;
        r.Ws({TAG_OPTIONS, (1u << 15) | (1u << 29), 0x0A0000FE, 0x08080808});
        for (const auto& [ref, stated] : regs)
            r.Ws({ref, stated});
        r.End();
        ASSERT_EQ(Parse(r), 0) << Dpr_Refusal;
        const DprEnetConfig& conf = Dpr_Configuration[0];
        // A dropped register reads 0, and the check after it shows that dropping one register
        // leaves the other five in place.
        EXPECT_EQ(conf.*c.field, c.kept ? c.ref : 0u);
        for (int k = 0; k < 6; ++k) {
            if (order[k] != c.field) {
                EXPECT_EQ(conf.*order[k], regs[k][0]) << "register " << k << " stays";
            }
        }
    }

    struct PingCase {
        const char* what;
        uint32_t target, target_stated, result, result_stated;
        bool kept;
    };
    const PingCase pings[] = {
        {"target stated as 16 bits at the end of %I", 0x4F0, 16, 0x600, 32, false},
        {"result stated as 16 bits at the end of %Q", 0x600, 32, 0x5F0, 16, false},
        {"both stated small but fitting", 0x600, 1, 0x620, 1, true},
    };
    for (const PingCase& p : pings) {
        SCOPED_TRACE(p.what);
        Record r;
        // The ping section is flags, two words, the period, one more word, then the target and
        // result pairs; both are used at 32 bits, so 0x4F0 + 32 crosses 0x500 and 0x5F0 + 32
        // crosses 0x600.
        r.Ws({TAG_PING, 0, 0, 1000, 0, p.target, p.target_stated, p.result, p.result_stated}).End();
        r.Ws({TAG_OPTIONS, 0, 0, 0, 0, 0, 0, 0, 0}).End();
        ASSERT_EQ(Parse(r), 0) << Dpr_Refusal;
        const DprEnetConfig& conf = Dpr_Configuration[0];
        EXPECT_EQ(conf.ping_target_reg, p.kept ? p.target : 0u);
        EXPECT_EQ(conf.ping_result_reg, p.kept ? p.result : 0u);
        // When either register is invalid, both are cleared and the ping service is switched off.
        EXPECT_EQ((conf.options & DPR_PING) != 0, p.kept);
    }
}

TEST_F(Dpr, InvalidRegistersSwitchTheirServicesOff)
{
    Record r;
    r.Ws({TAG_PING, 0, 0, 1000, 0, 0x3F0, 32, 0x600, 16}).End();             // target below 0x400
    // The EIP size 0x20 counts bytes, so 256 bits from 0x4F0 run past 0x500.
    r.Ws({TAG_EIP | 0x2, 0, 0, 0, 0, 0x4F0, 0x20}).End();                   // crosses 0x500
    r.Ws({TAG_ASCII, 0, 5000, 0x600, 0x610, 0x620, 0x100}).End();          // status below 0x400
    r.Ws({TAG_OPTIONS, 0, 0, 0, 0, 0, 0, 0, 0}).End();
    ASSERT_EQ(Parse(r), 0) << Dpr_Refusal;
    const DprEnetConfig& c = Dpr_Configuration[0];
    // The period survives while the registers are cleared.
    EXPECT_EQ(c.ping_period, 1000u);
    EXPECT_EQ(c.ping_target_reg, 0u);
    EXPECT_EQ(c.ping_result_reg, 0u);
    EXPECT_EQ(c.options & (DPR_PING | DPR_EIP), 0);
    // Services with no invalid register, such as SRTP here, stay on.
    EXPECT_EQ(c.options & DPR_SRTP, DPR_SRTP);
    EXPECT_EQ(c.addr_options & DPR_ASCII, 0);
    // The block's reference is kept even though the EIP service is off.
    EXPECT_EQ(c.eip_produced.ref, 0x4F0u);
}

TEST_F(Dpr, EipBlockSizeCountsBytes)
{
    // 0x4F0 leaves 16 bits to the end of its area: 2 bytes fit, 4 bytes (32 bits) do not.
    for (const auto& [bytes, kept] : {std::pair {2u, true}, std::pair {4u, false}}) {
        Record r;
        // The last word is the produced block's size in bytes.
        r.Ws({TAG_EIP | 0x2, 0, 0, 0, 0, 0x4F0, bytes}).End();
        r.Ws({TAG_OPTIONS, 0, 0, 0, 0, 0, 0, 0, 0}).End();
        ASSERT_EQ(Parse(r), 0) << Dpr_Refusal;
        EXPECT_EQ((Dpr_Configuration[0].options & DPR_EIP) != 0, kept) << bytes;
    }
}

TEST_F(Dpr, ModbusSectionTakesTransportAndPortWhenAsked)
{
    Record r;
    r.Ws({TAG_OPTIONS, 0, 0, 0, 0, 0, 0, 0, 0}).End();
    r.Ws({TAG_MODBUS, 0, 1, 1502, 0x600}).End();  // options ask for transport and port
    ASSERT_EQ(Parse(r), 0) << Dpr_Refusal;
    EXPECT_EQ(Dpr_Configuration[0].modbus.transport, 1);
    EXPECT_EQ(Dpr_Configuration[0].modbus.port, 1502);
    EXPECT_EQ(Dpr_Configuration[0].modbus.write_inhibit, 0x600u);
    EXPECT_EQ(Dpr_Configuration[0].modbus.present, 1u);

    Record m;
    // With bit 17 set in the second word, the section carries the write-inhibit register and then
    // eight map words, of which map[7] is the eighth.
    m.Ws({TAG_MODBUS, 1u << 17, 0x610, 1, 2, 3, 4, 5, 6, 7, 8}).End();
    m.Ws({TAG_SRTP, 0, 9, 9}).End();
    ASSERT_EQ(Parse(m), 0) << Dpr_Refusal;
    EXPECT_EQ(Dpr_Configuration[0].modbus.write_inhibit, 0x610u);
    EXPECT_EQ(Dpr_Configuration[0].modbus_iec.map[7], 8u);
    // SRTP is read after the Modbus section, so that section's length matched its words.
    EXPECT_EQ(Dpr_Configuration[0].srtp[0], 9u);
}

std::vector<uint32_t> NtpSection(std::initializer_list<const char*> names)
{
    // Ten name fields of 96 bytes; copying at most 95 characters leaves each one terminated.
    std::vector<uint8_t> bytes(960);
    size_t k = 0;
    for (const char* n : names)
        std::strncpy(reinterpret_cast<char*>(bytes.data() + 96 * k++), n, 95);
    std::vector<uint32_t> w {TAG_NTP, 0x00020001};
    for (size_t j = 0; j < bytes.size(); j += 4)
        w.push_back(GetLe32(bytes.data() + j));
    return w;
}

TEST_F(Dpr, NtpSectionWritesTheServerList)
{
    Record r;
    // The empty third name ends the list, so the name after the gap is not written.
    for (uint32_t w : NtpSection({"pool.example", "10.0.0.9", "", "after-a-gap"}))
        r.W(w);
    r.End();
    r.Ws({TAG_OPTIONS, 0, 0, 0, 0, 0, 0, 0, 0}).End();
    ASSERT_EQ(Parse(r), 0) << Dpr_Refusal;
    EXPECT_EQ(NtpConf(), "server pool.example\nserver 10.0.0.9\n");
    EXPECT_EQ(NTP_Enabled, 1);
    EXPECT_EQ(Dpr_Configuration[0].ntp.word0, 1);
    EXPECT_EQ(Dpr_Configuration[0].more_options & DPR_NTP_CLOCK, DPR_NTP_CLOCK);

    Record empty;
    for (uint32_t w : NtpSection({}))
        empty.W(w);
    empty.End();
    // An empty section empties the file rather than keeping the previous servers.
    ASSERT_EQ(Parse(empty), 0);
    EXPECT_EQ(NtpConf(), "");
}

TEST_F(Dpr, NtpNamesOutsideHostNameSyntaxAreLeftOut)
{
    Record r;
    // Names with a newline, a leading or trailing hyphen, a space or an empty label are left out;
    // a newline would otherwise add a line of its own to ntp.conf.
    for (uint32_t w : NtpSection({"ok.example", "evil\nrestrict default", "-x.example", "a b", "b..c", "ntp-2.example",
                                  "x.example-"}))
        r.W(w);
    r.End();
    r.Ws({TAG_OPTIONS, 0, 0, 0, 0, 0, 0, 0, 0}).End();
    ASSERT_EQ(Parse(r), 0) << Dpr_Refusal;
    EXPECT_EQ(NtpConf(), "server ok.example\nserver ntp-2.example\n");
}

TEST_F(Dpr, NtpSectionOnInterfaceOneIsSkipped)
{
    Record r;
    for (uint32_t w : NtpSection({"skipped.example"}))
        r.W(w);
    r.End();
    r.Ws({TAG_SRTP, 0, 31, 32}).End();
    // Interface 1 ignores the NTP section entirely, yet the SRTP section after it is still parsed.
    ASSERT_EQ(Parse(r, 1), 0) << Dpr_Refusal;
    EXPECT_EQ(NTP_Enabled, 0);
    EXPECT_EQ(Dpr_Configuration[1].ntp.servers[0][0], '\0');
    EXPECT_EQ(Dpr_Configuration[1].srtp[0], 31u);
    EXPECT_EQ(NtpConf(), "");
}

TEST_F(Dpr, UnknownSectionsAreSkippedByTheirWordList)
{
    Record r;
    // An unknown tag is skipped word by word up to its zero word, here the first of End's two.
    r.Ws({0x00000040, 1, 2, 3, 4, 9, 9, 9}).End();
    r.Ws({TAG_SRTP, 0, 41, 42}).End();
    ASSERT_EQ(Parse(r), 0) << Dpr_Refusal;
    EXPECT_EQ(Dpr_Configuration[0].srtp[0], 41u);
}

TEST_F(Dpr, InterfaceOneFollowsInterfaceZero)
{
    std::vector<uint8_t> both = Record(0x0A000001).Bytes();
    const std::vector<uint8_t> second = Record(0x0A000102).Ws({TAG_SRTP, 0, 5, 6}).End().Bytes();
    both.insert(both.end(), second.begin(), second.end());
    Use(both);
    ASSERT_EQ(DprParseConfig(0), 0);
    // Interface 1's record is found by stepping over interface 0's record, using its stated
    // length.
    ASSERT_EQ(DprParseConfig(1), 0);
    EXPECT_EQ(Dpr_Configuration[0].ip, 0x0A000001u);
    EXPECT_EQ(Dpr_Configuration[1].ip, 0x0A000102u);
    EXPECT_EQ(Dpr_Configuration[1].srtp[0], 5u);
    // Without a Wi-Fi record, the Wi-Fi interfaces take interface 0's record and stay inside it.
    ASSERT_EQ(DprParseConfig(2), 0);
    EXPECT_EQ(Dpr_Configuration[2].ip, 0x0A000001u);
}

// The access point without a Wi-Fi record of its own takes eth0's services but none of its
// addressing (address, mask, gateway, DNS, DHCP, address registers): it serves a subnet of its
// own, the Wi-Fi manager's default, never the wired LAN's on a second interface.
TEST_F(Dpr, AccessPointWithoutItsRecordHasNoAddressOfEth0)
{
    // 0x7FE turns DHCP on for eth0 (see OptionsWordSetsTheOptionBytes), and none of the three
    // words may pass addressing on to the access point.
    for (uint32_t word : {0x0u, 0x7FEu, 0x200u}) {
        Record r(0xC0A800F0);
        r.Ws({TAG_OPTIONS, word, 0xC0A80001, 0x600, 16, 0x610, 16, 0x620, 32}).End();
        ASSERT_EQ(Parse(r), 0) << Dpr_Refusal;
        ASSERT_EQ(DprParseConfig(3), 0);
        const DprEnetConfig& eth0 = Dpr_Configuration[0];
        const DprEnetConfig& ap = Dpr_Configuration[3];
        EXPECT_EQ(ap.ip, 0u) << std::hex << word;
        EXPECT_EQ(ap.mask, 0u);
        EXPECT_EQ(ap.gateway, 0u);
        EXPECT_EQ(ap.dhcp, 0);
        EXPECT_EQ(ap.addr_options & (DPR_NETID_OCTET | DPR_IP_FROM_REG | DPR_MASK_FROM_REG | DPR_GW_FROM_REG), 0);
        EXPECT_EQ(ap.more_options & (DPR_DHCP | DPR_DNS_FROM_REG), 0);
        EXPECT_EQ(ap.options, eth0.options);
        // The station keeps the record it was given.
        ASSERT_EQ(DprParseConfig(2), 0);
        EXPECT_EQ(Dpr_Configuration[2].ip, 0xC0A800F0u);
    }
}

// Each malformed record is refused, leaves the interface cleared and keeps no status entry.
TEST_F(Dpr, MalformedRecordsAreRefused)
{
    // Builds the record's bytes, then edits them, so lengths can be made inconsistent after Bytes
    // has patched them.
    auto with = [](std::function<void(std::vector<uint8_t>&)> edit, Record r) {
        std::vector<uint8_t> b = r.Bytes();
        edit(b);
        return b;
    };
    auto none = [](std::vector<uint8_t>&) {};
    Record egd_then_cut;
    // The last reference has no size and there is no zero pair, so the section runs into the end
    // of the record.
    egd_then_cut.Ws({TAG_EGD, 1, 2, 3, 4, 0x600, 0x8002, 0x610});
    Record long_string;
    long_string.W(TAG_HTTP).Str(std::string(41, 'n')).Str("").Str("").W(0).End();
    Record huge_string;
    // A stated string length of 0xFC, that is 252, is longer than the 251 allowed.
    huge_string.W(TAG_HTTP).W(0xFC).End();
    Record too_many_entries;
    too_many_entries.Ws({TAG_EGD, 1, 2, 3, 4});
    // 100 entries in one exchange are more than it may hold.
    for (uint32_t k = 0; k < 100; ++k)
        too_many_entries.Ws({0x600 + k, 0x8001});
    too_many_entries.End();
    Record open_list;
    open_list.Ws({0x40, 1, 2, 3, 4, 5, 6});
    open_list.terminated = false;
    Record short_ping;
    short_ping.Ws({TAG_PING, 0, 0, 1000});

    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"header only", {1, 0, 12, 0}},
        {"length beyond the data", with([](auto& b) { PutLe16(b.data() + 2, 200); PutLe32(b.data() + 4, 200); }, Record())},
        {"configuration length beyond the record", with([](auto& b) { PutLe32(b.data() + 4, 0xFFFFFFF0); }, Record())},
        {"record length below the addresses", with([](auto& b) { PutLe16(b.data() + 2, 8); }, Record())},
        {"section cut by the end", with(none, egd_then_cut)},
        {"name longer than its field", with(none, long_string)},
        {"string longer than 251", with(none, huge_string)},
        {"100 EGD entries", with(none, too_many_entries)},
        {"unknown section without its zero word", with(none, open_list)},
        {"ping section cut short", with(none, short_ping)},
    };
    for (const auto& c : cases) {
        // The state is reset before each case, so an entry left over from an earlier case cannot
        // hide a refusal that failed to clear it.
        Dpr_Init();
        Dpr_EgdStatusCount = 0;
        Use(c.bytes);
        EXPECT_EQ(DprParseConfig(0), 1) << c.what;
        EXPECT_STRNE(Dpr_Refusal, "") << c.what;
        EXPECT_EQ(Dpr_Configuration[0].ip, 0u) << c.what;
        EXPECT_EQ(Dpr_EgdStatusCount, 0u) << c.what;
        EXPECT_EQ(Hdr16(dpr::EGD_STATUS_COUNT), 0) << c.what;
        // Beyond the zero count, the first status entry's reference must also be empty, so no
        // entry was written before the refusal.
        EXPECT_EQ(GetLe32(Dpr_Map_Ptr->raw + dpr::STATUS_AT + 4), 0u) << c.what;
    }
}

TEST_F(Dpr, ConfigFallsBackToTheBackedUpAddresses)
{
    Record r(0x0A000007, 0xFFFFFF00);
    r.Ws({TAG_OPTIONS, 0, 0x0A000001, 0, 0, 0, 0, 0, 0}).End();
    Use(r.Bytes());
    Dpr_Config();
    EXPECT_EQ(Dpr_Configuration[0].addr_options & DPR_NOT_CONFIGURED, 0);
    uint8_t backup[24];
    // A good configuration is backed up: a marker at byte 4, the address at byte 8 and the gateway
    // at byte 16.
    SYS_ReadCmd(backup, 0, sizeof backup);
    EXPECT_EQ(GetLe32(backup + 4), ENET_BACKUP_MARKER);
    EXPECT_EQ(GetLe32(backup + 8), 0x0A000007u);
    EXPECT_EQ(GetLe32(backup + 16), 0x0A000001u);
    EXPECT_EQ(Hdr16(dpr::TOGGLE_A), Hdr16(dpr::TOGGLE_B));

    EtnConfp = nullptr;
    // With no record, the interface is marked not configured and takes the address and gateway
    // from the backup, with EGD on for interfaces 0 and 1.
    Dpr_Config();
    const DprEnetConfig& c = Dpr_Configuration[0];
    EXPECT_EQ(c.addr_options & DPR_NOT_CONFIGURED, DPR_NOT_CONFIGURED);
    EXPECT_EQ(c.ip, 0x0A000007u);
    EXPECT_EQ(c.gateway, 0x0A000001u);
    EXPECT_EQ(c.options & DPR_EGD, DPR_EGD);
    EXPECT_EQ(Dpr_Configuration[1].options & DPR_EGD, DPR_EGD);
}

TEST_F(Dpr, RunModeReparseKeepsARefusedInterfaceUnconfigured)
{
    Use(Record(0x0A000007, 0xFFFFFF00).Ws({TAG_OPTIONS, 0, 0x0A000001, 0, 0, 0, 0, 0, 0}).End().Bytes());
    Dpr_Config();  // a good record goes into the backup
    Record bad;
    bad.Ws({TAG_PING, 0, 0, 1000});
    Use(bad.Bytes());
    Dpr_Config();
    // The value 2 in SR_Word(5) puts the service in run mode, which reparses the refused record.
    Reg_SetWord(SR_Word(5), 2);
    Dpr_Io_Service();
    ASSERT_EQ(Hdr16(dpr::RUN_FLAG), 1);
    for (int i : {0, 2}) {
        const DprEnetConfig& c = Dpr_Configuration[i];
        EXPECT_EQ(c.addr_options & DPR_NOT_CONFIGURED, DPR_NOT_CONFIGURED) << i;
        // Interface 0 falls back to the backed-up addresses, while the Wi-Fi station, which has no
        // backup here, stays at zero.
        EXPECT_EQ(c.ip, i == 0 ? 0x0A000007u : 0u) << i;
        EXPECT_EQ(c.gateway, i == 0 ? 0x0A000001u : 0u) << i;
    }
}

TEST_F(Dpr, WindowsAre32BitUntilRunMode)
{
    RegTokLen_16b = 1;
    Dpr_Init();
    // Before run mode the T and M windows use the same wide references that the validation table
    // accepts; entering run mode moves them.
    EXPECT_EQ(T_token, 0x10008000u);
    EXPECT_EQ(M_token, 0x1001C000u);
    Reg_SetWord(SR_Word(5), 2);
    Dpr_Io_Service();
    EXPECT_EQ(T_token, 0x3000u);
    EXPECT_EQ(M_token, 0x3800u);
}

TEST_F(Dpr, ServiceFollowsRunModeAndConfigurationChanges)
{
    Use(Record().Ws({TAG_EGD, 1, 0, 0, 0, 0x600, 0x8002}).End().Bytes());
    Dpr_Config();
    // The Wi-Fi interfaces share interface 0's record here, so its status entry counts thrice.
    const uint32_t entries = Dpr_EgdStatusCount;
    // Counts that drift on each service call would show here as a count above 3.
    ASSERT_EQ(entries, 3u);
    Dpr_Io_Service();  // remembers the configuration: a change from power-up
    Reg_SetWord(SR_Word(5), 2);
    Reg_SetWord(171, 42);
    Dpr_Io_Service();
    Dpr_Io_Service();
    EXPECT_EQ(Hdr16(dpr::RUN_FLAG), 1);
    // Register 171 is copied into the clock field while in run mode.
    EXPECT_EQ(Hdr16(dpr::CLOCK), 42);
    EXPECT_EQ(Dpr_EgdStatusCount, entries);  // entering run rebuilds, not appends

    Reg_SetWord(SR_Word(5), 1);
    Dpr_Io_Service();
    EXPECT_EQ(Hdr16(dpr::RUN_FLAG), 0);

    // A new configuration flips toggle A once; it stays until the supervisor applies it.
    PutLe16(Dpr_Map_Ptr->raw + dpr::TOGGLE_B, Hdr16(dpr::TOGGLE_A));
    const uint16_t before = Hdr16(dpr::TOGGLE_A);
    std::vector<uint8_t> other = Record(0x0A000009).Bytes();
    Use(other);
    Cmd_Downloading = 1;
    Dpr_Io_Service();
    // While a download is in progress the new configuration is not announced.
    EXPECT_EQ(Hdr16(dpr::TOGGLE_A), before);
    Cmd_Downloading = 0;
    Dpr_Io_Service();
    EXPECT_EQ(Hdr16(dpr::TOGGLE_A), static_cast<uint16_t>(~Hdr16(dpr::TOGGLE_B)));
}

}  // namespace
