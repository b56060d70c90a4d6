// The simulated board's guard over interface changes: refused in the machine's own network
// namespace (before any device is looked at), served in a namespace of the program's own.
#include "board/board_net.h"

#include "board/board.h"
#include "test_root.h"

#include <cerrno>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

constexpr uint8_t kMac[6] = {0x02, 0, 0, 0, 0, 1};

std::string ReadLog(const std::string& root)
{
    std::ifstream f(root + "/board.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class BoardNetTest : public ::testing::Test {
protected:
    ScratchRoot root_;
};

TEST_F(BoardNetTest, HostNamespaceRefusesChangesBeforeAnyDevice)
{
    if (!Board_NetInHostNamespace())
        GTEST_SKIP() << "the tests already run in a namespace of their own";
    // Reads are served: the loopback is up.
    const BoardNetSocket reader(BoardNetUse::Read);
    ASSERT_TRUE(reader);
    uint32_t flags = 0;
    ASSERT_EQ(reader.Flags("lo", &flags), 0);
    EXPECT_TRUE(flags & BOARD_IF_UP);

    errno = 0;
    const BoardNetSocket changer(BoardNetUse::Change);
    EXPECT_FALSE(changer);
    EXPECT_EQ(errno, EPERM);
    // A made-up device never answers "no such device": nothing was asked of the system.
    errno = 0;
    EXPECT_EQ(changer.SetAddress("plcnone0", 0xC6124F01), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(reader.SetHwAddress("plcnone0", kMac), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(Board_NetIcmpOpen("plcnone0"), -1);
    EXPECT_EQ(errno, EPERM);

    const BoardNetSocket again(BoardNetUse::Change);
    EXPECT_FALSE(again);
    const std::string log = ReadLog(root_.path());
    EXPECT_EQ(log, "net: interface changes refused in the machine's own network namespace\n");
}

TEST_F(BoardNetTest, OwnNamespaceServesChanges)
{
    if (unshare(CLONE_NEWNET) != 0)
        GTEST_SKIP() << "no network namespace";
    EXPECT_FALSE(Board_NetInHostNamespace());
    const BoardNetSocket s(BoardNetUse::Change);
    ASSERT_TRUE(s);
    uint32_t flags = 0;
    ASSERT_EQ(s.Flags("lo", &flags), 0);
    ASSERT_EQ(s.SetFlags("lo", flags | BOARD_IF_UP), 0);
    uint32_t address = 0;
    ASSERT_EQ(s.Address("lo", &address), 0);
    EXPECT_EQ(address, 0x7F000001u);
    ASSERT_EQ(s.DeleteAddress("lo"), 0);
    EXPECT_EQ(s.Address("lo", &address), -1);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
    EXPECT_EQ(s.DeleteAddress("lo"), 0) << "no address left is not a failure";

    errno = 0;
    EXPECT_EQ(s.SetAddress("plcnone0", 0xC6124F01), -1);
    EXPECT_EQ(errno, ENODEV);
    // A name longer than the request's field is refused, never cut short to another device's.
    errno = 0;
    EXPECT_EQ(s.Flags("lo_with_a_much_longer_name", &flags), -1);
    EXPECT_EQ(errno, ENODEV);

    const int fd = Board_NetIcmpOpen("lo");
    EXPECT_GT(fd, 0);
    if (fd > 0)
        close(fd);
    EXPECT_EQ(ReadLog(root_.path()).find("refused"), std::string::npos);
}

// Change requests need a descriptor opened for them, wherever the program runs.
TEST_F(BoardNetTest, ReadDescriptorRefusesChanges)
{
    if (unshare(CLONE_NEWNET) != 0)
        GTEST_SKIP() << "no network namespace";
    const BoardNetSocket s(BoardNetUse::Read);
    ASSERT_TRUE(s);
    errno = 0;
    EXPECT_EQ(s.SetFlags("lo", BOARD_IF_UP), -1);
    EXPECT_EQ(errno, EPERM);
}

}  // namespace
