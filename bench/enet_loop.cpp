// Main-loop passes per second of processor time with the Ethernet side up, and with 100 idle TCP connections open
// on top, against the idle figure (the same loop with the Ethernet supervisor left out). Each
// run measures the three back to back, so every ratio is taken from one moment of the machine;
// the medians and spreads of the runs are printed.
// Usage: bench_enet_loop [seconds per measurement]   (default 1; PLC_BENCH_RUNS runs, at least 5)
// Runs in a network namespace of its own (it unshares itself: root), whose eth0 and eth1 are
// veth pairs; the controller has no Ethernet configuration, so eth0 takes the fallback address
// and the connections are made to a listener on it through the controller's own socket layer.
// The measurements start once the link has settled (debounced, its speed read the second time),
// as in a controller that has been running for a while.
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "core/main.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "net/enet.h"
#include "board/rtos/nx_api.h"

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

// A client that went away: the record listens again on the shared descriptor.
void OnDisconnect(NX_TCP_SOCKET* s) { _nx_tcp_server_socket_unaccept(s); }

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

int Established()
{
    int n = 0;
    for (const auto& s : g_sockets)
        n += s.nx_tcp_socket_state == NX_TCP_ESTABLISHED;
    return n;
}

// Passes until pred holds or the time is up.
bool PassUntil(const std::function<bool()>& pred, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        MainLoopPass();
    }
    return true;
}

// 100 clients connected and accepted; their descriptors are returned for closing.
std::vector<int> Connect(uint32_t address)
{
    std::vector<int> clients;
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(address);
    for (int k = 0; k < kConnections; ++k) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // eth1 may take the same fallback address, and then the local route for it can name eth1,
        // where the listener (bound to eth0) refuses the connection: the clients go by eth0.
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "eth0", 4);
        connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        clients.push_back(fd);
        for (int i = 0; i < 20; ++i)
            MainLoopPass();
    }
    PassUntil([] { return Established() == kConnections; }, 10);
    return clients;
}

void Disconnect(std::vector<int>& clients)
{
    for (int fd : clients)
        close(fd);
    clients.clear();
    PassUntil([] { return Established() == 0; }, 10);
}

double Measure(double seconds) { return bench::RunPasses(seconds).PerSecond(); }

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::string root = bench::StartInScratchRoot();
    if (root.empty())
        return 1;

    LoopStep* enet = bench::LoopStepNamed("EnetMain");
    if (!enet)
        return 1;
    void (*const enet_main)() = enet->run;

    // Ethernet up: start-up, the fallback address applied, the link debounced and settled.
    if (!PassUntil([] { return Enet_IpInstance[0].nx_ip_address != 0; }, 10)) {
        std::fprintf(stderr, "eth0 took no address\n");
        return 1;
    }
    std::printf("waiting for eth0's link to settle (debounce, speed read again after 10 s)\n");
    if (!PassUntil([] { return Enet_LinkUp[0] && Enet_IpInstance[0].nx_ip_link_up && EnetLinkUpTime == 0; }, 20)) {
        std::fprintf(stderr, "eth0's link did not settle\n");
        return 1;
    }
    const uint32_t address = Enet_IpInstance[0].nx_ip_address;
    for (int k = 0; k < kConnections; ++k)
        _nx_tcp_socket_create(&Enet_IpInstance[0], &g_sockets[k], "bench", 0, 0, 128, 2048, nullptr, OnDisconnect);
    Listen();

    std::vector<double> up_ratio, connections_cost;
    bool all_open = true;
    std::printf("%-5s %14s %14s %14s | %10s %16s\n", "run", "idle passes/s", "Ethernet up", "+100 conns",
                "up / idle", "cost 100 / none");
    for (int run = 0; run < bench::Runs(); ++run) {
        enet->run = [] {};
        const double idle = Measure(seconds);
        enet->run = enet_main;
        const double up = Measure(seconds);
        std::vector<int> clients = Connect(address);
        const int open = Established();
        all_open &= open == kConnections;
        const double with_connections = Measure(seconds);
        Disconnect(clients);
        up_ratio.push_back(up / idle);
        connections_cost.push_back(up / with_connections);  // time per pass, with over without
        std::printf("%-5d %14.0f %14.0f %14.0f | %10.2f %16.3f%s\n", run + 1, idle, up, with_connections, up / idle,
                    up / with_connections, open == kConnections ? "" : "  (not every connection open)");
    }
    in_addr a {htonl(address)};
    std::printf("eth0 %s; a pass's cost is the inverse of passes per second\n", inet_ntoa(a));
    bench::Result("Ethernet up: passes/s against the idle loop", bench::Summarize(up_ratio), bench::Goal::AtLeast,
                  0.5);
    bench::Result("Ethernet up: pass cost with 100 idle TCP connections against none",
                  bench::Summarize(connections_cost), bench::Goal::AtMost, 1.10);
    bench::RemoveRoot(root);
    return all_open ? 0 : 1;
}
