// What an MQTT payload plug-in sees of the controller: the slots it fills and reads and the
// callback table it is handed. Plug-ins are built apart from the firmware and read these records
// at fixed offsets, so every layout below is binding.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t MQTT_TOPIC_BYTES = 256;
constexpr uint32_t MQTT_PAYLOAD_BYTES = 4096;
constexpr uint32_t MQTT_PUBLISH_SLOTS = 128;
constexpr uint32_t MQTT_RECEIVE_SLOTS = 8;  // per subscription block
constexpr uint32_t MQTT_SUBSCRIPTIONS_MAX = 64;

// Publish slot states.
constexpr uint8_t MQTT_SLOT_READY = 1, MQTT_SLOT_SENT = 2, MQTT_SLOT_DONE = 3;
// Receive slot states.
constexpr uint8_t MQTT_RX_NEW = 1, MQTT_RX_TOO_LONG = 3;

struct MqttPublishSlot {
    char topic[MQTT_TOPIC_BYTES];
    uint8_t payload[MQTT_PAYLOAD_BYTES];
    uint32_t length;
    uint32_t qos;
    uint8_t retain;
    uint8_t state;
    uint8_t unused[2];
    uint32_t mid;
    uint32_t failures;
};
static_assert(sizeof(MqttPublishSlot) == 4372);
static_assert(offsetof(MqttPublishSlot, length) == 4352 && offsetof(MqttPublishSlot, state) == 4361 &&
              offsetof(MqttPublishSlot, mid) == 4364 && offsetof(MqttPublishSlot, failures) == 4368);

struct MqttReceiveSlot {
    char topic[MQTT_TOPIC_BYTES];
    uint8_t payload[MQTT_PAYLOAD_BYTES];
    uint32_t length;
    uint32_t qos;
    uint8_t retain;
    uint8_t state;
    uint8_t unused[2];
};
static_assert(sizeof(MqttReceiveSlot) == 4364);
static_assert(offsetof(MqttReceiveSlot, length) == 4352 && offsetof(MqttReceiveSlot, state) == 4361);

struct MqttSubscription {
    MqttReceiveSlot slots[MQTT_RECEIVE_SLOTS];
    char topic[MQTT_TOPIC_BYTES];  // filter, set by the plug-in
    uint32_t qos;
    uint32_t mid;
    uint32_t unused;
    uint32_t stamp;
    uint32_t count;  // messages stored in this block; the plug-in resets it when it empties them
};
static_assert(sizeof(MqttSubscription) == 35188);
static_assert(offsetof(MqttSubscription, topic) == 34912 && offsetof(MqttSubscription, qos) == 35168 &&
              offsetof(MqttSubscription, mid) == 35172 && offsetof(MqttSubscription, stamp) == 35180 &&
              offsetof(MqttSubscription, count) == 35184);

// The table handed to broker j's plug-in (entry j of dlLinkDpcConfigs). It lives only in the
// controller's memory, so it holds pointers.
struct DpcLinkConfig {
    const uint8_t* table;   // the MQTT table
    const uint8_t* broker;  // the broker's 184-byte record in it
    int (*plcRegGet)(void* dst, uint32_t ref, uint32_t bits);
    int (*plcRegSet)(uint32_t ref, const void* src, uint32_t bits);
    int (*checkTimeout)(uint32_t* stamp, uint32_t seconds);
    uint32_t one;
    const uint8_t* valtrixRuntime;
    const uint8_t* variablesEnumerated;
    int (*piecPlcRegSet)(uint32_t ref, uint32_t offset, const void* src, uint32_t bits);
    int (*piecPlcRegGet)(uint32_t ref, uint32_t offset, void* dst, uint32_t bits);
    uint8_t configured;
};

// The plug-in's exports.
using DlInitFn = void (*)(DpcLinkConfig* link);
using DlScanFn = void (*)(int broker_number, MqttPublishSlot* publish, MqttSubscription* receive);
using DlDeInitFn = void (*)();
