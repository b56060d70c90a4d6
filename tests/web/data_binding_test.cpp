// The controller's data binding: register and IEC address texts, read, write and subscribe
// against the register image and a loaded application, the poll, and who may write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "iec/iec_test_util.h"
#include "iec/vm/t5vm.h"
#include "ladder/logic.h"
#include "web/tarvi_auth.h"
#include "web/tarvi_buffer.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_data_binding.h"
#include "web/tarvi_engine_subscription.h"
#include "web/tarvi_options.h"
#include "web/tarvi_user_rights.h"

namespace {

using iectest::App;

// Every test starts with a server whose digest realm is "tarVI", two users, a write right of 0, a
// zeroed register image and the clock words set. No application is loaded.
class WebBinding : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(tarvi_server_initialize(), 0);
        tarvi_options_set_auth_options(TARVI_AUTH_DIGEST, "tarVI");
        // Each user record is name;hash;fields. The operator's last field is Right3 and the
        // viewer's is Right0, which is what WritesNeedTheConfiguredRight compares against
        // tarvi_write_right.
        static const char cfg[] = "tarVI\r\noperator;4b08cf434796caaeb75cf593978a7b31;Right0;Right3\n"
                                  "viewer;00000000000000000000000000000000;Right0;Right0\n";
        tarvi_parse_n_get_access_rights_from_buffer(cfg, sizeof cfg - 1);
        tarvi_write_right = 0;
        // With RegTokLen_16b set to 1, T_1 maps to 0x3000. RegisterFormBindsOrRefuses sets it to 0
        // to see the other mapping.
        RegTokLen_16b = 1;
        std::memset(plc_reg, 0, PLC_REG_SIZE);
        // Register words 171 to 176 hold the clock that stamps each read answer.
        const int words[6] = {0, 0, 0, 1, 3, 2024};
        for (int i = 0; i < 6; ++i)
            Reg_SetWord(171 + i, static_cast<uint16_t>(words[i]));
    }
    void TearDown() override
    {
        // The application globals set by the IEC tests are reset, so the next test binds register
        // addresses only.
        tarvi_data_binding_clear();
        tarvi_acccess_rights_clear();
        tarvi_server_free();
        ValtrixRuntime = 0;
        valtrix_variables_enumerateded = 0;
        pDB = nullptr;
        tarvi_write_right = 0;
    }

    // The address is parsed into a zeroed TarviVariable, and ok receives the parser's verdict.
    static TarviVariable Bind(const char* address, int* ok)
    {
        TarviVariable r {};
        *ok = tarvi_parse_parameterized_variable(address, &r);
        return r;
    }
    // All calls share one static item, and the handle and replacement outputs are dropped. The
    // error starts at -1, so a callback that never sets it shows up as -1.
    static int Subscribe(const char* address)
    {
        static TarviSubscriptionItem item {};
        uint32_t handle = 0, replace = 0;
        int error = -1;
        tarvi_subscribe_data_cb(&item, nullptr, address, &handle, &replace, &error);
        return error;
    }
    // Each call gets a fresh data answer buffer of up to 65536 bytes. The answer text is copied
    // out before the buffer goes back to the pool. A write needs a non-null value, because strlen
    // runs on it.
    std::string Call(uint32_t kind, const char* address, const char* value = nullptr, const TarviAuthRecord* user = nullptr)
    {
        TarviRequestContext ctx {};
        ctx.kind = kind;
        ctx.answer = tarvi_buffer_get(TARVI_BUF_DATA, 512, 65536, 0);
        if (kind == TARVI_CTX_READ)
            tarvi_read_data_simple_cb(&ctx, user, address);
        else
            tarvi_write_data_simple_cb(&ctx, user, address, value, static_cast<uint32_t>(std::strlen(value)));
        std::string out(reinterpret_cast<const char*>(ctx.answer->data), ctx.answer->length);
        tarvi_buffer_return(ctx.answer);
        return out;
    }
    std::string Read(const char* address) { return Call(TARVI_CTX_READ, address); }
    // The user signs in under realm "tarVI", and "operator" is used unless another name is given.
    std::string Write(const char* address, const char* value, const char* user = "operator")
    {
        TarviAuthRecord rec {};
        rec.realm = const_cast<char*>("tarVI");
        rec.user = const_cast<char*>(user);
        return Call(TARVI_CTX_WRITE, address, value, &rec);
    }
};

// Numbers and bits are counted from 1, so reference = base + 16 * (number - 1) + (bit - 1). For
// example, type 14, number 1, bit 3 gives 0x8000 + 2 = 0x8002. For type 14, number 50240 is the
// last one accepted. Number 0, bit 0, bit 17 and type 18 are all refused.
TEST_F(WebBinding, RegisterAddressTable)
{
    struct Case {
        uint32_t type, number, bit;
        int ok;
        uint32_t ref;
    } cases[] = {
        {14, 1, 1, 1, 0x8000},      {14, 1, 3, 1, 0x8002},     {8, 5, 1, 1, 0x2004},       {6, 200, 1, 1, 0x10030070},
        {6, 192, 16, 1, 0xC00 + 16 * 191 + 15}, {17, 256, 1, 1, 0x10030FF0}, {15, 1, 1, 1, 0x10008000},
        {14, 50240, 16, 1, 0x8000 + 16 * 50239 + 15}, {14, 50241, 1, 0, 0}, {14, 0, 1, 0, 0},
        {14, 1, 0, 0, 0},           {14, 1, 17, 0, 0},         {18, 1, 1, 0, 0},           {6, 449, 1, 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t ref = 0;
        EXPECT_EQ(EtnRdsPlcReg_Adr(&ref, c.type, c.number, c.bit), c.ok) << c.type << " " << c.number << " " << c.bit;
        if (c.ok) {
            EXPECT_EQ(ref, c.ref) << c.type << " " << c.number << " " << c.bit;
        }
    }
}

TEST_F(WebBinding, RegisterFormBindsOrRefuses)
{
    struct Case {
        const char* address;
        int ok;
        uint32_t ref;
        uint8_t type;
        uint16_t width;
    } cases[] = {
        {"R_1_0_INT16", 1, 0x8000, TARVI_DT_INT16, 16},   {"R_1_3_BOOL", 1, 0x8002, TARVI_DT_BOOL, 1},
        {"I_5_0_BOOL", 1, 0x2004, TARVI_DT_BOOL, 1},      {"SR_200_0_UINT16", 1, 0x10030070, TARVI_DT_UINT16, 16},
        {"I_5_3_BOOL", 1, 0x2004, TARVI_DT_BOOL, 1},      {"R_2_0_TIME", 1, 0x8010, TARVI_DT_TIME, 48},
        {"R_200_0_CHAR_20", 1, 0x8000 + 16 * 199, TARVI_DT_CHAR, 20},
        {"R_1_0_CHAR_128", 1, 0x8000, TARVI_DT_CHAR, 128}, {"R_1_16_BOOL", 1, 0x800F, TARVI_DT_BOOL, 1},
        // A length past the read area, a bit past the word, a missing part or a wrong name.
        {"R_1_0_CHAR_129", 0, 0, 0, 0},  {"R_1_0_CHAR_500", 0, 0, 0, 0}, {"R_1_0_CHAR_0", 0, 0, 0, 0},
        {"R_1_0_CHAR", 0, 0, 0, 0},      {"R_1_17_BOOL", 0, 0, 0, 0},    {"R_1_99_BOOL", 0, 0, 0, 0},
        {"R_1_0_REAL", 0, 0, 0, 0},      {"X_1_0_INT16", 0, 0, 0, 0},    {"R_1_0", 0, 0, 0, 0},
        {"R_x_0_INT16", 0, 0, 0, 0},     {"R_50241_0_INT16", 0, 0, 0, 0}, {"R_1_0_INT16_4", 0, 0, 0, 0},
        {"", 0, 0, 0, 0},
        // Parts are what lies between underscores, empty ones skipped; a sixth and later part
        // of a text item is not looked at; a number has at most nine digits and nothing else.
        {"R__1_0_INT16", 1, 0x8000, TARVI_DT_INT16, 16}, {"_R_1_0_INT16_", 1, 0x8000, TARVI_DT_INT16, 16},
        {"R_1_0_CHAR_5_x_y", 1, 0x8000, TARVI_DT_CHAR, 5}, {"R_000000002_0_INT16", 1, 0x8010, TARVI_DT_INT16, 16},
        {"R_0000000002_0_INT16", 0, 0, 0, 0}, {"R_+1_0_INT16", 0, 0, 0, 0}, {"R_1_-0_INT16", 0, 0, 0, 0},
        {"R_1_0_INT16_", 1, 0x8000, TARVI_DT_INT16, 16}, {"R_1_0_int16", 0, 0, 0, 0}, {"RR_1_0_INT16", 0, 0, 0, 0},
        {"R_1 _0_INT16", 0, 0, 0, 0},
    };
    // Fields are compared only where a case expects success and the parse succeeded.
    for (const Case& c : cases) {
        int ok = 0;
        const TarviVariable r = Bind(c.address, &ok);
        EXPECT_EQ(ok, c.ok) << c.address;
        if (ok && c.ok) {
            EXPECT_EQ(r.reference, c.ref) << c.address;
            EXPECT_EQ(r.data_type, c.type) << c.address;
            EXPECT_EQ(r.width, c.width) << c.address;
        }
    }
    // With RegTokLen_16b at 1, T_1 lies at 0x3000.
    int ok = 0;
    EXPECT_EQ(Bind("T_1_0_BOOL", &ok).reference, 0x3000u);
    // At 0, T_1 lies at 0x10008000, the same reference the numeric table gives type 15.
    RegTokLen_16b = 0;
    EXPECT_EQ(Bind("T_1_0_BOOL", &ok).reference, 0x10008000u);
    EXPECT_EQ(Bind("M_2_0_BOOL", &ok).reference, 0x1001C001u);
}

// Each register type and data type is known by its whole name alone: not by a part of it, nor
// with more after it, nor by a name of its length that starts alike.
TEST_F(WebBinding, RegisterAndDataTypesAreKnownByTheirWholeNames)
{
    for (int type = 0; type < REG_TYPES; ++type)
        for (int dt = 0; dt < TARVI_DT_COUNT; ++dt) {
            // A CHAR item needs a length, so it is given 4.
            const std::string address = std::string(RegTypeNames[type]) + "_1_0_" + RegDataTypeName[dt] +
                                        (dt == TARVI_DT_CHAR ? "_4" : "");
            int ok = 0;
            const TarviVariable r = Bind(address.c_str(), &ok);
            // Every pairing of a register type name with a data type name binds. The resulting
            // reg_type and data_type are the two table indices.
            ASSERT_EQ(ok, 1) << address;
            EXPECT_EQ(r.reg_type, type) << address;
            EXPECT_EQ(r.data_type, dt) << address;
        }
    // Near misses of register names are all refused: prefixes, longer names, same-length
    // look-alikes and lower case.
    for (const char* type : {"A", "AIGG", "AIX", "E", "ES", "ESRR", "IQ", "SQ", "QQ", "X", "r", "sr", "ET1"}) {
        int ok = 1;
        Bind((std::string(type) + "_1_0_INT16").c_str(), &ok);
        EXPECT_EQ(ok, 0) << type;
    }
    // Near misses of data type names are all refused in the same way.
    for (const char* dt : {"INT", "INT3", "INT320", "INT64", "UINT", "UINT64", "UINT160", "FLOAT", "FLOAT64",
                           "FLOAT320", "LREAL", "LREAL32", "CHA", "CHAT", "BOO", "BOOK", "BOOLS", "TIM", "TIMES", "I",
                           "bool"}) {
        int ok = 1;
        Bind((std::string("R_1_0_") + dt).c_str(), &ok);
        EXPECT_EQ(ok, 0) << dt;
    }
}

TEST_F(WebBinding, OnlySubscribedAddressesAreReadAndWritten)
{
    // Until it is subscribed, an address is not read. The answer carries a null value and error
    // 301.
    EXPECT_EQ(Read("R_1_0_INT16"), R"({"value":null,"error":301,"errorstring":"Address not found"})")
        << "an address nobody subscribed";
    EXPECT_NE(Write("R_1_0_INT16", "5").find("301"), std::string::npos);
    // KeepAliveVar is written successfully without any subscription.
    EXPECT_NE(Write("KeepAliveVar", "1").find("\"error\":0"), std::string::npos);
    // An address that does not parse, a null and a 256-character text are each refused with 301,
    // and none of them becomes bound.
    EXPECT_EQ(Subscribe("R_1_0_REAL"), 301);
    EXPECT_EQ(Subscribe(nullptr), 301);
    EXPECT_EQ(Subscribe(std::string(256, 'R').c_str()), 301);
    EXPECT_EQ(tarvi_bound_variable_count(), 0u);

    uint16_t v = static_cast<uint16_t>(-7);
    // -7 is stored as a raw 16-bit word, and an INT16 item reads it back with its sign.
    PlcReg_Set(0x8000, &v, 16);
    ASSERT_EQ(Subscribe("R_1_0_INT16"), 0);
    // A clock at 2024-03-01 00:00:00 stamps 1709251200.
    EXPECT_NE(Read("R_1_0_INT16").find("\"value\":-7"), std::string::npos) << Read("R_1_0_INT16");
    // The answer carries the stamp taken from the clock words set up for every test.
    EXPECT_NE(Read("R_1_0_INT16").find("1709251200"), std::string::npos) << Read("R_1_0_INT16");
}

TEST_F(WebBinding, WritesConvertByTypeAndRefuseWhatTheItemCannotHold)
{
    // Each address lies in its own 16-bit word, so one item's write cannot reach another.
    for (const char* a : {"R_1_0_INT16", "R_2_0_UINT8", "R_3_0_BOOL", "R_4_0_FLOAT32", "R_5_0_CHAR_20", "R_7_0_INT32",
                          "R_9_0_TIME", "SR_5_0_UINT16"})
        ASSERT_EQ(Subscribe(a), 0) << a;
    struct Case {
        const char* address;
        const char* value;
        int error;
        const char* read;  // the value read back afterwards
    } cases[] = {
        {"R_1_0_INT16", "-300", 0, "-300"},      {"R_1_0_INT16", "40000", 10000, "-300"},
        {"R_1_0_INT16", "12abc", 10000, "-300"}, {"R_1_0_INT16", "", 10000, "-300"},
        {"R_2_0_UINT8", "255", 0, "255"},        {"R_2_0_UINT8", "256", 10000, "255"},
        {"R_2_0_UINT8", "-1", 10000, "255"},     {"R_7_0_INT32", "-2147483648", 0, "-2147483648"},
        {"R_7_0_INT32", "2147483648", 10000, "-2147483648"},
        {"R_3_0_BOOL", "T", 0, "true"},          {"R_3_0_BOOL", "yes", 0, "false"},
        {"R_3_0_BOOL", "true", 0, "true"},       {"R_4_0_FLOAT32", "1.5", 0, "1.5"},
        {"R_4_0_FLOAT32", "1e99", 10000, "1.5"}, {"R_4_0_FLOAT32", "x", 10000, "1.5"},
        {"R_5_0_CHAR_20", "hello", 0, "\"hello\""},
        {"R_5_0_CHAR_20", "123456789012345678901", 304, "\"hello\""},
        {"R_5_0_CHAR_20", "tab\there", 10000, "\"hello\""},
        {"R_9_0_TIME", "1500", 0, "1500"},       {"R_9_0_TIME", "-1", 10000, "1500"},
        // The controller refuses a mode outside its range: the old value stays and is answered.
        {"SR_5_0_UINT16", "77", 10000, "0"},
    };
    // Each case writes and then reads back, so a refused write is also checked for leaving the old
    // value.
    for (const Case& c : cases) {
        const std::string w = Write(c.address, c.value);
        EXPECT_NE(w.find("\"error\":" + std::to_string(c.error)), std::string::npos) << c.address << "=" << c.value << " " << w;
        const std::string r = Read(c.address);
        EXPECT_NE(r.find(std::string("\"value\":") + c.read), std::string::npos) << c.address << "=" << c.value << " " << r;
    }
    // The register image is checked directly. R_1 is at 0x8000, R_3's bit at 0x8000 + 16 * 2 =
    // 0x8020, and R_5's 20 characters (160 bits) at 0x8000 + 16 * 4 = 0x8040.
    int16_t raw = 0;
    PlcReg_Get(&raw, 0x8000, 16);
    EXPECT_EQ(raw, -300);
    uint8_t bit = 0;
    PlcReg_Get(&bit, 0x8020, 1);
    EXPECT_EQ(bit, 1);
    char text[21] = {};
    PlcReg_Get(text, 0x8040, 160);
    EXPECT_STREQ(text, "hello");
}

// A text item's bytes that are not printable come out as 0x80, escaped: the answer stays JSON.
TEST_F(WebBinding, TextItemsWithUnprintableBytesAnswerValidJson)
{
    const uint8_t raw[4] = {'o', 0x01, 'k', 0xC3};
    // R_200 lies at 0x8000 + 16 * 199. Its 4 bytes (32 bits) include 0x01 and 0xC3.
    PlcReg_Set(0x8000 + 16 * 199, raw, 32);
    ASSERT_EQ(Subscribe("R_200_0_CHAR_4"), 0);
    const std::string answer = Read("R_200_0_CHAR_4");
    EXPECT_NE(answer.find(R"("value":"o\u0080k\u0080")"), std::string::npos) << answer;
    for (const char c : answer)
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(static_cast<unsigned char>(c));
}

// The bound addresses are found by their hash: after thousands bound and many let go, in any
// order, every one still bound is found and none let go is.
TEST_F(WebBinding, ThousandsBoundAndReleasedAreFoundByName)
{
    // Every record is filled with R_1 to R_N, and each handle is kept for the releases.
    std::vector<uint32_t> handles(TARVI_VARIABLES);
    static TarviSubscriptionItem item {};
    for (uint32_t i = 0; i < TARVI_VARIABLES; ++i) {
        const std::string a = "R_" + std::to_string(i + 1) + "_0_INT16";
        uint32_t replace = 0;
        int error = -1;
        tarvi_subscribe_data_cb(&item, nullptr, a.c_str(), &handles[i], &replace, &error);
        ASSERT_EQ(error, 0) << a;
    }
    // One more subscription finds every record in use and answers 464.
    EXPECT_EQ(Subscribe("R_5000_0_INT16"), 464) << "all records in use";
    // Every third item is released by its handle: items 0, 3, 6 and so on.
    for (uint32_t i = 0; i < TARVI_VARIABLES; i += 3) {
        int error = -1;
        tarvi_unsubscribe_data_cb(handles[i], &error);
        EXPECT_EQ(error, 0);
    }
    for (uint32_t i = 0; i < TARVI_VARIABLES; ++i) {
        const std::string a = "R_" + std::to_string(i + 1) + "_0_INT16";
        // Each address is found by name exactly when it is still bound.
        EXPECT_EQ(tarvi_bound_variable(a.c_str()) != nullptr, i % 3 != 0) << a;
    }
    ASSERT_EQ(Subscribe("R_5000_0_INT16"), 0) << "a place let go is taken again";
    EXPECT_NE(tarvi_bound_variable("R_5000_0_INT16"), nullptr);
    // R_2 (index 1) is still bound and reads without error, while R_1 (index 0) was released and
    // answers 301.
    EXPECT_NE(Read("R_2_0_INT16").find("\"error\":0"), std::string::npos);
    EXPECT_NE(Read("R_1_0_INT16").find("301"), std::string::npos);
}

TEST_F(WebBinding, WritesNeedTheConfiguredRight)
{
    ASSERT_EQ(Subscribe("R_1_0_INT16"), 0);
    struct Case {
        uint8_t lowest;
        const char* user;
        bool allowed;
    } cases[] = {{0, "operator", true}, {0, "viewer", true}, {1, "viewer", false}, {3, "operator", true},
                 {4, "operator", false}, {0, "stranger", false}, {0, "", false}};
    int n = 1;
    for (const Case& c : cases) {
        tarvi_write_right = c.lowest;
        const std::string value = std::to_string(n++);
        const std::string w = Write("R_1_0_INT16", value.c_str(), c.user);
        EXPECT_NE(w.find(c.allowed ? "\"error\":0" : "\"error\":405"), std::string::npos) << c.user << " " << w;
        int16_t raw = 0;
        PlcReg_Get(&raw, 0x8000, 16);
        EXPECT_EQ(raw == std::stoi(value), c.allowed) << c.user;
    }
}

TEST_F(WebBinding, PollVisitsEveryItemOncePerCountTurns)
{
    for (const char* a : {"R_1_0_INT16", "R_2_0_INT16", "R_3_0_INT16"})
        ASSERT_EQ(Subscribe(a), 0);
    // Each call of tarvi_automatic_update_variables refreshes one item. With three items, three
    // calls refresh each of them once, so every stored value matches the register that round.
    for (int round = 1; round <= 2; ++round) {
        for (uint32_t r = 0; r < 3; ++r) {
            const int16_t v = static_cast<int16_t>(10 * round + r);
            PlcReg_Set(0x8000 + 16 * r, &v, 16);
        }
        for (int turn = 0; turn < 3; ++turn)
            tarvi_automatic_update_variables();
        for (uint32_t r = 0; r < 3; ++r)
            EXPECT_EQ(tarvi_bound_variable(("R_" + std::to_string(r + 1) + "_0_INT16").c_str())->value.i32,
                      static_cast<int32_t>(10 * round + r));
    }
    // Unsubscribing the middle one keeps the others in their order.
    const TarviVariable* second = tarvi_bound_variable("R_2_0_INT16");
    int error = -1;
    // A handle is the record's position counted from the first record plus 1. This one releases
    // the middle item, leaving R_3 at index 1.
    tarvi_unsubscribe_data_cb(static_cast<uint32_t>(second - tarvi_bound_variable("R_1_0_INT16")) + 1, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(tarvi_get_variable_pointer_list_index("R_3_0_INT16"), 1);
    EXPECT_EQ(tarvi_bound_variable("R_2_0_INT16"), nullptr);
}

// Items let go of together (as a request of many addresses does) leave the others in their order,
// the poll at the place it had reached and a new item behind them, as one by one they would.
TEST_F(WebBinding, ItemsLetGoOfTogetherKeepTheOthersInOrderAndThePollInPlace)
{
    std::vector<std::string> names;
    for (int i = 1; i <= 6; ++i) {
        // Six items in six registers, whose handles are their 1-based record positions.
        names.push_back("R_" + std::to_string(i) + "_0_INT16");
        ASSERT_EQ(Subscribe(names.back().c_str()), 0);
    }
    const TarviVariable* first = tarvi_bound_variable(names[0].c_str());
    std::vector<uint32_t> handles;
    for (const auto& n : names)
        handles.push_back(static_cast<uint32_t>(tarvi_bound_variable(n.c_str()) - first) + 1);
    // Four poll turns leave the poll at the fifth place.
    for (int turn = 0; turn < 4; ++turn)
        tarvi_automatic_update_variables();
    for (int i : {0, 2, 5}) {
        int error = -1;
        tarvi_unsubscribe_data_cb(handles[i], &error);
        EXPECT_EQ(error, 0) << names[i];
    }
    // Releasing the same handle again leaves the error untouched at -1.
    int again = -1;
    tarvi_unsubscribe_data_cb(handles[2], &again);
    EXPECT_EQ(again, -1) << "a record let go of already";
    // R_2, R_4 and R_5 remain, closed up into indices 0, 1 and 2 in their old order.
    EXPECT_EQ(tarvi_bound_variable_count(), 3u);
    EXPECT_EQ(tarvi_get_variable_pointer_list_index("R_2_0_INT16"), 0);
    EXPECT_EQ(tarvi_get_variable_pointer_list_index("R_4_0_INT16"), 1);
    EXPECT_EQ(tarvi_get_variable_pointer_list_index("R_5_0_INT16"), 2);
    EXPECT_EQ(tarvi_get_variable_pointer_list_index("R_1_0_INT16"), -1);
    // The poll had reached the fifth place: past the three left, it starts again at the first.
    for (uint32_t r = 0; r < 6; ++r) {
        const int16_t v = static_cast<int16_t>(50 + r);
        PlcReg_Set(0x8000 + 16 * r, &v, 16);
    }
    const char* const order[] = {"R_2_0_INT16", "R_4_0_INT16", "R_5_0_INT16"};
    // Each turn refreshes one more of the remaining items in order, starting from the first. After
    // turn k, only the first k + 1 hold the new values of 50 and above.
    for (int turn = 0; turn < 3; ++turn) {
        tarvi_automatic_update_variables();
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(tarvi_bound_variable(order[k])->value.i32 >= 50, k <= turn) << order[k] << " at turn " << turn;
    }
    ASSERT_EQ(Subscribe("R_7_0_INT16"), 0);
    // The new item goes behind the three that remain.
    EXPECT_EQ(tarvi_get_variable_pointer_list_index("R_7_0_INT16"), 3);
}

TEST_F(WebBinding, FullTablesAnswer464)
{
    // Every record is filled, so one more subscription answers 464 and the count stays at
    // TARVI_VARIABLES.
    for (uint32_t i = 1; i <= TARVI_VARIABLES; ++i)
        ASSERT_EQ(Subscribe(("R_" + std::to_string(i) + "_0_INT16").c_str()), 0) << i;
    EXPECT_EQ(Subscribe("R_5000_0_INT16"), 464);
    EXPECT_EQ(tarvi_bound_variable_count(), TARVI_VARIABLES);
}

// The application declares one variable of each kind the name tests need: a string, an array, a
// 64-bit integer, an overlong string, and a UINT whose bit is addressed.
constexpr const char* kApp = R"(
.app WEB
.var DINT speed = 42
.var INT level = -5
.var UINT flags = 5
.var BOOL run = 1
.var REAL ratio = 2.5
.var STRING(10) label = "abc"
.var STRING(200) wide = "x"
.var DINT arr[3] = [10, 20, 30]
.var LINT big = 1
.publish speed
.publish level
.publish flags
.publish run
.publish ratio
.publish label
.publish wide
.publish arr
.publish big
.program main
    END
)";

TEST_F(WebBinding, IecNamesBindReadAndWriteWhileAnApplicationIsLoaded)
{
    App app(kApp);
    ASSERT_EQ(app.Build(), 0);
    pDB = app.db();
    // While an application is loaded and enumerated, addresses are IEC names. A leading '@'
    // selects the register form.
    ValtrixRuntime = 1;
    valtrix_variables_enumerateded = 1;
    struct Case {
        const char* address;
        int ok;
        uint8_t type;
        uint16_t width;
    } cases[] = {
        {"speed", 1, TARVI_DT_INT32, 32}, {"level", 1, TARVI_DT_INT16, 16}, {"flags", 1, TARVI_DT_UINT16, 16},
        {"run", 1, TARVI_DT_BOOL, 1},     {"ratio", 1, TARVI_DT_FLOAT32, 32}, {"label", 1, TARVI_DT_CHAR, 10},
        {"arr[2]", 1, TARVI_DT_INT32, 32}, {"flags.2", 1, TARVI_DT_BOOL, 1},  {"speed@2", 1, TARVI_DT_INT32, 16},
        {"@R_1_0_INT16", 1, TARVI_DT_INT16, 16},
        // The register form is an IEC path now; an unknown name, a 64-bit integer and a
        // string longer than the read area are refused.
        {"R_1_0_INT16", 0, 0, 0}, {"nothing", 0, 0, 0}, {"big", 0, 0, 0}, {"wide", 0, 0, 0}, {"label@300", 0, 0, 0},
    };
    for (const Case& c : cases) {
        int ok = 0;
        const TarviVariable r = Bind(c.address, &ok);
        EXPECT_EQ(ok, c.ok) << c.address;
        if (ok && c.ok) {
            EXPECT_EQ(r.data_type, c.type) << c.address;
            EXPECT_EQ(r.width, c.width) << c.address;
        }
    }
    int ok = 0;
    // The '@' form reaches the same register reference, 0x8000, that R_1_0_INT16 has without an
    // application.
    EXPECT_EQ(Bind("@R_1_0_INT16", &ok).reference, 0x8000u);

    for (const char* a : {"speed", "level", "label", "flags.2", "arr[2]"})
        ASSERT_EQ(Subscribe(a), 0) << a;
    EXPECT_NE(Read("speed").find("\"value\":42"), std::string::npos);
    EXPECT_NE(Read("label").find("\"value\":\"abc\""), std::string::npos) << Read("label");
    EXPECT_NE(Read("flags.2").find("\"value\":true"), std::string::npos) << Read("flags.2");
    // A read right after SetDint already answers 99.
    app.SetDint("arr[2]", 99);
    EXPECT_NE(Read("arr[2]").find("\"value\":99"), std::string::npos);
    EXPECT_NE(Write("speed", "1234").find("\"error\":0"), std::string::npos);
    EXPECT_EQ(app.Dint("speed"), 1234);
    // -40000 does not fit an INT, so the write is refused with 10000 and level keeps -5.
    EXPECT_NE(Write("level", "-40000").find("10000"), std::string::npos);
    EXPECT_EQ(app.Int("level"), -5);
    EXPECT_NE(Write("label", "hi").find("\"error\":0"), std::string::npos);
    EXPECT_EQ(app.Str("label"), "hi");
    // "12345678901" has 11 characters, one more than STRING(10) holds, so it answers 304.
    EXPECT_NE(Write("label", "12345678901").find("304"), std::string::npos);
}

// An application replaced through the tool link: the names subscribed for the old one are bound
// again by name in the new one, where "alpha" sits where "valve" sat before; a name the new one
// lacks answers "not found" for reads, writes and new subscribers.
TEST_F(WebBinding, BindingsFollowTheRunningApplication)
{
    // The new application swaps the order of valve and alpha and drops gone.
    App before(".app OLD\n.var DINT alpha = 1\n.var DINT valve = 2\n.var DINT gone = 3\n"
               ".publish alpha\n.publish valve\n.publish gone\n.program main\n    END\n");
    App after(".app NEW\n.var DINT valve = 7\n.var DINT alpha = 8\n"
              ".publish valve\n.publish alpha\n.program main\n    END\n");
    ASSERT_EQ(before.Build(), 0);
    ASSERT_EQ(after.Build(), 0);
    pDB = before.db();
    ValtrixRuntime = 1;
    valtrix_variables_enumerateded = 1;
    // Announcing the change makes the binding look names up in the application now in pDB.
    ValtrixApplicationChanged();
    for (const char* a : {"alpha", "gone", "@R_1_0_INT16"})
        ASSERT_EQ(Subscribe(a), 0) << a;
    // The comma after the 1 keeps a longer number such as 12 from matching.
    EXPECT_NE(Read("alpha").find("\"value\":1,"), std::string::npos) << Read("alpha");

    // Stopped: no application, names are registers again and "alpha" is none.
    pDB = nullptr;
    valtrix_variables_enumerateded = 0;
    // With no application, the names are no longer found. The three subscriptions still count and
    // wait to be bound again.
    ValtrixApplicationChanged();
    EXPECT_NE(Read("alpha").find("\"error\":301"), std::string::npos) << Read("alpha");
    EXPECT_NE(Write("alpha", "5").find("301"), std::string::npos);
    EXPECT_EQ(tarvi_bound_variable_count(), 3u) << "the subscriptions stay";

    pDB = after.db();
    valtrix_variables_enumerateded = 1;
    // In the new application, alpha is found again by name. It reads 8, and a write to it leaves
    // valve at 7.
    ValtrixApplicationChanged();
    EXPECT_NE(Read("alpha").find("\"value\":8,"), std::string::npos) << Read("alpha");
    EXPECT_NE(Write("alpha", "5").find("\"error\":0"), std::string::npos);
    EXPECT_EQ(after.Dint("alpha"), 5);
    EXPECT_EQ(after.Dint("valve"), 7) << "the write reached the variable it names";
    // gone is not in the new application, so its reads and writes answer 301 while valve stays
    // untouched.
    EXPECT_NE(Read("gone").find("\"error\":301"), std::string::npos) << Read("gone");
    EXPECT_NE(Write("gone", "9").find("301"), std::string::npos);
    EXPECT_EQ(after.Dint("valve"), 7);
    EXPECT_EQ(Subscribe("gone"), 301) << "a new subscriber of a name the application lacks";
    EXPECT_EQ(Subscribe("nothing"), 301);
    uint16_t v = 77;
    // The '@' item kept reading the register image through every change of application.
    PlcReg_Set(0x8000, &v, 16);
    EXPECT_NE(Read("@R_1_0_INT16").find("\"value\":77,"), std::string::npos) << Read("@R_1_0_INT16");
}

// A rights text with one bad record is refused whole, and the count stays 0. Right7 is accepted,
// while Right8, Right300, RightX, Right-1 and a record with an extra field are each bad.
TEST_F(WebBinding, RightsFilesWithBadRecordsAreRefusedWhole)
{
    struct Case {
        const char* text;
        uint32_t count;
    } cases[] = {
        {"tarVI\r\na;00000000000000000000000000000000;Right0;Right7\n", 1},
        {"tarVI\r\na;00000000000000000000000000000000;Right0;Right7\nb;0;Right0;Right8\n", 0},
        {"tarVI\r\na;00000000000000000000000000000000;Right0;Right2\nb;0;Right0;Right300\n", 0},
        {"tarVI\r\na;00000000000000000000000000000000;Right0;Right2\nb;0;Right0;RightX\n", 0},
        {"tarVI\r\na;00000000000000000000000000000000;Right0;Right2\nb;0;Right0;Right-1\n", 0},
        {"tarVI\r\na;00000000000000000000000000000000;Right0;Right2\nb;0;Right0;Right1;x\n", 0},
    };
    for (const Case& c : cases) {
        // The expected counts show that each parse replaces the list rather than adding to it.
        tarvi_parse_n_get_access_rights_from_buffer(c.text, std::strlen(c.text));
        EXPECT_EQ(user_access_rights_list.count, c.count) << c.text;
    }
}

}  // namespace
