// Main-loop passes per second with the Ethernet side up and 100 idle TCP connections open,
// against the idle figure (the same loop with the Ethernet supervisor left out) in the same run.
// Usage: bench_enet_loop [seconds per phase]
// Runs in a network namespace of its own (it unshares itself: root), whose eth0 and eth1 are
// veth pairs; the controller has no Ethernet configuration, so eth0 takes the fallback address
// and the connections are made to a listener on it through the controller's own socket layer.
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "core/main.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "net/enet.h"
#include "net/nx_api.h"

namespace {

constexpr int kConnections = 100;
constexpr unsigned kPort = 20000;

NX_TCP_SOCKET g_sockets[kConnections];
bool g_listening = false;

void Listen();

void OnConnect(NX_TCP_SOCKET* s, unsigned)
{
    if (_nx_tcp_server_socket_accept(s, 0) != NX_IN_PROGRESS)
        _nx_tcp_server_socket_unaccept(s);
    Listen();
}

// The next closed record takes over the listening descriptor, as the controller's services do.
void Listen()
{
    for (auto& s : g_sockets) {
        if (s.nx_tcp_socket_state != NX_TCP_CLOSED)
            continue;
        if (!g_listening) {
            g_listening = _nx_tcp_server_socket_listen(&Enet_IpInstance[0], kPort, &s, 5, OnConnect) == NX_SUCCESS;
        } else if (_nx_tcp_server_socket_relisten(&Enet_IpInstance[0], kPort, &s) == NX_ALREADY_BOUND) {
            _nx_tcp_server_socket_unaccept(&s);
            continue;
        }
        return;
    }
}

double Measure(double seconds) { return bench::RunPasses(seconds).PerSecond(); }

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const std::string root = bench::StartInScratchRoot();
    if (root.empty())
        return 1;

    // Idle figure: the loop without the Ethernet supervisor.
    LoopStep* enet = bench::LoopStepNamed("EnetMain");
    if (!enet)
        return 1;
    void (*enet_main)() = enet->run;
    enet->run = [] {};
    const double idle = Measure(seconds);

    // Ethernet up: start-up, links debounced, the fallback address applied.
    enet->run = enet_main;
    const auto up_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < up_deadline && Enet_IpInstance[0].nx_ip_address == 0)
        MainLoopPass();
    const uint32_t address = Enet_IpInstance[0].nx_ip_address;
    if (address == 0) {
        std::fprintf(stderr, "eth0 took no address\n");
        return 1;
    }
    const double ethernet_up = Measure(seconds);

    for (int k = 0; k < kConnections; ++k)
        _nx_tcp_socket_create(&Enet_IpInstance[0], &g_sockets[k], "bench", 0, 0, 128, 2048, nullptr, nullptr);
    Listen();
    std::vector<int> clients;
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(address);
    for (int k = 0; k < kConnections; ++k) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        clients.push_back(fd);
        for (int i = 0; i < 20; ++i)
            MainLoopPass();
    }
    const auto accept_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto established = [] {
        int n = 0;
        for (const auto& s : g_sockets)
            n += s.nx_tcp_socket_state == NX_TCP_ESTABLISHED;
        return n;
    };
    while (std::chrono::steady_clock::now() < accept_deadline && established() < kConnections)
        MainLoopPass();
    const int open = established();
    const double with_connections = Measure(seconds);

    in_addr a {htonl(address)};
    std::printf("main loop, idle (no Ethernet supervisor): %.0f passes/s\n", idle);
    std::printf("main loop, Ethernet up (eth0 %s): %.0f passes/s, %.2f of idle\n", inet_ntoa(a), ethernet_up,
                ethernet_up / idle);
    std::printf("main loop, Ethernet up with %d idle TCP connections: %.0f passes/s, %.2f of idle\n", open,
                with_connections, with_connections / idle);
    for (int fd : clients)
        close(fd);
    bench::RemoveRoot(root);
    return open == kConnections ? 0 : 1;
}
