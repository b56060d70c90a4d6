// The controller's card-file blocks against the file-request mailbox served as the main loop
// serves it: what a read hands back to the application's array.
#include <cstring>
#include <vector>

#include "core/cfmgr.h"
#include "core/command.h"
#include "core/media_test_util.h"
#include "core/system.h"
#include "iec/blocks/t5ctlblocks.h"
#include "iec_test_util.h"

namespace {

using iectest::App;

// A read takes several main-loop passes; the application runs its cycles meanwhile and may
// change the array. Only the elements the read delivered are written back: the others keep
// what the application put there since the post, not what they held at it.
TEST(CardFileBlocks, ReadHandsBackOnlyWhatItDelivered)
{
    mediatest::MediaRoot media;
    mediatest::StartManager();
    Dpram_Init();
    media.sd.Write("NUMS.CSV", "5,6,7,8\r\n");
    App app(R"(
.var BOOL en = TRUE
.var DINT ftype = 5
.var STRING(20) name = "A:\\NUMS.CSV"
.var DINT sel = 0
.var INT two = 2
.var INT data[4] = [1, 2, 3, 4]
.var DINT mode = 1
.var DINT status
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    auto idx = [&](const char* n) { return static_cast<uint16_t>(app.Index(n)); };
    const uint16_t args[] = {T5C_INT, idx("en"), idx("ftype"), idx("name"), idx("sel"), idx("two"), idx("data"), 4,
                             idx("mode"), idx("status")};
    std::vector<uint8_t> instance(44);
    ASSERT_EQ(READ_CF(T5FBCMD_INITINSTANCE, app.db(), nullptr, instance.data(), args), 0);
    auto call = [&] { READ_CF(T5FBCMD_EXECUTE, app.db(), nullptr, instance.data(), args); };
    auto element = [&](int k) { return app.Get<int16_t>("data[" + std::to_string(k) + "]", T5SEG_DATA16); };
    call();
    ASSERT_EQ(app.Dint("status"), -2);
    app.Set<int16_t>("data[3]", T5SEG_DATA16, 40);  // the application's own change while the read runs
    for (int pass = 0; pass < 50 && app.Dint("status") == -2; ++pass) {
        SYS_Update();
        CFM_TheLoop(0);
        call();
    }
    ASSERT_EQ(app.Dint("status"), 2 << 16);  // done, two elements
    EXPECT_EQ(element(0), 5);
    EXPECT_EQ(element(1), 6);
    EXPECT_EQ(element(2), 3);
    EXPECT_EQ(element(3), 40);
    app.SetByte("en", 0);
    call();
    EXPECT_EQ(app.Dint("status"), -4);
}

}  // namespace
