// Shift-chain exchanges on the simulated board: the board kernel's image file below the board
// root, the chain words set and cleared, the action log, and a kernel without the file.
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "drivers/ssp2_xch.h"
#include "test_root.h"

namespace {

using Images = std::array<uint32_t, 3>;

class Ssp2Test : public ::testing::Test {
protected:
    ScratchRoot root;
    const std::string image_ = Board_Path("/proc/Ssp2_Out_Data");

    void WriteImages(const Images& v)
    {
        std::ofstream(image_, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(v.data()), sizeof(uint32_t) * v.size());
    }
    Images ReadImages()
    {
        Images v {};
        EXPECT_EQ(Board_ReadFile("/proc/Ssp2_Out_Data", v.data(), sizeof(uint32_t) * v.size()), 12);
        return v;
    }
    std::vector<std::string> ChainRecords()
    {
        std::ifstream f(root.path() + "/board.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(f, line);)
            if (line.find("shift chain") != std::string::npos)
                lines.push_back(line.substr(line.find("chain")));
        return lines;
    }
};

TEST_F(Ssp2Test, SetAndClearChangeOnlyTheirChainsWord)
{
    WriteImages({0x10, 0xABCD, 0x123});
    // Nothing drives the pulled-up data-in line of the simulated board.
    EXPECT_EQ(Ssp2_Xch(4, 0, 0), 0xFFFF);
    EXPECT_EQ(ReadImages(), (Images {0x14, 0xABCD, 0x123}));
    EXPECT_EQ(Ssp2_Xch(0, 4, 0), 0xFFFF);
    EXPECT_EQ(ReadImages(), (Images {0x10, 0xABCD, 0x123}));
    EXPECT_EQ(Ssp2_Xch(0x0F00, 0x0003, 1), 0xFFFF);
    EXPECT_EQ(Ssp2_Xch(0x0800, 0x0100, 2), 0) << "chain 2 has no inputs";
    EXPECT_EQ(ReadImages(), (Images {0x10, 0xAFCC, 0x823}));
    EXPECT_EQ(Ssp2_Xch(0, 0, 1), 0xFFFF);  // no change, no record
    EXPECT_EQ(ChainRecords(), (std::vector<std::string> {"chain 0 0x00000014", "chain 0 0x00000010",
                                                         "chain 1 0x0000AFCC", "chain 2 0x00000823"}));
}

TEST_F(Ssp2Test, TheKernelsChangesBetweenExchangesAreKept)
{
    Ssp2_Xch(4, 0, 0);
    WriteImages({0x4, 0x5, 0x6});
    Ssp2_Xch(0, 0, 0);
    EXPECT_EQ(Ssp2OutData[1], 5u);
    EXPECT_EQ(Ssp2OutData[2], 6u);
    EXPECT_EQ(ReadImages(), (Images {0x4, 0x5, 0x6}));
}

TEST_F(Ssp2Test, AChainAbove2DoesNothing)
{
    WriteImages({1, 2, 3});
    for (int chain : {3, 7, -1}) {
        EXPECT_EQ(Ssp2_Xch(0xFFFF, 0, chain), 0) << chain;
        EXPECT_EQ(ReadImages(), (Images {1, 2, 3})) << chain;
    }
    EXPECT_TRUE(ChainRecords().empty());
    EXPECT_EQ(Ssp2_Busy(), 0);
}

TEST_F(Ssp2Test, WithoutTheImageFileTheImageInMemoryServes)
{
    // A path that cannot hold the file stands for a kernel without it.
    std::filesystem::create_directories(image_);
    EXPECT_EQ(Ssp2_Xch(4, 0, 0), 0xFFFF);
    EXPECT_EQ(Ssp2_Xch(0x100, 0, 0), 0xFFFF);
    EXPECT_EQ(Ssp2OutData[0], 0x104u);
    EXPECT_TRUE(std::filesystem::is_directory(image_));
    EXPECT_EQ(ChainRecords(), (std::vector<std::string> {"chain 0 0x00000004", "chain 0 0x00000104"}));
}

}  // namespace
