// A payload plug-in for the tests, built from the plug-in interface alone. Broker number n works
// on the registers from R(100n + 1) on (base B):
//   B+0  published as decimal text on "plc/<n>/periodic" every B+1 milliseconds (0: never)
//   B+2  published on "plc/<n>/change" at each connection and whenever it changes (QoS 1)
//   B+3  the number of messages the plug-in has taken from its receive slots
//   B+5  non-zero: every free slot from 8 on is filled with "plc/<n>/flood" messages (QoS 0)
//   B+10..B+19  written from "plc/<n>/set/<k>" (k = 0-9, decimal payload); subscription 0
//   "plc/<n>/text" is published upper-cased on "plc/<n>/upper"; subscription 1
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "net/mqtt_dpc.h"

namespace {

// Set by dlInit and cleared by dlDeInit; Scan returns at once while it is null, and Get, Set and
// Subscriptions all reach the registers and broker block through it.
DpcLinkConfig* g_link;
uint64_t g_last_periodic;
// Starts at -1, which no 16-bit register value read by Get can equal, so the first comparison sees
// a change even when the first flag is not set.
int g_last_change = -1;
// Counts every receive slot found with a non-zero state, not only the new ones; Scan writes it to
// word 3 on each call.
uint32_t g_taken;
uint32_t g_flood;

uint64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Each word is 16 bits wide, counted from reference 0x8000: for n = 1, word 2 the reference is
// 0x8000 + 16 × 102 = 0x8660.
uint32_t Ref(int n, int word) { return 0x8000u + 16u * static_cast<uint32_t>(100 * n + word); }

int Get(int n, int word)
{
    uint8_t v[2] = {};
    g_link->plcRegGet(v, Ref(n, word), 16);
    // The two bytes are read low byte first.
    return v[0] | v[1] << 8;
}

void Set(int n, int word, int value)
{
    const uint8_t v[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    g_link->plcRegSet(Ref(n, word), v, 16);
}

// A slot may be refilled only when it has never been used (state 0) or has been delivered; any
// other state leaves it to the link.
bool Free(const MqttPublishSlot& s) { return s.state == 0 || s.state == MQTT_SLOT_DONE; }

void Put(MqttPublishSlot& s, const char* topic, const void* payload, uint32_t length, uint32_t qos)
{
    // The topic is cut to the slot's size by snprintf, while the payload is copied at its full
    // length.
    std::snprintf(s.topic, sizeof s.topic, "%s", topic);
    std::memcpy(s.payload, payload, length);
    s.length = length;
    s.qos = qos;
    s.retain = 0;
    // The state is written last, so the slot is marked ready only after its topic, payload,
    // length, QoS and retain flag are in place.
    s.state = MQTT_SLOT_READY;
}

void PutNumber(MqttPublishSlot& s, int n, const char* leaf, int value, uint32_t qos)
{
    char topic[64], text[16];
    std::snprintf(topic, sizeof topic, "plc/%d/%s", n, leaf);
    // The payload is the decimal text without its terminating NUL, and its length is what snprintf
    // returned.
    const int len = std::snprintf(text, sizeof text, "%d", value);
    Put(s, topic, text, static_cast<uint32_t>(len), qos);
}

// Reads the allowed subscription count as a little-endian 16-bit value at bytes 174 and 175 of the
// broker block, or 0 when there is no link or no broker.
uint32_t Subscriptions() { return g_link && g_link->broker ? g_link->broker[174] | g_link->broker[175] << 8 : 0; }

void Received(int n, const MqttReceiveSlot& r, MqttPublishSlot* publish)
{
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "plc/%d/set/", n);
    if (std::strncmp(r.topic, prefix, std::strlen(prefix)) == 0) {
        // For "plc/1/set/3" with payload "250", k is 3 and word 13 becomes 250; a k outside 0 to 9
        // is dropped.
        const int k = std::atoi(r.topic + std::strlen(prefix));
        char text[16] = {};
        // At most 15 bytes are copied into the zeroed buffer, so the text stays terminated for
        // atoi.
        std::memcpy(text, r.payload, r.length < sizeof text - 1 ? r.length : sizeof text - 1);
        if (k >= 0 && k <= 9)
            Set(n, 10 + k, std::atoi(text));
        return;
    }
    // Slots 0 and 1 belong to the periodic and change values and slots from 8 on to the flood, so
    // upper-cased replies use slots 2 to 7; when all six are busy, the message is dropped.
    for (uint32_t k = 2; k < 8; ++k)
        if (Free(publish[k])) {
            char topic[64];
            uint8_t upper[MQTT_PAYLOAD_BYTES];
            for (uint32_t c = 0; c < r.length; ++c)
                upper[c] = static_cast<uint8_t>(std::toupper(r.payload[c]));
            std::snprintf(topic, sizeof topic, "plc/%d/upper", n);
            Put(publish[k], topic, upper, r.length, 1);
            return;
        }
}

void Scan(int n, MqttPublishSlot* publish, MqttSubscription* receive, bool first)
{
    if (!g_link)
        return;
    const uint32_t subs = Subscriptions();
    // A subscription topic is filled only while it is empty, and only as far as the broker's count
    // allows, so a topic that is already set is kept.
    if (subs > 0 && !receive[0].topic[0]) {
        std::snprintf(receive[0].topic, sizeof receive[0].topic, "plc/%d/set/+", n);
        receive[0].qos = 1;
    }
    if (subs > 1 && !receive[1].topic[0]) {
        std::snprintf(receive[1].topic, sizeof receive[1].topic, "plc/%d/text", n);
        receive[1].qos = 1;
    }
    for (uint32_t b = 0; b < subs && b < MQTT_SUBSCRIPTIONS_MAX; ++b) {
        MqttSubscription& s = receive[b];
        for (uint32_t k = 0; k < s.count && k < MQTT_RECEIVE_SLOTS; ++k) {
            if (s.slots[k].state == MQTT_RX_NEW)
                Received(n, s.slots[k], publish);
            if (s.slots[k].state)
                ++g_taken;
            // The state is cleared and the count reset after each pass, so every message is
            // handled and counted only once.
            s.slots[k].state = 0;
        }
        s.count = 0;
    }
    Set(n, 3, static_cast<int>(g_taken));
    const int period = Get(n, 1);
    const uint64_t now = NowMs();
    // A period of 0 turns the periodic message off; when slot 0 is busy the time is not recorded,
    // so the next scan tries again.
    if (period && now - g_last_periodic >= static_cast<uint64_t>(period) && Free(publish[0])) {
        g_last_periodic = now;
        PutNumber(publish[0], n, "periodic", Get(n, 0), 0);
    }
    const int value = Get(n, 2);
    // When slot 1 is busy the last value is not updated, so the change stays pending until the
    // slot is free.
    if ((first || value != g_last_change) && Free(publish[1])) {
        g_last_change = value;
        PutNumber(publish[1], n, "change", value, 1);
    }
    if (Get(n, 5))
        for (uint32_t k = 8; k < MQTT_PUBLISH_SLOTS; ++k)
            if (Free(publish[k]))
                PutNumber(publish[k], n, "flood", static_cast<int>(g_flood++ & 0x7FFFFFFF), 0);
}

}  // namespace

extern "C" {
void dlInit(DpcLinkConfig* link) { g_link = link; }
// The first scan publishes the change value whether or not it differs.
void dlScanFirst(int n, MqttPublishSlot* publish, MqttSubscription* receive) { Scan(n, publish, receive, true); }
#ifndef TESTDPC_NO_SCAN
// Not built when TESTDPC_NO_SCAN is defined, so the library then exports only the first-scan
// entry.
void dlScan(int n, MqttPublishSlot* publish, MqttSubscription* receive) { Scan(n, publish, receive, false); }
#endif
void dlDeInit() { g_link = nullptr; }
}
