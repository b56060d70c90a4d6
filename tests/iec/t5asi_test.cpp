// The AS-i masters over a test double of the hardware layer: input and output images, slave
// lists, master flags, profiles, the AS-i functions, an error at init, close and hot start.
#include <algorithm>
#include <cstring>
#include <vector>

#include "iec/comm/t5asi.h"
#include "iec/vm/t5vm.h"
#include "iec_test_util.h"
#include "test_root.h"

namespace {

using iectest::App;

// The master hardware: images the slaves would give and what the masters last sent them.
struct Double {
    int initError = 0;
    int inits = 0, applies = 0, reads = 0, exits = 0, exchanges = 0;
    uint8_t inputs[2][32] = {};
    uint8_t lists[2][5][8] = {};
    uint8_t flags[2][2] = {};
    uint8_t sent[2][32] = {};
    std::vector<std::vector<uint32_t>> calls;
};
Double* g;

const T5AsiHardware kDouble = {
    [] { return 0; },
    [](T5VmDb*) { return ++g->inits, g->initError; },
    [](T5VmDb*) { ++g->exits; },
    [](T5VmDb* db) {
        ++g->exchanges;
        for (uint16_t m = 0; m < T5VMAsi_MasterCount(db) && m < 2; ++m) {
            T5AsiMaster* ms = T5VMAsi_Master(db, m);
            std::memcpy(g->sent[m], ms->outputs, 32);
            std::memcpy(ms->inputs, g->inputs[m], 32);
            std::memcpy(ms->lists, g->lists[m], sizeof ms->lists);
            std::memcpy(ms->flags, g->flags[m], 2);
        }
    },
    [](T5VmDb* db) {
        ++g->reads;
        for (uint16_t m = 0; m < T5VMAsi_MasterCount(db); ++m)
            for (int k = 0; k < 128; ++k)
                T5VMAsi_Master(db, m)->profiles[k / 64][k] = static_cast<uint8_t>(m * 16 + k);
    },
    [](T5VmDb*) { ++g->applies; },
    [](T5VmDb*, uint16_t m, uint8_t s) { return g->calls.push_back({127, m, s}), 0x1A5u; },
    [](T5VmDb*, uint16_t m, uint8_t s, uint8_t v) { return g->calls.push_back({128, m, s, v}), 1u; },
    [](T5VmDb*, uint16_t m, uint8_t s, uint8_t v) { return g->calls.push_back({129, m, s, v}), 1u; },
    [](T5VmDb*, uint16_t m, uint8_t s) { return g->calls.push_back({130, m, s}), 0x133u; },
    [](T5VmDb*, uint16_t m) { return g->calls.push_back({131, m}), 1u; },
};

class Asi : public ::testing::Test {
protected:
    void SetUp() override
    {
        g = &hw;
        T5Asi_SetHardware(&kDouble);
    }
    void TearDown() override { T5Asi_SetHardware(nullptr); }
    void Cycle(App& app, uint32_t tick)
    {
        T5VM_FullIOExchangeEx(app.db(), tick);
        app.Cycle(tick);
    }
    ScratchRoot root;
    Double hw;
};

constexpr const char* kMasters = R"(
.app ASIAPP
.var USINT nib5
.var BOOL bit4
.var BOOL notbit4
.var USINT outnib = 0x0A
.var BOOL outnot
.var BOOL outbit = TRUE
.var BOOL flag10
.var BOOL listbit
.var INT locked = 7
.var USINT second
.var INT nomaster = 3
.var INT noslave = 4
.var DINT pp
.var DINT pi
.var BOOL wrote
.var BOOL par
.var BOOL stored
.var DINT m1 = 1
.var DINT s5 = 5
.var DINT v = 0x1234
.asi 2 16 apply
.asimaster
.asimaster
.asiitem nib5 0 5 0x0F
.asiitem bit4 0 4 0x02
.asiitem notbit4 0 4 0x01 not
.asiitem outnib 0 3 0x0F out
.asiitem outnot 0 6 0x04 out not
.asiitem outbit 0 6 0x08 out
.asiitem flag10 0 0 10 flag
.asiitem listbit 0 17 4 list
.asiitem locked 0 5 0x0F
.asiitem second 1 0 0x0F
.asiitem nomaster 2 0 0x0F
.asiitem noslave 0 64 0x0F
.program main
    STF 127, [pp, m1, s5]
    STF 128, [wrote, m1, s5, v]
    STF 129, [par, m1, s5, v]
    STF 130, [pi, m1, s5]
    STF 131, [stored, m1]
    END
)";

TEST_F(Asi, ExchangeThroughTheHardwareLayer)
{
    App app(kMasters);
    ASSERT_EQ(app.Build(), 0);
    EXPECT_EQ(hw.inits, 1);
    EXPECT_EQ(hw.applies, 1);
    EXPECT_EQ(hw.reads, 1);
    T5_Seg(app.db(), T5SEG_LOCKFLAGS)[app.Index("locked")] |= 2;

    hw.inputs[0][2] = 0x9E;     // slave 4 low nibble 0xE, slave 5 high nibble 0x9
    hw.inputs[1][0] = 0x0C;     // master 2, slave 0
    hw.flags[0][1] = 0x02;      // flag 10
    hw.lists[0][2][2] = 0x02;   // list of selector 4, slave 17
    Cycle(app, 1000);
    EXPECT_EQ(app.Byte("nib5"), 0x9);
    EXPECT_EQ(app.Byte("bit4"), 1);
    EXPECT_EQ(app.Byte("notbit4"), 1);  // bit 0 of slave 4 is clear
    EXPECT_EQ(app.Byte("flag10"), 1);
    EXPECT_EQ(app.Byte("listbit"), 1);
    EXPECT_EQ(app.Int("locked"), 7);
    EXPECT_EQ(app.Byte("second"), 0xC);
    EXPECT_EQ(app.Int("nomaster"), 3);
    EXPECT_EQ(app.Int("noslave"), 4);
    EXPECT_EQ(hw.sent[0][1], 0xA0);  // slave 3: high nibble
    EXPECT_EQ(hw.sent[0][3], 0x0C);  // slave 6: inverted bit 2 set while FALSE, bit 3 from TRUE

    app.SetByte("outbit", 0);
    app.SetByte("outnot", 1);
    Cycle(app, 1001);
    EXPECT_EQ(hw.sent[0][3], 0x00);

    // The functions reach the hardware layer with their low bytes.
    EXPECT_EQ(app.Dint("pp"), 0xA5);
    EXPECT_EQ(app.Dint("pi"), 0x33);
    EXPECT_EQ(app.Byte("wrote"), 1);
    EXPECT_EQ(app.Byte("par"), 1);
    EXPECT_EQ(app.Byte("stored"), 1);
    ASSERT_GE(hw.calls.size(), 5u);
    EXPECT_EQ(hw.calls[1], (std::vector<uint32_t>{128, 1, 5, 0x34}));

    // Profiles by 1-based master number; none for 0 or beyond the masters.
    uint8_t out[256];
    T5VMAsi_GetMasterProfiles(app.db(), 2, out);
    EXPECT_EQ(out[0], 16);
    EXPECT_EQ(out[255], static_cast<uint8_t>(16 + 127));
    for (uint32_t m : {0u, 3u}) {
        T5VMAsi_GetMasterProfiles(app.db(), m, out);
        EXPECT_TRUE(std::all_of(out, out + 256, [](uint8_t b) { return b == 0xFF; })) << m;
    }

    // Close: outputs cleared, sent once more, then the hardware let go.
    const int exchanges = hw.exchanges;
    app.ShutDown();
    EXPECT_EQ(hw.exchanges, exchanges + 1);
    EXPECT_EQ(hw.exits, 1);
    EXPECT_TRUE(std::all_of(hw.sent[0], hw.sent[0] + 32, [](uint8_t b) { return b == 0; }));
}

TEST_F(Asi, ErrorAtInitAndHotStartChecks)
{
    App app(kMasters);
    hw.initError = 5;
    ASSERT_EQ(app.Build(), 0);
    EXPECT_EQ(hw.applies, 0);
    EXPECT_EQ(hw.reads, 0);
    EXPECT_EQ(T5VMAsi_Open(app.Code(), app.db()), 5);

    App more(R"(
.app ASIMORE
.var BOOL a
.asimaster
.asimaster
.asimaster
.asiitem a 2 1 0x0F
.program main
    END
)");
    EXPECT_EQ(T5VMAsi_CanHotStart(more.Code(), app.db()), 39);
    EXPECT_EQ(T5VMAsi_CanHotStart(app.Code(), app.db()), 0);
}

TEST_F(Asi, FunctionsWithoutConfigurationCallNothing)
{
    App app(R"(
.app NOASI
.var DINT pp = 9
.var BOOL stored = TRUE
.var DINT one = 1
.program main
    STF 127, [pp, one, one]
    STF 131, [stored, one]
    END
)");
    ASSERT_EQ(app.Build(), 0);
    Cycle(app, 1000);
    EXPECT_EQ(app.Dint("pp"), 0);
    EXPECT_EQ(app.Byte("stored"), 0);
    EXPECT_TRUE(hw.calls.empty());
    EXPECT_EQ(hw.inits, 0);
}

// A configuration that claims more items than its capacity, or items past the code's end, is
// no configuration.
TEST_F(Asi, ConfigurationBeyondItsCapacitiesIsRefused)
{
    App app(R"(
.app ASICAP
.var BOOL a
.var BOOL b
.asi 1 1
.asimaster
.asiitem a 0 1 0x0F
.asiitem b 0 2 0x0F
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    EXPECT_EQ(T5VMAsi_MasterCount(app.db()), 0);
    EXPECT_EQ(hw.inits, 0);
    EXPECT_EQ(T5VMAsi_GetSizing(app.Code()), T5ASI_HEAD);
}

}  // namespace
