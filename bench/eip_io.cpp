// EtherNet/IP class 1 I/O at the adapter's fastest packet interval (1 ms): datagrams per second
// and their spacing as a scanner sees them, and the main loop's passes per second while the
// connection runs, as a ratio to the idle loop (the same loop with the Ethernet supervisor left
// out) measured in the same run. Repeated; medians and spreads are printed.
// Usage: bench_eip_io [runs (at least 5; default 11, or PLC_BENCH_RUNS)] [seconds per phase]
// Runs in a network namespace of its own (it unshares itself: root). The controller's eth0 is a
// veth whose other end is moved into the namespace of a child process; in each run a scanner
// there opens the class 1 pair over TCP 44818 and answers every input datagram with an output
// datagram.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "core/main.h"
#include "core/util.h"
#include "net/dpr.h"
#include "net/eip.h"
#include "net/enet.h"

namespace {

// Used for the produced and consumed assembly sizes alike: 32 bytes, which makes the member_bits
// set in main 8 × 32 = 256.
constexpr uint32_t kBytes = 32;  // produced and consumed assembly sizes
// Requested as the packet interval in both directions of the forward open, so the scanner expects
// an input datagram about every 1000 µs.
constexpr uint32_t kRpiUs = 1000;
// The address given to peth0 in the holder's namespace.
constexpr const char* kScanner = "192.168.0.7";

using Clock = std::chrono::steady_clock;

// True only when the shell command ran and exited with status 0.
bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Takes the element at size/2 after sorting, so an even count gives the upper of the two middle
// values: {1, 2, 3, 4} gives 3, where bench::Summarize would give 2.5. Empty gives 0.
double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Highest minus lowest, or 0 when empty; this is the spread printed in parentheses after each
// median.
double Spread(const std::vector<double>& v)
{
    if (v.empty())
        return 0;
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return *hi - *lo;
}

// ---- the scanner (child process) -----------------------------------------------------------

void Le16(std::vector<uint8_t>& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void Le32(std::vector<uint8_t>& b, uint32_t v)
{
    Le16(b, v & 0xFFFF);
    Le16(b, v >> 16);
}

// Builds a 24-byte encapsulation header (command, data length, session, then 16 zero bytes)
// followed by the data. Exchange relies on that header size when it checks a reply.
std::vector<uint8_t> Encap(uint16_t command, uint32_t session, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> m;
    Le16(m, command);
    Le16(m, static_cast<uint32_t>(data.size()));
    Le32(m, session);
    m.insert(m.end(), 16, 0);
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

// Sends the whole message and takes the reply from a single recv of at most 2048 bytes. Fewer than
// 24 bytes, a short send, or the 5 s receive timeout set in Scanner all give false.
bool Exchange(int fd, const std::vector<uint8_t>& msg, std::vector<uint8_t>& reply)
{
    if (send(fd, msg.data(), msg.size(), 0) != static_cast<ssize_t>(msg.size()))
        return false;
    reply.assign(2048, 0);
    const ssize_t n = recv(fd, reply.data(), reply.size(), 0);
    if (n < 24)
        return false;
    reply.resize(static_cast<size_t>(n));
    return true;
}

// Opens the pair, then for `seconds` answers every input datagram; prints "datagrams median_us
// p10_us p90_us" on `out`.
int Scanner(const char* controller, double seconds, int out)
{
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(EIP_TCP_PORT);
    inet_pton(AF_INET, controller, &to.sin_addr);
    const timeval tv {5, 0};
    setsockopt(tcp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bool connected = false;
    for (int k = 0; k < 100 && !connected; ++k) {
        connected = connect(tcp, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
        if (!connected)
            usleep(50000);
    }
    std::vector<uint8_t> reply;
    if (!connected || !Exchange(tcp, Encap(EIP_REGISTER_SESSION, 0, {1, 0, 0, 0}), reply))
        return 1;
    // The session handle at offset 4 of the RegisterSession reply is carried in the header of the
    // SendRRData request.
    const uint32_t session = GetLe32(&reply[4]);
    std::vector<uint8_t> fo {CIP_FORWARD_OPEN, 2, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E};
    Le32(fo, 0);
    Le32(fo, 0x51515151);
    Le16(fo, 0x77);
    Le16(fo, 0x3333);
    Le32(fo, 0x1337);
    fo.insert(fo.end(), {3, 0, 0, 0});
    Le32(fo, kRpiUs);
    // The O→T size, 32 + 6 = 38, matches the connected data item sent at 820: a 2-byte sequence, a
    // 4-byte word and 32 data bytes.
    Le16(fo, 0x4000 | (kBytes + 6));
    Le32(fo, kRpiUs);
    Le16(fo, 0x4000 | (kBytes + 2));
    const uint8_t path[] = {0x34, 0x04, 0, 0, 0, 0, 0, 0, 1, 0, 0x20, 0x04, 0x24, 0x01, 0x2C, 0x64, 0x2C, 0x65};
    fo.push_back(0x01);
    fo.push_back(sizeof path / 2);
    fo.insert(fo.end(), path, path + sizeof path);
    std::vector<uint8_t> rr;
    // The request's preamble (two zero fields, then an item count of 2) is followed by a null
    // address item and an unconnected data item that carries the forward open.
    Le32(rr, 0);
    Le16(rr, 0);
    Le16(rr, 2);
    Le16(rr, CPF_NULL);
    Le16(rr, 0);
    Le16(rr, CPF_UNCONNECTED_DATA);
    Le16(rr, static_cast<uint32_t>(fo.size()));
    rr.insert(rr.end(), fo.begin(), fo.end());
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(EIP_UDP_PORT);
    // Bound to the I/O port on every address before the forward open is sent, so datagrams that
    // arrive right after the open already have a socket.
    bind(udp, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    // The reply must be at least 48 bytes with a zero byte at offset 42. The 32-bit id at offset
    // 44 then goes into every output datagram's sequenced address item.
    if (!Exchange(tcp, Encap(EIP_SEND_RR_DATA, session, rr), reply) || reply.size() < 48 || reply[42] != 0)
        return 1;
    const uint32_t ot_id = GetLe32(&reply[44]);

    std::vector<double> gaps;
    uint32_t seq = 0, count = 0;
    sockaddr_in io = to;
    io.sin_port = htons(EIP_UDP_PORT);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    auto last = Clock::time_point {};
    while (Clock::now() < end) {
        pollfd p {udp, POLLIN, 0};
        // The 100 ms timeout makes the loop recheck the end time even when no datagram comes.
        if (poll(&p, 1, 100) <= 0)
            continue;
        uint8_t in[1500];
        if (recv(udp, in, sizeof in, 0) <= 0)
            continue;
        const auto now = Clock::now();
        // The first datagram only sets `last`, so the number of gaps is always one less than
        // `count`.
        if (count++)
            gaps.push_back(std::chrono::duration<double, std::micro>(now - last).count());
        last = now;
        std::vector<uint8_t> d;
        Le16(d, 2);
        Le16(d, CPF_SEQUENCED_ADDRESS);
        Le16(d, 8);
        Le32(d, ot_id);
        // The sequence is incremented before use, so the first output datagram carries 1. Its low
        // 16 bits are repeated at 821, and its low byte fills the data.
        Le32(d, ++seq);
        Le16(d, CPF_CONNECTED_DATA);
        Le16(d, kBytes + 6);
        Le16(d, static_cast<uint16_t>(seq));
        Le32(d, 1);
        d.insert(d.end(), kBytes, static_cast<uint8_t>(seq));
        sendto(udp, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&io), sizeof io);
    }
    std::sort(gaps.begin(), gaps.end());
    // Index f·(n−1), truncated: with 11 gaps, at(0.5) is gaps[5] after sorting. With no gaps,
    // every figure is 0.
    auto at = [&](double f) { return gaps.empty() ? 0.0 : gaps[static_cast<size_t>(f * (gaps.size() - 1))]; };
    // One line whose four fields are read back by the sscanf in main.
    dprintf(out, "%u %.0f %.0f %.0f\n", count, at(0.5), at(0.1), at(0.9));
    return 0;
}

// A child that holds a network namespace with the veth's other end, for the scanners of all runs.
pid_t StartHolder()
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    // The pipe makes the parent wait until the child has unshared. Before that, /proc/<pid>/ns/net
    // is still the parent's namespace, and peth0 would be moved into it.
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        if (unshare(CLONE_NEWNET) != 0 || write(ready[1], "x", 1) != 1)
            _exit(1);
        // The child sleeps until it is killed at the end of main, which keeps its namespace, with
        // peth0 and the scanner's address in it, alive across all runs.
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c;
    const bool ok = pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    const std::string in = "nsenter --net=/proc/" + std::to_string(pid) + "/ns/net -- ";
    // peth0 is moved into the child's namespace, then lo and peth0 are brought up there and the
    // address is added. Any failing step gives −1.
    if (!ok || !Shell("ip link set peth0 netns " + std::to_string(pid)) ||
        !Shell(in + "ip link set lo up") || !Shell(in + "ip link set peth0 up") ||
        !Shell(in + "ip addr add " + kScanner + "/24 dev peth0"))
        return -1;
    return pid;
}

// A scanner in the holder's namespace for one run: returns its pid.
pid_t StartScanner(pid_t holder, double seconds, int out)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string ns = "/proc/" + std::to_string(holder) + "/ns/net";
        const int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        // The scanner joins the holder's namespace before it opens a socket, so its TCP and UDP
        // traffic goes through peth0 to the controller's eth0.
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
            _exit(1);
        _exit(Scanner("192.168.0.240", seconds, out));
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv)
{
    // A runs argument below 5 is raised to 5; without one, PLC_BENCH_RUNS is used with a floor of
    // 11.
    const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : bench::Runs(bench::kCloseRuns);
    const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
    const std::string root = bench::StartInScratchRoot();
    if (root.empty())
        return 1;
    LoopStep* enet = bench::LoopStepNamed("EnetMain");
    if (!enet)
        return 1;
    void (*enet_main)() = enet->run;
    const pid_t holder = StartHolder();
    if (holder < 0) {
        std::fprintf(stderr, "cannot make the scanner's namespace\n");
        return 1;
    }

    std::vector<double> idle, up, loaded, rates, medians, p90s;
    for (int run = 0; run < runs; ++run) {
        // Idle passes have the Ethernet step replaced by an empty function, which a captureless
        // lambda converts to. The next line puts the step back before the "up" phase.
        enet->run = [] {};
        idle.push_back(bench::RunPasses(seconds).PerSecond());
        enet->run = enet_main;
        up.push_back(bench::RunPasses(seconds).PerSecond());

        int report[2];
        if (pipe(report) != 0)
            return 1;
        // The scanner runs 1.5 s longer than a phase, which leaves time for opening the connection
        // before the measured passes begin.
        const pid_t scanner = StartScanner(holder, seconds + 1.5, report[1]);
        // The parent keeps only the read end, so the read at 935 sees end-of-file, not a hang,
        // when the scanner exits without reporting.
        close(report[1]);
        if (scanner < 0) {
            std::fprintf(stderr, "cannot start the scanner\n");
            return 1;
        }
        // The adapter of eth0 serves once the link is up and the run flag set; it has no stored
        // configuration, so its blocks are given here.
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        // Passes the main loop for at most 15 s until class1 reaches 2. The adapter settings are
        // restated on every pass, and the assembly sizes are set once the connection's instances
        // have indices.
        while (Clock::now() < deadline && (EipConnEth[0].class1 < 2)) {
            DprEnetConfig& c = Dpr_Configuration[0];
            c.addr_options &= static_cast<uint8_t>(~DPR_NOT_CONFIGURED);
            c.options |= DPR_EIP;
            c.eip_produced = {0x8000, kBytes};
            c.eip_consumed = {0x9000, kBytes};
            // Copies the address once the IP instance has one; until then, zero is not copied.
            if (Enet_IpInstance[0].nx_ip_address)
                EnetIpAddress[0] = Enet_IpInstance[0].nx_ip_address;
            if (EipConnEth[0].inst.input >= 0)
                CipAssemblies[EipConnEth[0].inst.input].member_bits[0] = 8 * kBytes;
            if (EipConnEth[0].inst.output >= 0)
                CipAssemblies[EipConnEth[0].inst.output].member_bits[0] = 8 * kBytes;
            MainLoopPass();
        }
        if (EipConnEth[0].class1 < 2) {
            std::fprintf(stderr, "the scanner opened no class 1 connection\n");
            kill(scanner, SIGKILL);
            return 1;
        }
        // Measured only after the connection is up, so these passes include its I/O.
        loaded.push_back(bench::RunPasses(seconds).PerSecond());
        // Passes go on while the scanner finishes and reports.
        int status = 0;
        // The loop keeps passing so the connection is served while the scanner finishes. WNOHANG
        // lets each check return at once.
        while (waitpid(scanner, &status, WNOHANG) == 0)
            MainLoopPass();
        char line[128] {};
        const ssize_t n = read(report[0], line, sizeof line - 1);
        close(report[0]);
        unsigned count = 0;
        double median = 0, p10 = 0, p90 = 0;
        if (n <= 0 || std::sscanf(line, "%u %lf %lf %lf", &count, &median, &p10, &p90) != 4) {
            std::fprintf(stderr, "the scanner reported nothing\n");
            return 1;
        }
        // The datagram count covers the scanner's whole lifetime, so it is divided by seconds +
        // 1.5, not by the measured phase.
        rates.push_back(count / (seconds + 1.5));
        medians.push_back(median);
        p90s.push_back(p90);
        // Its connection times out once it stops sending.
        const auto gone = Clock::now() + std::chrono::seconds(5);
        // The next run's idle phase starts only after class1 falls to 0 or 5 s have passed.
        while (Clock::now() < gone && EipConnEth[0].class1)
            MainLoopPass();
        std::printf("run %d: idle %.0f passes/s, with I/O %.0f passes/s (%.2f), %u datagrams, interval median %.0f us "
                    "(p10 %.0f, p90 %.0f)\n",
                    run + 1, idle.back(), loaded.back(), loaded.back() / idle.back(), count, median, p10, p90);
    }
    std::vector<double> ratios;
    std::vector<double> up_ratios;
    for (size_t k = 0; k < idle.size(); ++k) {
        // Each run's loaded figure is divided by that same run's idle and Ethernet-up figures, so
        // slow drift between runs affects both sides of a ratio.
        ratios.push_back(loaded[k] / idle[k]);
        up_ratios.push_back(loaded[k] / up[k]);
    }
    std::printf("class 1 I/O at RPI %u us, %u-byte assemblies, %d runs (median, spread max-min):\n", kRpiUs, kBytes,
                runs);
    std::printf("  input datagrams per second: %.0f (%.0f)\n", Median(rates), Spread(rates));
    std::printf("  interval between input datagrams: median %.0f us (%.0f), p90 %.0f us (%.0f)\n", Median(medians),
                Spread(medians), Median(p90s), Spread(p90s));
    std::printf("  main loop, idle (no Ethernet supervisor): %.0f passes/s (%.0f)\n", Median(idle), Spread(idle));
    std::printf("  main loop, Ethernet up without connections: %.0f passes/s (%.0f)\n", Median(up), Spread(up));
    std::printf("  main loop, with the class 1 pair running: %.0f passes/s (%.0f)\n", Median(loaded), Spread(loaded));
    std::printf("  ratio to idle: %.3f (%.3f); to Ethernet up without connections: %.3f (%.3f)\n", Median(ratios),
                Spread(ratios), Median(up_ratios), Spread(up_ratios));
    // The verdict uses the ratio to Ethernet up without connections, with a median of at least
    // 0.95, not the ratio to the idle loop.
    bench::Result("EtherNet/IP class 1 at RPI 1 ms: passes/s against Ethernet up without connections",
                  bench::Summarize(up_ratios), bench::Goal::AtLeast, 0.95);
    // Killing the holder removes its namespace along with peth0.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    bench::RemoveRoot(root);
    return 0;
}
