// Parses the Ethernet slot's configuration bytes of a file with the firmware and prints what each
// interface got, one JSON object per line, so that a Python test can hold it against its own
// reading of the records. Texts are printed in hex: they may hold any byte.
//
//     enetcfg_parse FILE [INTERFACE...]     (interfaces 0 and 1 when none is named)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "net/dpr.h"

namespace {

// Each byte up to the first zero is written as two lowercase hex digits, so "ab" becomes "6162"
// and an empty text becomes "".
std::string Hex(const char* s)
{
    std::string out;
    char b[3];
    for (; *s; ++s) {
        std::snprintf(b, sizeof b, "%02x", static_cast<uint8_t>(*s));
        out += b;
    }
    return out;
}

// The member starts with a comma, so it can only follow a JSON object that is already open with at
// least one member, as in Print.
void User(const char* key, const DprUser& u)
{
    std::printf(",\"%s\":{\"name\":\"%s\",\"password\":\"%s\",\"home\":\"%s\",\"access\":%u}", key,
                Hex(u.name).c_str(), Hex(u.password).c_str(), Hex(u.home).c_str(), u.access);
}

// Prints one JSON line for interface i from Dpr_Configuration, so it must follow DprParseConfig
// for that interface; result is that call's return value.
void Print(int i, int result)
{
    const DprEnetConfig& c = Dpr_Configuration[i];
    std::printf("{\"interface\":%d,\"result\":%d,\"refusal\":\"%s\"", i, result, Dpr_Refusal);
    // Each pair is printed as an unsigned number; status_total and ntp_enabled come from globals
    // rather than from the interface's record.
    const std::pair<const char*, uint32_t> words[] = {
        {"config_len", c.config_len}, {"ip", c.ip}, {"mask", c.mask}, {"gateway", c.gateway}, {"dns", c.dns},
        {"ping_period", c.ping_period}, {"ping_target", c.ping_target_reg}, {"ping_result", c.ping_result_reg},
        {"version_reg", c.version_reg}, {"status_reg", c.status_reg}, {"ip_reg", c.ip_reg},
        {"mask_reg", c.mask_reg}, {"gateway_reg", c.gateway_reg}, {"dns_reg", c.dns_reg}, {"dhcp", c.dhcp},
        {"options", c.options}, {"addr_options", c.addr_options}, {"more_options", c.more_options},
        {"egd_status_count", c.egd_status_count}, {"status_total", Dpr_EgdStatusCount},
        {"ntp_enabled", NTP_Enabled}};
    for (const auto& [k, v] : words)
        std::printf(",\"%s\":%u", k, v);
    std::printf(",\"egd\":[");
    // The list of exchanges ends at the array's end or at the first exchange whose flags are zero,
    // and each exchange's entries end at the first zero ref.
    for (size_t x = 0; x < std::size(c.egd) && c.egd[x].flags; ++x) {
        const DprEgdExchange& e = c.egd[x];
        std::printf("%s{\"flags\":%u,\"id\":%u,\"address\":%u,\"period\":%u,\"timeout\":%u,\"entries\":[", x ? "," : "",
                    e.flags, e.id, e.address, e.period, e.timeout);
        for (size_t k = 0; k < std::size(e.data) && e.data[k].ref; ++k)
            std::printf("%s[%u,%u]", k ? "," : "", e.data[k].ref, e.data[k].kind_len);
        std::printf("]}");
    }
    std::printf("],\"eip\":{\"produced\":[%u,%u],\"consumed\":[%u,%u],\"status\":[%u,%u]}", c.eip_produced.ref,
                c.eip_produced.size, c.eip_consumed.ref, c.eip_consumed.size, c.eip_status.ref, c.eip_status.size);
    User("ftp0", c.ftp_users[0]);
    User("ftp1", c.ftp_users[1]);
    User("http", c.http_user);
    const DprModbus& m = c.modbus;
    std::printf(",\"modbus\":{\"write_inhibit\":%u,\"present\":%u,\"transport\":%u,\"port\":%u,\"map\":[", m.write_inhibit,
                m.present, m.transport, m.port);
    // The map is always printed as eight values, whatever the configuration holds.
    for (size_t k = 0; k < 8; ++k)
        std::printf("%s%u", k ? "," : "", c.modbus_iec.map[k]);
    const DprAscii& a = c.ascii;
    std::printf("]},\"ascii\":[%u,%u,%u,%u,%u,%u]", a.port_from_reg, a.port, a.tx_block, a.tx_trigger, a.rx_block,
                a.status);
    std::printf(",\"ntp\":{\"word0\":%u,\"word1\":%u,\"servers\":[", c.ntp.word0, c.ntp.word1);
    // At most ten servers are printed, stopping at the first one that begins with a zero byte.
    for (size_t k = 0; k < 10 && c.ntp.servers[k][0]; ++k) {
        // The buffer is one byte longer than the 96 bytes copied and starts zeroed, so Hex stops
        // even when a name fills all 96 bytes.
        char name[97] {};
        std::copy(c.ntp.servers[k], c.ntp.servers[k] + 96, name);
        std::printf("%s\"%s\"", k ? "," : "", Hex(name).c_str());
    }
    std::printf("]},\"srtp\":[%u,%u]}\n", c.srtp[0], c.srtp[1]);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [INTERFACE...]\n", argv[0]);
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 2;
    }
    // Exactly the file's bytes, so that a read past them is a real overflow under ASan.
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    data.shrink_to_fit();
    // An empty file gives the parser a null pointer with size 0 rather than a pointer into an
    // empty vector.
    EtnConfp = data.empty() ? nullptr : data.data();
    EtnConfSize = static_cast<uint32_t>(data.size());
    Dpr_Init();
    std::vector<int> which;
    // atoi turns an argument that is not a number into 0, so it selects interface 0.
    for (int k = 2; k < argc; ++k)
        which.push_back(std::atoi(argv[k]));
    if (which.empty())
        which = {0, 1};
    for (int i : which)
        Print(i, DprParseConfig(i));
    return 0;
}
