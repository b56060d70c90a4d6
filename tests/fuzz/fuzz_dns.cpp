// DNS replies: the answer walk over arbitrary bytes, held exactly in a buffer of the input's size
// so any read beyond it is caught. The first bytes choose the question length the walk skips.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint32_t question_len = data[0] | static_cast<uint32_t>(data[1]) << 8;
    const std::vector<uint8_t> reply(data + 2, data + size);
    uint32_t address = 0;
    DnsParseReply(reply, reply.size() >= 2 ? static_cast<uint16_t>(reply[0] << 8 | reply[1]) : 0, question_len,
                  &address);
    return 0;
}
