// The host's side of the web users that the data methods brought: the user's rights reported as
// a session's first notification, and the table of logged-in users with ESR17 bit 4.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/plc_regs.h"
#include "web/tarvi_auth.h"
#include "web/tarvi_buffer.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_engine_publish.h"
#include "web/tarvi_engine_session.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"
#include "web/tarvi_user_rights.h"

namespace {

constexpr uint32_t kEsr17 = 209;
bool LoggedInBit() { return (SR(kEsr17) & 0x10) != 0; }

uint32_t EntryId(uint32_t i)
{
    const uint8_t* e = user_details_list.entries + 36 * i + 12;
    return e[0] | e[1] << 8 | e[2] << 16 | static_cast<uint32_t>(e[3]) << 24;
}
std::string EntryName(uint32_t i) { return reinterpret_cast<const char*>(user_details_list.entries + 36 * i + 16); }

class WebLogins : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(tarvi_server_initialize(), 0);
        tarvi_global_options.error_cb = [](const char*) {};
        tarvi_options_set_auth_options(TARVI_AUTH_DIGEST, "tarVI");
        ASSERT_EQ(tarvi_auth_initialize(), 0);
        ASSERT_EQ(tarvi_engine_session_initialize(), 0);
        tarvi_server_set_auth_callbacks(nullptr, nullptr, tarvi_authentication_user_info_cb, nullptr);
        static const char cfg[] = "tarVI\r\noperator;4b08cf434796caaeb75cf593978a7b31;Right0;Right3\n"
                                  "viewer;00000000000000000000000000000000;Right0;Right0\n";
        tarvi_parse_n_get_access_rights_from_buffer(cfg, sizeof cfg - 1);
    }
    void TearDown() override
    {
        tarvi_engine_session_free();
        tarvi_auth_free();
        tarvi_acccess_rights_clear();
        tarvi_server_free();
    }
    static std::string FirstNotification(const char* key, const char* user)
    {
        TarviSession* s = nullptr;
        int error = 0;
        const uint8_t ha1[16] = {};
        tarvi_engine_session_create(0, nullptr, key, 0, "tarVI", user, ha1, 1, &s, &error);
        if (!s)
            return "no session";
        TarviBuffer* b = tarvi_buffer_get(TARVI_BUF_DATA, 512, 4096, 0);
        tarvi_engine_session_do_publish(s, 1, b);
        std::string out(reinterpret_cast<const char*>(b->data), b->length);
        tarvi_buffer_return(b);
        return out;
    }
};

}  // namespace

TEST_F(WebLogins, RightsArriveAsTheSessionsFirstNotification)
{
    const struct {
        const char* user;
        const char* rights;
    } cases[] = {
        {"operator", ",\"right\":[\"Right0\",\"Right1\",\"Right2\",\"Right3\"],\"username\":\"operator\"}"},
        {"viewer", ",\"right\":[\"Right0\"],\"username\":\"viewer\"}"},
        {"nobody", ",\"username\":\"nobody\"}"},  // unknown: no rights at all
        {"", ",\"username\":\"\"}"},
    };
    int n = 0;
    for (const auto& c : cases)
        EXPECT_EQ(FirstNotification(("key" + std::to_string(n++)).c_str(), c.user),
                  std::string("{\"result\":[{\"type\":0,\"subscriptionid\":[\"\"]") + c.rights + "],\"remaining\":0}")
            << c.user;
}

TEST_F(WebLogins, LoginTableKeepsFourInOrderAndTheBit)
{
    EXPECT_FALSE(LoggedInBit());
    for (uint32_t id = 1; id <= 5; ++id)
        tarvi_add_user_login_details(id, ("user" + std::to_string(id)).c_str(), 1700000000 + id);
    EXPECT_EQ(user_details_list.count, 4u) << "a fifth is not recorded";
    EXPECT_TRUE(LoggedInBit());
    tarvi_add_user_login_details(2, "again", 0);
    EXPECT_EQ(user_details_list.count, 4u);
    tarvi_delete_user_login_details(4);
    tarvi_delete_user_login_details(1);
    ASSERT_EQ(user_details_list.count, 2u);
    EXPECT_EQ(EntryId(0), 2u);
    EXPECT_EQ(EntryId(1), 3u);
    EXPECT_EQ(EntryName(0), "user2");
    EXPECT_EQ(EntryName(1), "user3");
    EXPECT_EQ(EntryId(2), 0u) << "the freed entry is cleared";
    tarvi_add_user_login_details(9, "a-name-longer-than-sixteen", 0);
    EXPECT_EQ(EntryName(2), "a-name-longer-th");
    for (uint32_t id : {2u, 3u, 9u}) {
        EXPECT_TRUE(LoggedInBit());
        tarvi_delete_user_login_details(id);
    }
    EXPECT_EQ(user_details_list.count, 0u);
    EXPECT_FALSE(LoggedInBit());
}

TEST_F(WebLogins, ExpiryRemovesTheLoginRecord)
{
    tarvi_sys_set_clock([] { return uint64_t {1000}; });
    TarviSession* s = nullptr;
    int error = 0;
    tarvi_engine_session_create(0, nullptr, "key", 0, "tarVI", "operator", nullptr, 0, &s, &error);
    ASSERT_NE(s, nullptr);
    tarvi_add_user_login_details(static_cast<uint32_t>(std::strtoul(s->id, nullptr, 16)), "operator", 0);
    ConnectionTimeOut = 60;
    tarvi_engine_session_delete_expired(1000, nullptr);
    EXPECT_EQ(tarvi_session_table.count, 0u);
    EXPECT_EQ(user_details_list.count, 0u);
    EXPECT_FALSE(LoggedInBit());
    tarvi_sys_set_clock(nullptr);
}
