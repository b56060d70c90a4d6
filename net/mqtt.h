// MQTT: the downloaded MQTT table (up to eight brokers, their TLS files and payload plug-ins)
// and the connection manager that steps one state machine per broker through the Mosquitto
// client library, loaded at run time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "net/mqtt_dpc.h"

constexpr uint32_t MQTT_BROKERS_MAX = 8;
constexpr uint32_t MQTT_BROKER_RECORD_BYTES = 184;
constexpr uint32_t MQTT_TABLE_MIN = 16;
constexpr uint32_t MQTT_WILL_MAX = 1024;
constexpr uint32_t MQTT_TEXT = 256;
// Messages and subscribe acknowledgements the library's thread may hold for the main loop.
constexpr uint32_t MQTT_RX_QUEUE = 32;
constexpr uint32_t MQTT_ACK_QUEUE = 64;

// Broker states.
enum : uint8_t {
    MQTT_CREATE = 0, MQTT_DESTROY = 1, MQTT_CONFIGURE = 2, MQTT_CONNECT = 3, MQTT_DISCONNECT = 4,
    MQTT_START_LOOP = 5, MQTT_STOP_LOOP = 6, MQTT_PUBLISH = 7, MQTT_SUBSCRIBE = 8, MQTT_SUPERVISE = 10
};
// Next steps of the supervise state.
enum : uint8_t { MQTT_NEXT_CONNECTING = 1, MQTT_NEXT_DISCONNECTING = 2, MQTT_NEXT_CONNECTED = 3, MQTT_NEXT_RUNNING = 4 };

// Broker roles (flags bits 5-7).
constexpr uint8_t MQTT_ROLE_PUBLISH = 2, MQTT_ROLE_SUBSCRIBE = 3;

// A message the library handed over, held until the main loop stores it in a receive slot.
struct MqttQueuedMessage {
    char topic[MQTT_TOPIC_BYTES];
    uint8_t payload[MQTT_PAYLOAD_BYTES];
    uint32_t length;  // MQTT_PAYLOAD_BYTES or more: too long, not kept
    uint32_t qos;
    uint8_t retain;
};

// What the library's thread leaves for the main loop: received messages and subscribe
// acknowledgements, bounded and under one lock; a message with no room is dropped and counted.
struct MqttInbox {
    std::mutex lock;
    MqttQueuedMessage messages[MQTT_RX_QUEUE];
    uint32_t head, count;
    uint32_t acks[MQTT_ACK_QUEUE];
    uint32_t ack_count;
};

struct MqttBrokerConfig {
    // From the table.
    uint8_t configured, clean_session, will_enabled, sparkplug_will, will_retain, role, address_kind;
    uint8_t broker_number, payload_kind, tls_enabled, cert_kind;
    uint16_t port, subscriptions, reserved172;
    char connection_name[MQTT_TEXT], dotted[MQTT_TEXT], host_name[MQTT_TEXT], address[MQTT_TEXT];
    char user[MQTT_TEXT], password[MQTT_TEXT], client_id[MQTT_TEXT], will_topic[MQTT_TEXT];
    uint8_t will_payload[MQTT_WILL_MAX];
    uint32_t will_length, will_qos, keep_alive, protocol_version;
    char ca_file[MQTT_TEXT], cert_file[MQTT_TEXT], key_file[MQTT_TEXT], key_password[MQTT_TEXT];
    char tls_version[MQTT_TEXT], plugin[MQTT_TEXT];
    std::atomic<uint8_t> address_changed;

    // Connection state.
    uint8_t state, next_step, loop_started, reconfigure;
    std::atomic<uint8_t> connected;       // set and cleared by the library's callbacks
    std::atomic<uint8_t> connect_event;   // a connection was just made: supervise step 3
    std::atomic<uint8_t> lost_session;    // a clean session dropped: subscribe again
    void* mosq;
    // The TLS client context built from the table's files, the program's until the connect hands
    // it to the library (which then holds its own reference).
    void* tls_ctx;
    // The name the broker's certificate must carry, and (a host name) the one its hello names;
    // set before the client connects, read by the library's thread in each handshake after.
    char tls_name[MQTT_TEXT];
    uint32_t connect_time, disconnect_time, resolve_time;
    uint8_t resolve_failed;
    std::atomic<uint32_t> published, received;
    std::atomic<uint16_t> offline_queued;
    std::atomic<uint32_t> dropped;  // received messages that found no room
    uint32_t rx_block;              // subscription block that takes the next message
    uint8_t subscribed[MQTT_SUBSCRIPTIONS_MAX], pending[MQTT_SUBSCRIPTIONS_MAX];
    char key_password_buffer[128];
    MqttInbox inbox;
    MqttPublishSlot publish[MQTT_PUBLISH_SLOTS];
    MqttSubscription receive[MQTT_SUBSCRIPTIONS_MAX];
};

struct IiotConfig {
    uint8_t enable;
    uint8_t reconfigure;
    uint8_t lib_state;  // 0 not loaded, 1 unload requested, 2 loaded
    uint8_t brokers;
    uint8_t download_seen;
    uint8_t config_valid;
    uint32_t status_base;
    uint32_t table_check, table_size;
    MqttBrokerConfig broker[MQTT_BROKERS_MAX];
};

extern IiotConfig iiotConfig;
extern DpcLinkConfig dlLinkDpcConfigs[MQTT_BROKERS_MAX];
extern int configType;  // 3 full load (writes files and plug-ins), 2 refresh
extern int mosqErrno;

// Table, files, plug-ins and register access.
int readConfigNvram(int kind);
// Parses a table given as bytes (readConfigNvram's work on mqtt_tbl's data).
int MqttParseTable(std::span<const uint8_t> table, int kind);
int dlInitialize();
void dlCloseAll();
void remExistDpcLibs();
int createFile(const char* path, const void* data, uint32_t length);
int checkTimeout(uint32_t* stamp, uint32_t seconds);
int setPlcReg(uint32_t ref, uint32_t value, uint32_t bits);
int updateValtrixRegInfo(uint32_t* ref, uint32_t offset, uint32_t bits);
int piecPlcRegGet(uint32_t ref, uint32_t offset, void* dst, uint32_t bits);
int piecPlcRegSet(uint32_t ref, uint32_t offset, const void* src, uint32_t bits);
// The plug-in's exports of broker j, null when it is not loaded.
struct DpcPlugin {
    void* module;
    DlInitFn init;
    DlScanFn scanFirst, scan;
    DlDeInitFn deInit;
};
extern DpcPlugin dpcPlugins[MQTT_BROKERS_MAX];
// Board path of broker j's plug-in image: in a private directory below "/dev/shm".
void MqttPluginPath(uint32_t j, char* out, size_t size);

// Connection manager.
int mqttStateLoop();
int dynamicLibInit();
int setMqttStatusReg(uint32_t offset, uint32_t value, uint32_t bits);
// One broker's step (used by mqttStateLoop, and by tests with a library stand-in).
void MqttBrokerStep(uint32_t j);
// Unsubscribes subscription k of the broker (1 done; its subscribed and pending flags cleared),
// and hands the library the broker record as the user data of its callbacks again.
int mqttClientUnsubscribe(MqttBrokerConfig& b, uint32_t k);
int mqttClientUpdateObj(MqttBrokerConfig& b);
// Stores what the library's thread left for broker j in its receive blocks and flags.
void MqttDrainInbox(MqttBrokerConfig& b);
// The library's callbacks (user data: the broker record).
void connectCallback(void* mosq, void* obj, int result);
void disconnectCallback(void* mosq, void* obj, int reason);
void publishCallback(void* mosq, void* obj, int mid);
void subscribeCallback(void* mosq, void* obj, int mid, int count, const int* granted);
struct MosqMessage;
void messageCallback(void* mosq, void* obj, const MosqMessage* message);
int tlsPwdCallback(char* buf, int size, int rwflag, void* userdata);

// The client library's functions, looked up by dynamicLibInit (tests may install stand-ins).
struct MosqApi {
    void* lib;
    int (*unsubscribe)(void*, int*, const char*);
    int (*subscribe)(void*, int*, const char*, int);
    const char* (*strerror)(int);
    int (*disconnect)(void*);
    int (*publish)(void*, int*, const char*, int, const void*, int, bool);
    int (*loop_stop)(void*, bool);
    void (*destroy)(void*);
    int (*lib_cleanup)();
    int (*lib_init)();
    int (*reconnect_async)(void*);
    void* (*create)(const char*, bool, void*);
    void (*connect_callback_set)(void*, void (*)(void*, void*, int));
    void (*log_callback_set)(void*, void (*)(void*, void*, int, const char*));
    void (*disconnect_callback_set)(void*, void (*)(void*, void*, int));
    void (*publish_callback_set)(void*, void (*)(void*, void*, int));
    int (*will_set)(void*, const char*, int, const void*, int, bool);
    int (*opts_set)(void*, int, void*);
    int (*connect_async)(void*, const char*, int, int);
    int (*tls_insecure_set)(void*, bool);
    int (*username_pw_set)(void*, const char*, const char*);
    void (*message_callback_set)(void*, void (*)(void*, void*, const MosqMessage*));
    void (*subscribe_callback_set)(void*, void (*)(void*, void*, int, int, const int*));
    int (*tls_opts_set)(void*, int, const char*, const char*);
    int (*tls_set)(void*, const char*, const char*, const char*, const char*, int (*)(char*, int, int, void*));
    int (*loop_start)(void*);
    void (*message_free)(MosqMessage**);
    void (*user_data_set)(void*, void*);
    int (*max_inflight_messages_set)(void*, unsigned);
    // For the program's own TLS context: whether the library may add its defaults to it.
    int (*int_option)(void*, int, int);
};
extern MosqApi mosqApi;

// The library's message record.
struct MosqMessage {
    int mid;
    char* topic;
    void* payload;
    int payloadlen;
    int qos;
    bool retain;
};
