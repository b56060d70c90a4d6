// The SP5 slave side on a serial line (a pseudo-terminal's path): file transfer in the runtime's
// directory of the board root, and every other message answered with "echo:" and its bytes, so
// that a master can drive the transport's fragments both ways.
//   sp5slave PATH ADDRESS [PASSWORD [OPTIONS]]
// Prints "ready" once it listens; ends when the line closes or on a signal.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "iec/comm/t5sp5.h"

namespace {

T5SP5Tls g_link;
T5SP5FtState g_state;

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: sp5slave PATH ADDRESS [PASSWORD [OPTIONS]]\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    termios tio;
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
    const auto address = static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 0));
    const auto options = static_cast<uint16_t>(argc > 4 ? std::strtoul(argv[4], nullptr, 0) : 0);
    T5SP5Ftls_Open(&g_link, &g_state, argc > 3 ? argv[3] : "", options, address, "9600");
    g_link.dl.frm.port.fd = fd;
    std::printf("ready\n");
    std::fflush(stdout);
    uint8_t message[T5SP5_DATA];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) < 0 && errno != EINTR)
            return 1;
        if (p.revents & (POLLHUP | POLLERR))
            usleep(20000);  // the master's end is closed for a moment; it may open it again
        for (;;) {
            uint16_t from = 0;
            const int n = T5SP5Ftls_Listen(&g_link, &g_state, sizeof message, message, &from);
            if (n > 0) {
                uint8_t answer[T5SP5_DATA];
                const uint32_t k = static_cast<uint32_t>(n) + 5 > sizeof answer ? sizeof answer - 5 : static_cast<uint32_t>(n);
                std::memcpy(answer, "echo:", 5);
                std::memcpy(answer + 5, message, k);
                T5SP5Ftls_Send(&g_link, k + 5, answer);
            }
            int waiting = 0;
            ioctl(fd, FIONREAD, &waiting);
            if (waiting <= 0 && g_link.dl.state < 2 && g_link.dl.frm.rxState == 0)
                break;
            if (waiting <= 0 && g_link.dl.state < 2)
                break;
        }
    }
}
