// Web HMI server, host side of its data: address texts bound to controller registers or to the
// loaded IEC application's variables, a cache of each bound item's last value, the read, write,
// subscribe and unsubscribe callbacks, and the poll that pushes changed values to the sessions.
// Everything runs on the web thread during its turn.
#pragma once

#include <cstddef>
#include <cstdint>

#include "web/tarvi_callbacks.h"

enum TarviDataType : uint8_t {
    TARVI_DT_INT32, TARVI_DT_INT16, TARVI_DT_INT8, TARVI_DT_UINT32, TARVI_DT_UINT16, TARVI_DT_UINT8,
    TARVI_DT_FLOAT32, TARVI_DT_LREAL64, TARVI_DT_CHAR, TARVI_DT_BOOL, TARVI_DT_TIME, TARVI_DT_COUNT
};
extern const char* const RegDataTypeName[TARVI_DT_COUNT];

constexpr uint32_t TARVI_VARIABLES = 4096;
// The change check reads a text item into an area of this many characters.
constexpr uint32_t TARVI_CHAR_MAX = 128;
constexpr size_t TARVI_ADDRESS_MAX = 255;

struct TarviVariable {
    char* address;  // shared with the name index; null while the record is free
    uint32_t number;
    uint32_t reference;  // register reference or IEC variable token
    uint8_t reg_type;
    uint8_t bit;
    uint8_t data_type;
    // 1 while the address names nothing in the running application: its subscription stays,
    // reads and writes answer "not found" until an application that has the name comes.
    uint8_t unbound;
    uint16_t width;  // bits; for CHAR the length in characters
    union {
        int32_t i32;
        uint32_t u32;
        float f;
        double d;
        uint8_t b;
        char* text;  // CHAR: width + 1 bytes
    } value;
    uint32_t stamp;
    int32_t status;
    TarviSubscriptionItem* item;
};

// 1 with the reference of register `number` (1-based) of `type`, and `bit` (1-16) added as an
// offset; 0 for an unknown type, a number outside its range or a bit outside 1-16.
int EtnRdsPlcReg_Adr(uint32_t* out, uint32_t type, uint32_t number, uint32_t bit);
// Binds an address text into a record: 1 done, 0 refused.
int tarvi_parse_parameterized_variable(const char* address, TarviVariable* record);

void tarvi_read_data_simple_cb(TarviRequestContext* ctx, TarviUser user, const char* address);
void tarvi_read_data_multi_cb(TarviRequestContext* ctx, TarviUser user, const char* const* addresses);
void tarvi_write_data_simple_cb(TarviRequestContext* ctx, TarviUser user, const char* address, const char* value,
                                uint32_t length);
void tarvi_write_data_multi_cb(TarviRequestContext* ctx, TarviUser user, const char* const* addresses,
                               const char* const* values, const uint32_t* lengths);
void tarvi_subscribe_data_cb(TarviSubscriptionItem* item, TarviUser user, const char* address, uint32_t* handle,
                             uint32_t* replace, int* error);
void tarvi_unsubscribe_data_cb(uint32_t handle, int* error);
// One bound item compared per call, in registration order; a change is pushed to its sessions.
void tarvi_automatic_update_variables();
// Registers the data callbacks with the server (after its start emptied the table).
void tarvi_data_binding_register();

// The bound items (tests and the fuzz target look at them).
int tarvi_get_variable_pointer_list_index(const char* address);
uint32_t tarvi_bound_variable_count();
const TarviVariable* tarvi_bound_variable(const char* address);
// Frees every record (the engine normally unsubscribes each at shutdown).
void tarvi_data_binding_clear();

// UTF-16 to UTF-8, the source and target moved on as far as converted: 0 done, 1 the source ends
// inside a surrogate pair, 2 the target is too small (the source stops before the character that
// did not fit), 3 a lone surrogate while `strict` (otherwise it is converted as it stands).
// Nothing calls it.
int ConvertUTF16toUTF8(const uint16_t** source_start, const uint16_t* source_end, uint8_t** target_start,
                       uint8_t* target_end, int strict);
