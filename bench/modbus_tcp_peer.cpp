// The libmodbus side of bench_modbus_tcp.py, started by it inside the namespaces it makes:
//   modbus_tcp_peer serve ADDRESS PORT
//       libmodbus's own server at ADDRESS:PORT until it is ended
//   modbus_tcp_peer at-once ADDRESS PORT
//       a server that answers one connection at once, busy-polling it (mbload::ServeAtOnce)
//   modbus_tcp_peer check HOST PORT ADDRESS
//       writes 123 holding registers at ADDRESS and reads them back; status 0 when they match
//   modbus_tcp_peer load HOST PORT ADDRESS read|write CLIENTS SECONDS
//       CLIENTS connections send "read 125" or "write 123" holding registers at ADDRESS one
//       after the other for SECONDS; prints "requests/s p99-us answered errors"
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modbus_load.h"

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: modbus_tcp_peer serve|at-once ADDRESS PORT | check HOST PORT ADDRESS |\n"
                         "       load HOST PORT ADDRESS read|write CLIENTS SECONDS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const bool at_once = argc == 4 && std::strcmp(argv[1], "at-once") == 0;
    if (at_once || (argc == 4 && std::strcmp(argv[1], "serve") == 0)) {
        (at_once ? mbload::ServeAtOnce : mbload::Serve)(argv[2], std::atoi(argv[3]));
        std::fprintf(stderr, "modbus_tcp_peer: cannot listen at %s:%s\n", argv[2], argv[3]);
        return 1;
    }
    if (argc == 5 && std::strcmp(argv[1], "check") == 0)
        return mbload::WritesReadBack(argv[2], std::atoi(argv[3]), std::atoi(argv[4])) ? 0 : 1;
    if (argc == 8 && std::strcmp(argv[1], "load") == 0) {
        const bool read = std::strcmp(argv[5], "read") == 0;
        if (!read && std::strcmp(argv[5], "write") != 0)
            return Usage();
        const int clients = std::atoi(argv[6]);
        const double seconds = std::atof(argv[7]);
        if (clients < 1 || clients > 256 || !(seconds > 0))
            return Usage();
        const mbload::Figures f = mbload::Measure(argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                                                  read ? mbload::Op::Read : mbload::Op::Write, clients, seconds);
        std::printf("%.1f %.1f %ld %ld\n", f.per_second, f.p99_us, f.answered, f.errors);
        return f.answered > 0 ? 0 : 1;
    }
    return Usage();
}
