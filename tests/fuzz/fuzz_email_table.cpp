// The e-mail section of a messaging table as the programming tool might send it: the section
// read from arbitrary bytes held exactly in a buffer of the input's size, then every e-mail's
// headers, text with its placeholders and recipients composed from it. An input whose first
// byte is even gets a valid table header and section marker around the rest, so the walk over
// the tables is reached without guessing them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/email.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    std::vector<uint8_t> table;
    if (data[0] & 1) {
        table.assign(data + 1, data + size);
    } else {
        const auto put = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i)
                table.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        put(100);
        table.resize(100);
        put(static_cast<uint32_t>(size - 1 + 8));
        put(EMAIL_MARKER);
        table.insert(table.end(), data + 1, data + size);
    }
    EmailTable t;
    if (!EtnEmailLoadTable(table.data(), static_cast<uint32_t>(table.size()), &t))
        return 0;
    for (uint32_t e = 0; e < t.emails && e < 4; ++e) {
        for (int tls = 0; tls < 2; ++tls) {
            std::string out;
            EmailCompose c {&t, e, static_cast<uint8_t>(tls), "plc@plant.test", 14, {1, 2, 3, 4, 5, 2026}};
            EtnEmailPutMessage(c, e & 1, {&out, [](void* ctx, const uint8_t* d, uint32_t n) {
                                              if (n > EMAIL_BUFFER)
                                                  std::abort();
                                              static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(d), n);
                                              return true;
                                          }});
        }
        uint32_t next = 0;
        for (int n = 0; n < 300; ++n) {
            std::string one;
            if (EtnEmailPutRecipients(t, e, 1, &next, one, EMAIL_BUFFER))
                break;
        }
    }
    return 0;
}
