// Resource files and property tokens: the 32-bit CRC, a file accepted only whole and with its
// check value, directories and items read into the handle heap, and the walk over tokens.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/util.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5vmrc.h"
#include "iec_test_util.h"
#include "test_root.h"

namespace {

// A resource file of a kind with items of the given bytes; `check` stands in for the CRC.
std::vector<uint8_t> ResourceFile(uint8_t kind, const std::vector<std::string>& items, const uint32_t* check = nullptr)
{
    // Layout built here: a 16-byte header, then one 12-byte directory row per item (id 100+k,
    // offset from the data start, length), then the item bytes. For {"abc","defg"} the rows take
    // 24 bytes, the offsets are 24 and 27, and the data length is 31.
    std::vector<uint8_t> data(12 * items.size());
    uint32_t at = static_cast<uint32_t>(data.size());
    for (size_t k = 0; k < items.size(); ++k) {
        PutLe32(&data[12 * k], static_cast<uint32_t>(100 + k));
        PutLe32(&data[12 * k + 4], at);
        PutLe32(&data[12 * k + 8], static_cast<uint32_t>(items[k].size()));
        data.insert(data.end(), items[k].begin(), items[k].end());
        at += static_cast<uint32_t>(items[k].size());
    }
    std::vector<uint8_t> file(16);
    file[2] = kind;
    PutLe32(&file[4], static_cast<uint32_t>(items.size()));
    PutLe32(&file[8], static_cast<uint32_t>(data.size()));
    // The check value covers only the directory and items, not the header.
    PutLe32(&file[12], check ? *check : T5_Crc32(T5CRC32_INIT, data.data(), static_cast<uint32_t>(data.size())));
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

void Write(const std::string& name, const std::vector<uint8_t>& bytes)
{
    // The file is created or overwritten under the host path that T5File_HostPath derives from the
    // name.
    std::ofstream(T5File_HostPath(name.c_str()), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class ResourceFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(Board_Path("/opt/zelmar"));
        // Each test gets its own handle heap, and TearDown releases it whatever the test left
        // allocated.
        heap_ = T5Rc_Init_Malloc();
        ASSERT_NE(heap_, nullptr);
    }
    void TearDown() override { T5Rc_Release(heap_); }
    ScratchRoot root;
    T5Heap* heap_ = nullptr;
};

TEST_F(ResourceFiles, TheRuntimesCrcIsReflectedWithoutFinalInversion)
{
    EXPECT_EQ(T5_Crc32(T5CRC32_INIT, "123456789", 9), 0x4844DAEDu);
    // Feeding the first result back as the start value gives the same CRC as one call over all
    // nine bytes.
    EXPECT_EQ(T5_Crc32(T5_Crc32(T5CRC32_INIT, "1234", 4), "56789", 5), 0x4844DAEDu);
    // An empty input returns the start value unchanged.
    EXPECT_EQ(T5_Crc32(T5CRC32_INIT, "", 0), T5CRC32_INIT);
}

TEST_F(ResourceFiles, AWholeFileWithItsCheckValueIsReadIntoTheHeap)
{
    // A file longer than one 64-byte CRC piece.
    const std::string big(150, 'b');
    // Kind 2 maps to "t5.rst"; a kind with no file name gives "?".
    Write("t5.rst", ResourceFile(2, {"alpha", big, ""}));
    EXPECT_STREQ(T5Rc_GetRCFileName(2), "t5.rst");
    EXPECT_STREQ(T5Rc_GetRCFileName(5), "?");
    EXPECT_EQ(T5Rc_CheckRCFile(2), 1);
    EXPECT_EQ(T5Rc_CheckRCFile(1), 0);  // no file
    uint32_t count = 0;
    // The directory keeps the file's 12-byte rows. Row 1 thus starts at byte 12 with id 101, and
    // its length word at 20 holds 150.
    const uint32_t dir = T5Rc_LoadRCDirectory(heap_, 2, &count);
    ASSERT_NE(dir, 0u);
    EXPECT_EQ(count, 3u);
    const auto* d = static_cast<const uint8_t*>(T5Rc_LockRC(heap_, dir));
    EXPECT_EQ(GetLe32(d + 12), 101u);
    EXPECT_EQ(GetLe32(d + 20), 150u);
    T5Rc_UnlockRC(heap_, dir);
    const uint32_t item = T5Rc_LoadRCByIndex(heap_, 2, 1);
    ASSERT_NE(item, 0u);
    const auto* p = static_cast<const uint8_t*>(T5Rc_LockRC(heap_, item));
    // A loaded item's block starts with its length (150) and the value 8, and the item bytes begin
    // at offset 8.
    EXPECT_EQ(GetLe32(p), 150u);
    EXPECT_EQ(GetLe32(p + 4), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 8), 150), big);
    T5Rc_UnlockRC(heap_, item);
    // Index 3 is past the three items and loads nothing.
    EXPECT_EQ(T5Rc_LoadRCByIndex(heap_, 2, 3), 0u);
    T5Rc_FreeRC(heap_, item);
    T5Rc_FreeAllRC(heap_);
    T5Rc_Compact(heap_);
}

TEST_F(ResourceFiles, ADamagedFileIsRefused)
{
    const uint32_t wrong = 1;
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
    };
    std::vector<uint8_t> truncated = ResourceFile(1, {"abc", "defg"});
    truncated.pop_back();
    std::vector<uint8_t> otherKind = ResourceFile(1, {"abc"});
    // The kind byte now disagrees with kind 1, which is the kind the test asks for.
    otherKind[2] = 3;
    std::vector<uint8_t> outside = ResourceFile(1, {"abc"});
    // This changes the first directory row's length field. The CRC is then recomputed so the check
    // passes and only the load sees the item overrun.
    PutLe32(&outside[16 + 8], 1000);  // an item reaching past the data
    const uint32_t len = static_cast<uint32_t>(outside.size() - 16);
    const uint32_t crc = T5_Crc32(T5CRC32_INIT, outside.data() + 16, len);
    PutLe32(&outside[12], crc);
    const Case cases[] = {
        {"check value", ResourceFile(1, {"abc"}, &wrong)},
        {"short", truncated},
        {"kind", otherKind},
    };
    for (const Case& c : cases) {
        Write("t5.rsc", c.file);
        EXPECT_EQ(T5Rc_CheckRCFile(1), 0) << c.what;
        // count starts at 9 so the refusal is seen to write 0.
        uint32_t count = 9;
        EXPECT_EQ(T5Rc_LoadRCDirectory(heap_, 1, &count), 0u) << c.what;
        EXPECT_EQ(count, 0u);
    }
    Write("t5.rsc", outside);
    EXPECT_EQ(T5Rc_CheckRCFile(1), 1);
    uint32_t count;
    EXPECT_EQ(T5Rc_LoadRCDirectory(heap_, 1, &count), 0u);
    EXPECT_EQ(T5Rc_LoadRCByIndex(heap_, 1, 0), 0u);
}

TEST_F(ResourceFiles, TokensStepByTheirKindAndGiveTheirValues)
{
    std::vector<uint8_t> t = {1, T5RCS_S8, 0xFE,
                              2, T5RCS_U16, 0x34, 0x12,
                              3, T5RCS_S32, 0xFF, 0xFF, 0xFF, 0xFF,
                              4, T5RCS_TEXT, 'h', 'i', 0,
                              5, T5RCS_PAIR, 1, 0, 0xFE, 0xFF,
                              255, T5RCS_U8, 7,
                              6, T5RCS_REAL, 0, 0, 0x80, 0x3F,
                              7, T5RCS_LINT, 5, 0, 0, 0, 0, 0, 0, 0x80,
                              8, 30, 1, 2};
    const uint8_t* end = t.data() + t.size();
    // Values are little-endian. 0xFE as S8 is -2, and the S32 of four 0xFF bytes is -1.
    EXPECT_EQ(T5RCS_GetSignedProp(T5Rcs_GetProp(t.data(), end, 1)), -2);
    EXPECT_EQ(T5RCS_GetUnsignedProp(T5Rcs_GetProp(t.data(), end, 2)), 0x1234u);
    EXPECT_EQ(T5RCS_GetSignedProp(T5Rcs_GetProp(t.data(), end, 3)), -1);
    EXPECT_STREQ(T5RCS_GetStringProp(T5Rcs_GetProp(t.data(), end, 4)), "hi");
    int16_t a, b;
    ASSERT_EQ(T5RCS_GetPairProp(T5Rcs_GetProp(t.data(), end, 5), &a, &b), 1);
    EXPECT_EQ(a, 1);
    // The pair holds two 16-bit values: 1 and 0xFFFE, which reads as -2.
    EXPECT_EQ(b, -2);
    EXPECT_EQ(T5Rcs_GetObjType(T5Rcs_GetProp(t.data(), end, 255)), 7);
    // The bytes 00 00 80 3F are the little-endian float 1.0.
    EXPECT_EQ(T5RCS_GetRealProp(T5Rcs_GetProp(t.data(), end, 6)), 1.0f);
    EXPECT_EQ(T5RCS_GetLintProp(T5Rcs_GetProp(t.data(), end, 7)), static_cast<int64_t>(0x8000000000000005ull));
    // A value asked of another kind is 0; a kind of 18 and above stops the walk.
    EXPECT_EQ(T5RCS_GetSignedProp(T5Rcs_GetProp(t.data(), end, 2)), 0);
    // Token 8 (kind 30) is still found, but NextToken does not move past it, so id 9 is never
    // reached.
    EXPECT_EQ(T5Rcs_GetProp(t.data(), end, 8), t.data() + t.size() - 4);
    EXPECT_EQ(T5Rcs_NextToken(end - 4, end), end - 4);
    EXPECT_EQ(T5Rcs_GetProp(t.data(), end, 9), nullptr);
    // A token cut by the end of the list is never read past it.
    EXPECT_EQ(T5Rcs_NextToken(end - 2, end), end);
    // An S32 with only two of its value bytes inside the range, and a TEXT without its NUL before
    // the end, are both not found.
    const uint8_t cut[] = {1, T5RCS_S32, 0xFF, 0xFF, 3, T5RCS_TEXT, 'a'};
    EXPECT_EQ(T5Rcs_GetProp(cut, cut + 4, 1), nullptr);
    EXPECT_EQ(T5Rcs_GetProp(cut + 4, cut + 7, 3), nullptr);
    EXPECT_EQ(T5Rcs_NextToken(cut + 4, cut + 7), cut + 7);
}

TEST_F(ResourceFiles, VariableTokensNameTheirVariables)
{
    iectest::App app(".app RC\n.var DINT d\n.var INT w[3]\n.ctseg 16\n.program main\n    END\n");
    ASSERT_EQ(app.Build(), 0);
    const uint32_t w = app.Index("w");
    // A VAR token holds a type byte, then a 16-bit little-endian index; the address is DATA32 plus
    // 4 * index.
    const uint8_t var[] = {1, T5RCS_VAR, T5C_DINT, static_cast<uint8_t>(app.Index("d")), 0};
    uint8_t type = 0;
    uint16_t count = 0;
    EXPECT_EQ(T5RCS_GetVarProp(app.db(), var, &type), T5_Seg(app.db(), T5SEG_DATA32) + 4 * app.Index("d"));
    EXPECT_EQ(type, T5C_DINT);
    // CTVAR holds a 32-bit byte offset into the complex-type segment, here 4.
    const uint8_t ct[] = {1, T5RCS_CTVAR, T5C_INT, 4, 0, 0, 0};
    EXPECT_EQ(T5RCS_GetVarProp(app.db(), ct, &type), T5_Seg(app.db(), T5SEG_CTSEG) + 4);
    // ARRAY holds a 16-bit count (3), then the 16-bit index of its first element.
    const uint8_t arr[] = {1, T5RCS_ARRAY, T5C_INT, 3, 0, static_cast<uint8_t>(w), 0};
    EXPECT_EQ(T5RCS_GetArrayProp(app.db(), arr, &type, &count), T5_Seg(app.db(), T5SEG_DATA16) + 2 * w);
    EXPECT_EQ(count, 3);
    // 2 INTs at offset 0xFF lie past the 16-byte segment, so there is no address.
    const uint8_t far[] = {1, T5RCS_CTARRAY, T5C_INT, 2, 0, 0xFF, 0, 0, 0};
    EXPECT_EQ(T5RCS_GetArrayProp(app.db(), far, &type, &count), nullptr);
}

}  // namespace
