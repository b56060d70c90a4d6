// Frames received on the DHCP client's link-layer socket: the frame check and the message walk
// over arbitrary bytes, held exactly in a buffer of the input's size so any read beyond it is
// caught. A message the check lets through must lie inside the frame.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/dhcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> frame(data, data + size);
    std::span<const uint8_t> message;
    if (DhcpCheckFrame(frame, &message)) {
        if (message.data() < frame.data() || message.data() + message.size() > frame.data() + frame.size())
            __builtin_trap();
    } else {
        // The walk must hold on bytes that never passed the frame check too.
        message = frame;
    }
    DhcpReply r;
    DhcpParseMessage(message, r);
    return 0;
}
