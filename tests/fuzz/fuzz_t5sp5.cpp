// The SP5 slave against what a master sends on its line, through a socket pair standing in for
// the serial port. First byte bit 0 clear: the rest is the raw line (frames, noise, lengths,
// lost bytes). Set: the rest is records (u8 head bytes 2-5 as kind, sequence, message and
// fragment, u16 length, the data) that the target frames with a good CRC, so the transport's
// fragments and the file-transfer commands (with the slave's password) are reached.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/util.h"
#include "iec/comm/t5file.h"
#include "iec/comm/t5sp5.h"

namespace {

constexpr uint16_t ADDRESS = 1;

void Serve(T5SP5Tls* t, T5SP5FtState* s)
{
    uint8_t m[T5SP5_DATA];
    for (int k = 0; k < 4096; ++k) {
        const int n = T5SP5Ftls_Listen(t, s, sizeof m, m, nullptr);
        if (n < 0 || n > static_cast<int>(sizeof m))
            __builtin_trap();
        if (n > 0)
            T5SP5Ftls_Send(t, static_cast<uint32_t>(n), m);
        int waiting = 0;
        ioctl(t->dl.frm.port.fd, FIONREAD, &waiting);
        if (waiting <= 0 && t->dl.state < 2)
            return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The runtime's directory, where transferred files and the two copies go.
    std::error_code ec;
    std::filesystem::create_directories(T5File_HostPath("/opt/zelmar/"), ec);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends) != 0)
        return 0;
    auto t = std::make_unique<T5SP5Tls>();
    T5SP5FtState state;
    T5SP5Ftls_Open(t.get(), &state, "pw", 0, ADDRESS, "");
    t->dl.frm.port.fd = ends[1];
    std::vector<uint8_t> line;
    if (data[0] & 1) {
        size_t at = 1;
        while (at + 6 <= size) {
            T5SP5Head h{ADDRESS, data[at], data[at + 1], data[at + 2], data[at + 3], 0};
            size_t n = GetBe16(data + at + 4) % (T5SP5_DATA + 1);
            at += 6;
            if (n > size - at)
                n = size - at;
            h.length = static_cast<uint16_t>(n);
            std::vector<uint8_t> body(data + at, data + at + n);
            // A file-transfer message carries the password where the slave reads it.
            if (n >= 11 && body[0] == 'F' && body[1] == '5')
                std::memcpy(&body[3], "pw\0\0\0\0\0\0", 8);
            at += n;
            uint8_t hb[8];
            PutBe16(hb, h.address);
            hb[2] = h.kind, hb[3] = h.seq, hb[4] = h.msg, hb[5] = h.frag;
            PutBe16(hb + 6, h.length);
            line.insert(line.end(), {'S', 'P', '5'});
            line.insert(line.end(), hb, hb + 8);
            line.insert(line.end(), body.begin(), body.end());
            const uint16_t crc = T5SP5_Crc(&h, body.data());
            line.push_back(static_cast<uint8_t>(crc >> 8));
            line.push_back(static_cast<uint8_t>(crc));
            line.push_back(']');
        }
    } else {
        line.assign(data + 1, data + size);
    }
    uint8_t sink[4096];
    for (size_t at = 0; at < line.size();) {
        const size_t n = line.size() - at < 1500 ? line.size() - at : 1500;
        const ssize_t w = write(ends[0], line.data() + at, n);
        if (w <= 0)
            break;
        at += static_cast<size_t>(w);
        Serve(t.get(), &state);
        while (read(ends[0], sink, sizeof sink) > 0) {
        }
    }
    Serve(t.get(), &state);
    close(ends[0]);
    close(ends[1]);
    return 0;
}
