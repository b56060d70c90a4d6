// MQTT table and connection manager: the table as parsed into the broker records, the files it
// writes, the plug-ins loaded from it, and the broker state machine over a stand-in for the
// client library (the real library against a real broker is the system test's).
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "board/board_ssl.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/util.h"
#include "net/dns.h"
#include "net/mqtt.h"
#include "net_test_util.h"
#include "test_root.h"

namespace {

// Tests for the MQTT table parser and the broker connection manager. TableBuilder lays out broker
// records, a string area and a data area in the table's byte layout; MqttParseTable reads them
// into the global iiotConfig, which ResetMqttRecords rebuilds before every fixture test. FakeMosq
// fills the mosqApi function table with counting lambdas, so MqttManagerTest can drive
// MqttBrokerStep one step at a time and fire the connect, disconnect, subscribe and message
// callbacks itself. TlsProbe loads the board's TLS library and reads back the context the manager
// hands over as a library option.
constexpr uint32_t R1 = 0x8000;
// Register n's address, with 16 address units per register: Reg(1) is 0x8000 and Reg(10) is 0x8000
// + 144 = 0x8090.
uint32_t Reg(uint32_t n) { return R1 + 16 * (n - 1); }

// Reads register n as a little-endian 16-bit value, which the status and setPlcReg checks compare
// against.
uint32_t Word(uint32_t n)
{
    uint8_t v[2] = {};
    PlcReg_Get(v, Reg(n), 16);
    return GetLe16(v);
}

// A table written from the layout: 40-byte head, the records, the strings, the data.
struct TableBuilder {
    // One fixed-size broker record; the setters write fields at byte offsets, and multi-byte
    // fields are little-endian.
    struct Broker {
        std::vector<uint8_t> record = std::vector<uint8_t>(MQTT_BROKER_RECORD_BYTES);
        void U8(uint32_t at, uint8_t v) { record[at] = v; }
        void U16(uint32_t at, uint16_t v) { PutLe16(&record[at], v); }
        void U32(uint32_t at, uint32_t v) { PutLe32(&record[at], v); }
    };
    std::vector<Broker> brokers;
    std::string strings;
    std::vector<uint8_t> data;
    // status and enable are register addresses that go into the table head; status is 0 unless a
    // test sets it.
    uint32_t status = 0, enable = 0;
    // A negative count makes Bytes write the real number of records; a test sets it to claim more
    // records than there are.
    int count = -1;

    // Appends a record with the defaults every case starts from and returns a reference into
    // brokers. A later Add may reallocate the vector, so a test must finish with one reference
    // before it adds the next record.
    Broker& Add(uint32_t address = 0xC6120001)
    {
        brokers.emplace_back();
        Broker& b = brokers.back();
        // Byte 4 gets the record's 1-based position; the certificate test overwrites it and finds
        // it as the "7_" prefix of the file names.
        b.U8(4, static_cast<uint8_t>(brokers.size()));
        b.U8(5, 0x04 | 1 << 5);
        b.U8(7, 1);
        b.U16(12, 1883);
        // Version fields 3,1,1, which the cases read as MQTT 3.1.1; setting the last one to 0
        // gives MQTT 3.1.
        b.U16(14, 3), b.U16(16, 1), b.U16(18, 1);
        b.U32(24, 60);
        b.U32(60, address);
        // The client id: the first broker gets "plc1", written as an offset and length pair at 52
        // and 56.
        Text(b, 52, "plc" + std::to_string(brokers.size()));
        return b;
    }
    // Writes an offset into the string area and a length at at and at + 4, then appends s. Calling
    // it again for the same field appends a new text and repoints the field, leaving the old bytes
    // in place.
    void Text(Broker& b, uint32_t at, const std::string& s)
    {
        b.U32(at, static_cast<uint32_t>(strings.size()));
        b.U32(at + 4, static_cast<uint32_t>(s.size()));
        strings += s;
    }
    // Same offset and length scheme at 176 and 180, but into the data area, which holds plug-in
    // images and Sparkplug blocks.
    void Image(Broker& b, const std::vector<uint8_t>& image)
    {
        b.U32(176, static_cast<uint32_t>(data.size()));
        b.U32(180, static_cast<uint32_t>(image.size()));
        data.insert(data.end(), image.begin(), image.end());
    }
    std::vector<uint8_t> Bytes() const
    {
        // The 40-byte head: its own size at 2, status at 12, enable at 16, record count at 20, and
        // the offsets of the string area at 32 and of the data area at 36.
        std::vector<uint8_t> t(40);
        PutLe16(&t[2], 40);
        PutLe32(&t[12], status);
        PutLe32(&t[16], enable);
        t[20] = static_cast<uint8_t>(count < 0 ? brokers.size() : count);
        // The string area starts right after the records: with two records it is at 40 + 2 *
        // MQTT_BROKER_RECORD_BYTES, and the data area starts strings.size() bytes later.
        const uint32_t strings_at = 40 + static_cast<uint32_t>(brokers.size()) * MQTT_BROKER_RECORD_BYTES;
        PutLe32(&t[32], strings_at);
        PutLe32(&t[36], strings_at + static_cast<uint32_t>(strings.size()));
        for (const Broker& b : brokers)
            t.insert(t.end(), b.record.begin(), b.record.end());
        t.insert(t.end(), strings.begin(), strings.end());
        t.insert(t.end(), data.begin(), data.end());
        return t;
    }
    // Stores the table as a download would.
    void Store() const
    {
        const std::vector<uint8_t> t = Bytes();
        std::memcpy(mqtt_tbl.data, t.data(), t.size());
        mqtt_tbl.size = static_cast<uint32_t>(t.size());
        mqtt_tbl.check = 0x1234 + mqtt_tbl.size;
    }
};

std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// The MQTT records as at power-up: a run of the whole binary in one process reuses them.
void ResetMqttRecords()
{
    // Destroys the global in place and value-initializes it again, so no broker state, counter or
    // string is left over from a test run earlier in the same process.
    iiotConfig.~IiotConfig();
    new (&iiotConfig) IiotConfig {};
}

// Parses tables built by TableBuilder and checks what lands in iiotConfig, in registers and in
// files under a scratch root.
class MqttTableTest : public ::testing::Test {
protected:
    ScratchRoot root;
    TableBuilder tb;
    void SetUp() override
    {
        ResetMqttRecords();
        // The USB0 directory is where the certificate and key files are written.
        std::filesystem::create_directories(root.path() + "/mnt/USB0");
    }
    // Parses the current builder contents. Kind 3 is used for a new table's full load; the tests
    // pass 2 for a later parse of the same table.
    int Parse(int kind = 3) { return MqttParseTable(std::span<const uint8_t>(tb.Bytes()), kind); }
};

TEST_F(MqttTableTest, RecordFieldsByCase)
{
    // Each case edits a fresh one-record table and checks one outcome on broker 0.
    struct Case {
        const char* name;
        void (*edit)(TableBuilder&, TableBuilder::Broker&);
        void (*check)(const MqttBrokerConfig&);
    } const cases[] = {
        {"version 3,1,0 is MQTT 3.1", [](TableBuilder&, TableBuilder::Broker& b) { b.U16(18, 0); },
         [](const MqttBrokerConfig& c) { EXPECT_EQ(c.protocol_version, 3u); }},
        {"version 3,1,1 is MQTT 3.1.1", [](TableBuilder&, TableBuilder::Broker&) {},
         [](const MqttBrokerConfig& c) { EXPECT_EQ(c.protocol_version, 4u); }},
        {"empty client id forces a clean session",
         [](TableBuilder&, TableBuilder::Broker& b) { b.U32(56, 0), b.U8(5, 1 << 5); },
         [](const MqttBrokerConfig& c) { EXPECT_EQ(c.clean_session, 1); }},
        {"named client keeps its session", [](TableBuilder&, TableBuilder::Broker& b) { b.U8(5, 1 << 5); },
         [](const MqttBrokerConfig& c) { EXPECT_EQ(c.clean_session, 0); }},
        {"TLS 1,1 is tlsv1.1",
         [](TableBuilder&, TableBuilder::Broker& b) { b.U8(5, 0x06), b.U16(20, 1), b.U16(22, 1); },
         [](const MqttBrokerConfig& c) { EXPECT_STREQ(c.tls_version, "tlsv1.1"); }},
        {"TLS 1,0 is tlsv1", [](TableBuilder&, TableBuilder::Broker& b) { b.U8(5, 0x06), b.U16(20, 1); },
         [](const MqttBrokerConfig& c) { EXPECT_STREQ(c.tls_version, "tlsv1"); }},
        {"TLS 2,0 is tlsv1.2", [](TableBuilder&, TableBuilder::Broker& b) { b.U8(5, 0x06), b.U16(20, 2); },
         [](const MqttBrokerConfig& c) { EXPECT_STREQ(c.tls_version, "tlsv1.2"); }},
        {"address kind 1 as dotted text", [](TableBuilder&, TableBuilder::Broker&) {},
         [](const MqttBrokerConfig& c) { EXPECT_STREQ(c.address, "198.18.0.1"); }},
        {"host name", [](TableBuilder& t, TableBuilder::Broker& b) { b.U8(7, 2), t.Text(b, 60, "broker.test"); },
         [](const MqttBrokerConfig& c) { EXPECT_STREQ(c.address, "broker.test"); }},
        {"string past the table's end is not given",
         [](TableBuilder&, TableBuilder::Broker& b) { b.U8(7, 2), b.U32(60, 0x7FFFFFF0), b.U32(64, 0x20); },
         [](const MqttBrokerConfig& c) { EXPECT_STREQ(c.host_name, ""); }},
        {"string longer than its field is cut to it",
         [](TableBuilder& t, TableBuilder::Broker& b) { t.Text(b, 68, std::string(600, 'u')); },
         [](const MqttBrokerConfig& c) { EXPECT_EQ(std::strlen(c.user), MQTT_TEXT - 1); }},
        {"subscriptions bounded by the 64 blocks", [](TableBuilder&, TableBuilder::Broker& b) { b.U16(174, 500); },
         [](const MqttBrokerConfig& c) { EXPECT_EQ(c.subscriptions, MQTT_SUBSCRIPTIONS_MAX); }},
        {"empty connection name gets the default", [](TableBuilder&, TableBuilder::Broker&) {},
         [](const MqttBrokerConfig& c) { EXPECT_STREQ(c.connection_name, "BrokerConnection_0"); }},
        {"role from the flags' top bits", [](TableBuilder&, TableBuilder::Broker& b) { b.U8(5, 3 << 5); },
         [](const MqttBrokerConfig& c) { EXPECT_EQ(c.role, MQTT_ROLE_SUBSCRIBE); }},
        {"Sparkplug death message as the will",
         [](TableBuilder& t, TableBuilder::Broker& b) {
             // Flags 0x15 plus the role bit, byte 6 set to 2, and offset 28 pointing to where the
             // Sparkplug block will start in the data area.
             b.U8(5, 0x15 | 1 << 5), b.U8(6, 2), b.U32(28, static_cast<uint32_t>(t.data.size()));
             std::vector<uint8_t> sp(44);
             const std::string texts = "nodeAgroupBspBv1.0";
             // The pairs 0/5, 5/6 and 11/7 pick "nodeA", "groupB" and "spBv1.0" out of the text
             // that follows the 44-byte head; 44 at offset 40 is where that text starts.
             PutLe32(&sp[16], 0), PutLe32(&sp[20], 5), PutLe32(&sp[24], 5), PutLe32(&sp[28], 6);
             PutLe32(&sp[32], 11), PutLe32(&sp[36], 7), PutLe32(&sp[40], 44);
             sp.insert(sp.end(), texts.begin(), texts.end());
             t.data.insert(t.data.end(), sp.begin(), sp.end());
         },
         [](const MqttBrokerConfig& c) {
             // The will topic is built as namespace/group/NDEATH/node from those three texts, with
             // an empty payload.
             EXPECT_STREQ(c.will_topic, "spBv1.0/groupB/NDEATH/nodeA");
             EXPECT_EQ(c.will_length, 0u);
         }},
        {"will from the record",
         [](TableBuilder& t, TableBuilder::Broker& b) {
             // Will topic text at 84 and payload text at 92; the payload "bye" gives will_length
             // 3.
             b.U8(5, 0x0D | 1 << 5), b.U8(8, 1), t.Text(b, 84, "plc/gone"), t.Text(b, 92, "bye");
         },
         [](const MqttBrokerConfig& c) {
             EXPECT_STREQ(c.will_topic, "plc/gone");
             EXPECT_EQ(c.will_length, 3u);
             EXPECT_EQ(c.will_retain, 1);
             EXPECT_EQ(c.will_qos, 1u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MqttBrokerConfig& was = iiotConfig.broker[0];
        // Clears the string and length fields some checks read, so a value left by an earlier case
        // cannot make a later check pass.
        was.address[0] = was.host_name[0] = was.will_topic[0] = was.tls_version[0] = 0;
        was.will_length = 0;
        // A new builder, so each case's strings start at offset 0 and its record is the only one.
        tb = {};
        c.edit(tb, tb.Add());
        // The parser returns 1 for every case, including the ones with out-of-range strings or
        // oversized counts.
        ASSERT_EQ(Parse(), 1);
        c.check(iiotConfig.broker[0]);
    }
}

TEST_F(MqttTableTest, AbsentTooShortAndNineBrokers)
{
    // An empty span and a 15-byte table, too short for the 40-byte head, are both refused with 0.
    EXPECT_EQ(MqttParseTable({}, 3), 0);
    const uint8_t shorter[15] = {};
    EXPECT_EQ(MqttParseTable(shorter, 3), 0);
    for (int k = 0; k < 9; ++k)
        tb.Add();
    // Nine records are accepted, but only eight brokers are kept.
    ASSERT_EQ(Parse(), 1);
    EXPECT_EQ(iiotConfig.brokers, 8);
    // A count beyond the records there are takes only the whole records.
    tb.brokers.resize(2);
    tb.count = 8;
    ASSERT_EQ(Parse(), 1);
    EXPECT_EQ(iiotConfig.brokers, 2);
}

TEST_F(MqttTableTest, AddressChangesAreNoticed)
{
    // Address kind 2 takes the address from a host-name text at offset 60.
    TableBuilder::Broker& b = tb.Add();
    b.U8(7, 2);
    tb.Text(b, 60, "one.test");
    ASSERT_EQ(Parse(), 1);
    // The first full load reports no change, and a later parse with the same name does not either.
    EXPECT_EQ(iiotConfig.broker[0].address_changed, 0);
    ASSERT_EQ(Parse(2), 1);
    EXPECT_EQ(iiotConfig.broker[0].address_changed, 0);
    // Repoints the name to a new text, so the next parse sees a different address and raises
    // address_changed.
    tb.Text(tb.brokers[0], 60, "two.test");
    ASSERT_EQ(Parse(2), 1);
    EXPECT_EQ(iiotConfig.broker[0].address_changed, 1);
    EXPECT_STREQ(iiotConfig.broker[0].address, "two.test");
}

TEST_F(MqttTableTest, AddressesFromRegisters)
{
    TableBuilder::Broker& b3 = tb.Add();
    // Kind 3 reads the address from the register named at offset 60, and kind 4 reads a name from
    // the registers there.
    b3.U8(7, 3);
    b3.U32(60, Reg(10));
    TableBuilder::Broker& b4 = tb.Add();
    b4.U8(7, 4);
    b4.U32(60, Reg(20));
    const uint8_t ip[4] = {0x05, 0x00, 0x12, 0xC6};  // 198.18.0.5, low word first
    PlcReg_Set(Reg(10), ip, 32);
    const char host[] = "mq.test";
    // Writes one byte at a time, 8 address units apart, up to and including the terminating zero,
    // so the name read back ends there.
    for (size_t k = 0; k <= sizeof host - 1; ++k)
        PlcReg_Set(Reg(20) + 8 * static_cast<uint32_t>(k), &host[k], 8);
    ASSERT_EQ(Parse(), 1);
    EXPECT_STREQ(iiotConfig.broker[0].address, "198.18.0.5");
    EXPECT_STREQ(iiotConfig.broker[1].address, "mq.test");
}

TEST_F(MqttTableTest, StatusBlockAndEnableBit)
{
    tb.Add();
    tb.status = Reg(100);
    tb.enable = 0x3800;  // M1
    // Presets the status register to all ones, so the test can see which bits the parse clears.
    PlcReg_Set(Reg(100), "\xFF\xFF", 16);
    ASSERT_EQ(Parse(), 1);
    // Only the low two bits survive: 0xFFFF becomes 0x3.
    EXPECT_EQ(Word(100) & 0xFFFF, 0x3u);  // present and parsed, the rest cleared
    EXPECT_EQ(iiotConfig.enable, 0);
    const uint8_t on = 1;
    // Setting the enable bit takes effect only at the next parse.
    PlcReg_Set(0x3800, &on, 1);
    ASSERT_EQ(Parse(2), 1);
    EXPECT_EQ(iiotConfig.enable, 1);
    // Byte offset 80 into the status block is 80 / 16 = 5 registers in, so the 32-bit value lands
    // in Reg(105) and Reg(106), low word first.
    EXPECT_EQ(setMqttStatusReg(80, 0x12345678, 32), 1);
    EXPECT_EQ(Word(105), 0x5678u);
    EXPECT_EQ(Word(106), 0x1234u);
}

TEST_F(MqttTableTest, CertificateFilesKeepTheirModesAndAreWrittenOnlyOnChange)
{
    TableBuilder::Broker& b = tb.Add();
    // Flags 0x06 turn on TLS, as in the TLS cases above.
    b.U8(5, 0x06 | 1 << 5);
    b.U8(4, 7);
    b.U8(9, 2);
    // The CA, certificate, key and key password texts sit at offsets 108, 116, 124 and 132.
    tb.Text(b, 108, "CA TEXT");
    tb.Text(b, 116, "CERT TEXT");
    tb.Text(b, 124, "KEY TEXT");
    tb.Text(b, 132, "secret");
    ASSERT_EQ(Parse(), 1);
    const std::string ca = root.path() + "/mnt/USB0/7_dca-cert.pem", key = root.path() + "/mnt/USB0/7_dcl-key.pem",
                      cert = root.path() + "/mnt/USB0/7_dcl-cert.pem";
    EXPECT_STREQ(iiotConfig.broker[0].ca_file, ca.c_str());
    EXPECT_STREQ(iiotConfig.broker[0].key_password, "secret");
    struct stat st {};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    // The key file is readable only by its owner, while the certificate and CA files are also
    // readable by others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(cert.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(ca.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const ino_t first = st.st_ino;
    // Later parses of the same table leave the files alone ...
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(Parse(2), 1);
    ASSERT_EQ(stat(ca.c_str(), &st), 0);
    // An unchanged inode shows that the file was neither rewritten nor replaced.
    EXPECT_EQ(st.st_ino, first);
    // ... a new text (a new table: a full load) replaces the file whole.
    tb.Text(tb.brokers[0], 108, "NEW CA");
    ASSERT_EQ(Parse(3), 1);
    const std::vector<uint8_t> now = FileBytes(ca);
    EXPECT_EQ(std::string(now.begin(), now.end()), "NEW CA");
}

#ifdef TESTDPC
std::vector<uint8_t> Plugin(const char* path) { return FileBytes(path); }

TEST_F(MqttTableTest, PluginWrittenPrivatelyAndLoadedByItsPath)
{
    // The symlink is planted before the parse, in a directory anyone can write to, so the parse
    // has to replace it rather than write through it.
    Board_Init();
    std::filesystem::create_directories(root.path() + "/dev/shm");
    // Someone else's link where the image goes must not be followed.
    std::filesystem::create_directories(root.path() + "/dev/shm/mqtt-dpc");
    chmod((root.path() + "/dev/shm/mqtt-dpc").c_str(), 0777);
    const std::string victim = root.path() + "/victim";
    std::ofstream(victim) << "keep";
    symlink(victim.c_str(), (root.path() + "/dev/shm/mqtt-dpc/0_libdpc.so").c_str());
    tb.Image(tb.Add(), Plugin(TESTDPC));
    tb.Image(tb.Add(), Plugin(TESTDPC_NOEXPORT));
    tb.Image(tb.Add(), Plugin(TESTDPC));
    ASSERT_EQ(Parse(3), 1);
    // The test checks that configType is 2 after a full load that brings plug-in images.
    EXPECT_EQ(configType, 2);
    const std::vector<uint8_t> kept = FileBytes(victim);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
    struct stat st {};
    ASSERT_EQ(lstat((root.path() + "/dev/shm/mqtt-dpc").c_str(), &st), 0);
    // After the parse the directory is private to its owner again, and the image path holds a
    // regular file with the plug-in's exact bytes.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(lstat((root.path() + "/dev/shm/mqtt-dpc/0_libdpc.so").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(FileBytes(root.path() + "/dev/shm/mqtt-dpc/0_libdpc.so"), Plugin(TESTDPC));
    // The second lacks an export: it and every later broker run without a plug-in.
    EXPECT_EQ(dlInitialize(), 0);
    EXPECT_NE(dpcPlugins[0].scan, nullptr);
    EXPECT_EQ(dpcPlugins[1].module, nullptr);
    EXPECT_EQ(dpcPlugins[2].module, nullptr);
    // The first plug-in gets the register setter through its link record.
    EXPECT_EQ(dlLinkDpcConfigs[0].plcRegSet, PlcReg_Set);
    dlCloseAll();
    // Closing the handles and then removing the written libraries leaves no image in the shared
    // directory.
    remExistDpcLibs();
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/dev/shm/mqtt-dpc/0_libdpc.so"));
}
#endif

// updateValtrixRegInfo moves a reference by a bit offset in units of its element width, for
// example 24 bits of 8-bit elements is 3 elements, so 0x10 becomes 0x13.
TEST(MqttRegisterAccess, IecReferencesMoveByTheirElementWidth)
{
    struct Case {
        uint32_t ref, offset, bits, want;
        int result;
    } const cases[] = {
        {0xC0000010, 24, 8, 0xC0000013, 1},                     // 8-bit elements
        {0xC4000010, 32, 16, 0xC4000012, 1},                    // 16-bit
        {0xC8000010, 64, 32, 0xC8000012, 1},                    // 32-bit
        {0xCC000010, 128, 32, 0xCC000012, 1},                   // 64-bit
        {0xC8000010, 35, 1, 0xC8000010 | 3u << 20 | 1, 1},      // one bit: index and bit number
        {0xD0000010, 16, 16, 0xD0000010, 0},                    // a string is not moved
        {0xE0000010, 16, 16, 0xE0000010, 0},                    // nor a complex variable
        {0xC00FFFFF, 8, 8, 0xC00FFFFF, 0},                      // nor past the index field
    };
    for (const Case& c : cases) {
        uint32_t ref = c.ref;
        EXPECT_EQ(updateValtrixRegInfo(&ref, c.offset, c.bits), c.result) << std::hex << c.ref;
        EXPECT_EQ(ref, c.want) << std::hex << c.ref;
    }
}

TEST(MqttRegisterAccess, SetPlcRegWidthsAndTimeout)
{
    ScratchRoot root;
    // setPlcReg writes 16 or 32 bits, with the low word in the first register.
    EXPECT_EQ(setPlcReg(Reg(1), 0x1234, 16), 1);
    EXPECT_EQ(Word(1), 0x1234u);
    EXPECT_EQ(setPlcReg(Reg(2), 0xAABBCCDD, 32), 1);
    EXPECT_EQ(Word(2), 0xCCDDu);
    EXPECT_EQ(Word(3), 0xAABBu);
    // A 12-bit width is refused with 0, and the register stays 0.
    EXPECT_EQ(setPlcReg(Reg(4), 7, 12), 0);
    EXPECT_EQ(Word(4), 0u);
    Board_SetClock(FakeClock::Now);
    uint32_t stamp = 0;
    // A limit of 0 is passed first to set the stamp; the 2 limit is not reached until the clock
    // has moved 2000 ms.
    checkTimeout(&stamp, 0);
    EXPECT_EQ(checkTimeout(&stamp, 2), 0);
    FakeClock::AdvanceMs(2000);
    EXPECT_EQ(checkTimeout(&stamp, 2), 1);
    // Without an IEC application the IEC accessors touch nothing.
    uint8_t v[2] = {9, 9};
    // The call reports success while leaving the buffer as it was.
    EXPECT_EQ(piecPlcRegGet(Reg(1), 0, v, 16), 1);
    EXPECT_EQ(v[0], 9);
}

// ---- the manager over a stand-in library ----

struct FakeMosq {
    // Counters and last-seen arguments are static, because the lambdas placed in mosqApi cannot
    // capture; Install resets them for each test.
    static inline int created, connects, publishes, subscribes, disconnects, loops, tls_sets;
    static inline int publish_result, unsubscribe_result;
    static inline std::string host, user, unsubscribed;
    static inline bool password_null;
    // Message ids keep counting across tests, so tests compare the ids the manager stored instead
    // of fixed numbers.
    static inline int next_mid = 1;
    static inline void* ssl_ctx;          // a context handed as the library's option, kept
    static inline void (*keep_ctx)(void*);  // takes a reference of the test's own to it
    static inline std::vector<std::pair<int, int>> int_options;
    static inline void* user_data;
    // Replaces the whole function table. Each stub returns 0 unless a test sets the result field
    // it reads, and create returns the object it is given as the client handle.
    static void Install()
    {
        created = connects = publishes = subscribes = disconnects = loops = tls_sets = 0;
        publish_result = unsubscribe_result = 0;
        host.clear(), user.clear(), unsubscribed.clear();
        ssl_ctx = nullptr, keep_ctx = nullptr, user_data = nullptr;
        int_options.clear();
        mosqApi = {};
        mosqApi.create = [](const char*, bool, void* obj) -> void* { ++created; return obj; };
        mosqApi.destroy = [](void*) {};
        mosqApi.connect_callback_set = [](void*, void (*)(void*, void*, int)) {};
        mosqApi.log_callback_set = [](void*, void (*)(void*, void*, int, const char*)) {};
        mosqApi.disconnect_callback_set = [](void*, void (*)(void*, void*, int)) {};
        mosqApi.publish_callback_set = [](void*, void (*)(void*, void*, int)) {};
        mosqApi.message_callback_set = [](void*, void (*)(void*, void*, const MosqMessage*)) {};
        mosqApi.subscribe_callback_set = [](void*, void (*)(void*, void*, int, int, const int*)) {};
        mosqApi.username_pw_set = [](void*, const char* u, const char* p) {
            user = u;
            password_null = p == nullptr;
            return 0;
        };
        mosqApi.will_set = [](void*, const char*, int, const void*, int, bool) { return 0; };
        mosqApi.max_inflight_messages_set = [](void*, unsigned) { return 0; };
        mosqApi.opts_set = [](void*, int option, void* value) {
            // Option 2 carries the TLS context. When keep_ctx is set, the test takes a reference
            // of its own before remembering the context, so the context outlives the manager's
            // release of it.
            if (option == 2 && keep_ctx) {
                keep_ctx(value);
                ssl_ctx = value;
            }
            return 0;
        };
        mosqApi.int_option = [](void*, int option, int value) {
            int_options.emplace_back(option, value);
            return 0;
        };
        mosqApi.tls_set = [](void*, const char*, const char*, const char*, const char*, int (*)(char*, int, int, void*)) {
            ++tls_sets;
            return 0;
        };
        mosqApi.tls_opts_set = [](void*, int, const char*, const char*) { return 0; };
        mosqApi.unsubscribe = [](void*, int* mid, const char* topic) {
            *mid = next_mid++;
            unsubscribed = topic;
            return unsubscribe_result;
        };
        mosqApi.user_data_set = [](void*, void* obj) { user_data = obj; };
        mosqApi.connect_async = [](void*, const char* h, int, int) { ++connects, host = h; return 0; };
        mosqApi.reconnect_async = [](void*) { ++connects; return 0; };
        mosqApi.loop_start = [](void*) { ++loops; return 0; };
        mosqApi.loop_stop = [](void*, bool) { return 0; };
        mosqApi.disconnect = [](void*) { ++disconnects; return 0; };
        mosqApi.publish = [](void*, int* mid, const char*, int, const void*, int, bool) {
            ++publishes;
            *mid = next_mid++;
            return publish_result;
        };
        mosqApi.subscribe = [](void*, int* mid, const char*, int) { ++subscribes, *mid = next_mid++; return 0; };
    }
};

// Drives broker 0 step by step. SetUp resets the records before installing the stubs and enabling
// one broker, so each test starts from a freshly initialized record.
class MqttManagerTest : public ::testing::Test {
protected:
    ScratchRoot root;
    TableBuilder tb;
    // A reference into the global record, which stays valid because ResetMqttRecords reconstructs
    // that object in place.
    MqttBrokerConfig& b = iiotConfig.broker[0];
    void SetUp() override
    {
        ResetMqttRecords();
        Board_SetClock(FakeClock::Now);
        FakeMosq::Install();
        iiotConfig.enable = 1;
        iiotConfig.brokers = 1;
    }
    void Steps(int n)
    {
        // Each MqttBrokerStep call advances broker 0's state machine by one step.
        for (int k = 0; k < n; ++k)
            MqttBrokerStep(0);
    }
    void Message(const std::string& topic, size_t length)
    {
        // The payload and topic buffers are released when Message returns; the record passed to
        // the callback is b.
        std::vector<uint8_t> payload(length, 'p');
        MosqMessage m {0, const_cast<char*>(topic.c_str()), payload.data(), static_cast<int>(length), 1, false};
        messageCallback(nullptr, &b, &m);
    }
    // Through create, configure, connect and loop start to a confirmed connection.
    void Connect()
    {
        // Four steps create, configure, connect and start the loop. The manager then waits in
        // SUPERVISE until the connect callback reports 0, and one more step takes it to PUBLISH.
        Steps(4);
        ASSERT_EQ(b.state, MQTT_SUPERVISE);
        ASSERT_EQ(b.next_step, MQTT_NEXT_CONNECTING);
        connectCallback(nullptr, &b, 0);
        Steps(1);
        ASSERT_EQ(b.state, MQTT_PUBLISH);
    }
};

TEST_F(MqttManagerTest, ReceivedMessagesGoIntoBoundedSlots)
{
    // Two subscriptions give two receive blocks of eight slots each.
    b.subscriptions = 2;
    // Eight messages fill block 0; the ninth goes to block 1.
    for (int k = 0; k < 9; ++k)
        Message("t/" + std::to_string(k), 3);
    MqttDrainInbox(b);
    EXPECT_EQ(b.receive[0].count, 8u);
    EXPECT_EQ(b.receive[1].count, 1u);
    EXPECT_STREQ(b.receive[1].slots[0].topic, "t/8");
    EXPECT_EQ(b.receive[0].slots[7].state, MQTT_RX_NEW);
    EXPECT_EQ(b.receive[0].slots[7].length, 3u);
    // A payload of 4096 bytes is marked, not stored.
    Message("big", MQTT_PAYLOAD_BYTES);
    MqttDrainInbox(b);
    // The oversized message takes the second slot of block 1 but stores no bytes.
    EXPECT_EQ(b.receive[1].slots[1].state, MQTT_RX_TOO_LONG);
    EXPECT_EQ(b.receive[1].slots[1].length, 0u);
    // Every block full and never emptied by a plug-in: the rest are dropped and counted,
    // nothing is written past the eighth slot.
    for (int k = 0; k < 10; ++k)
        Message("more", 1);
    MqttDrainInbox(b);
    EXPECT_EQ(b.receive[0].count, 8u);
    EXPECT_EQ(b.receive[1].count, 8u);
    // Block 1 had 6 of its 8 slots free, so 6 of the 10 messages are stored and 4 dropped;
    // received counts 9 + 1 + 10 = 20.
    EXPECT_EQ(b.dropped, 4u);
    EXPECT_EQ(b.received, 20u);
}

TEST_F(MqttManagerTest, NoSubscriptionsAndAFullQueueDropMessages)
{
    // With no subscriptions there is no block to take a message, so it is dropped.
    b.subscriptions = 0;
    Message("x", 1);
    MqttDrainInbox(b);
    EXPECT_EQ(b.dropped, 1u);
    b.subscriptions = 64;
    for (uint32_t k = 0; k < MQTT_RX_QUEUE + 5; ++k)
        Message("y", 1);
    // Messages are counted as dropped as soon as the queue is full, before any drain: 1 from
    // before plus 5 over MQTT_RX_QUEUE.
    EXPECT_EQ(b.dropped, 6u);
    MqttDrainInbox(b);
    // After the drain, the queue's contents fill the first four blocks and no more.
    EXPECT_EQ(b.receive[0].count + b.receive[1].count + b.receive[2].count + b.receive[3].count, MQTT_RX_QUEUE);
}

TEST_F(MqttManagerTest, ConnectsPublishesAndSubscribes)
{
    std::strcpy(b.address, "198.18.0.1");
    b.address_kind = 1;
    std::strcpy(b.user, "operator");
    b.clean_session = 1;
    b.subscriptions = 1;
    std::strcpy(b.receive[0].topic, "cmd/#");
    Connect();
    EXPECT_EQ(FakeMosq::host, "198.18.0.1");
    // The user name goes out alone when there is no password.
    EXPECT_EQ(FakeMosq::user, "operator");
    EXPECT_TRUE(FakeMosq::password_null);
    std::strcpy(b.publish[5].topic, "plc/x");
    b.publish[5].length = 2;
    b.publish[5].state = MQTT_SLOT_READY;
    std::strcpy(b.publish[6].topic, "");
    b.publish[6].state = MQTT_SLOT_READY;
    // One step publishes every ready slot with a topic, and the next step sends the subscription,
    // whose mid is kept in receive[0].mid.
    Steps(2);  // publish, subscribe
    EXPECT_EQ(FakeMosq::publishes, 1);
    EXPECT_EQ(b.publish[5].state, MQTT_SLOT_SENT);
    EXPECT_EQ(b.publish[6].state, MQTT_SLOT_READY);  // an empty topic is never published
    EXPECT_EQ(b.published, 1u);
    EXPECT_EQ(FakeMosq::subscribes, 1);
    EXPECT_EQ(b.pending[0], 1);
    const int granted = 1;
    // Granting that mid marks the subscription, and the next supervise step also moves the sent
    // slot to DONE.
    subscribeCallback(nullptr, &b, static_cast<int>(b.receive[0].mid), 1, &granted);
    Steps(1);  // supervise: the sent slot is done
    EXPECT_EQ(b.subscribed[0], 1);
    EXPECT_EQ(b.publish[5].state, MQTT_SLOT_DONE);
    // A clean session dropped: subscribed again once back.
    disconnectCallback(nullptr, &b, 7);
    Steps(3);
    EXPECT_EQ(b.subscribed[0], 0);
    connectCallback(nullptr, &b, 0);
    // After the reconnect, the next pass sends the subscription again.
    Steps(4);
    EXPECT_EQ(FakeMosq::subscribes, 2);
}

TEST_F(MqttManagerTest, OfflineSlotsWaitOrQueue)
{
    std::strcpy(b.address, "198.18.0.1");
    b.address_kind = 1;
    Connect();
    // Unlike a disable, the drop leaves the client running, and the manager goes back to PUBLISH.
    disconnectCallback(nullptr, &b, 7);
    Steps(3);
    ASSERT_EQ(b.state, MQTT_PUBLISH);
    // QoS 0 waits for the connection; QoS 1 goes to the library's queue, up to 1024.
    std::strcpy(b.publish[0].topic, "q0");
    b.publish[0].state = MQTT_SLOT_READY;
    for (uint32_t k = 1; k < MQTT_PUBLISH_SLOTS; ++k) {
        std::strcpy(b.publish[k].topic, "q1");
        b.publish[k].qos = 1;
        b.publish[k].state = MQTT_SLOT_READY;
    }
    // Only 1024 - 1020 = 4 QoS 1 slots (1 to 4) go to the library; the QoS 0 slot and slot 5 stay
    // ready.
    b.offline_queued = 1020;
    Steps(1);
    EXPECT_EQ(b.publish[0].state, MQTT_SLOT_READY);
    EXPECT_EQ(b.offline_queued, 1024);
    EXPECT_EQ(FakeMosq::publishes, 4);
    EXPECT_EQ(b.publish[5].state, MQTT_SLOT_READY);
}

TEST_F(MqttManagerTest, UnconfirmedConnectionIsRebuiltAfterTwentySeconds)
{
    std::strcpy(b.address, "198.18.0.1");
    b.address_kind = 1;
    Steps(4);
    // Return code 5 refuses the connection; the manager keeps supervising without tearing down the
    // client.
    connectCallback(nullptr, &b, 5);  // refused
    Steps(10);
    EXPECT_EQ(b.state, MQTT_SUPERVISE);
    EXPECT_EQ(FakeMosq::disconnects, 0);
    // Once more than twenty seconds have passed unconfirmed, the next step moves to DISCONNECT and
    // the one after calls the library's disconnect.
    FakeClock::AdvanceMs(21000);
    Steps(1);
    EXPECT_EQ(b.state, MQTT_DISCONNECT);
    Steps(1);
    EXPECT_EQ(FakeMosq::disconnects, 1);
}

TEST_F(MqttManagerTest, UnresolvedNameIsNeverConnected)
{
    // No resolver configuration at all: the resolution fails at once.
    std::strcpy(b.host_name, "broker.test");
    std::strcpy(b.address, "broker.test");
    b.address_kind = 2;
    // Every attempt fails to resolve, so the manager never gets past CONNECT.
    Steps(8);
    EXPECT_EQ(FakeMosq::connects, 0);
    EXPECT_EQ(b.state, MQTT_CONNECT);
    EXPECT_EQ(b.resolve_failed, 1);
    // Disabled meanwhile: the client is taken down.
    iiotConfig.enable = 0;
    // When disabled it leaves CONNECT for SUPERVISE, still without a connect call.
    Steps(2);
    EXPECT_EQ(b.state, MQTT_SUPERVISE);
    EXPECT_EQ(FakeMosq::connects, 0);
}

TEST_F(MqttManagerTest, AddressRegisterNotYetWrittenIsNotConnected)
{
    // Kind 3 with an all-zero address is treated as a register that has not yet been written.
    std::strcpy(b.address, "0.0.0.0");
    b.address_kind = 3;
    Steps(6);
    EXPECT_EQ(b.state, MQTT_CONNECT);
    EXPECT_EQ(FakeMosq::connects, 0);
    // The next step picks up the new address and connects to it.
    std::strcpy(b.address, "198.18.0.9");
    Steps(1);
    EXPECT_EQ(FakeMosq::host, "198.18.0.9");
}

TEST_F(MqttManagerTest, DisablingDisconnectsAndStopsTheLoop)
{
    std::strcpy(b.address, "198.18.0.1");
    b.address_kind = 1;
    Connect();
    Steps(3);
    // Disabling leads to exactly one disconnect call, and the loop is stopped and the client
    // destroyed only after the disconnect callback.
    iiotConfig.enable = 0;
    Steps(4);
    EXPECT_EQ(FakeMosq::disconnects, 1);
    disconnectCallback(nullptr, &b, 0);
    Steps(3);  // supervise: stop the loop, destroy
    EXPECT_EQ(b.loop_started, 0);
    EXPECT_EQ(b.mosq, nullptr);
    Steps(5);
    // While disabled, five more steps create nothing.
    EXPECT_EQ(FakeMosq::created, 1);  // stays down while disabled
}

TEST_F(MqttManagerTest, NewAddressWhileAwayRebuildsTheClient)
{
    // The library would keep reconnecting to the old address by itself.
    std::strcpy(b.address, "198.18.0.1");
    b.address_kind = 1;
    Connect();
    disconnectCallback(nullptr, &b, 7);
    Steps(3);
    std::strcpy(b.address, "198.18.0.2");
    // A changed address while the client is away stops the loop instead of letting it reconnect.
    b.address_changed = 1;
    Steps(3);  // publish, subscribe, supervise: the loop is stopped
    EXPECT_EQ(b.state, MQTT_STOP_LOOP);
    Steps(7);  // stop, destroy, supervise, create, configure, connect
    EXPECT_EQ(FakeMosq::created, 2);
    EXPECT_EQ(FakeMosq::host, "198.18.0.2");
    // The client is created anew for the new address, and the change flag is cleared.
    EXPECT_EQ(b.address_changed, 0);
}

TEST_F(MqttManagerTest, KeyPasswordCallback)
{
    // Any non-null mosq handle lets the callback see a client.
    b.mosq = &b;
    std::strcpy(b.key_password_buffer, "pw");
    char buf[8];
    // The callback copies the password and returns its length, 2 for "pw".
    EXPECT_EQ(tlsPwdCallback(buf, sizeof buf, 0, &b), 2);
    EXPECT_STREQ(buf, "pw");
    std::strcpy(b.key_password_buffer, "a-longer-one");
    // With a 4-byte buffer and a longer password it returns 4, the buffer's size.
    EXPECT_EQ(tlsPwdCallback(buf, 4, 0, &b), 4);
}

TEST_F(MqttManagerTest, ADownloadGivesOneSession)
{
    // The pass that takes a new table finds the broker not yet connected, and says so.
    std::strcpy(b.address, "198.18.0.1");
    b.address_kind = 1;
    b.subscriptions = 2;
    std::strcpy(b.receive[0].topic, "a/#");
    std::strcpy(b.receive[1].topic, "b/#");
    // Broker 0 starts as if already running, with reconfigure set for exactly one step, which
    // sends it back to CREATE.
    b.state = MQTT_SUPERVISE;
    b.next_step = MQTT_NEXT_RUNNING;
    iiotConfig.reconfigure = 1;
    Steps(1);
    iiotConfig.reconfigure = 0;
    ASSERT_EQ(b.state, MQTT_CREATE);
    Connect();
    Steps(2);  // publish, subscribe
    const int granted = 1;
    for (uint32_t k = 0; k < 2; ++k)
        subscribeCallback(nullptr, &b, static_cast<int>(b.receive[k].mid), 1, &granted);
    // Thirty more steps show that the new table leads to one create, one subscription per topic
    // and no disconnect.
    Steps(30);
    EXPECT_EQ(FakeMosq::disconnects, 0);
    EXPECT_EQ(FakeMosq::created, 1);
    EXPECT_EQ(FakeMosq::subscribes, 2);
    EXPECT_EQ(b.subscribed[0] + b.subscribed[1], 2);
}

TEST_F(MqttManagerTest, UnsubscribeAndUpdateObj)
{
    // With no client, both calls return 0.
    EXPECT_EQ(mqttClientUnsubscribe(b, 0), 0);  // no client yet
    EXPECT_EQ(mqttClientUpdateObj(b), 0);
    std::strcpy(b.address, "198.18.0.1");
    b.address_kind = 1;
    b.subscriptions = 2;
    std::strcpy(b.receive[1].topic, "cmd/#");
    Connect();
    b.subscribed[1] = 1;
    EXPECT_EQ(mqttClientUnsubscribe(b, 1), 1);
    EXPECT_EQ(FakeMosq::unsubscribed, "cmd/#");
    EXPECT_EQ(b.subscribed[1], 0);
    // Index 2 is at the subscription count, so it is refused.
    EXPECT_EQ(mqttClientUnsubscribe(b, 2), 0);  // beyond the table's subscriptions
    b.subscribed[1] = 1;
    FakeMosq::unsubscribe_result = 4;
    // A library error returns 0, leaves the error in mosqErrno and keeps the subscribed flag.
    EXPECT_EQ(mqttClientUnsubscribe(b, 1), 0);
    EXPECT_EQ(mosqErrno, 4);
    EXPECT_EQ(b.subscribed[1], 1);
    // UpdateObj points the library's user data back at the record.
    EXPECT_EQ(mqttClientUpdateObj(b), 1);
    EXPECT_EQ(FakeMosq::user_data, &b);
}

// The TLS context the manager builds and hands to the library, read back through the TLS
// library's own getters.
struct TlsProbe {
    // The TLS library comes from Board_SslLoad. The four functions below are looked up by name,
    // and Load fails if any is missing, so the tests skip.
    const BoardSsl* ssl = nullptr;
    int (*up_ref)(void*) = nullptr;
    char* (*get0_host)(void*, int) = nullptr;
    char* (*get1_ip_asc)(void*) = nullptr;
    void (*crypto_free)(void*, const char*, int) = nullptr;
    bool Load()
    {
        if (Board_SslLoad(&ssl) != BOARD_SSL_OK)
            return false;
        up_ref = reinterpret_cast<int (*)(void*)>(dlsym(ssl->lib, "SSL_CTX_up_ref"));
        get0_host = reinterpret_cast<char* (*)(void*, int)>(dlsym(ssl->lib, "X509_VERIFY_PARAM_get0_host"));
        get1_ip_asc = reinterpret_cast<char* (*)(void*)>(dlsym(ssl->lib, "X509_VERIFY_PARAM_get1_ip_asc"));
        crypto_free = reinterpret_cast<void (*)(void*, const char*, int)>(dlsym(ssl->lib, "CRYPTO_free"));
        return up_ref && get0_host && get1_ip_asc && crypto_free;
    }
    // The host name in the context's verify parameters, or an empty string when none is set.
    std::string Host(void* ctx) const
    {
        const char* h = get0_host(ssl->SSL_CTX_get0_param(ctx), 0);
        return h ? h : "";
    }
    std::string Ip(void* ctx) const
    {
        // get1 returns an allocated copy, which is freed with the library's own free.
        char* a = get1_ip_asc(ssl->SSL_CTX_get0_param(ctx));
        std::string r = a ? a : "";
        crypto_free(a, __FILE__, __LINE__);
        return r;
    }
};

TEST_F(MqttManagerTest, TlsGoesThroughAContextOfItsOwnThatNamesTheBroker)
{
    // Static so that the captureless keep_ctx lambda, which must convert to a function pointer,
    // can reach it.
    static TlsProbe probe;
    if (!probe.Load())
        GTEST_SKIP() << "no TLS library with the getters";
    FakeMosq::keep_ctx = [](void* ctx) { probe.up_ref(ctx); };
    const std::string ca = root.path() + "/ca.pem";
    // A file that does not parse as a certificate, so loading the CA fails.
    std::ofstream(ca) << "not a certificate\n";

    // A CA file that does not load: the configuration fails and is tried again; nothing leaks.
    std::strcpy(b.address, "198.18.0.1");
    b.address_kind = 1;
    b.tls_enabled = 1;
    b.cert_kind = 1;
    std::strcpy(b.tls_version, "tlsv1.2");
    std::strcpy(b.ca_file, ca.c_str());
    // With the bad CA, three steps still leave the manager in CONFIGURE with no context kept.
    Steps(3);
    EXPECT_EQ(b.state, MQTT_CONFIGURE);
    EXPECT_EQ(b.tls_ctx, nullptr);

    // No CA of the table's: the system's. The address is what the certificate must carry.
    b.ca_file[0] = 0;
    Steps(3);
    ASSERT_EQ(FakeMosq::connects, 1);
    ASSERT_NE(FakeMosq::ssl_ctx, nullptr);
    // The context went to the library through opts_set and not tls_set, and the manager no longer
    // holds it.
    EXPECT_EQ(b.tls_ctx, nullptr);  // the library holds it now
    EXPECT_EQ(FakeMosq::tls_sets, 0);
    ASSERT_EQ(FakeMosq::int_options.size(), 1u);
    EXPECT_EQ(FakeMosq::int_options[0], std::make_pair(3, 0));  // none of the library's defaults
    EXPECT_EQ(probe.Ip(FakeMosq::ssl_ctx), "198.18.0.1");
    EXPECT_EQ(probe.Host(FakeMosq::ssl_ctx), "");
    // Drops the reference keep_ctx took; it is the test's own.
    probe.ssl->SSL_CTX_free(FakeMosq::ssl_ctx);
}

TEST_F(MqttManagerTest, TlsToABrokerByNameChecksAndGivesTheName)
{
    static TlsProbe probe;
    if (!probe.Load())
        GTEST_SKIP() << "no TLS library with the getters";
    // A name server of the test's own on the loopback of a namespace of its own.
    ASSERT_TRUE(nettest::EnterFreshNetNamespace()) << std::strerror(errno);
    ASSERT_TRUE(nettest::LoopbackUp()) << std::strerror(errno);
    nettest::CreatePacketPool();
    // Where the resolver looks: the board root as the program first took it.
    const std::string conf = Board_Path("/etc/resolv.conf");
    std::filesystem::create_directories(std::filesystem::path(conf).parent_path());
    std::ofstream(conf) << "nameserver 127.0.0.1\n";
    const int dns = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in at {};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(dns, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // Every query is answered with 198.18.0.1.
    auto answer = [dns] {
        uint8_t m[512];
        sockaddr_in from {};
        socklen_t from_len = sizeof from;
        // Reads at most 496 of the 512 bytes, so the reply with its 16-byte answer stays within
        // 512; anything shorter than the 12-byte DNS header, including no datagram at all, is
        // ignored.
        const ssize_t n = recvfrom(dns, m, sizeof m - 16, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 12)
            return;
        std::vector<uint8_t> r(m, m + n);
        r[2] = 0x81, r[3] = 0x80, r[7] = 1;  // a response with one answer
        // A pointer back to the question name at offset 12, type A, class IN, TTL 60, and a 4-byte
        // address.
        for (uint8_t b : {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 18, 0, 1})
            r.push_back(b);
        sendto(dns, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    };
    FakeMosq::keep_ctx = [](void* ctx) { probe.up_ref(ctx); };
    std::strcpy(b.host_name, "broker.plant.test");
    b.address_kind = 2;
    b.tls_enabled = 1;
    std::strcpy(b.tls_version, "tlsv1.2");
    // Each step may send a query, which is answered at once; the loop stops at the first connect
    // or after 50 steps.
    for (int k = 0; k < 50 && FakeMosq::connects == 0; ++k) {
        Steps(1);
        answer();
    }
    close(dns);
    std::filesystem::remove(conf);
    ASSERT_EQ(FakeMosq::connects, 1);
    EXPECT_EQ(FakeMosq::host, "198.18.0.1");  // the library connects to the address ...
    ASSERT_NE(FakeMosq::ssl_ctx, nullptr);
    // The context checks the certificate against the name and not the address, so no IP is set.
    EXPECT_EQ(probe.Host(FakeMosq::ssl_ctx), "broker.plant.test");  // ... and checks the name
    EXPECT_EQ(probe.Ip(FakeMosq::ssl_ctx), "");
    // The name the hello gives.
    const char* hello = static_cast<const char*>(probe.ssl->SSL_CTX_get_ex_data(FakeMosq::ssl_ctx, 0));
    ASSERT_NE(hello, nullptr);
    EXPECT_STREQ(hello, "broker.plant.test");
    probe.ssl->SSL_CTX_free(FakeMosq::ssl_ctx);
}

}  // namespace
