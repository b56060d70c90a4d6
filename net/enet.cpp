#include "net/enet.h"

#include <cerrno>
#include <chrono>
#include <crypt.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "board/board.h"
#include "board/board_net.h"
#include "core/hdisk.h"
#include "core/root_shell.h"
#include "core/web_state.h"
#include "core/plc_regs.h"
#include "core/rtc.h"
#include "core/settings_files.h"
#include "core/timer.h"
#include "board/rtos/tx_api.h"
#include "core/util.h"
#include "drivers/etnio.h"
#include "net/ascii.h"
#include "net/dhcp.h"
#include "net/dpr.h"
#include "net/egd.h"
#include "net/eip.h"
#include "net/emodbus.h"
#include "net/ftp.h"
#include "net/http.h"
#include "net/srtp.h"
#include "serial/vcommetn.h"

#ifndef PLC_ENET_FALLBACK_IP
#define PLC_ENET_FALLBACK_IP "192.168.0.240"
#endif

namespace {

constexpr uint32_t kFallbackIp = EnetParseIpv4(PLC_ENET_FALLBACK_IP);
static_assert(EnetIsPrivate(kFallbackIp) && EnetIsHostOf24(kFallbackIp),
              "PLC_ENET_FALLBACK_IP must be one private IPv4 host address of a /24 network");

}  // namespace

const uint32_t EnetFallbackIp = kFallbackIp;

uint32_t EnetIpAddress[ENET_IFACES];
uint32_t EnetNetMask[ENET_IFACES];
uint32_t EnetGateway[ENET_IFACES];
uint32_t EnetDns[ENET_IFACES];
uint32_t* EnetIpAddressAddr = EnetIpAddress;
uint8_t Enet_LinkUp[ENET_IFACES];
uint32_t EnetLinkUpTimer[ENET_IFACES];
uint32_t EnetPortScan;
uint8_t clearIpFlag[ENET_IFACES];
uint8_t IpAddr0Change, IpAddr1Change, IpAddr2Change, IpAddr3Change;
uint8_t MasterRestartOn;
uint32_t NTP_LastSysSec;
uint8_t TarviHttp = 1;
uint8_t EnetStarted;
uint8_t EnetFirstDns = 0x03;
uint32_t EnetRestartBusy;
uint32_t EnetRestartPhase;
EnetTrafficState EnetTraffic[ENET_IFACES];
PingRecord PingInstance[ENET_IFACES];

namespace {

constexpr uint32_t kLinkDebounceMs = 2000;
constexpr uint32_t kActivityHoldMs = 19;    // an activity bit goes out after 20 ms without traffic
constexpr uint32_t kPingMinPeriodMs = 100;
constexpr int kWebWaitMs = 2000;             // well inside the watchdog's 5 s
constexpr size_t kMaxUserName = 32;
constexpr uint32_t kStatisticsByte = 66;     // six u32 in the image's S region
constexpr uint32_t kFirstRegister = 1024;    // register references below name no register

// Busy bits of the restart actions.
constexpr uint32_t BUSY_EGD0 = 0x01, BUSY_MODBUS0 = 0x02, BUSY_FTP0 = 0x04, BUSY_WEB = 0x08, BUSY_EMAIL = 0x10,
                   BUSY_EGD1 = 0x20, BUSY_MODBUS1 = 0x40, BUSY_FTP1 = 0x80;

bool g_startup_failed = false;

uint8_t* Map() { return Dpr_Map_Ptr->raw; }
uint16_t Hdr16(uint32_t at) { return GetLe16(Map() + at); }

NX_IP* Ip(int i) { return &Enet_IpInstance[i]; }
NX_PACKET_POOL* Pool() { return &EnetPacketPoolCtrl; }
bool RegSet(uint32_t ref) { return ref >= kFirstRegister; }
uint8_t WifiMode() { return wifiCntFlw.mode; }
bool EmailOn(int i) { return i == 0 || (i == 2 && WifiMode() == WIFI_STATION); }

// Interfaces 2 and 3 are served only in the Wi-Fi mode that uses them.
bool Served(int i)
{
    if (i < 0 || i >= static_cast<int>(EnetPortScan) || i >= ENET_IFACES)
        return false;
    const uint8_t mode = WifiMode();
    if (i == 2)
        return mode != WIFI_OFF && mode != WIFI_ACCESS_POINT;
    if (i == 3)
        return mode != WIFI_OFF && mode != WIFI_STATION;
    return true;
}

bool Configured(const DprEnetConfig& c) { return !(c.addr_options & DPR_NOT_CONFIGURED); }

bool AnyHttp()
{
    for (const DprEnetConfig& c : Dpr_Configuration)
        if (Configured(c) && (c.options & DPR_HTTP))
            return true;
    return false;
}

void ClearSr(uint32_t n, uint16_t bit) { SR_Put(n, static_cast<uint16_t>(SR(n) & ~bit)); }

// ---- root shell ----------------------------------------------------------------------------

// A pipe has nothing to flush: the write is with the shell once it returned.
void MasterFlush()
{
    if (MasterShellPresent() && fsync(MasterScriptPipefd[1]) != 0 && errno != EINVAL)
        std::perror("fsync");
}

// Lines with their terminating NUL, as the shell's reader expects them.
void MasterLine(const char* line) { MasterWrite(line, std::strlen(line) + 1); }

// The FTP restart lines go without the NUL.
void MasterFtpLine(const char* line) { MasterWrite(line, std::strlen(line), "master write errno"); }

// Puts what was written for the shell's services on the medium before the shell acts on it.
void FileSync()
{
    const int fd = open(Board_Path("/opt/zelmar").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (syncfs(fd) != 0)
        std::perror("sync");
    close(fd);
}

// Replaces a file of the shell's services as a whole (temporary file renamed over it), so the
// shell never reads one half written; the mode is set before any byte goes in.
bool WriteShellFile(const char* board_path, const std::string& text, mode_t mode)
{
    const std::string path = Board_Path(board_path);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ReplaceFile(path, {{text.data(), text.size()}}, mode, true))
        return true;
    std::fprintf(stderr, "%s: %s\n", board_path, std::strerror(errno));
    return false;
}

void RemoveShellFile(const char* board_path)
{
    if (unlink(Board_Path(board_path).c_str()) != 0 && errno != ENOENT)
        std::fprintf(stderr, "%s: %s\n", board_path, std::strerror(errno));
}

// Names reach the FTP daemon's account and confinement lists: one safe word each.
bool SafeUserName(const char* name, size_t n)
{
    if (n == 0 || n > kMaxUserName || name[0] == '-')
        return false;
    for (size_t k = 0; k < n; ++k) {
        const char c = name[k];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// Salted SHA-512 crypt of a password; the salt's bytes come from the kernel's random pool,
// which never blocks.
bool HashPassword(const char* password, std::string& out)
{
    uint8_t random[16];
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool got = read(fd, random, sizeof random) == static_cast<ssize_t>(sizeof random);
    close(fd);
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!got || !crypt_gensalt_rn("$6$", 0, reinterpret_cast<const char*>(random), sizeof random, setting,
                                  sizeof setting))
        return false;
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_r(password, setting, data.get());
    const bool ok = hash && hash[0] == '$';
    if (ok)
        out = hash;
    explicit_bzero(data.get(), sizeof *data);
    explicit_bzero(random, sizeof random);
    return ok;
}

// ---- web HMI hand-over ---------------------------------------------------------------------

// Waits, 1 ms at a time, for the web thread to end after a stop request, without holding
// demoMutex so that it can finish its turn. Bounded: the watchdog must still be fed.
void WaitWebThreadEnd()
{
    // The main thread takes demoMutex only once the web HMI server runs beside it.
    const bool held = demoMutexHeld != 0;
    if (held) {
        demoMutexHeld = 0;
        pthread_mutex_unlock(&demoMutex);
    }
    auto waiting = [] { return TarviThreadCreated != 0 && TarviFtping != 1; };
    // The bound is real time, not a count of sleeps: on a loaded system each 1-ms sleep takes
    // longer, and the watchdog counts time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWebWaitMs);
    while (waiting() && std::chrono::steady_clock::now() < deadline)
        usleep(1000);
    if (waiting())
        std::printf("Ethernet: web HMI thread still running after %d ms; going on without it\n", kWebWaitMs);
    if (held) {
        pthread_mutex_lock(&demoMutex);
        demoMutexHeld = 1;
    }
}

// ---- start-up ------------------------------------------------------------------------------

bool EnetStartup()
{
    Dpr_Init();
    PutLe16(Map() + dpr::ENET_VERSION, ENET_VERSION);
    // The simulated board's interfaces live in a namespace made for the program; in the
    // machine's own namespace no service may listen on or send from this machine's interfaces.
    if (Board_IsSimulated() && Board_NetInHostNamespace()) {
        std::printf("Ethernet: not started in this machine's own network namespace\n");
        return false;
    }
    if (Hdr16(dpr::TOGGLE2) != static_cast<uint16_t>(~Hdr16(dpr::TOGGLE2 + 2))) {
        std::printf("Ethernet: mailbox configuration toggles inconsistent; Ethernet not started\n");
        return false;
    }
    Dpr_Config();
    for (int i = 0; i < ENET_IFACES; ++i)
        EnetGetIpAddress(i);

    Enet_LinkUp[0] = 0;
    EnetLinkUpTimer[0] = 0;
    _nx_system_initialize();
    _nx_packet_pool_create(Pool(), "Packet Pool", ENET_PACKET_PAYLOAD, EnetPacketPool, sizeof EnetPacketPool);
    _nx_ip_create(Ip(0), "eth0", EnetIpAddress[0], EnetNetMask[0], Pool(), Etn_Driver);
    EnetPortScan = 1;
    _nx_ip_create(Ip(1), "eth1", EnetIpAddress[1], EnetNetMask[1], Pool(), Etn_Driver);
    EnetPortScan = 2;
    WiFi_Init(&wifiCntFlw);
    for (int i = 2; i < ENET_IFACES; ++i) {
        Enet_LinkUp[i] = 0;
        EnetLinkUpTimer[i] = 0;
    }
    _nx_ip_create(Ip(2), "mlan0", EnetIpAddress[2], EnetNetMask[2], Pool(), Etn_Driver);
    _nx_ip_create(Ip(3), "uap0", EnetIpAddress[3], EnetNetMask[3], Pool(), Etn_Driver);
    EnetPortScan = 4;
    Etn_IrqInit();

    const unsigned r0 = Protocols_Init(0);
    const unsigned r1 = Protocols_Init(1);
    if (r0 || r1) {
        std::printf("Ethernet: services failed to start (eth0 0x%X, eth1 0x%X); Ethernet not started\n", r0, r1);
        return false;
    }
    EnetStarted = 1;
    return true;
}

// ---- every pass ----------------------------------------------------------------------------

void WifiStep()
{
    WiFi_Scan(&wifiCntFlw);
    if (!wifiCntFlw.hw_present) {
        EnetPortScan = 2;
        return;
    }
    if (wifiCntFlw.restarted)
        return;
    if (WifiMode() != WIFI_ACCESS_POINT && WifiMode() != WIFI_STATION) {
        EnetPortScan = 2;
        return;
    }
    Protocols_DeInit(2);
    Protocols_DeInit(3);
    unsigned r = Protocols_Init(2);
    r |= Protocols_Init(3);
    EnetPortScan = 4;
    // A failed start is tried again in the next pass.
    if (r == 0)
        wifiCntFlw.restarted = 1;
}

void ConfigStep()
{
    if (Hdr16(dpr::TOGGLE_A) == Hdr16(dpr::TOGGLE_B))
        return;
    if (MasterShellPresent()) {
        MasterLine("stopall\n");
        MasterFlush();
    }
    MasterRestartOn = 1;
    NTP_Enabled = 0;
    Dpr_Config();
    if (MasterShellPresent()) {
        EnetWriteServiceFiles();
        FileSync();
        MasterLine("startall\n");
    }
    for (int i = 0; i < ENET_IFACES; ++i)
        if (Served(i)) {
            Egd_Config(i);
            Modbus_Stop(i);
        }
    // The controller's own HTTP server takes port 80 from the web HMI server.
    if (AnyHttp()) {
        if (TarviServerState != TARVI_STOPPED && !TarviFtping) {
            TarviServerState = TARVI_STOP_REQUESTED;
            WaitWebThreadEnd();
        }
        TarviHttp = 0;
    }
}

void DebounceLink(int i)
{
    if (!Ip(i)->nx_ip_link_up) {
        Enet_LinkUp[i] = 0;
        EnetLinkUpTimer[i] = 0;
        return;
    }
    if (Enet_LinkUp[i])
        return;
    const uint32_t now = _tx_time_get();
    if (EnetLinkUpTimer[i] == 0)
        EnetLinkUpTimer[i] = now ? now : 0xFFFFFFFF;  // 0 means no timing
    else if (now - EnetLinkUpTimer[i] >= kLinkDebounceMs)
        Enet_LinkUp[i] = 1;
}

bool DhcpInProgress(int i)
{
    uint8_t status = DHCP_BOUND;
    uint32_t unused = 0;
    getFromDhcp(&unused, &status, 0, i);
    return status == DHCP_REQUESTING;
}

// Link and DHCP handling of eth0 or eth1 (address-state flags of the NX_IP, fallback address).
void EthernetAddressState(int i)
{
    NX_IP* ip = Ip(i);
    const DprEnetConfig& c = Dpr_Configuration[i];
    if (!ip->nx_ip_link_up) {
        ip->nx_ip_dhcp_started = 0;
        if (!clearIpFlag[i]) {
            // The fallback goes with its own mask: the wanted one is 0 while DHCP has no lease,
            // and a /0 network would route everything to a dead link.
            EnetIpAddress[i] = EnetFallbackIp;
            EnetNetMask[i] = ENET_FALLBACK_MASK;
            _nx_ip_address_set(ip, EnetFallbackIp, ENET_FALLBACK_MASK);
            clearIpFlag[i] = 1;
        }
        ip->nx_ip_dhcp_active = 0;
        dhcpScan(0, i);
    } else if (!c.dhcp) {
        ip->nx_ip_zero_disables = 1;
        ip->nx_ip_zero_keeps_up = 0;
        ip->nx_ip_dhcp_started = 0;
        ip->nx_ip_dhcp_active = 0;
        dhcpScan(0, i);
    } else {
        if (!ip->nx_ip_dhcp_started) {
            // First plug with DHCP: the interface goes up, then stays up without an address while
            // the client asks for one.
            ip->nx_ip_dhcp_started = 1;
            _nx_ip_address_set(ip, EnetFallbackIp, ENET_FALLBACK_MASK);
            ip->nx_ip_zero_keeps_up = 1;
            ip->nx_ip_zero_disables = 0;
            _nx_ip_address_set(ip, 0, 0);
        }
        ip->nx_ip_dhcp_active = 1;
        dhcpScan(1, i);
    }
}

void ApplyAddress(int i)
{
    NX_IP* ip = Ip(i);
    if (!ip->nx_ip_link_up ||
        (ip->nx_ip_address == EnetIpAddress[i] && ip->nx_ip_network_mask == EnetNetMask[i]))
        return;
    // A refused change (the device is gone, or this is not the controller's own namespace) is
    // tried again in the next pass, and the shell is not told of an address it never got.
    if (_nx_ip_address_set(ip, EnetIpAddress[i], EnetNetMask[i]) != NX_SUCCESS)
        return;
    clearIpFlag[i] = 0;
    if (i == 0) {
        IpAddr0Change = 1;
        TarviUpdateNewIp = 1;
    } else {
        IpAddr1Change = 1;
    }
}

void ApplyGateway(int i)
{
    NX_IP* ip = Ip(i);
    const uint32_t gw = EnetGateway[i], mask = EnetNetMask[i];
    if (ip->nx_ip_gateway_address == gw || !Enet_LinkUp[i] || wifiCntFlw.ap_status != 0)
        return;
    if ((gw & mask) != (EnetIpAddress[i] & mask))
        return;
    _nx_ip_gateway_address_set(ip, gw);
}

void SendDns(int i, uint32_t d)
{
    char line[48];
    std::snprintf(line, sizeof line, "dnsSet_%d_%ld_%u.%u.%u.%u\n", 4, static_cast<long>(i),
                  static_cast<uint8_t>(d >> 24), static_cast<uint8_t>(d >> 16), static_cast<uint8_t>(d >> 8),
                  static_cast<uint8_t>(d));
    MasterLine(line);
}

void ApplyDns(int i)
{
    NX_IP* ip = Ip(i);
    const uint8_t first = static_cast<uint8_t>(1u << i);
    if (!MasterShellPresent() || (!(EnetFirstDns & first) && ip->nx_ip_dns_server == EnetDns[i]))
        return;
    const uint32_t d = EnetDns[i], had = ip->nx_ip_dns_server;
    ip->nx_ip_dns_server = d;
    EnetFirstDns &= static_cast<uint8_t>(~first);
    // A shell may keep only the last server it was handed: an interface without one hands over
    // nothing, so it takes nothing from the other's. One that loses its server has the shell
    // drop it, and the other interface's server, when it has one, follows as the last word.
    if (d != 0) {
        SendDns(i, d);
        return;
    }
    if (had == 0)
        return;
    SendDns(i, 0);
    const int other = i == 0 ? 1 : 0;
    if (const uint32_t kept = Ip(other)->nx_ip_dns_server)
        SendDns(other, kept);
}

void RunServices(int i, int sliced)
{
    const DprEnetConfig& c = Dpr_Configuration[i];
    int32_t result;
    if ((c.options & DPR_PING) && RegSet(c.ping_target_reg))
        result = Ping_Scan(Dpr_Get_Dw_Data(c.ping_target_reg), c.ping_period, i);
    else
        result = Ping_Scan(0, 0, i);
    if (RegSet(c.ping_result_reg))
        Dpr_Set_Dw_Data(c.ping_result_reg, static_cast<uint32_t>(result));
    Egd_Scan(i);
    Modbus_Scan(i);
    Srtp_Scan(i);
    Http_Scan(i);
    Eip_Scan(i);
    EtnVComm_Scan(i);
    if (sliced == 0 && EmailOn(i))
        EtnEmailScan(1);
    Ascii_Scan(i);
    EtnIo_Scan(i);
}

void InterfaceStep(int i, int sliced)
{
    DebounceLink(i);
    if (i >= 2) {
        // The Wi-Fi manager applies the addresses of these interfaces.
        if ((i == 2 && WifiMode() == WIFI_STATION) || (i == 3 && WifiMode() == WIFI_ACCESS_POINT))
            EnetGetIpAddress(i);
    } else {
        EnetGetIpAddress(i);
        EthernetAddressState(i);
        if (Dpr_Configuration[i].dhcp && DhcpInProgress(i))
            return;
        ApplyAddress(i);
        ApplyGateway(i);
        ApplyDns(i);
    }
    Tvcan_Scan(i);
    if (Configured(Dpr_Configuration[i]) && EnetIpAddress[i] != 0)
        RunServices(i, sliced);
}

void RestartShell(const char* stop, const char* start, uint8_t& flag)
{
    MasterLine(stop);
    FileSync();
    flag = 0;
    MasterLine(start);
}

void AddressChangeStep()
{
    if (!MasterShellPresent())
        return;
    if (MasterRestartOn) {
        MasterRestartOn = 0;
        return;
    }
    auto up = [](int i) { return Ip(i)->nx_ip_link_up != 0; };
    if (IpAddr0Change && IpAddr1Change) {
        if (up(0) && up(1)) {
            MasterLine("stopall\n");
            FileSync();
            IpAddr0Change = IpAddr1Change = 0;
            MasterLine("startall\n");
            MasterFlush();
        }
    } else if (IpAddr1Change) {
        if (up(1))
            RestartShell("stop1\n", "start1\n", IpAddr1Change);
    } else if (IpAddr0Change) {
        if (up(0))
            RestartShell("stop0\n", "start0\n", IpAddr0Change);
    }
    if ((IpAddr2Change && up(2)) || (IpAddr3Change && up(3))) {
        MasterLine("stop2\n");
        MasterLine("stop3\n");
        FileSync();
        if (IpAddr2Change) {
            IpAddr2Change = 0;
            MasterLine("start2\n");
        } else {
            IpAddr3Change = 0;
            MasterLine("start3\n");
        }
    }
}

// NTP sets the system clock; the controller's UTC clock follows it once a second.
void NtpStep()
{
    if (!MasterShellPresent() || !NTP_Enabled)
        return;
    timespec now {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || static_cast<uint32_t>(now.tv_sec) == NTP_LastSysSec)
        return;
    NTP_LastSysSec = static_cast<uint32_t>(now.tv_sec);
    uint32_t t[2] = {NTP_LastSysSec, static_cast<uint32_t>(now.tv_nsec / 1000000)};
    UtcSet(t, plc_reg + 2 * SR_Word(212));
}

void TrackTraffic(uint32_t count, uint32_t& last, uint32_t& at, uint16_t bit, uint16_t& activity, uint32_t now)
{
    if (count != last) {
        last = count;
        at = now;
        activity |= bit;
    } else if ((activity & bit) && now - at > kActivityHoldMs) {
        activity &= static_cast<uint16_t>(~bit);
    }
}

unsigned Connections(int i)
{
    unsigned n = Egd_ConnCnt() + Tvcan_ConnCnt(i) + Modbus_Conn_Cnt(i) + Srtp_Conn_Cnt(i) + Ftp_ConnCnt(i) +
                 Http_ConnCnt(i) + Eip_Conn_Cnt(i) + EtnVComm_Conn_Cnt(i) + Ascii_cnn_cnt(i) + EtnIo_Conn_Cnt(i);
    if (EmailOn(i))
        n += EtnEmailConnCnt();
    return n;
}

void StatusStep()
{
    const uint32_t now = _tx_time_get();
    for (int i = 0; i < ENET_IFACES; ++i) {
        if (!Served(i))
            continue;
        NX_IP* ip = Ip(i);
        uint32_t speed = 0, duplex = 0, received = 0, sent = 0;
        _nx_ip_driver_direct_command(ip, NX_LINK_GET_SPEED, &speed);
        _nx_ip_driver_direct_command(ip, NX_LINK_GET_DUPLEX_TYPE, &duplex);
        _nx_ip_driver_direct_command(ip, NX_LINK_GET_TX_COUNT, &sent);
        _nx_ip_driver_direct_command(ip, NX_LINK_GET_RX_COUNT, &received);
        EnetTrafficState& t = EnetTraffic[i];
        TrackTraffic(sent, t.sent, t.sent_at, ENET_ST_SENT, t.activity, now);
        TrackTraffic(received, t.received, t.received_at, ENET_ST_RECEIVED, t.activity, now);
        const DprEnetConfig& c = Dpr_Configuration[i];
        if (RegSet(c.status_reg))
            Dpr_Set_W_Data(c.status_reg, EnetStatusWord(Connections(i), ip->nx_ip_link_up, speed, duplex, t.activity));
        if (RegSet(c.version_reg))
            Dpr_Set_W_Data(c.version_reg, ENET_VERSION);
    }
}

void StatisticsStep()
{
    uint32_t errors = 0, alloc_errors = 0;
    _nx_ip_driver_direct_command(Ip(0), NX_LINK_GET_ERROR_COUNT, &errors);
    _nx_ip_driver_direct_command(Ip(0), NX_LINK_GET_ALLOC_ERRORS, &alloc_errors);
    const NX_PACKET_POOL& p = EnetPacketPoolCtrl;
    const uint32_t stats[6] = {p.nx_packet_pool_available,        p.nx_packet_pool_empty_requests,
                               p.nx_packet_pool_empty_suspensions, p.nx_packet_pool_invalid_releases,
                               errors,                             alloc_errors};
    for (size_t k = 0; k < 6; ++k) {
        PutLe32(Map() + dpr::STATISTICS + 4 * k, stats[k]);
        PutLe32(plc_reg + kStatisticsByte + 4 * k, stats[k]);
    }
}

// An action starts only while no other one runs.
bool MayRun(uint32_t busy_bit) { return (EnetRestartBusy & ~busy_bit) == 0; }

void FtpRestart(int i, uint32_t busy_bit, uint32_t sr)
{
    if (!MayRun(busy_bit))
        return;
    const std::string marker = std::string(FTP_SETTINGS) + (i == 0 ? "started1.txt" : "started2.txt");
    if (!EnetRestartPhase) {
        EnetRestartBusy |= busy_bit;
        RemoveShellFile(marker.c_str());
        if (MasterShellPresent()) {
            MasterFtpLine(i == 0 ? "stop0\n" : "stop1\n");
            MasterFtpLine(i == 0 ? "start0\n" : "start1\n");
        }
        EnetRestartPhase = 1;
    } else if (access(Board_Path(marker).c_str(), F_OK) == 0) {
        EnetRestartPhase = 0;
        EnetRestartBusy = 0;
        ClearSr(sr, ENET_RESTART_FTP);
    }
}

void ServiceRestart(int i, uint32_t sr, uint16_t bit, unsigned (*init)(NX_IP*, NX_PACKET_POOL*),
                    void (*stop)(int), void (*deinit)(NX_IP*))
{
    if (stop)
        stop(i);
    if (deinit)
        deinit(Ip(i));
    init(Ip(i), Pool());
    ClearSr(sr, bit);
    EnetRestartBusy = 0;
}

void WebRestart()
{
    if (!EnetRestartPhase) {
        EnetRestartBusy |= BUSY_WEB;
        if (TarviServerState > TARVI_STOPPED && !TarviFtping) {
            TarviServerState = TARVI_STOP_REQUESTED;
            WaitWebThreadEnd();
        }
        if (TarviServerState == TARVI_STOPPED && !TarviFtping) {
            EnetRestartPhase = 1;
            TarviServerState = TARVI_START_REQUESTED;
        }
    } else if (TarviServerState == TARVI_RUNNING) {
        EnetRestartBusy = 0;
        EnetRestartPhase = 0;
        ClearSr(156, ENET_RESTART_WEB);
    }
}

// An action whose request bit the control program cleared while it ran is given up: its busy
// bit would otherwise hold every other restart for ever.
void DropAbandonedRestart()
{
    static constexpr struct {
        uint32_t busy;
        uint32_t sr;
        uint16_t bit;
    } kRunning[] = {{BUSY_FTP0, 156, ENET_RESTART_FTP},
                    {BUSY_FTP1, 153, ENET_RESTART_FTP},
                    {BUSY_WEB, 156, ENET_RESTART_WEB},
                    {BUSY_EMAIL, 156, ENET_RESTART_EMAIL}};
    for (const auto& a : kRunning) {
        if ((EnetRestartBusy & a.busy) && !(SR(a.sr) & a.bit)) {
            EnetRestartBusy &= ~a.busy;
            EnetRestartPhase = 0;
        }
    }
}

void RestartStep()
{
    DropAbandonedRestart();
    // Interface 1's FTP restart, once running, is seen through even when interface 0's bit is
    // set meanwhile: interface 0's waits for it, and would otherwise wait for ever.
    const bool ftp1_running = EnetRestartBusy & BUSY_FTP1;
    if ((SR(156) & ENET_RESTART_FTP) && !ftp1_running)
        FtpRestart(0, BUSY_FTP0, 156);
    else if (SR(153) & ENET_RESTART_FTP)
        FtpRestart(1, BUSY_FTP1, 153);

    if (SR(156) & ENET_RESTART_MODBUS) {
        if (MayRun(BUSY_MODBUS0))
            ServiceRestart(0, 156, ENET_RESTART_MODBUS, Modbus_Init, Modbus_Stop, nullptr);
    } else if ((SR(153) & ENET_RESTART_MODBUS) && MayRun(BUSY_MODBUS1)) {
        ServiceRestart(1, 153, ENET_RESTART_MODBUS, Modbus_Init, Modbus_Stop, nullptr);
    }

    if (SR(156) & ENET_RESTART_EGD) {
        if (MayRun(BUSY_EGD0))
            ServiceRestart(0, 156, ENET_RESTART_EGD, Egd_Init, nullptr, Egd_DeInit);
    } else if ((SR(153) & ENET_RESTART_EGD) && MayRun(BUSY_EGD1)) {
        ServiceRestart(1, 153, ENET_RESTART_EGD, Egd_Init, nullptr, Egd_DeInit);
    }

    if ((SR(156) & ENET_RESTART_WEB) && MayRun(BUSY_WEB))
        WebRestart();

    if ((SR(156) & ENET_RESTART_EMAIL) && MayRun(BUSY_EMAIL)) {
        EnetRestartBusy |= BUSY_EMAIL;
        if (EtnEmailDiscnt() == 1) {
            EnetRestartBusy = 0;
            ClearSr(156, ENET_RESTART_EMAIL);
        }
    }
}

}  // namespace

// ---- shell lines ---------------------------------------------------------------------------

bool MasterShellPresent() { return MasterFilePresent == 0 && MasterScriptPipefd[1] != 0; }

bool MasterWrite(const void* data, size_t length, const char* what)
{
    if (!MasterShellPresent())
        return false;
    const int fd = MasterScriptPipefd[1];
    // A shell that stopped reading must not stop the main loop: only a write the pipe can take
    // at once is made.
    pollfd p {fd, POLLOUT, 0};
    const int ready = poll(&p, 1, 0);
    if (ready <= 0 || !(p.revents & POLLOUT) || (p.revents & (POLLERR | POLLNVAL))) {
        if (ready >= 0)
            errno = p.revents & POLLERR ? EPIPE : p.revents & POLLNVAL ? EBADF : EAGAIN;
        std::perror(what);
        return false;
    }
    // A shell that has gone must not take the controller with it (SIGPIPE).
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    const ssize_t n = write(fd, data, length);
    const int err = errno;
    if (n < 0 && err == EPIPE) {
        const timespec none {};
        while (sigtimedwait(&pipe_signal, nullptr, &none) > 0) {}
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (n != static_cast<ssize_t>(length)) {
        errno = n < 0 ? err : EAGAIN;
        std::perror(what);
        return false;
    }
    return true;
}

void EnetWriteServiceFiles()
{
    std::string conf;
    for (int i = 0; i < ENET_IFACES; ++i) {
        conf += "ftp" + std::to_string(i) + "\n";
        if (NTP_Enabled)
            conf += "ntp" + std::to_string(i) + "\n";
    }
    WriteShellFile(SHELL_SETTINGS, conf, 0644);

    for (int i = 0; i < ENET_IFACES; ++i) {
        const std::string n = std::to_string(i + 1);
        const std::string accounts_path = FTP_SETTINGS + std::string("newpwdfile") + n;
        const std::string confined_path = FTP_SETTINGS + std::string("newvsftpd.chroot_list") + n;
        const DprEnetConfig& c = Dpr_Configuration[i];
        if (!Configured(c) || !(c.options & DPR_FTP)) {
            RemoveShellFile(accounts_path.c_str());
            RemoveShellFile(confined_path.c_str());
            continue;
        }
        std::string accounts, confined;
        for (int k = 0; k < 2; ++k) {
            const DprUser& u = c.ftp_users[k];
            const size_t name_len = strnlen(u.name, sizeof u.name);
            if (name_len == 0)
                continue;
            if (!SafeUserName(u.name, name_len)) {
                std::printf("Ethernet: FTP user %d of interface %d left out: a name holds only letters, digits, "
                            "'.', '_' and '-', at most %zu, and does not begin with '-'\n",
                            k + 1, i, kMaxUserName);
                continue;
            }
            char password[sizeof u.password + 1];
            const size_t pw_len = strnlen(u.password, sizeof u.password);
            std::memcpy(password, u.password, pw_len);
            password[pw_len] = '\0';
            std::string hash;
            const bool hashed = HashPassword(password, hash);
            explicit_bzero(password, sizeof password);
            if (!hashed) {
                std::printf("Ethernet: FTP user %d of interface %d left out: its password could not be hashed\n",
                            k + 1, i);
                continue;
            }
            const std::string name(u.name, name_len);
            accounts += name + ":" + hash + "\n";
            confined += name + ":" + (u.access == 0 ? "1" : "0") + "\n";
        }
        WriteShellFile(accounts_path.c_str(), accounts, 0600);
        WriteShellFile(confined_path.c_str(), confined, 0644);
    }
}

// ---- supervisor ----------------------------------------------------------------------------

uint16_t EnetStatusWord(uint32_t connections, uint32_t link_up, uint32_t speed, uint32_t full_duplex,
                        uint16_t activity)
{
    uint16_t w = static_cast<uint16_t>(connections);
    if (link_up)
        w |= ENET_ST_LINK;
    if ((speed & 0xFF) == 1)
        w |= ENET_ST_100M;
    else if ((speed & 0xFF) == 2)
        w |= ENET_ST_1000M;
    if (full_duplex)
        w |= ENET_ST_FULL_DUPLEX;
    return w | (activity & (ENET_ST_SENT | ENET_ST_RECEIVED));
}

namespace {

void EnetServices(int sliced)
{
    WifiStep();
    ConfigStep();
    for (int i = 0; i < ENET_IFACES; ++i)
        if (Served(i))
            InterfaceStep(i, sliced);
    AddressChangeStep();
    NtpStep();
    if (!AnyHttp())
        TarviHttp = 1;
    StatusStep();
    StatisticsStep();
    RestartStep();
    Dpr_Io_Service();
}

// Packets the interfaces moved so far: what the services did shows here.
uint32_t Traffic()
{
    uint32_t n = 0;
    for (const NX_IP& ip : Enet_IpInstance)
        n += ip.nx_ip_total_packets_sent + ip.nx_ip_total_packets_received;
    return n;
}

uint32_t g_traffic = 0;  // Traffic() after the services last ran
bool g_moved = true;     // packets moved then

}  // namespace

void Enet_PowerUp()
{
    for (int i = 0; i < ENET_IFACES; ++i) {
        EnetIpAddress[i] = EnetNetMask[i] = EnetGateway[i] = EnetDns[i] = 0;
        Enet_LinkUp[i] = 0;
        EnetLinkUpTimer[i] = 0;
        clearIpFlag[i] = 0;
        EnetTraffic[i] = {};
        PingInstance[i] = {};
    }
    EnetIpAddressAddr = EnetIpAddress;
    EnetPortScan = 0;
    IpAddr0Change = IpAddr1Change = IpAddr2Change = IpAddr3Change = 0;
    MasterRestartOn = 0;
    NTP_LastSysSec = 0;
    TarviHttp = 1;
    EnetStarted = 0;
    EnetFirstDns = 0x03;
    EnetRestartBusy = EnetRestartPhase = 0;
    g_startup_failed = false;
    g_traffic = 0;
    g_moved = true;
}

void EnetMain(int sliced)
{
    if (!EnetStarted && (g_startup_failed || !EnetStartup())) {
        // The controller goes on without Ethernet; nothing is tried again. The CAN bus and the
        // serial ports still ride on the readiness set, asked here as the poll would ask it:
        // without it they would be read, a system call each, in every pass.
        g_startup_failed = true;
        g_moved = false;
        NxPollDescriptors();
        return;
    }
    EnetServices(sliced);
    EnetThread(0);
    const uint32_t now = Traffic();
    g_moved = now != g_traffic;
    g_traffic = now;
}

bool EnetQuiet() { return (EnetStarted || g_startup_failed) && !g_moved && NxPollReports == 0; }

void Enet_ClientPortSync(NX_IP* ip)
{
    const uint16_t word = Reg_Word(ENET_CLIENT_PORT_WORD);
    if (word >= ENET_CLIENT_PORT_USER)
        ip->nx_ip_client_port = word;
    else
        Enet_ClientPortShow(ip);
}

void Enet_ClientPortShow(const NX_IP* ip)
{
    Reg_SetWord(ENET_CLIENT_PORT_WORD, static_cast<uint16_t>(ip->nx_ip_client_port));
}

unsigned Protocols_Init(int i)
{
    if (i < 0 || i >= ENET_IFACES)
        return NX_NOT_SUCCESSFUL;
    NX_IP* ip = Ip(i);
    NX_PACKET_POOL* pool = Pool();
    uint32_t link = 0;
    _nx_ip_driver_direct_command(ip, NX_LINK_GET_SPEED, &link);
    unsigned r = _nx_arp_enable(ip);
    r |= _nx_tcp_enable(ip);
    r |= _nx_udp_enable(ip);
    r |= _nx_igmp_enable(ip);
    r |= _nx_icmp_enable(ip);
    Ping_Init(ip);
    r |= Egd_Init(ip, pool);
    r |= Tvcan_Init(ip, pool);
    r |= Modbus_Init(ip, pool);
    r |= Srtp_Init(ip, pool);
    r |= Http_Init(ip, pool);
    if (i <= 1)
        r |= Eip_Init(ip, pool);
    r |= EtnVComm_Init(ip, pool);
    if (EmailOn(i))
        r |= EtnEmailInit(ip, pool);
    r |= Ascii_Init(ip, pool);
    r |= EtnIo_Init(ip, pool);
    if (i <= 1)
        r |= dhcpInit(ip, pool, Dpr_Configuration[i].dhcp, i);
    return r & 0xFFFF;
}

void Protocols_DeInit(int i)
{
    if (i < 0 || i >= ENET_IFACES)
        return;
    NX_IP* ip = Ip(i);
    Egd_DeInit(ip);
    Tvcan_DeInit(ip);
    Modbus_DeInit(ip);
    EtnVComm_DeInit(ip);
    Srtp_DeInit(ip);
    Http_DeInit(ip);
    Eip_DeInit(ip);
    EtnIo_DeInit(ip);
    Ascii_DeInit(ip);
}

void EnetGetIpAddress(int i)
{
    if (i < 0 || i >= ENET_IFACES)
        return;
    DprEnetConfig& c = Dpr_Configuration[i];
    NX_IP* ip = Ip(i);
    // A value the DHCP client has not got yet reads 0; for the address and mask the interface
    // then stays up without an address.
    auto keep_up = [ip] {
        ip->nx_ip_zero_keeps_up = 1;
        ip->nx_ip_zero_disables = 0;
    };
    auto leased = [i](int item, uint32_t& v) {
        uint8_t status = 0;
        return getFromDhcp(&v, &status, item, i) != 0;
    };
    struct Setting {
        bool from_reg;
        uint32_t reg;
        uint32_t& field;
        uint32_t value;
    };
    Setting s[4] = {{(c.addr_options & DPR_IP_FROM_REG) != 0, c.ip_reg, c.ip, 0},
                    {(c.addr_options & DPR_MASK_FROM_REG) != 0, c.mask_reg, c.mask, 0},
                    {(c.addr_options & DPR_GW_FROM_REG) != 0, c.gateway_reg, c.gateway, 0},
                    {(c.more_options & DPR_DNS_FROM_REG) != 0, c.dns_reg, c.dns, 0}};
    if (s[0].from_reg)
        c.dhcp = 0;
    bool fallback = false;
    for (int k = 0; k < 4; ++k) {
        Setting& v = s[k];
        if (v.from_reg)
            v.value = RegSet(v.reg) ? Dpr_Get_Dw_Data(v.reg) : 0;
        else if (k == 0 && (c.addr_options & DPR_NETID_OCTET))
            v.value = (c.ip & 0xFFFFFF00) | (Hdr16(dpr::NET_ID) & 0xFF);
        else if (!c.dhcp)
            v.value = v.field;
        else if (!leased(k, v.value) && k <= 1)
            keep_up();
        else if (k == 0 && v.value == 0)
            fallback = true;  // the client's answer 0
    }
    // An Ethernet interface without an address takes the fallback for good rather than going
    // down and coming back with it each time its link returns.
    if (i <= 1 && !c.dhcp && s[0].value == 0)
        fallback = true;
    if (fallback) {
        s[0].value = EnetFallbackIp;
        s[1].value = ENET_FALLBACK_MASK;
    }
    for (Setting& v : s) {
        if (!v.from_reg && RegSet(v.reg))
            Dpr_Set_Dw_Data(v.reg, v.value);
        v.field = v.value;
    }
    EnetIpAddress[i] = c.ip;
    EnetNetMask[i] = c.mask;
    EnetGateway[i] = c.gateway;
    EnetDns[i] = c.dns;
}

void Ping_Init(NX_IP* ip)
{
    if (!ip || ip->nx_ip_index >= ENET_IFACES)
        return;
    ip->nx_ip_ping_outstanding = 0;
    ip->nx_ip_total_packets_sent = 0;
    ip->nx_ip_total_packets_received = 0;
    PingInstance[ip->nx_ip_index] = PingRecord {ip, 0, 0, 0, -1};
}

int32_t Ping_Scan(uint32_t target, uint32_t period, int i)
{
    if (i < 0 || i >= ENET_IFACES)
        return -1;
    PingRecord& p = PingInstance[i];
    NX_IP* ip = Ip(i);
    if (target != p.target || period != p.period) {
        p.result = -1;
        p.target = target;
        p.period = period;
    }
    if (target == 0)
        return p.result;
    const uint32_t mask = ip->nx_ip_network_mask;
    const uint32_t broadcast = (ip->nx_ip_address & mask) | ~mask;
    if (target == 0xFFFFFFFF || target == broadcast || period < kPingMinPeriodMs)
        return p.result;
    if (!ip->nx_ip_link_up)
        return p.result = -1;
    NX_PACKET* reply = nullptr;
    const unsigned s = _nx_icmp_ping(ip, target, "", 0, &reply, period);
    const uint32_t now = tchTic;
    if (s == NX_SUCCESS) {
        p.result = static_cast<int32_t>(now - p.sent_at);
        if (reply)
            _nx_packet_release(reply);
    } else if (s == NX_IN_PROGRESS) {
        p.sent_at = now;
    } else if (ip->nx_ip_total_packets_received != ip->nx_ip_total_packets_sent && now - p.sent_at > period) {
        p.result = -1;
        ip->nx_ip_total_packets_received = ip->nx_ip_total_packets_sent;
    }
    return p.result;
}

void nx_application_define() {}
