// The controller's web data binding on texts from the pages: address texts bound by subscription,
// value texts written, read back, polled and let go, against the register image. Nothing may
// write outside an item's own register or a text past its length; every record is freed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/plc_regs.h"
#include "ladder/logic.h"
#include "web/tarvi_auth.h"
#include "web/tarvi_buffer.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_data_binding.h"
#include "web/tarvi_engine_subscription.h"
#include "web/tarvi_options.h"
#include "web/tarvi_user_rights.h"

namespace {

// Addresses and values: NUL-separated texts, taken in pairs.
std::string Next(const uint8_t*& at, const uint8_t* end)
{
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(at, 0, static_cast<size_t>(end - at)));
    const uint8_t* stop = nul ? nul : end;
    std::string s(reinterpret_cast<const char*>(at), static_cast<size_t>(stop - at));
    at = nul ? nul + 1 : end;
    return s;
}

void Call(uint32_t kind, const std::string& address, const std::string& value, const TarviAuthRecord* user)
{
    TarviRequestContext ctx {};
    ctx.kind = kind;
    ctx.answer = tarvi_buffer_get(TARVI_BUF_DATA, 512, 65536, 0);
    if (kind == TARVI_CTX_READ)
        tarvi_read_data_simple_cb(&ctx, user, address.c_str());
    else
        tarvi_write_data_simple_cb(&ctx, user, address.c_str(), value.c_str(), static_cast<uint32_t>(value.size()));
    tarvi_buffer_return(ctx.answer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tarvi_server_initialize();
    static const char cfg[] = "tarVI\r\noperator;00000000000000000000000000000000;Right0;Right3\n";
    tarvi_parse_n_get_access_rights_from_buffer(cfg, sizeof cfg - 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    RegTokLen_16b = data[0] & 1;
    tarvi_write_right = (data[0] >> 1) & 7;
    TarviAuthRecord user {};
    user.realm = const_cast<char*>("tarVI");
    user.user = const_cast<char*>("operator");
    const uint8_t* at = data + 1;
    const uint8_t* end = data + size;
    static TarviSubscriptionItem item {};
    uint32_t handles[8] = {};
    for (int n = 0; at < end && n < 64; ++n) {
        const std::string address = Next(at, end);
        const std::string value = Next(at, end);
        uint32_t handle = 0, replace = 0;
        int error = 0;
        tarvi_subscribe_data_cb(&item, &user, address.c_str(), &handle, &replace, &error);
        if (error == 0)
            handles[n % 8] = handle;
        Call(TARVI_CTX_WRITE, address, value, &user);
        Call(TARVI_CTX_READ, address, value, &user);
        tarvi_automatic_update_variables();
        if (n % 3 == 2 && handles[(n / 3) % 8]) {
            tarvi_unsubscribe_data_cb(handles[(n / 3) % 8], &error);
            handles[(n / 3) % 8] = 0;
        }
    }
    tarvi_data_binding_clear();
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    return 0;
}
