// The SMS engine's parsers of outside input: a message list as the modem answers it (held exactly
// in a buffer of its size, every entry parsed in turn), and a messaging table whose received
// messages are matched against a message and whose sent messages get their values filled in. The
// first byte chooses; for a table, a second byte splits the input into table and message, and an
// even first byte puts a valid header in front so the tables are reached without guessing it.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "serial/sms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;
    if (mode == 0) {
        std::vector<char> list(data, data + size);
        uint32_t at = 0;
        while (at < list.size()) {
            SmsListEntry e;
            SmsParseListEntry(list.data() + at, static_cast<uint32_t>(list.size() - at), &e);
            SmsSenderMatches(e.sender, "+32471234567");
            SmsCleanNumber(e.sender);
            const void* next = std::memchr(list.data() + at, '+', list.size() - at);
            if (!next)
                break;
            at = static_cast<uint32_t>(static_cast<const char*>(next) - list.data()) + 1;
        }
        return 0;
    }
    const size_t split = std::min<size_t>(data[0], size - 1);
    const std::string message(reinterpret_cast<const char*>(data + 1), split);
    std::vector<uint8_t> table;
    if (mode == 1) {
        table.assign(data + 1 + split, data + size);
    } else {
        // A header whose tables follow it: base 100 makes every offset a section position.
        table.resize(100);
        const std::vector<uint8_t> rest(data + 1 + split, data + size);
        table.insert(table.end(), rest.begin(), rest.end());
        auto put = [&](uint32_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i)
                table[at + i] = static_cast<uint8_t>(v >> (8 * i));
        };
        const uint32_t len = static_cast<uint32_t>(table.size());
        put(0, len);
        put(4, SMS_MAGIC_VALID);
        put(8, 100);
        const uint8_t* r = rest.data();
        const uint32_t n = static_cast<uint32_t>(rest.size());
        auto byte = [&](uint32_t i) { return i < n ? r[i] : 0; };
        put(12, 20u * (byte(0) % 4));
        put(16, 100 + byte(1));
        put(20, 16u * (byte(2) % 4));
        put(24, 100 + byte(3));
        put(28, 16u * (byte(4) % 4));
        put(32, 100 + byte(5));
        put(36, 12u * (byte(6) % 4));
        put(40, 100);
        put(44, n);
    }
    SmsSetup s;
    if (!SmsCfgSetUp(table.data(), static_cast<uint32_t>(table.size()), &s))
        return 0;
    SMSTableCheck(s);
    for (uint32_t i = 0; i < s.received && i < 8; ++i) {
        std::string m = message;
        bool reply = false;
        ParseSMS(s, i, m, &reply);
    }
    for (uint32_t i = 0; i < s.sent && i < 8 && s.sent_fields; ++i)
        SmsFillText(s, message, s.sent_fields + 8 * i);
    return 0;
}
