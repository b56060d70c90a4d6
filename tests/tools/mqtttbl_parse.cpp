// Parses an MQTT table file as the controller's refresh does and prints each broker record as it
// read it, one JSON object per broker, so that a Python test can hold it against the table
// builder's description. Run it with PLC_ROOT set: a table with TLS writes its files below it.
//
//     mqtttbl_parse FILE

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "net/mqtt.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: mqtttbl_parse FILE\n");
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    const std::vector<uint8_t> t((std::istreambuf_iterator<char>(f)), {});
    if (!MqttParseTable(t, 2)) {
        std::printf("{\"table\":false}\n");
        return 0;
    }
    for (uint32_t j = 0; j < iiotConfig.brokers; ++j) {
        const MqttBrokerConfig& b = iiotConfig.broker[j];
        // Texts of the tests are plain ASCII without quotes.
        std::printf("{\"number\":%u,\"role\":%u,\"address_kind\":%u,\"address\":\"%s\",\"port\":%u,"
                    "\"protocol_version\":%u,\"clean\":%u,\"client_id\":\"%s\",\"name\":\"%s\",\"user\":\"%s\","
                    "\"password\":\"%s\",\"keepalive\":%u,\"will\":%u,\"will_topic\":\"%s\",\"will_length\":%u,"
                    "\"will_qos\":%u,\"will_retain\":%u,\"tls\":%u,\"tls_version\":\"%s\",\"cert_kind\":%u,"
                    "\"key_password\":\"%s\",\"subscriptions\":%u}\n",
                    b.broker_number, b.role, b.address_kind, b.address, b.port, b.protocol_version, b.clean_session,
                    b.client_id, b.connection_name, b.user, b.password, b.keep_alive, b.will_enabled, b.will_topic,
                    b.will_length, b.will_qos, b.will_retain, b.tls_enabled, b.tls_enabled ? b.tls_version : "",
                    b.cert_kind, b.key_password, b.subscriptions);
    }
    return 0;
}
