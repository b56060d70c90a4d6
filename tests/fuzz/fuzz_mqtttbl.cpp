// Downloaded MQTT tables that say anything, parsed as a full load (certificate files and plug-in
// images written) or as the refresh of every pass. Nothing may be read outside the table, every
// text field stays terminated within its size, and the counts stay within the broker records
// and subscription blocks there are.
// Input: one byte choosing the kind (bit 0: full load), then the table.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "board/board.h"
#include "core/main.h"
#include "net/mqtt.h"

namespace {

std::jmp_buf g_reboot;

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_mqtttbl: %s\n", what);
        std::abort();
    }
}

void Terminated(const char* field, size_t size, const char* what) { Check(std::memchr(field, 0, size) != nullptr, what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        // The table places its status registers where it likes; a status write that lands on the
        // register that warm-resets the controller ends the input here, not the fuzzer.
        Board_SetRebootHandler([] { std::longjmp(g_reboot, 1); });
        WatchDogDisable = 1;
        return true;
    }();
    (void)ready;
    if (size < 1 || size - 1 > 1 << 16)
        return 0;
    if (setjmp(g_reboot))
        return 0;
    // A copy of exactly the table's bytes, so a read past it is caught. It outlives the input: a
    // reset leaves by a jump that no destructor sees, and the next input frees it.
    static std::unique_ptr<uint8_t[]> copy;
    copy.reset(new uint8_t[size - 1]);
    std::memcpy(copy.get(), data + 1, size - 1);
    const std::span<const uint8_t> table(copy.get(), size - 1);
    const int kind = data[0] & 1 ? 3 : 2;
    const int r = MqttParseTable(table, kind);
    Check(r == (table.size() >= MQTT_TABLE_MIN ? 1 : 0), "result");
    if (!r)
        return 0;
    Check(iiotConfig.brokers <= MQTT_BROKERS_MAX, "broker count");
    const uint32_t first = table[2] | table[3] << 8;
    Check(first + iiotConfig.brokers * MQTT_BROKER_RECORD_BYTES <= table.size() || iiotConfig.brokers == 0,
          "records past the table");
    for (uint32_t j = 0; j < iiotConfig.brokers; ++j) {
        const MqttBrokerConfig& b = iiotConfig.broker[j];
        Check(b.subscriptions <= MQTT_SUBSCRIPTIONS_MAX, "subscriptions");
        Check(b.will_length <= MQTT_WILL_MAX, "will length");
        for (const char* f : {b.connection_name, b.dotted, b.host_name, b.address, b.user, b.password, b.client_id,
                              b.will_topic, b.ca_file, b.cert_file, b.key_file, b.key_password, b.tls_version,
                              b.plugin})
            Terminated(f, MQTT_TEXT, "text field");
        Check(b.protocol_version == 3 || b.protocol_version == 4, "protocol version");
    }
    return 0;
}
