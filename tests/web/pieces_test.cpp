// Smaller pieces of the web HMI server: the request engine run without the dispatcher, the idle
// and error-text callbacks, the login table's guard helpers, the UTF-16 converter, and the copy of
// a written SR1 to the last local user.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/main.h"
#include "core/plc_regs.h"
#include "web/tarvi_buffer.h"
#include "web/tarvi_callbacks.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_data_binding.h"
#include "web/tarvi_engine_raw.h"
#include "web/tarvi_engine_subscription.h"
#include "web/tarvi_options.h"
#include "web/tarvi_user_rights.h"

namespace {

std::string Text(TarviBuffer* b)
{
    return b ? std::string(reinterpret_cast<const char*>(b->data), b->length) : std::string();
}

int Subscribe(const char* address)
{
    static TarviSubscriptionItem item {};
    uint32_t handle = 0, replace = 0;
    int error = -1;
    tarvi_subscribe_data_cb(&item, nullptr, address, &handle, &replace, &error);
    return error;
}

}  // namespace

TEST(WebRawEntry, RequestInPiecesGetsItsReply)
{
    ASSERT_EQ(tarvi_engine_raw_handler_init(), 0);
    TarviConnection* c = tarvi_engine_raw_handler_init_dispatcher();
    ASSERT_NE(c, nullptr);
    TarviBuffer *header = nullptr, *content = nullptr;
    const std::string request = "POST /tarVI/?nothing HTTP/1.0\r\nContent-Length: 3\r\n\r\na=1";
    const auto* bytes = reinterpret_cast<const uint8_t*>(request.data());
    EXPECT_EQ(tarvi_engine_raw_handler_call_dispatcher(c, bytes, 20, &header, &content), 3) << "not complete";
    EXPECT_EQ(header, nullptr);
    ASSERT_EQ(tarvi_engine_raw_handler_call_dispatcher(c, bytes + 20, static_cast<uint32_t>(request.size() - 20),
                                                       &header, &content),
              0);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(Text(header).substr(0, 9), "HTTP/1.0 ") << Text(header);
    tarvi_buffer_return(header);
    tarvi_buffer_return(content);
    EXPECT_EQ(tarvi_engine_raw_handler_call_dispatcher(c, bytes, 0, &header, &content), 4) << "nothing to answer";
    tarvi_engine_raw_handler_free_dispatcher(c);
    tarvi_engine_raw_handler_shutdown();
}

// The idle callback polls one item when the half-second time has moved on, not twice in one.
TEST(WebIdleCallback, OnePollStepPerHalfSecond)
{
    ASSERT_EQ(tarvi_server_initialize(), 0);
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    ASSERT_EQ(Subscribe("R_1_0_INT16"), 0);
    const TarviVariable* r = tarvi_bound_variable("R_1_0_INT16");
    ASSERT_NE(r, nullptr);
    uint16_t v = 7;
    PlcReg_Set(0x8000, &v, 16);
    tarvi_idle_cb(1000);
    EXPECT_EQ(r->value.i32, 7);
    v = 8;
    PlcReg_Set(0x8000, &v, 16);
    tarvi_idle_cb(1000);
    EXPECT_EQ(r->value.i32, 7) << "the same half second";
    tarvi_idle_cb(1001);
    EXPECT_EQ(r->value.i32, 8);
    EXPECT_STREQ(test_get_error_strings_simple_cb(405), "Access denied");
    EXPECT_STREQ(test_get_error_strings_simple_cb(301), "Address not found");
    tarvi_data_binding_clear();
    tarvi_server_free();
}

// A changer of the login table waits for its guard: the helpers return only once it is free.
TEST(WebLoginGuard, HelpersWaitForTheGuard)
{
    tarvi_update_user_login_time();
    tarvi_set_user_login_register_details();
    EXPECT_EQ(login_flag.load(), 0);
    login_flag = 1;
    std::atomic<bool> released {false}, saw_release {false};
    std::thread helper([&] {
        tarvi_update_user_login_time();
        saw_release = released.load();
    });
    released = true;
    login_flag = 0;
    helper.join();
    EXPECT_TRUE(saw_release) << "returned while the guard was held";
    EXPECT_EQ(login_flag.load(), 0);
}

TEST(WebUtf16, ConvertsAndReportsAsTheReferenceDoes)
{
    struct Case {
        std::vector<uint16_t> in;
        size_t room;
        int strict;
        int result;
        std::vector<uint8_t> out;
        size_t taken;  // source units converted
    } cases[] = {
        {{'A', 0xE9, 0x20AC}, 16, 1, 0, {'A', 0xC3, 0xA9, 0xE2, 0x82, 0xAC}, 3},
        {{0xD83D, 0xDE00}, 16, 1, 0, {0xF0, 0x9F, 0x98, 0x80}, 2},
        {{'A', 0xD83D}, 16, 1, 1, {'A'}, 1},                     // ends inside a pair
        {{'A', 0x20AC}, 3, 1, 2, {'A'}, 1},                       // no room for the euro sign
        {{0xDC00, 'A'}, 16, 1, 3, {}, 0},                         // a lone low surrogate
        {{0xDC00, 'A'}, 16, 0, 0, {0xED, 0xB0, 0x80, 'A'}, 2},    // taken as it stands
        {{0xD800, 'A'}, 16, 1, 3, {}, 0},                         // a high one without its pair
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(c.room);
        const uint16_t* source = c.in.data();
        uint8_t* target = out.data();
        EXPECT_EQ(ConvertUTF16toUTF8(&source, c.in.data() + c.in.size(), &target, out.data() + out.size(), c.strict),
                  c.result);
        EXPECT_EQ(static_cast<size_t>(source - c.in.data()), c.taken);
        EXPECT_EQ(std::vector<uint8_t>(out.data(), target), c.out);
    }
}

// A value written to SR1 through the web is kept as the last local user; other registers are not.
TEST(WebSr1Write, WrittenValueIsTheLastLocalUser)
{
    ASSERT_EQ(tarvi_server_initialize(), 0);
    tarvi_write_right = 0;
    SYS_lastLocalUser = 0;
    ASSERT_EQ(Subscribe("SR_1_0_UINT16"), 0);
    ASSERT_EQ(Subscribe("R_1_0_UINT16"), 0);
    TarviRequestContext ctx {};
    ctx.kind = TARVI_CTX_WRITE;
    ctx.answer = tarvi_buffer_get(TARVI_BUF_DATA, 512, 65536, 0);
    tarvi_options_set_auth_options(TARVI_AUTH_NONE, "tarVI");
    tarvi_write_data_simple_cb(&ctx, nullptr, "R_1_0_UINT16", "9", 1);
    EXPECT_EQ(SYS_lastLocalUser, 0);
    tarvi_write_data_simple_cb(&ctx, nullptr, "SR_1_0_UINT16", "4660", 4);
    EXPECT_EQ(SYS_lastLocalUser, 4660) << Text(ctx.answer);
    tarvi_buffer_return(ctx.answer);
    tarvi_data_binding_clear();
    tarvi_server_free();
}
