// The BOOTP server's table and reply, and the Ethernet I/O scanner's node list.
#include <cstring>
#include <vector>

#include "core/hdisk.h"
#include "core/util.h"
#include "drivers/bootp.h"
#include "drivers/etnio.h"
#include "net/dpr.h"
#include "test_root.h"

namespace {

// Every test in this file, including the Ethernet I/O ones, runs with its own ScratchRoot, which
// lives as long as the test.
class BootPTest : public ::testing::Test {
protected:
    ScratchRoot root;
};

// A BOOTP entry index may be at most one past the table's count. Index 1 is accepted. Index 3
// after it is refused as a gap. Index 2 appends and makes the count 2. Rewriting index 1 cuts the
// count back to 1. Index 0 is refused, and so is a fourth argument of 4.
TEST_F(BootPTest, EntriesAreWrittenInOrderOrShortenTheTable)
{
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    EXPECT_EQ(BootPConfig(mac, 0xC0A80032, 1, 0), 1);
    EXPECT_EQ(BootPConfig(mac, 0xC0A80033, 3, 0), 0);
    EXPECT_EQ(BootPConfig(mac, 0xC0A80033, 2, 0), 1);
    EXPECT_EQ(BootPConn[0].count, 2);
    EXPECT_EQ(BootPConfig(mac, 0xC0A80034, 1, 0), 1);
    EXPECT_EQ(BootPConn[0].count, 1);
    EXPECT_EQ(BootPConfig(mac, 1, 0, 0), 0);
    EXPECT_EQ(BootPConfig(mac, 1, 1, 4), 0);
}

TEST_F(BootPTest, TheReplyCarriesTheAddressTheMaskAndOnlyTheRequestsBytes)
{
    // The request is 300 bytes of 0xAB with op 1, the BOOTP request code, so every byte the reply
    // takes from the request shows as 0xAB.
    std::vector<uint8_t> req(300, 0xAB);
    req[0] = 1;
    uint8_t out[BOOTP_MESSAGE];
    ASSERT_TRUE(BootPReply(req.data(), 300, 0xC0A80032, 0xC0A800F0, 0xFFFFFF00, out));
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 0xAB);
    // Bytes 16-19 carry the client address given (0xC0A80032) big-endian, and byte 23 ends the
    // server address held at 20-23.
    EXPECT_EQ(GetBe16(out + 16), 0xC0A8);
    EXPECT_EQ(out[19], 0x32);
    EXPECT_EQ(out[23], 0xF0);
    // Three fixed bytes are written at 44, and byte 47 after them still holds the request's byte.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 44), 3), "VZM");
    EXPECT_EQ(out[47], 0xAB);
    const uint8_t options[] = {1, 4, 255, 255, 255, 0, 255};
    EXPECT_EQ(std::vector<uint8_t>(out + 240, out + 247), std::vector<uint8_t>(options, options + 7));
    EXPECT_EQ(out[247], 0xAB);
    EXPECT_EQ(out[299], 0xAB);
    // A request of 100 bytes: nothing of what lies after it is copied.
    ASSERT_TRUE(BootPReply(req.data(), 100, 0xC0A80032, 0xC0A800F0, 0xFFFFFF00, out));
    EXPECT_EQ(out[99], 0xAB);
    // Bytes past the request's length are zeroed, not left over from the first reply written into
    // the same buffer.
    EXPECT_EQ(out[100], 0);
    EXPECT_EQ(out[299], 0);
    EXPECT_FALSE(BootPReply(req.data(), 33, 0xC0A80032, 0xC0A800F0, 0xFFFFFF00, out));
}

// Builds a node list with a 16-byte header: marker 0xAA55 at byte 0 and the node count at byte 4.
// After the header come 192 bytes per node. Only the first node is filled: its address at 0, four
// area references at 32, 36, 40 and 44, its group count at 52, and each group's kind at 64 + 16g +
// 4.
std::vector<uint8_t> NodeRecord(std::vector<uint16_t> kinds, uint16_t count = 1)
{
    std::vector<uint8_t> b(16 + 192 * count);
    PutLe16(b.data(), 0xAA55);
    PutLe16(b.data() + 4, count);
    uint8_t* n = b.data() + 16;
    PutLe32(n, 0xC0A80032);
    PutLe32(n + 32, 0x1000);
    PutLe32(n + 36, 0x2000);
    PutLe32(n + 40, 0x3000);
    PutLe32(n + 44, 0x4000);
    PutLe16(n + 52, static_cast<uint16_t>(kinds.size()));
    for (size_t g = 0; g < kinds.size(); ++g)
        PutLe16(n + 64 + 16 * g + 4, kinds[g]);
    return b;
}

TEST_F(BootPTest, GroupsTakeTheirPlacesInTheRequestsAndAreas)
{
    EtnIoInterfaceState st {};
    auto rec = NodeRecord({3, 11, 10});
    ASSERT_TRUE(EtnIoLoad(st, 0, rec.data(), static_cast<uint32_t>(rec.size())));
    const EtnIoNode& n = st.node[0];
    EXPECT_EQ(n.in_bytes, 13);  // 4 + 8 + 1
    EXPECT_EQ(n.out_bytes, 1);
    EXPECT_EQ(n.group[1].in_offset, 13) << "the kind-11 group takes reply bytes 13-20";
    // The kind-11 group reads into the area at node offset 32 (0x1000). Kinds 3 and 10 share the
    // area at 40 (0x3000), and the second of them is placed 32 further on, after the 4-byte group.
    EXPECT_EQ(n.group[1].in_ref, 0x1000u);
    EXPECT_EQ(n.group[0].in_ref, 0x3000u);
    EXPECT_EQ(n.group[2].in_ref, 0x3000u + 32) << "after a 4-byte group the area advances 32";
    EXPECT_EQ(n.group[2].out_offset, 13);
    // The kind-10 group's output goes to the area at node offset 44 (0x4000).
    EXPECT_EQ(n.group[2].out_ref, 0x4000u);
    // Loading sets the connection's port to 502 and also enters the node's address in the BOOTP
    // table, as its one entry.
    EXPECT_EQ(st.conn[0].port, 502);
    EXPECT_EQ(BootPConn[0].count, 1);
}

TEST_F(BootPTest, ANodeListLongerThanItsRecordOrBadlyMarkedIsNotLoaded)
{
    EtnIoInterfaceState st {};
    // A record one byte short of 16 + 2 × 192 for two nodes is refused and leaves the count at 0.
    // A record whose marker is cleared is refused too.
    auto rec = NodeRecord({1}, 2);
    EXPECT_FALSE(EtnIoLoad(st, 0, rec.data(), static_cast<uint32_t>(rec.size() - 1)));
    EXPECT_EQ(st.count, 0);
    rec[0] = 0;
    EXPECT_FALSE(EtnIoLoad(st, 0, rec.data(), static_cast<uint32_t>(rec.size())));
    // Kind 17 returns true yet loads no node, because loading stops before the node that holds it.
    rec = NodeRecord({1, 17});
    EXPECT_TRUE(EtnIoLoad(st, 0, rec.data(), static_cast<uint32_t>(rec.size())));
    EXPECT_EQ(st.count, 0) << "loading stops at a kind outside 1-16, before its node";
}

TEST_F(BootPTest, TheChangeCheckCoversOnlyTheRecordDownloaded)
{
    // Filler records up to a node list of no node whose 16 bytes end the block: a check over
    // more than the record would read past the block.
    const uint32_t end = io_config_bl.capacity;
    // Each record is a 16-bit type, a 16-bit length, then the data. Fillers of 65532 data bytes
    // (65536 in all) are added while more than 65536 + 20 bytes remain. The last filler then
    // leaves exactly 20 bytes: the 4-byte header and the 16 data bytes of the 0xCF01 record. That
    // filler's length is at most 65532, so it fits its 16-bit field.
    uint32_t pos = 0;
    auto add = [&pos](uint16_t type, uint32_t length) {
        PutLe16(io_config_bl.data + pos, type);
        PutLe16(io_config_bl.data + pos + 2, static_cast<uint16_t>(length));
        pos += 4 + length;
    };
    while (end - pos - 20 > 65536)
        add(0x1234, 65532);
    add(0x1234, end - pos - 24);
    add(0xCF01, 16);
    ASSERT_EQ(pos, end);
    uint8_t* list = io_config_bl.data + end - 16;
    std::memset(list, 0, 16);
    PutLe16(list, 0xAA55);
    io_config_bl.size = end;
    // With the run flag set in the dual-port map, one scan of interface 0 records where the list
    // lies and a CRC-16 of its 16 bytes.
    PutLe16(Dpr_Map_Ptr->raw + dpr::RUN_FLAG, 1);
    EtnIo_Scan(0);
    EXPECT_EQ(EtnIOConnState[0].record, list);
    EXPECT_EQ(EtnIOConnState[0].crc, crc16(list, 16));
}

}  // namespace
