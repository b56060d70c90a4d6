// SMTP replies: arbitrary server bytes fed in pieces whose sizes the input chooses, the way a
// stream arrives; every reply must end within the bytes given and report a code only from a line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/email.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t piece = 1 + data[0] % 64;
    const std::vector<uint8_t> stream(data + 1, data + size);
    SmtpReply r {};
    size_t k = 0;
    while (k < stream.size()) {
        const size_t n = std::min(piece, stream.size() - k);
        const std::vector<uint8_t> chunk(stream.begin() + static_cast<long>(k), stream.begin() + static_cast<long>(k + n));
        const size_t used = SmtpReplyFeed(r, chunk.data(), chunk.size());
        if (used > n || r.line_len >= sizeof r.line || (r.code != 0 && r.code > 999))
            std::abort();
        k += used;
        if (r.done)
            r = {};
        else if (used != n)
            std::abort();
    }
    return 0;
}
