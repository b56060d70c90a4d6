// CSV register files: reads by row, by column and as a row count; writes as raw bytes and CSV
// lines with headers.
#include <cstring>
#include <string>
#include <vector>

#include "core/hdisk_cf.h"
#include "core/media_test_util.h"
#include "core/util.h"

namespace {

using mediatest::H;
using mediatest::MediaRoot;

// Each test gets a fresh medium plus the request buffers (data, count, name). Request(type, n)
// builds a CfFileRequest over them. items and names hold tables for the typed and header requests.
class Csv : public ::testing::Test, protected mediatest::RequestBuffers {
protected:
    MediaRoot m;
    // In the layout Item writes, each entry is 8 bytes: a LE32 offset into names, a name-length
    // byte, a type byte and a LE16 element count.
    uint8_t items[64] = {};
    char names[64] = {};

    // Returns the i-th little-endian 16-bit value in data, read as signed.
    int16_t Value16(int i) const { return static_cast<int16_t>(GetLe16(data + 2 * i)); }
    void Item(int i, uint32_t name_offset, uint8_t name_len, uint8_t type, uint16_t n)
    {
        PutLe32(items + 8 * i, name_offset);
        items[8 * i + 4] = name_len;
        items[8 * i + 5] = type;
        PutLe16(items + 8 * i + 6, n);
    }
};

TEST_F(Csv, ByRowSkipsBlanksAndStartsAfterTheSelectedSeparator)
{
    // Blanks after a comma are skipped, and the line break separates values like a comma does.
    // That gives five type-5 values, 1 to 5.
    m.sd.Write("T.CSV", "1, 2,3\r\n4,5");
    CfFileRequest r = Request(5, 5);
    EXPECT_EQ(CF_ReadFile(0, &r), CF_OK);
    EXPECT_EQ(count, 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Value16(i), i + 1);
    std::memset(data, 0, sizeof data);
    r = Request(5, 2);
    // Selector 3 skips three separators: after 1, after 2, and the line end after 3. The read
    // therefore starts at 4.
    r.selector = 3;
    EXPECT_EQ(CF_ReadFile(0, &r), CF_OK);
    EXPECT_EQ(Value16(0), 4);
    EXPECT_EQ(Value16(1), 5);
    EXPECT_EQ(r.selector, 0) << "decremented per separator skipped";
    // More values than the file holds: those read stay, the read ends at the end of the file.
    r = Request(5, 9);
    EXPECT_EQ(CF_ReadFile(0, &r), CF_EOF);
    EXPECT_EQ(count, 5);
}

TEST_F(Csv, EveryElementTypeReads)
{
    // Ten fields are read by type. Type 1 reads "0000000000000101" as binary, giving 5. Type 2,
    // starting after one separator, packs "1,0,1" into bits 0 to 2. Type 4 reads "fF" as hex, type
    // 5 stores -5 as 0xFFFB, and types 3 and 7 take 4 bytes.
    m.sd.Write("T.CSV", "0000000000000101,1,0,1,-70000,fF,-5,2.5,4000000000,65535\n");
    CfFileRequest r = Request(1, 1);
    ASSERT_EQ(CF_ReadFile(0, &r), CF_OK);
    EXPECT_EQ(GetLe16(data), 5);
    std::memset(data, 0, sizeof data);
    r = Request(2, 3);
    r.selector = 1;
    ASSERT_EQ(CF_ReadFile(0, &r), CF_OK);
    EXPECT_EQ(data[0], 0x05) << "bits 0 and 2";
    struct {
        uint32_t type;
        int selector;
        uint32_t want;
        int bytes;
    } const cases[] = {{3, 4, static_cast<uint32_t>(-70000), 4}, {4, 5, 0xFF, 2},          {5, 6, 0xFFFB, 2},
                       {7, 8, 4000000000u, 4},                    {8, 9, 65535, 2}};
    for (const auto& c : cases) {
        std::memset(data, 0, sizeof data);
        r = Request(c.type, 1);
        r.selector = c.selector;
        ASSERT_EQ(CF_ReadFile(0, &r), CF_OK) << c.type;
        EXPECT_EQ(c.bytes == 4 ? GetLe32(data) : GetLe16(data), c.want) << c.type;
    }
    r = Request(6, 1);
    r.selector = 7;
    ASSERT_EQ(CF_ReadFile(0, &r), CF_OK);
    float f;
    const uint32_t bits = GetLe32(data);
    // The four bytes are reinterpreted as a float, so type 6 stores the float's bits.
    std::memcpy(&f, &bits, 4);
    EXPECT_FLOAT_EQ(f, 2.5f);
}

TEST_F(Csv, QuotedTextKeepsItsComma)
{
    m.sd.Write("T.CSV", "\"a,b\",next\r\n");
    CfFileRequest r = Request(0, 20);
    ASSERT_EQ(CF_ReadFile(0, &r), CF_OK);
    // Type 0 reads text. Quotes are dropped, the comma inside them is kept, and the text is
    // terminated; count is the 3 characters read.
    EXPECT_STREQ(reinterpret_cast<char*>(data), "a,b");
    EXPECT_EQ(count, 3);
    r = Request(0, 127);
    EXPECT_EQ(CF_ReadFile(0, &r), CF_BAD_NAME) << "a text read asks for fewer than 127 characters";
    r = Request(9, 1);
    // Type 9 is refused with the same code as an oversized text.
    EXPECT_EQ(CF_ReadFile(0, &r), CF_BAD_NAME);
}

TEST_F(Csv, ByColumnSamplesRowsEvenly)
{
    std::string file;
    for (int row = 0; row < 10; ++row)
        file += std::to_string(row) + "," + std::to_string(100 + row) + "\r\n";
    m.sd.Write("T.CSV", file);
    // By column: the selector's top bit selects the mode, bits 16 and up give the last row and the
    // low bits the first. The count's high half is the number of rows and its low half the column.
    // Four samples over rows 0 to 9 step by (9-0)/(4-1) = 3, giving rows 0, 3, 6 and 9, whose
    // column-1 values are 100, 103, 106 and 109.
    CfFileRequest r = Request(5, 4u << 16 | 1);
    r.selector = static_cast<int32_t>(0x80000000u | 9u << 16 | 0u);
    ASSERT_EQ(CF_ReadFile(0, &r), CF_OK);
    EXPECT_EQ(count, 4);
    const int want[] = {100, 103, 106, 109};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Value16(i), want[i]);
    // A range smaller than the count: every row once, the buffer cleared first.
    std::memset(data, 0xEE, sizeof data);
    // With 0 in the row field, rows 5 to 7 of column 0 come back once each. Slot 3 reads 0 where
    // 0xEE was filled in, which shows the buffer was cleared.
    r = Request(5, 0u << 16 | 0);
    r.selector = static_cast<int32_t>(0x80000000u | 7u << 16 | 5u);
    ASSERT_EQ(CF_ReadFile(0, &r), CF_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(Value16(0), 5);
    EXPECT_EQ(Value16(1), 6);
    EXPECT_EQ(Value16(2), 7);
    EXPECT_EQ(Value16(3), 0);
    // One row asked for.
    r = Request(5, 1u << 16 | 1);
    r.selector = static_cast<int32_t>(0x80000000u | 4u << 16 | 4u);
    ASSERT_EQ(CF_ReadFile(0, &r), CF_OK);
    EXPECT_EQ(Value16(0), 104);
    // A column that a row does not have ends the read.
    r = Request(5, 2u << 16 | 5);
    r.selector = static_cast<int32_t>(0x80000000u | 1u << 16 | 0u);
    EXPECT_EQ(CF_ReadFile(0, &r), CF_OK);
    EXPECT_EQ(count, 0);
    r = Request(5, 2u << 16 | 0);
    r.selector = static_cast<int32_t>(0x80000000u | 1u << 16 | 3u);
    EXPECT_EQ(CF_ReadFile(0, &r), CF_BAD_NAME) << "first row after the last";
}

TEST_F(Csv, RowCountAndMissingFiles)
{
    m.sd.Write("T.CSV", "a\nb\nc\n");
    CfFileRequest r = Request(3, 1);
    // Selector -1 asks for the number of lines. It is stored as one 32-bit value: 3 for
    // "a\nb\nc\n".
    r.selector = -1;
    ASSERT_EQ(CF_ReadFile(0, &r), CF_OK);
    EXPECT_EQ(GetLe32(data), 3u);
    EXPECT_EQ(count, 1);
    std::strcpy(name, "A:\\NONE.CSV");
    r = Request(3, 1);
    EXPECT_EQ(CF_ReadFile(0, &r), CF_NOT_FOUND);
    std::filesystem::create_directories(m.sd.Path("DIR"));
    // The request still points at the fixture's name buffer, so rewriting the text there changes
    // the file read without rebuilding r.
    std::strcpy(name, "A:\\DIR");
    EXPECT_EQ(CF_ReadFile(0, &r), CF_NOT_FILE);
    m.sd.Remove();
    std::strcpy(name, "A:\\T.CSV");
    EXPECT_EQ(CF_ReadFile(0, &r), CF_NO_MEDIUM);
}

TEST_F(Csv, TypedItemTableReadsEachEntryInItsType)
{
    m.sd.Write("T.CSV", "7,label,1,0,1,-3\r\n");
    // 16-bit value, 8-byte text slot, three bits, one signed byte.
    PutLe16(items + 0 + 2, 1);
    items[1] = 5;
    items[5] = 0;
    PutLe16(items + 6, 8);
    items[9] = 2;
    PutLe16(items + 10, 3);
    items[13] = 10;
    PutLe16(items + 14, 1);
    CfFileRequest r = Request(0, 6);
    r.w8 = CF_SUBTYPE_READ_TABLE | 32u << 16;
    r.w9 = CF_Area(items, 16);
    ASSERT_EQ(CF_ReadFile(0, &r), CF_OK);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(GetLe16(data), 7);
    EXPECT_STREQ(reinterpret_cast<char*>(data + 2), "label");
    // The three bits pack into data[10], and the signed byte lands at data[12].
    EXPECT_EQ(data[10], 0x05);
    EXPECT_EQ(static_cast<int8_t>(data[12]), -3);
}

TEST_F(Csv, WritesValuesWithLineBreaksAndTheLineEnd)
{
    PutLe16(data, 1);
    PutLe16(data + 2, static_cast<uint16_t>(-2));
    PutLe16(data + 4, 3);
    CfFileRequest r = Request(5, 3);
    // Selector 2 breaks the line after every two values, and w8 1 ends the file with a line end:
    // "1,-2\r\n3\r\n".
    r.selector = 2;
    r.mode = 0;
    r.w8 = 1;
    ASSERT_EQ(CF_WriteFile(0, &r), CF_OK);
    EXPECT_EQ(m.sd.Read("T.CSV"), "1,-2\r\n3\r\n");
    EXPECT_EQ(count, 3);
    EXPECT_EQ(CF_WriteFile(0, &r), CF_EXISTS) << "mode 0 writes a new file only";
    r.mode = 2;
    r.w8 = 0;
    r.selector = 0;
    // Mode 2 appends. With no breaks and no line end, each value is followed by a comma, which
    // leaves a trailing one.
    ASSERT_EQ(CF_WriteFile(0, &r), CF_OK);
    EXPECT_EQ(m.sd.Read("T.CSV"), "1,-2\r\n3\r\n1,-2,3,");
    r.mode = 3;
    r.w8 = 1;
    // Mode 3 replaces the whole file.
    ASSERT_EQ(CF_WriteFile(0, &r), CF_OK);
    EXPECT_EQ(m.sd.Read("T.CSV"), "1,-2,3\r\n");
    std::strcpy(name, "A:\\NONE.CSV");
    r.mode = 1;
    EXPECT_EQ(CF_WriteFile(0, &r), CF_NOT_FOUND) << "mode 1 writes an existing file only";
    r.count = 0;
    // A count of 0 is refused.
    EXPECT_EQ(CF_WriteFile(0, &r), CF_BAD_NAME);
}

TEST_F(Csv, EveryElementTypeWrites)
{
    struct {
        uint32_t type;
        std::vector<uint8_t> bytes;
        const char* text;
    } const cases[] = {
        {1, {0x05, 0x80}, "1000000000000101\r\n"},
        {2, {0x05, 0x00}, "1,0,1\r\n"},
        {3, {0x90, 0xEE, 0xFE, 0xFF}, "-70000\r\n"},
        {4, {0xAB, 0x00}, "AB\r\n"},
        {5, {0xFB, 0xFF}, "-5\r\n"},
        {6, {0x00, 0x00, 0x20, 0x40}, "2.5\r\n"},
        {7, {0x00, 0x28, 0x6B, 0xEE}, "4000000000\r\n"},
        {8, {0xFF, 0xFF}, "65535\r\n"},
    };
    // Mode 3 replaces the file each time, so every case is checked alone. Type 1 writes the 16
    // bits MSB first, so 0x8005 becomes "1000000000000101". The bytes of type 6 are 2.5 as a
    // float, and those of type 7 are 0xEE6B2800, which is 4000000000.
    for (const auto& c : cases) {
        std::memcpy(data, c.bytes.data(), c.bytes.size());
        CfFileRequest r = Request(c.type, c.type == 2 ? 3 : 1);
        r.mode = 3;
        r.w8 = 1;
        ASSERT_EQ(CF_WriteFile(0, &r), CF_OK) << c.type;
        EXPECT_EQ(m.sd.Read("T.CSV"), c.text) << c.type;
    }
    std::strcpy(reinterpret_cast<char*>(data), "a,b");
    CfFileRequest r = Request(0, 3);
    r.mode = 3;
    r.w8 = 1;
    ASSERT_EQ(CF_WriteFile(0, &r), CF_OK);
    // Text containing a comma is quoted. Count 5 covers the quotes.
    EXPECT_EQ(m.sd.Read("T.CSV"), "\"a,b\"\r\n");
    EXPECT_EQ(count, 5);
}

TEST_F(Csv, HeaderNamesEveryElementOfAnArray)
{
    std::memcpy(names, "T,N,", 4);
    // T names three elements and N one. Four 16-bit values, 10 to 13, fill one row.
    Item(0, 0, 2, 5, 3);
    Item(1, 2, 2, 5, 1);
    for (int i = 0; i < 4; ++i)
        PutLe16(data + 2 * i, static_cast<uint16_t>(10 + i));
    CfFileRequest r = Request(5, 2);
    r.mode = 2;
    r.w8 = 1;
    r.w9 = CF_SUBTYPE_WRITE_LIST | 1u << 16;
    r.w10 = 2 | 8u << 16;
    r.names = H(names);
    r.items = CF_Area(items, 16);
    ASSERT_EQ(CF_WriteFile(0, &r), CF_OK);
    // An array gets one indexed header per element, while a single element keeps its plain name.
    EXPECT_EQ(m.sd.Read("T.CSV"), "T[0],T[1],T[2],N\r\n10,11,12,13\r\n");
    ASSERT_EQ(CF_WriteFile(0, &r), CF_OK);
    EXPECT_EQ(m.sd.Read("T.CSV"), "T[0],T[1],T[2],N\r\n10,11,12,13\r\n10,11,12,13\r\n") << "no header on append";
}

TEST_F(Csv, RawWriteAndMissingDirectoriesAreMade)
{
    std::strcpy(name, "A:\\NEW\\DIR\\RAW.BIN");
    std::memcpy(data, "\x01\x02\x03", 3);
    CfFileRequest r = Request(0, 3);
    // Format 0 writes the bytes as they are and creates the missing NEW\DIR.
    r.format = 0;
    r.mode = 2;
    ASSERT_EQ(CF_WriteFile(0, &r), CF_OK);
    EXPECT_EQ(m.sd.Read("NEW/DIR/RAW.BIN"), std::string("\x01\x02\x03", 3));
    EXPECT_EQ(count, 3);
    std::filesystem::create_directories(m.sd.Path("ISDIR"));
    std::strcpy(name, "A:\\ISDIR");
    // A name that is a directory gives CF_NO_SPACE.
    EXPECT_EQ(CF_WriteFile(0, &r), CF_NO_SPACE);
    m.sd.Remove();
    std::strcpy(name, "A:\\X.BIN");
    EXPECT_EQ(CF_WriteFile(0, &r), CF_NO_MEDIUM);
}

TEST_F(Csv, RequestsNeverReachPastTheirBuffers)
{
    m.sd.Write("T.CSV", "1,2,3,4,5,6,7,8\n");
    uint8_t small[4] = {};
    CfFileRequest r = Request(5, 8);
    // Eight type-5 values need 16 bytes, but the area is 4, so the read stops after two values
    // with CF_BAD_NAME.
    r.data = CF_Area(small, sizeof small);
    EXPECT_EQ(CF_ReadFile(0, &r), CF_BAD_NAME);
    EXPECT_EQ(count, 2) << "what fitted is kept";
    r = Request(5, 8);
    r.data = CF_Area(small, sizeof small);
    r.mode = 3;
    EXPECT_EQ(CF_WriteFile(0, &r), CF_BAD_NAME);
    // The name area holds no terminator within its 4 bytes, so the request is refused.
    char unterminated[4] = {'A', ':', 'X', 'Y'};
    r.name = CF_Area(unterminated, sizeof unterminated);
    EXPECT_EQ(CF_ReadFile(0, &r), CF_BAD_NAME);
}

}  // namespace
