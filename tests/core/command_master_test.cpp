// The master side of the programming protocol against the controller's own slave side, on the
// real time base (the slave's upload pause and the master's time-outs are real times).
#include <chrono>
#include <cstring>

#include "core/cfmgr.h"
#include "core/command.h"
#include "core/command_master.h"
#include "core/command_test_util.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "drivers/sci.h"
#include "serial/talk.h"

namespace {

class Master : public ::testing::Test {
protected:
    ScratchRoot root;
    void SetUp() override
    {
        commandtest::StartCommandProtocol();
        Board_SetClock(nullptr);
    }
    void TearDown() override { MCMD_Close(); }
    // A byte sent by the slave: in intercept mode the port's transmit ring is where it goes.
    static void FromSlave(std::initializer_list<uint8_t> bytes)
    {
        for (uint8_t b : bytes)
            Vcomm_Drv[0].PutTx(0, b);
    }
};

TEST_F(Master, VersionComesBackAsADataPacket)
{
    ASSERT_EQ(MCMD_Init(1), 0);
    uint8_t buf[MCMD_DATA_MAX] = {1};
    EXPECT_EQ(MCMD_SendCmd(8, 1, buf), 0xFF);
    EXPECT_EQ(buf[0], 55);
    EXPECT_EQ(buf[1], 15);
    EXPECT_EQ(buf[2], 52);
    buf[0] = 1;
    EXPECT_EQ(MCMD_SendCmd(1, 1, buf), 0xFF) << "get mode";
    EXPECT_EQ(buf[0], 0);
}

TEST_F(Master, ADownloadIsAcknowledgedPacketByPacket)
{
    ASSERT_EQ(MCMD_Init(1), 0);
    uint8_t lock[4] = {1, 1, 232, 253};
    EXPECT_EQ(MCMD_SendCmd(25, 4, lock), CMD_ACK);
    uint8_t cmd[2] = {1, 0};
    EXPECT_EQ(MCMD_SendCmd(4, 2, cmd), CMD_ACK);
    const uint8_t program[] = {0x09, 0x00};
    EXPECT_EQ(MCMD_SendData(2, program), CMD_ACK);
    EXPECT_EQ(MCMD_SendData(0, program), CMD_ACK);
    EXPECT_EQ(ladder_bl.size, 2u);
    EXPECT_TRUE(Program_IsEmpty());
    // An upload: the acknowledgement, then packets the master acknowledges, then the empty one.
    uint8_t up[3] = {1, 0, 0};
    EXPECT_EQ(MCMD_SendCmd(5, 2, up), CMD_ACK);
    uint8_t data[MCMD_DATA_MAX];
    uint8_t n = 0;
    EXPECT_EQ(MCMD_GetData(&n, data), 0xFF);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(data[0], 0x09);
    MCMD_SendCntl(CMD_ACK);
    EXPECT_EQ(MCMD_GetData(&n, data), 0xFF);
    EXPECT_EQ(n, 0);
    MCMD_SendCntl(CMD_ACK);
    uint8_t unlock[4] = {1, 0, 0xF4, 0x01};
    EXPECT_EQ(MCMD_SendCmd(25, 4, unlock), CMD_ACK);
    EXPECT_EQ(Vcomm_Lock & 2, 0u);
}

TEST_F(Master, RepliesWithABadChecksumOrTooLongAreRefused)
{
    ASSERT_EQ(MCMD_Init(1), 0);
    const uint8_t seed = crc_header[3] & 0x7F;
    uint8_t data[MCMD_DATA_MAX];
    uint8_t n = 0;
    FromSlave({0xFF, 2, 0x11, 0x22, 0x00});
    EXPECT_EQ(MCMD_GetData(&n, data), MCMD_BAD_SUM);
    FromSlave({0xFF, 2, 0x11, 0x22, static_cast<uint8_t>(-(seed + 0xFF + 2 + 0x11 + 0x22))});
    EXPECT_EQ(MCMD_GetData(&n, data), 0xFF);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(data[1], 0x22);
    // 200 bytes would overrun a 128-byte buffer: read to the end, kept to 128, refused.
    uint8_t sum = static_cast<uint8_t>(seed + 0xFF + 200);
    Vcomm_Drv[0].PutTx(0, 0xFF);
    Vcomm_Drv[0].PutTx(0, 200);
    for (int i = 0; i < 200; ++i) {
        Vcomm_Drv[0].PutTx(0, 7);
        sum = static_cast<uint8_t>(sum + 7);
    }
    Vcomm_Drv[0].PutTx(0, static_cast<uint8_t>(-sum));
    EXPECT_EQ(MCMD_GetData(&n, data), MCMD_BAD_SUM);
    FromSlave({CMD_REFUSED});
    EXPECT_EQ(MCMD_GetData(&n, data), CMD_REFUSED) << "a single byte ends a packet wait";
}

TEST_F(Master, SilenceEndsTheWaitAfterFiveSeconds)
{
    ASSERT_EQ(MCMD_Init(1), 0);
    uint8_t data[MCMD_DATA_MAX];
    uint8_t n = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(MCMD_GetData(&n, data), MCMD_TIMEOUT);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST_F(Master, APortHeldByAnotherOverrideIsRefused)
{
    ASSERT_EQ(Talk_Override(0), 1);
    EXPECT_EQ(MCMD_Init(1), CFM_PORT_REFUSED);
    EXPECT_EQ(dpram.port_request, dpram.port_ack);
    Talk_Release(0);
    EXPECT_EQ(MCMD_Init(1), 0);
    MCMD_Close();
    // Intercept mode is off again: bytes stuffed in are not read by the slave.
    Vcomm_Drv[0].StuffRx(0x55);
    EXPECT_EQ(Vcomm_Drv[0].CheckRx(0), 0);
}

}  // namespace
