// Sessions of the web HMI server.
#pragma once

#include <cstddef>
#include <cstdint>

// Users logged in to the web HMI; the entries belong to the server, the count is read outside.
struct TarviLoginTable {
    uint8_t entries[152];
    uint32_t count;
};
static_assert(sizeof(TarviLoginTable) == 156 && offsetof(TarviLoginTable, count) == 152);

extern TarviLoginTable user_details_list;
