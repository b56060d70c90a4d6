// The MQTT connection manager: one state machine per broker, stepped once per main-loop pass,
// over the Mosquitto client library. The library's network threads touch only atomics and the
// broker's inbox; everything else, the receive slots included, belongs to the main loop.
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "board/board.h"
#include "board/board_ssl.h"
#include "core/pgm_port.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "iec/vm/t5vm.h"
#include "net/dns.h"
#include "net/mqtt.h"

MosqApi mosqApi;
int mosqErrno;

namespace {

// The library's option numbers and its TLS error code.
constexpr int kOptProtocolVersion = 1, kOptSslCtx = 2, kOptSslCtxWithDefaults = 3;
constexpr int kErrTls = 8;
constexpr uint32_t kConnectSeconds = 20, kDisconnectSeconds = 10, kSubscribeSeconds = 30;
// A name that does not resolve is asked again after this pause rather than in every pass.
constexpr uint32_t kResolveRetrySeconds = 5;
constexpr uint16_t kOfflineQueueMax = 1023;
constexpr unsigned kMaxInflight = 1024;
// Status block bit offsets.
constexpr uint32_t S_CONNECTED = 3, S_PUBLISHED = 16, S_RECEIVED = 48, S_BROKER = 80, S_BROKER_STEP = 96;

bool g_lib_failed;      // loading failed: not tried again until the next table
int g_resolver = -1;    // broker whose name the resolver is working on (one at a time)
int g_last_result;

MqttBrokerConfig& Of(void* obj) { return *static_cast<MqttBrokerConfig*>(obj); }
uint32_t Index(const MqttBrokerConfig& b) { return static_cast<uint32_t>(&b - iiotConfig.broker); }

void ConnectedBit(const MqttBrokerConfig& b, uint32_t on) { g_last_result = setMqttStatusReg(S_CONNECTED + Index(b), on, 1); }

void Supervise(MqttBrokerConfig& b, uint8_t next)
{
    b.state = MQTT_SUPERVISE;
    b.next_step = next;
}

// ---- client wrappers ----

int mqttLibInit() { return (mosqErrno = mosqApi.lib_init()) == 0; }
int mqttLibDeinit() { return (mosqErrno = mosqApi.lib_cleanup()) == 0; }

int mqttClientInit(MqttBrokerConfig& b)
{
    b.mosq = mosqApi.create(b.client_id[0] ? b.client_id : nullptr, b.clean_session != 0, &b);
    if (!b.mosq)
        return 0;
    mosqApi.connect_callback_set(b.mosq, connectCallback);
    mosqApi.log_callback_set(b.mosq, [](void*, void*, int, const char*) {});
    mosqApi.disconnect_callback_set(b.mosq, disconnectCallback);
    if (b.role != MQTT_ROLE_SUBSCRIBE)
        mosqApi.publish_callback_set(b.mosq, publishCallback);
    if (b.role != MQTT_ROLE_PUBLISH) {
        mosqApi.message_callback_set(b.mosq, messageCallback);
        mosqApi.subscribe_callback_set(b.mosq, subscribeCallback);
    }
    return 1;
}

void FreeTlsContext(MqttBrokerConfig& b)
{
    const BoardSsl* ssl = nullptr;
    if (b.tls_ctx && Board_SslLoad(&ssl) == BOARD_SSL_OK)
        ssl->SSL_CTX_free(b.tls_ctx);
    b.tls_ctx = nullptr;
}

long TlsVersion(const char* text)
{
    if (std::strcmp(text, "tlsv1") == 0)
        return TLS1_VERSION_;
    if (std::strcmp(text, "tlsv1.1") == 0)
        return TLS1_1_VERSION_;
    return TLS1_2_VERSION_;
}

// The broker's TLS settings in a context of the program's own rather than the library's: the
// library would check the certificate against the text it connects to, which is the address
// resolved here, and a broker reached by name has a certificate that names only its name.
bool BuildTlsContext(MqttBrokerConfig& b)
{
    FreeTlsContext(b);
    const BoardSsl* ssl = nullptr;
    if (Board_SslLoad(&ssl) != BOARD_SSL_OK || !(b.tls_ctx = ssl->SSL_CTX_new(ssl->TLS_client_method())))
        return false;
    void* ctx = b.tls_ctx;
    // The table names one version: the broker gets that one.
    const long version = TlsVersion(b.tls_version);
    ssl->SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION_, version, nullptr);
    ssl->SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MAX_PROTO_VERSION_, version, nullptr);
    ssl->SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER_, nullptr);
    // Without a CA of its own the broker's chain is checked against the system's CAs.
    bool ok = (b.ca_file[0] ? ssl->SSL_CTX_load_verify_locations(ctx, b.ca_file, nullptr)
                            : ssl->SSL_CTX_set_default_verify_paths(ctx)) == 1;
    if (ok && b.cert_kind == 2) {
        const size_t n = std::min(std::strlen(b.key_password), sizeof b.key_password_buffer - 1);
        std::memcpy(b.key_password_buffer, b.key_password, n);
        b.key_password_buffer[n] = 0;
        ssl->SSL_CTX_set_default_passwd_cb(ctx, tlsPwdCallback);
        ssl->SSL_CTX_set_default_passwd_cb_userdata(ctx, b.mosq);
        ok = ssl->SSL_CTX_use_certificate_chain_file(ctx, b.cert_file) == 1 &&
             ssl->SSL_CTX_use_PrivateKey_file(ctx, b.key_file, SSL_FILETYPE_PEM_) == 1 &&
             ssl->SSL_CTX_check_private_key(ctx) == 1;
    }
    if (!ok) {
        // What the library queued about the files would mislead its next caller on this thread.
        if (ssl->ERR_clear_error)
            ssl->ERR_clear_error();
        FreeTlsContext(b);
    }
    return ok;
}

// At the start of each handshake, on the library's thread: the hello names the broker by its
// host name (the library would name the address it connects to, which a server that keeps one
// certificate per name cannot match).
void NameInHello(const void* conn, int where, int)
{
    const BoardSsl* ssl = nullptr;
    if (!(where & SSL_CB_HANDSHAKE_START_) || Board_SslLoad(&ssl) != BOARD_SSL_OK)
        return;
    if (auto* name = static_cast<char*>(ssl->SSL_CTX_get_ex_data(ssl->SSL_get_SSL_CTX(conn), 0)))
        ssl->SSL_ctrl(const_cast<void*>(conn), SSL_CTRL_SET_TLSEXT_HOSTNAME_, TLSEXT_NAMETYPE_host_name_, name);
}

// Just before the connect, when the address is final: the certificate must name the broker as
// the table gives it (its host name, or the address), and the library takes the context as it
// stands, adding none of its defaults (whose check would be against the address again).
bool HandTlsContext(MqttBrokerConfig& b, const char* host)
{
    const BoardSsl* ssl = nullptr;
    Board_SslLoad(&ssl);
    const bool by_name = b.address_kind == 2 || b.address_kind == 4;
    std::snprintf(b.tls_name, sizeof b.tls_name, "%s", by_name ? b.host_name : host);
    mosqErrno = kErrTls;
    bool ok = Board_SslExpectPeer(ssl, ssl ? ssl->SSL_CTX_get0_param(b.tls_ctx) : nullptr, b.tls_name) == 1;
    in_addr literal {};
    if (ok && by_name && inet_pton(AF_INET, b.tls_name, &literal) != 1) {
        ok = ssl->SSL_CTX_set_ex_data(b.tls_ctx, 0, b.tls_name) == 1;
        ssl->SSL_CTX_set_info_callback(b.tls_ctx, NameInHello);
    }
    ok = ok && (mosqErrno = mosqApi.opts_set(b.mosq, kOptSslCtx, b.tls_ctx)) == 0 &&
         (mosqErrno = mosqApi.int_option(b.mosq, kOptSslCtxWithDefaults, 0)) == 0;
    // The library keeps a reference of its own to a context it took.
    FreeTlsContext(b);
    return ok;
}

int mqttClientSetCofig(MqttBrokerConfig& b)
{
    // A user name goes to the broker with its password, or alone when there is none.
    if (b.user[0] && (mosqErrno = mosqApi.username_pw_set(b.mosq, b.user, b.password[0] ? b.password : nullptr)))
        return 0;
    if (b.tls_enabled && !BuildTlsContext(b)) {
        mosqErrno = kErrTls;
        return 0;
    }
    if (b.will_enabled &&
        (mosqErrno = mosqApi.will_set(b.mosq, b.will_topic, static_cast<int>(b.will_length), b.will_payload,
                                      static_cast<int>(b.will_qos), b.will_retain != 0)))
        return 0;
    if ((mosqErrno = mosqApi.max_inflight_messages_set(b.mosq, kMaxInflight)))
        return 0;
    int version = static_cast<int>(b.protocol_version);
    return (mosqErrno = mosqApi.opts_set(b.mosq, kOptProtocolVersion, &version)) == 0;
}

int mqttClientConnect(MqttBrokerConfig& b, const char* host)
{
    if (b.connected)
        return (mosqErrno = mosqApi.reconnect_async(b.mosq)) == 0;
    // Never in clear to a broker that wants TLS: a client without its context is made anew.
    if (b.tls_enabled && !b.tls_ctx) {
        mosqErrno = kErrTls;
        return 0;
    }
    if (b.tls_ctx && !HandTlsContext(b, host))
        return 0;
    return (mosqErrno = mosqApi.connect_async(b.mosq, host, b.port, static_cast<int>(b.keep_alive))) == 0;
}

int mqttClientStart(MqttBrokerConfig& b) { return (mosqErrno = mosqApi.loop_start(b.mosq)) == 0; }

void mqttClientStop(MqttBrokerConfig& b) { mosqErrno = mosqApi.loop_stop(b.mosq, true); }

void mqttClientDestroy(MqttBrokerConfig& b)
{
    if (b.mosq)
        mosqApi.destroy(b.mosq);
    b.mosq = nullptr;
    FreeTlsContext(b);
}

int mqttClientPublish(MqttBrokerConfig& b, MqttPublishSlot& s)
{
    const bool connected = b.connected;
    if (!connected && s.qos == 0)
        return 1;
    int mid = 0;
    const uint32_t length = std::min(s.length, MQTT_PAYLOAD_BYTES);
    s.topic[MQTT_TOPIC_BYTES - 1] = 0;
    mosqErrno = mosqApi.publish(b.mosq, &mid, s.topic, static_cast<int>(length), s.payload,
                                static_cast<int>(std::min<uint32_t>(s.qos, 2)), s.retain != 0);
    s.mid = static_cast<uint32_t>(mid);
    if (!connected) {
        s.state = MQTT_SLOT_SENT;
        ++b.offline_queued;
        return 1;
    }
    if (mosqErrno) {
        ++s.failures;
        return 0;
    }
    s.state = MQTT_SLOT_SENT;
    ++b.published;
    return 1;
}

int mqttClientSubscribe(MqttBrokerConfig& b, uint32_t k)
{
    MqttSubscription& s = b.receive[k];
    int mid = 0;
    s.topic[MQTT_TOPIC_BYTES - 1] = 0;
    mosqErrno = mosqApi.subscribe(b.mosq, &mid, s.topic, static_cast<int>(std::min<uint32_t>(s.qos, 2)));
    s.mid = static_cast<uint32_t>(mid);
    if (mosqErrno)
        return 0;
    b.pending[k] = 1;
    return 1;
}

}  // namespace

int mqttClientUnsubscribe(MqttBrokerConfig& b, uint32_t k)
{
    if (!b.mosq || k >= b.subscriptions)
        return 0;
    MqttSubscription& s = b.receive[k];
    int mid = 0;
    s.topic[MQTT_TOPIC_BYTES - 1] = 0;
    if ((mosqErrno = mosqApi.unsubscribe(b.mosq, &mid, s.topic)) != 0)
        return 0;
    b.subscribed[k] = b.pending[k] = 0;
    return 1;
}

int mqttClientUpdateObj(MqttBrokerConfig& b)
{
    if (!b.mosq)
        return 0;
    mosqApi.user_data_set(b.mosq, &b);
    return 1;
}

namespace {

// ---- states ----

void CallPlugin(MqttBrokerConfig& b, bool first)
{
    const DpcPlugin& p = dpcPlugins[Index(b)];
    if (DlScanFn f = first ? p.scanFirst : p.scan)
        f(b.broker_number, b.publish, b.receive);
}

// Address to connect to, once known: 1 ready in host, 0 still resolving or waiting, -1 failed.
int Resolve(MqttBrokerConfig& b, const char* (&host))
{
    const int j = static_cast<int>(Index(b));
    if (b.address_kind != 2 && b.address_kind != 4) {
        // An address register not yet written reads 0.0.0.0, which is this host itself.
        host = b.address;
        return b.address[0] && std::strcmp(b.address, "0.0.0.0") != 0 ? 1 : 0;
    }
    if (b.resolve_failed && !checkTimeout(&b.resolve_time, kResolveRetrySeconds))
        return 0;
    if (g_resolver >= 0 && g_resolver != j)
        return 0;
    g_resolver = j;
    char result[MQTT_TEXT] = "0.0.0.0";
    const int r = dnsResolve(b.host_name, result);
    if (r > 0)
        return 0;
    g_resolver = -1;
    if (r < 0) {
        // Never on to a guessed address: the credentials would go to whoever answers there.
        if (!b.resolve_failed)
            std::printf("MQTT broker %u: cannot resolve %s (%d)\n", j, b.host_name, r);
        b.resolve_failed = 1;
        checkTimeout(&b.resolve_time, 0);
        return -1;
    }
    b.resolve_failed = 0;
    std::snprintf(b.dotted, MQTT_TEXT, "%s", result);
    // Handing the library the name would have it resolve the name again, blocking the scan: it
    // gets the address, and the TLS context the name to check the certificate against.
    host = b.dotted;
    return 1;
}

void StepConnect(MqttBrokerConfig& b)
{
    if (!iiotConfig.enable) {
        if (g_resolver == static_cast<int>(Index(b)))
            return;  // the resolver finishes its exchange first
        b.state = MQTT_DESTROY;
        return;
    }
    const char* host = nullptr;
    if (Resolve(b, host) <= 0)
        return;
    if (!mqttClientConnect(b, host)) {
        b.loop_started = 0;
        b.state = MQTT_DESTROY;
        return;
    }
    checkTimeout(&b.connect_time, 0);
    if (b.loop_started)
        Supervise(b, MQTT_NEXT_CONNECTING);
    else
        b.state = MQTT_START_LOOP;
}

void StepPublish(MqttBrokerConfig& b)
{
    for (MqttPublishSlot& s : b.publish) {
        if (s.state != MQTT_SLOT_READY || !s.topic[0])
            continue;
        if (b.connected || b.offline_queued <= kOfflineQueueMax)
            mqttClientPublish(b, s);
    }
    b.state = MQTT_SUBSCRIBE;
}

void StepSubscribe(MqttBrokerConfig& b)
{
    for (uint32_t k = 0; k < b.subscriptions && b.connected; ++k)
        if (!b.subscribed[k] && !b.pending[k] && b.receive[k].topic[0] && mqttClientSubscribe(b, k))
            checkTimeout(&b.receive[k].stamp, 0);
    Supervise(b, MQTT_NEXT_RUNNING);
}

void SuperviseRunning(MqttBrokerConfig& b)
{
    if (b.connected) {
        if (iiotConfig.reconfigure)
            b.reconfigure = 1;
        if (!iiotConfig.enable || b.reconfigure || b.address_changed) {
            b.reconfigure = 0;
            b.state = MQTT_DISCONNECT;
            return;
        }
        if (b.role == 1 || b.role == MQTT_ROLE_SUBSCRIBE)
            for (uint32_t k = 0; k < b.subscriptions; ++k)
                if (b.pending[k] && checkTimeout(&b.receive[k].stamp, kSubscribeSeconds))
                    b.pending[k] = 0;
        for (MqttPublishSlot& s : b.publish)
            if (s.state == MQTT_SLOT_SENT || s.failures > 2) {
                s.state = MQTT_SLOT_DONE;
                s.failures = 0;
            }
        CallPlugin(b, false);
        ConnectedBit(b, 1);
        b.state = MQTT_PUBLISH;
        b.next_step = MQTT_NEXT_RUNNING;
        return;
    }
    ConnectedBit(b, 0);
    // The library would go on reconnecting with the old configuration and address by itself.
    if (iiotConfig.reconfigure)
        b.reconfigure = 1;
    if (b.loop_started && (b.reconfigure || b.address_changed)) {
        b.reconfigure = 0;
        b.address_changed = 0;
        b.state = MQTT_STOP_LOOP;
        return;
    }
    if (iiotConfig.enable) {
        if (b.loop_started) {
            CallPlugin(b, false);
            b.state = MQTT_PUBLISH;
            b.next_step = MQTT_NEXT_RUNNING;
        } else {
            // The new client is made from the configuration as it stands now: a reconfigure
            // or address change noted before would only drop its first session.
            b.reconfigure = 0;
            b.address_changed = 0;
            b.state = MQTT_CREATE;
        }
    } else if (b.loop_started) {
        b.state = MQTT_STOP_LOOP;
    }
}

void StepSupervise(MqttBrokerConfig& b)
{
    switch (b.next_step) {
    case MQTT_NEXT_CONNECTING:
        if (!b.connected && checkTimeout(&b.connect_time, kConnectSeconds))
            b.state = MQTT_DISCONNECT;
        break;
    case MQTT_NEXT_DISCONNECTING:
        if (checkTimeout(&b.disconnect_time, kDisconnectSeconds)) {
            ConnectedBit(b, 0);
            b.state = MQTT_STOP_LOOP;
        } else if (!b.connected) {
            ConnectedBit(b, 0);
            b.address_changed = 0;
            b.state = MQTT_STOP_LOOP;
        }
        break;
    case MQTT_NEXT_CONNECTED:
        ConnectedBit(b, 1);
        CallPlugin(b, true);
        b.state = MQTT_PUBLISH;
        b.next_step = MQTT_NEXT_RUNNING;
        break;
    case MQTT_NEXT_RUNNING:
        SuperviseRunning(b);
        break;
    default:
        b.next_step = MQTT_NEXT_RUNNING;
        break;
    }
}

// Next free slot of the receive blocks from the current one on, or false when every block is
// full (the plug-in has not emptied them) or there are none.
bool RoomFor(MqttBrokerConfig& b, uint32_t& k)
{
    for (uint32_t n = 0; n < b.subscriptions; ++n) {
        k = (b.rx_block + n) % b.subscriptions;
        if (b.receive[k].count < MQTT_RECEIVE_SLOTS)
            return true;
    }
    return false;
}

void Store(MqttBrokerConfig& b, const MqttQueuedMessage& m)
{
    uint32_t k = 0;
    if (!RoomFor(b, k)) {
        ++b.dropped;
        return;
    }
    MqttSubscription& block = b.receive[k];
    MqttReceiveSlot& slot = block.slots[block.count];
    std::memset(slot.topic, 0, sizeof slot.topic);
    std::memcpy(slot.topic, m.topic, MQTT_TOPIC_BYTES - 1);
    std::memset(slot.payload, 0, sizeof slot.payload);
    if (m.length < MQTT_PAYLOAD_BYTES) {
        std::memcpy(slot.payload, m.payload, m.length);
        slot.length = m.length;
        slot.qos = m.qos;
        slot.retain = m.retain;
        slot.state = MQTT_RX_NEW;
    } else {
        slot.length = 0;
        slot.state = MQTT_RX_TOO_LONG;
    }
    if (++block.count >= MQTT_RECEIVE_SLOTS)
        b.rx_block = (k + 1) % b.subscriptions;
    else
        b.rx_block = k;
}

void Step(MqttBrokerConfig& b)
{
    const uint32_t j = Index(b);
    switch (b.state) {
    case MQTT_CREATE:
        if (dpcPlugins[j].init)
            dpcPlugins[j].init(&dlLinkDpcConfigs[j]);
        if (mqttClientInit(b))
            b.state = MQTT_CONFIGURE;
        else
            Supervise(b, MQTT_NEXT_RUNNING);
        break;
    case MQTT_DESTROY:
        if (b.loop_started) {
            mqttClientStop(b);
            b.loop_started = 0;
        }
        mqttClientDestroy(b);
        b.connected = 0;
        Supervise(b, MQTT_NEXT_RUNNING);
        break;
    case MQTT_CONFIGURE:
        if (mqttClientSetCofig(b))
            b.state = MQTT_CONNECT;
        break;
    case MQTT_CONNECT:
        StepConnect(b);
        break;
    case MQTT_DISCONNECT:
        mosqErrno = b.mosq ? mosqApi.disconnect(b.mosq) : 0;
        checkTimeout(&b.disconnect_time, 0);
        Supervise(b, MQTT_NEXT_DISCONNECTING);
        break;
    case MQTT_START_LOOP:
        if (mqttClientStart(b)) {
            b.loop_started = 1;
            Supervise(b, MQTT_NEXT_CONNECTING);
        } else {
            b.loop_started = 0;
            b.state = MQTT_DESTROY;
        }
        break;
    case MQTT_STOP_LOOP:
        if (b.mosq)
            mqttClientStop(b);
        b.loop_started = 0;
        b.state = MQTT_DESTROY;
        break;
    case MQTT_PUBLISH:
        StepPublish(b);
        break;
    case MQTT_SUBSCRIBE:
        StepSubscribe(b);
        break;
    default:
        b.state = MQTT_SUPERVISE;
        StepSupervise(b);
        break;
    }
}

bool LoadLibrary()
{
    std::string why;
    void* lib = Board_LoadLibrary("libmosquitto.so", &why);
    // The runtime package ships only the versioned name; the plain one comes with the headers.
    if (!lib)
        lib = Board_LoadLibrary("libmosquitto.so.1", &why);
    if (!lib) {
        std::printf("dynamicLibInit(): Cannot load MQTT library : %s\n", why.c_str());
        return false;
    }
    MosqApi api {};
    api.lib = lib;
    struct {
        const char* name;
        void** slot;
    } const names[] = {
#define MOSQ_FN(field, name) {name, reinterpret_cast<void**>(&api.field)}
        MOSQ_FN(unsubscribe, "mosquitto_unsubscribe"), MOSQ_FN(subscribe, "mosquitto_subscribe"),
        MOSQ_FN(strerror, "mosquitto_strerror"), MOSQ_FN(disconnect, "mosquitto_disconnect"),
        MOSQ_FN(publish, "mosquitto_publish"), MOSQ_FN(loop_stop, "mosquitto_loop_stop"),
        MOSQ_FN(destroy, "mosquitto_destroy"), MOSQ_FN(lib_cleanup, "mosquitto_lib_cleanup"),
        MOSQ_FN(lib_init, "mosquitto_lib_init"), MOSQ_FN(reconnect_async, "mosquitto_reconnect_async"),
        MOSQ_FN(create, "mosquitto_new"), MOSQ_FN(connect_callback_set, "mosquitto_connect_callback_set"),
        MOSQ_FN(log_callback_set, "mosquitto_log_callback_set"),
        MOSQ_FN(disconnect_callback_set, "mosquitto_disconnect_callback_set"),
        MOSQ_FN(publish_callback_set, "mosquitto_publish_callback_set"), MOSQ_FN(will_set, "mosquitto_will_set"),
        MOSQ_FN(opts_set, "mosquitto_opts_set"), MOSQ_FN(connect_async, "mosquitto_connect_async"),
        MOSQ_FN(tls_insecure_set, "mosquitto_tls_insecure_set"),
        MOSQ_FN(username_pw_set, "mosquitto_username_pw_set"),
        MOSQ_FN(message_callback_set, "mosquitto_message_callback_set"),
        MOSQ_FN(subscribe_callback_set, "mosquitto_subscribe_callback_set"),
        MOSQ_FN(tls_opts_set, "mosquitto_tls_opts_set"), MOSQ_FN(tls_set, "mosquitto_tls_set"),
        MOSQ_FN(loop_start, "mosquitto_loop_start"), MOSQ_FN(message_free, "mosquitto_message_free"),
        MOSQ_FN(user_data_set, "mosquitto_user_data_set"),
        MOSQ_FN(max_inflight_messages_set, "mosquitto_max_inflight_messages_set"),
        MOSQ_FN(int_option, "mosquitto_int_option"),
#undef MOSQ_FN
    };
    for (const auto& n : names)
        if (!(*n.slot = Board_ModuleSymbol(lib, n.name))) {
            std::printf("dynamicLibInit(): Cannot find MQTT '%s' method in the DLL : %s\n", n.name, Board_LoaderError());
            Board_UnloadModule(lib);
            return false;
        }
    mosqApi = api;
    return true;
}

void WriteStatus()
{
    uint32_t published = 0, received = 0;
    for (uint32_t j = 0; j < iiotConfig.brokers; ++j) {
        const MqttBrokerConfig& b = iiotConfig.broker[j];
        const uint32_t at = S_BROKER + S_BROKER_STEP * j;
        published += b.published;
        received += b.received;
        setMqttStatusReg(at, b.published, 32);
        setMqttStatusReg(at + 32, b.received, 32);
        g_last_result = setMqttStatusReg(at + 64, b.offline_queued, 32);
    }
    setMqttStatusReg(S_PUBLISHED, published, 32);
    g_last_result = setMqttStatusReg(S_RECEIVED, received, 32);
}

// What the old table's plug-in left: the new one sets its own topics and slots.
void ForgetSlots(MqttBrokerConfig& b)
{
    for (uint32_t k = 0; k < MQTT_SUBSCRIPTIONS_MAX; ++k) {
        b.receive[k].topic[0] = 0;
        b.receive[k].count = 0;
        b.subscribed[k] = b.pending[k] = 0;
    }
    for (MqttPublishSlot& s : b.publish)
        s.state = 0;
    b.rx_block = 0;
}

// A broker the new table no longer names.
void TakeDown(MqttBrokerConfig& b)
{
    if (b.mosq) {
        mosqApi.disconnect(b.mosq);
        if (b.loop_started)
            mqttClientStop(b);
        mqttClientDestroy(b);
    }
    b.loop_started = 0;
    b.connected = 0;
    b.state = MQTT_CREATE;
    ConnectedBit(b, 0);
}

// A new table: plug-ins closed and removed, every broker rebuilt from the next full parse.
void NewTable()
{
    dlCloseAll();
    remExistDpcLibs();
    iiotConfig.download_seen = 0;
    iiotConfig.reconfigure = 1;
    configType = 3;
    g_lib_failed = false;
}

}  // namespace

void MqttDrainInbox(MqttBrokerConfig& b)
{
    if (b.connect_event && b.state == MQTT_SUPERVISE) {
        b.connect_event = 0;
        // A connection that arrives while the broker is taken down is not announced.
        if (b.next_step != MQTT_NEXT_DISCONNECTING)
            b.next_step = MQTT_NEXT_CONNECTED;
    }
    if (b.lost_session.exchange(0))
        for (uint32_t k = 0; k < MQTT_SUBSCRIPTIONS_MAX; ++k)
            b.subscribed[k] = b.pending[k] = 0;
    std::lock_guard<std::mutex> hold(b.inbox.lock);
    for (uint32_t a = 0; a < b.inbox.ack_count; ++a)
        for (uint32_t k = 0; k < b.subscriptions; ++k)
            if (b.pending[k] && b.receive[k].mid == b.inbox.acks[a]) {
                b.subscribed[k] = 1;
                b.pending[k] = 0;
                break;
            }
    b.inbox.ack_count = 0;
    for (; b.inbox.count; --b.inbox.count) {
        Store(b, b.inbox.messages[b.inbox.head]);
        b.inbox.head = (b.inbox.head + 1) % MQTT_RX_QUEUE;
    }
}

void MqttBrokerStep(uint32_t j)
{
    MqttBrokerConfig& b = iiotConfig.broker[j];
    MqttDrainInbox(b);
    Step(b);
}

int dynamicLibInit() { return LoadLibrary() ? 1 : 0; }

int setMqttStatusReg(uint32_t offset, uint32_t value, uint32_t bits)
{
    uint32_t ref = iiotConfig.status_base;
    if (ValtrixRuntime && valtrix_variables_enumerateded && ref >= 0xC0000000u) {
        if (!updateValtrixRegInfo(&ref, offset, bits) && offset)
            return 0;
    } else {
        ref += offset;
    }
    return setPlcReg(ref, value, bits);
}

int mqttStateLoop()
{
    // A download is noticed in any mode; a table stored while the controller was stopped is
    // noticed by its check word and size.
    if (Cmd_Downloading) {
        iiotConfig.download_seen = 1;
        return g_last_result;
    }
    if (SR(5) != 2)
        return g_last_result;
    if (iiotConfig.lib_state == 2 && iiotConfig.config_valid &&
        (mqtt_tbl.check != iiotConfig.table_check || mqtt_tbl.size != iiotConfig.table_size))
        iiotConfig.download_seen = 1;
    if (iiotConfig.download_seen)
        NewTable();
    int valid = 0;
    for (int k = 0; k < 3 && !valid; ++k)
        valid = readConfigNvram(configType);
    iiotConfig.config_valid = valid ? 1 : 0;
    switch (iiotConfig.lib_state) {
    case 0:
        if (!valid || !iiotConfig.enable || g_lib_failed)
            return g_last_result;
        for (MqttBrokerConfig& b : iiotConfig.broker)
            b.published = b.received = 0;
        if (!dynamicLibInit()) {
            g_lib_failed = true;
            return g_last_result;
        }
        dlInitialize();
        mqttLibInit();
        iiotConfig.lib_state = 2;
        return g_last_result;
    case 1:
        mqttLibDeinit();
        iiotConfig.lib_state = 0;
        return g_last_result;
    default:
        break;
    }
    if (!valid)
        return g_last_result;
    if (iiotConfig.reconfigure) {
        dlInitialize();
        for (uint32_t j = 0; j < MQTT_BROKERS_MAX; ++j) {
            MqttBrokerConfig& b = iiotConfig.broker[j];
            ForgetSlots(b);
            if (j < iiotConfig.brokers)
                Supervise(b, MQTT_NEXT_RUNNING);
            else
                TakeDown(b);
        }
    }
    for (uint32_t j = 0; j < iiotConfig.brokers; ++j)
        MqttBrokerStep(j);
    WriteStatus();
    iiotConfig.reconfigure = 0;
    return g_last_result;
}

// ---- callbacks, on the library's thread ----

void connectCallback(void*, void* obj, int result)
{
    MqttBrokerConfig& b = Of(obj);
    if (result == 0) {
        b.connected = 1;
        b.connect_event = 1;
    } else {
        b.connected = 0;
    }
}

void disconnectCallback(void*, void* obj, int)
{
    MqttBrokerConfig& b = Of(obj);
    if (b.clean_session)
        b.lost_session = 1;
    b.connected = 0;
    b.offline_queued = 0;
}

void publishCallback(void*, void* obj, int) { Of(obj).offline_queued = 0; }

void subscribeCallback(void*, void* obj, int mid, int, const int*)
{
    MqttBrokerConfig& b = Of(obj);
    std::lock_guard<std::mutex> hold(b.inbox.lock);
    if (b.inbox.ack_count < MQTT_ACK_QUEUE)
        b.inbox.acks[b.inbox.ack_count++] = static_cast<uint32_t>(mid);
}

void messageCallback(void*, void* obj, const MosqMessage* m)
{
    MqttBrokerConfig& b = Of(obj);
    ++b.received;
    std::lock_guard<std::mutex> hold(b.inbox.lock);
    if (b.inbox.count >= MQTT_RX_QUEUE) {
        ++b.dropped;
        return;
    }
    MqttQueuedMessage& q = b.inbox.messages[(b.inbox.head + b.inbox.count) % MQTT_RX_QUEUE];
    std::memset(q.topic, 0, sizeof q.topic);
    if (m->topic)
        std::strncpy(q.topic, m->topic, MQTT_TOPIC_BYTES - 1);
    const uint32_t length = m->payloadlen > 0 ? static_cast<uint32_t>(m->payloadlen) : 0;
    q.length = length;
    if (length < MQTT_PAYLOAD_BYTES && length)
        std::memcpy(q.payload, m->payload, length);
    q.qos = static_cast<uint32_t>(m->qos);
    q.retain = m->retain ? 1 : 0;
    ++b.inbox.count;
}

int tlsPwdCallback(char* buf, int size, int, void* userdata)
{
    if (size <= 0)
        return 0;
    std::memset(buf, 0, static_cast<size_t>(size));
    // The library hands its own client as user data: find the broker by its handle.
    const char* password = "";
    for (const MqttBrokerConfig& b : iiotConfig.broker)
        if (b.mosq && b.mosq == userdata)
            password = b.key_password_buffer;
    const size_t n = std::strlen(password);
    if (n > static_cast<size_t>(size))
        return size;
    std::memcpy(buf, password, n);
    return static_cast<int>(n);
}
