// The user-port blocks hand the services database offsets; the resolver they install turns an
// offset back into memory only when the whole span lies in one variable segment of the loaded
// application.
#include <cstdint>

#include "iec/blocks/t5ctlblocks.h"
#include "iec/vm/t5vm.h"
#include "iec_test_util.h"
#include "serial/talk.h"

namespace {

using iectest::App;

constexpr const char* kPort = R"(
.app PORT
.function SENDCOMM
.var USINT buf[8]
.var INT progress
.program main
    END
)";

TEST(TalkAddress, SpansInsideOneVariableSegmentOnly)
{
    App app(kPort);
    ASSERT_EQ(app.Build(), 0);
    ASSERT_NE(T5TalkAddress, nullptr);
    T5VmDb* db = app.db();
    T5VmDb* saved = pDB;
    const T5DbTable& d8 = db->table[T5SEG_DATA8];
    const uint32_t d8_bytes = d8.rawSize ? d8.rawSize : uint32_t {d8.elemSize} * d8.capacity;
    const T5DbTable& d16 = db->table[T5SEG_DATA16];
    struct Case {
        uint32_t address, bytes;
        bool served;
    } cases[] = {
        {d8.data, 8, true},                     // the array
        {d8.data + d8_bytes - 1, 1, true},      // the segment's last byte
        {d8.data + d8_bytes - 1, 2, false},     // one byte past it
        {d8.data + d8_bytes - 4, 0xFFFFFFFFu, false},  // a length that wraps
        {d16.data, 2, true},
        {db->table[T5SEG_STATUS].data, 4, false},      // the runtime's own records
        {0xFFFFFFF0u, 4, false},
    };
    pDB = db;
    for (const Case& c : cases) {
        uint8_t* p = T5TalkAddress(c.address, c.bytes);
        EXPECT_EQ(p != nullptr, c.served) << c.address << " " << c.bytes;
        if (p) {
            EXPECT_EQ(p, T5_DbBytes(db) + c.address);
        }
    }
    pDB = nullptr;
    EXPECT_EQ(T5TalkAddress(d8.data, 1), nullptr);  // no application
    pDB = saved;
}

}  // namespace
