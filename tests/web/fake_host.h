// A host for the web HMI server's data methods outside the controller: integer values at the
// addresses "%R1" up to "%R<count>" (any other address is unknown, 301); a write changes a value
// and reports it to the sessions that subscribe it. Used by the web test tool, the fuzz target
// and the benchmark.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "web/tarvi_callbacks.h"
#include "web/tarvi_engine_subscription.h"

namespace fakehost {

struct State {
    uint32_t count = 64;
    uint32_t replace = 0;
    std::map<std::string, int32_t> values;
    std::map<uint32_t, TarviSubscriptionItem*> handles;
    uint32_t next_handle = 1;
};
inline State& S()
{
    static State s;
    return s;
}

inline bool Known(const char* address, int32_t** value)
{
    if (std::strncmp(address, "%R", 2) != 0)
        return false;
    char* end = nullptr;
    const long n = std::strtol(address + 2, &end, 10);
    if (!end || *end || n < 1 || n > static_cast<long>(S().count))
        return false;
    *value = &S().values[address];
    return true;
}

inline void Notify(TarviSubscriptionItem* item, int32_t v)
{
    TarviValue value {};
    value.type = TARVI_VALUE_I32;
    value.payload.i32 = v;
    const TarviTimestamp stamp {1700000000, 0};
    tarvi_data_notify(item, &value, &stamp, 0, nullptr, nullptr);
}

inline void Read(TarviRequestContext* ctx, TarviUser, const char* address)
{
    int32_t* v = nullptr;
    if (!Known(address, &v)) {
        tarvi_data_read_return(ctx, nullptr, nullptr, 0, nullptr, nullptr, 301);
        return;
    }
    TarviValue value {};
    value.type = TARVI_VALUE_I32;
    value.payload.i32 = *v;
    tarvi_data_read_return(ctx, &value, nullptr, 0, nullptr, nullptr, 0);
}

inline void ReadMulti(TarviRequestContext* ctx, TarviUser user, const char* const* list)
{
    for (size_t i = 0; list[i]; ++i)
        Read(ctx, user, list[i]);
}

// The host changes a value: every item that watches the address reports it.
inline void Change(const char* address, int32_t v)
{
    int32_t* slot = nullptr;
    if (!Known(address, &slot))
        return;
    *slot = v;
    for (const auto& [handle, item] : S().handles)
        if (std::strcmp(item->address, address) == 0)
            Notify(item, v);
}

inline void WriteMulti(TarviRequestContext* ctx, TarviUser, const char* const* addresses, const char* const* values,
                       const uint32_t*)
{
    for (size_t i = 0; addresses[i]; ++i) {
        int32_t* slot = nullptr;
        const bool known = Known(addresses[i], &slot);
        tarvi_data_write_return(ctx, known ? 0 : 301);
        if (known)
            Change(addresses[i], static_cast<int32_t>(std::strtol(values[i], nullptr, 10)));
    }
}

inline void Subscribe(TarviSubscriptionItem* item, TarviUser, const char* address, uint32_t* handle,
                      uint32_t* replace, int* error)
{
    int32_t* v = nullptr;
    if (!Known(address, &v)) {
        *error = 301;
        return;
    }
    *handle = S().next_handle++;
    *replace = S().replace;
    S().handles[*handle] = item;
    *error = 0;
    Notify(item, *v);
}

inline void Unsubscribe(uint32_t handle, int* error) { *error = S().handles.erase(handle) ? 0 : 460; }

inline void UserInfo(TarviRequestContext* ctx, TarviUser, const char*)
{
    static const char* const rights[] = {"Right0", nullptr};
    tarvi_user_info_return(ctx, rights, nullptr, nullptr);
}

// Registers the host's slots (after the server's start emptied the table).
inline void Install(uint32_t count, uint32_t replace)
{
    S() = State {};
    S().count = count;
    S().replace = replace;
    // The server reads a value it already has through the single-value slot first: the
    // controller's may be there, and knows none of these addresses.
    tarvi_server_set_basic_callbacks_simple(nullptr, nullptr);
    tarvi_server_set_basic_callbacks_multi(ReadMulti, WriteMulti);
    tarvi_server_set_advanced_callbacks(Subscribe, Unsubscribe);
    tarvi_server_set_auth_callbacks(nullptr, nullptr, UserInfo, nullptr);
}

}  // namespace fakehost
