/*
 * An FTP server that runs in a poll loop, one server per IP interface. Ftp_Scan creates a server
 * while that interface's configuration enables FTP, listens on the control port, serves each
 * client and runs the idle timer. Control bytes collect in each client's line buffer, where Lines
 * splits them into commands for Command to answer. RETR, STOR, LIST and NLST set a transfer that
 * StepTransfer moves a few packets each pass over a passive or PORT data connection, and no
 * further command is taken until it ends. The accept callbacks only accept and mark the socket,
 * and each pass reports what happened as bits in s.events.
 */
#include "net/ftp.h"

#include "core/keyfile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "board/board.h"
#include "core/fx_api.h"
#include "core/web_state.h"
#include "board/rtos/tx_api.h"
#include "net/dpr.h"
#include "net/enet.h"

// One record per interface, indexed by nx_ip_index; a record is live only while its id equals
// FTP_SERVER_ID, which Create sets last and Ftp_Delete clears.
FTP_SERVER FtpServer[NX_IP_COUNT];

namespace {

// TTL given to every control and data socket this file creates.
constexpr uint32_t kTtl = 128;
// Receive windows passed at socket creation; the control socket carries only command lines, the
// data socket carries file bytes.
constexpr uint32_t kControlWindow = 400, kDataWindow = 2048;
constexpr uint32_t kChunk = 1460;         // file or listing bytes per data packet
constexpr int kPacketsPerPass = 8;        // a transfer never holds a pass for long
// Marker file checked and removed by EndControl when a control connection ends.
constexpr const char* kEndOfFtp = "/mnt/USB0/EndOfFTP.txt";

using Text = std::span<const char>;

// A socket counts as created while it has a name; CloseData zeroes the data record, so a closed
// data socket reads as not created.
bool Created(const NX_TCP_SOCKET& s) { return s.nx_tcp_socket_name != nullptr; }
// A descriptor of -1 marks a socket with no connection, so Up needs a real descriptor as well as
// the established state.
bool Up(const NX_TCP_SOCKET& s)
{
    return Created(s) && s.nx_tcp_socket_fd != -1 && s.nx_tcp_socket_state == NX_TCP_ESTABLISHED;
}

// Callbacks get only the socket pointer, so the owner is found by comparing addresses with every
// client's control and data socket in every live server; returns false for a socket of no live
// server.
bool Owner(const NX_TCP_SOCKET* sock, FTP_SERVER*& server, FtpClient*& client)
{
    for (FTP_SERVER& s : FtpServer) {
        if (s.id != FTP_SERVER_ID)
            continue;
        for (FtpClient& c : s.clients)
            if (&c.control == sock || &c.data == sock) {
                server = &s;
                client = &c;
                return true;
            }
    }
    return false;
}

// The client's position in its server's array, found by pointer difference; PASV adds it to
// FTP_DATA_PORT_BASE so each client listens on its own data port.
int IndexOf(const FTP_SERVER& s, const FtpClient& c) { return static_cast<int>(&c - s.clients); }

// Equal texts, in a time that does not depend on where they differ.
bool SameSecret(const char* a, const char* b, size_t max)
{
    // Both lengths are capped at max, so an account field that fills its array without a
    // terminator is read only within that array.
    const size_t na = strnlen(a, max), nb = strnlen(b, max);
    // Differing lengths already make the result false, and the loop still runs over all of a; for
    // example a "ab" and b "abc" give na 2 and nb 3, so diff starts at 1.
    unsigned diff = na != nb;
    for (size_t k = 0; k < na; ++k)
        diff |= static_cast<unsigned>(a[k] ^ (k < nb ? b[k] : 0));
    return diff == 0;
}

// Copies the bytes into a fresh packet from the server's pool and queues it without waiting;
// returns false, and frees the packet, if allocation or append fails, or if the send is refused.
bool Send(FTP_SERVER& s, NX_TCP_SOCKET& sock, const void* data, uint32_t length)
{
    NX_PACKET* p = nullptr;
    if (_nx_packet_allocate(s.pool, &p, 0, 0) != NX_SUCCESS)
        return false;
    if (_nx_packet_data_append(p, data, length, s.pool, 0) != NX_SUCCESS) {
        _nx_packet_release(p);
        return false;
    }
    // The poll marks a connection writable; the first bytes of a fresh one may go at once.
    if (!sock.nx_tcp_socket_unsent)
        sock.nx_tcp_socket_tx_ready = 1;
    return _nx_tcp_socket_send(&sock, p, 0) == NX_SUCCESS;
}

// snprintf returns the untruncated length, so n is clamped to what the buffer holds; a reply
// longer than FTP_LINE_MAX is sent cut short and loses its CRLF.
void Reply(FTP_SERVER& s, FtpClient& c, const char* code, const char* text)
{
    char line[FTP_LINE_MAX];
    const int n = std::snprintf(line, sizeof line, "%s %s\r\n", code, text);
    Send(s, c.control, line, static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(n), sizeof line - 1)));
}

// Releases everything a transfer may hold: the open file, the directory listing (ended whether or
// not list_open is set) and the path of a single listed entry.
void CloseFile(FtpClient& c)
{
    if (c.file_open)
        DriveA_Close(c.file);
    c.file_open = 0;
    DriveA_ListEnd(c.list);
    c.list_open = 0;
    c.single[0] = '\0';
}

// The data connection goes; the record is made anew for the next PASV or PORT.
void CloseData(FTP_SERVER& s, FtpClient& c)
{
    // Only a socket that was created is deleted and reported; the fresh record gets descriptor -1
    // so Up and DataConnect see no connection.
    if (Created(c.data)) {
        _nx_tcp_socket_delete(&c.data);
        c.data = NX_TCP_SOCKET {};
        c.data.nx_tcp_socket_fd = -1;
        s.events |= FTP_EV_DATA_DISCONNECT;
    }
    c.data_listening = 0;
    c.passive = 0;
    // Clearing the transfer lets Lines take commands again; StartTransfer calls this and then sets
    // the transfer once more.
    c.transfer = FTP_XFER_NONE;
}

// Creates the data socket in place in the client record, with the same TTL as the control socket
// and the larger data window.
bool NewData(FtpClient& c, NX_IP* ip)
{
    return _nx_tcp_socket_create(ip, &c.data, "FTP Server Data Socket", 0, 0x4000, kTtl, kDataWindow, nullptr,
                                 nullptr) == NX_SUCCESS;
}

// Wipes the whole client record, including any password bytes left in line or held, but keeps the
// control socket, which stays created across sessions; it also clears connected, logged_in and
// right.
void ResetClient(FtpClient& c)
{
    const NX_TCP_SOCKET control = c.control;
    explicit_bzero(&c, sizeof c);
    c.control = control;
    c.data.nx_tcp_socket_fd = -1;
    c.file.fd = -1;
    // A new session starts in ASCII type with the full idle allowance and the drive root as
    // working directory.
    c.type = 'A';
    c.activity_s = FTP_ACTIVITY_S;
    std::strcpy(c.cwd, "/");
}

bool Exists(const char* path)
{
    // The path is mapped through Board_Path before it is checked.
    return access(Board_Path(path).c_str(), F_OK) == 0;
}

// The control connection has ended: everything of the client goes, its record listens again.
void EndControl(FTP_SERVER& s, FtpClient& c)
{
    // The order matters: file and data connection go first, then the logout flushes the media, and
    // only then is the control socket released and the record reset.
    s.events |= FTP_EV_CONTROL_DISCONNECT;
    CloseFile(c);
    CloseData(s, c);
    if (c.logged_in)
        FtpServerLogout(&s, c.control.nx_tcp_socket_connect_ip, c.control.nx_tcp_socket_connect_port, c.user);
    // The programming tool ends a page upload with a marker file on the card.
    if (Exists(kEndOfFtp)) {
        // The upload mark is cleared only if the web HMI has already stopped; otherwise it stays
        // set.
        if (TarviServerState == TARVI_STOPPED)
            TarviFtping = 0;
        Board_Shell("rm /mnt/USB0/EndOfFTP.txt");
        Board_Shell("sync");
    }
    // The control socket is disconnected and unaccepted but not deleted; ResetClient keeps it for
    // the next connection.
    _nx_tcp_socket_disconnect(&c.control, 0);
    _nx_tcp_server_socket_unaccept(&c.control);
    ResetClient(c);
}

// Listen callback of the control port: the accept, made without waiting, must report in progress
// and the socket must be some client's control socket, otherwise it is unaccepted. The reset, the
// connect event and the 220 greeting follow; all further work happens in Serve.
void Connect(NX_TCP_SOCKET* sock, unsigned)
{
    FTP_SERVER* s = nullptr;
    FtpClient* c = nullptr;
    if (_nx_tcp_server_socket_accept(sock, 0) != NX_IN_PROGRESS || !Owner(sock, s, c) || sock != &c->control) {
        _nx_tcp_server_socket_unaccept(sock);
        return;
    }
    ResetClient(*c);
    c->connected = 1;
    s->events |= FTP_EV_CONNECT;
    Reply(*s, *c, "220", "Connection Established");
}

// A data connection is taken only from the host of its control connection.
void DataConnect(NX_TCP_SOCKET* sock, unsigned)
{
    FTP_SERVER* s = nullptr;
    FtpClient* c = nullptr;
    // Refuses a socket that is not the client's data socket, a data socket that already holds an
    // accepted descriptor (a second connection), or an accept that does not report in progress.
    if (!Owner(sock, s, c) || sock != &c->data || c->data.nx_tcp_socket_accepted_fd != -1 ||
        _nx_tcp_server_socket_accept(sock, 0) != NX_IN_PROGRESS) {
        _nx_tcp_server_socket_unaccept(sock);
        return;
    }
    // Compares the peer address with that of the control connection; a connection from any other
    // host is dropped and the transfer keeps waiting.
    if (sock->nx_tcp_socket_connect_ip != c->control.nx_tcp_socket_connect_ip) {
        _nx_tcp_server_socket_unaccept(sock);
        return;
    }
    s->events |= FTP_EV_DATA;
}

// Commands that change the drive; Command refuses them with 532 when the logged-in account's right
// is zero.
bool IsWrite(FtpCommandCode cmd)
{
    switch (cmd) {
    case FTP_CMD_STOR:
    case FTP_CMD_APPE:
    case FTP_CMD_RNFR:
    case FTP_CMD_RNTO:
    case FTP_CMD_DELE:
    case FTP_CMD_RMD:
    case FTP_CMD_MKD: return true;
    default: return false;
    }
}

// The failure text of a transfer whose data connection never came or broke.
const char* TransferFail(uint8_t transfer)
{
    switch (transfer) {
    case FTP_XFER_RETR: return "Read Fail";
    case FTP_XFER_STOR: return "File Write Failed";
    default: return "List fail";
    }
}

// Starts a transfer after its reply: the data connection comes (passive) or is made (PORT).
void StartTransfer(FTP_SERVER& s, FtpClient& c, FtpTransfer transfer, const char* text)
{
    // The stamp starts the FTP_DATA_WAIT_MS wait that StepTransfer allows for the data connection.
    c.transfer = transfer;
    c.data_stamp = _tx_time_get();
    // Active mode needs an earlier PORT (data_port not zero): the data socket is made, bound to
    // any port, and connected without waiting, so in progress counts as success and StepTransfer
    // waits until Up.
    if (!c.passive) {
        CloseData(s, c);
        // CloseData has just cleared the transfer, so it is set again.
        c.transfer = transfer;
        if (!c.data_port || !NewData(c, s.ip) || _nx_tcp_client_socket_bind(&c.data, 0, 0) != NX_SUCCESS) {
            CloseFile(c);
            CloseData(s, c);
            Reply(s, c, "550", TransferFail(transfer));
            return;
        }
        const unsigned r = _nx_tcp_client_socket_connect(&c.data, c.data_ip, c.data_port, 0);
        if (r != NX_SUCCESS && r != NX_IN_PROGRESS) {
            CloseFile(c);
            CloseData(s, c);
            Reply(s, c, "550", TransferFail(transfer));
            return;
        }
    }
    // 125 when the client connects to our listener, 150 when we connect to the client.
    Reply(s, c, c.passive ? "125" : "150", text);
}

// Ends a transfer once what was sent has left: the data connection goes, the reply follows
// (an upload's always with 250).
bool FinishTransfer(FTP_SERVER& s, FtpClient& c, const char* text)
{
    // While bytes are still unsent on a live data connection, the reply waits and the caller
    // retries on a later pass; a dead connection does not hold it back.
    if (c.data.nx_tcp_socket_unsent && Up(c.data))
        return false;
    // Only a passive download or listing gets 226; every upload and every active transfer gets
    // 250. For example a passive LIST ends with "226 List End" and an active RETR with "250 File
    // Sent".
    const bool closed_code = c.passive && c.transfer != FTP_XFER_STOR;
    CloseFile(c);
    CloseData(s, c);
    Reply(s, c, closed_code ? "226" : "250", text);
    return true;
}

void FailTransfer(FTP_SERVER& s, FtpClient& c, const char* text)
{
    CloseFile(c);
    CloseData(s, c);
    Reply(s, c, "550", text);
}

void StepRetr(FTP_SERVER& s, FtpClient& c)
{
    // Reads up to kPacketsPerPass chunks, and only while nothing is left unsent, so a slow client
    // never holds more than one pass's data in the queue.
    for (int n = 0; n < kPacketsPerPass && c.file_open && !c.data.nx_tcp_socket_unsent; ++n) {
        uint8_t chunk[kChunk];
        uint32_t got = 0;
        const uint32_t r = DriveA_Read(c.file, chunk, sizeof chunk, &got);
        // End of file closes the file; the finish below can still be put off while bytes remain
        // unsent, and with file_open 0 the next pass skips the loop and tries the finish again.
        if (r == DRIVEA_END_OF_FILE) {
            DriveA_Close(c.file);
            c.file_open = 0;
            break;
        }
        if (r != DRIVEA_SUCCESS) {
            FailTransfer(s, c, "Read Fail");
            return;
        }
        if (!Send(s, c.data, chunk, got)) {
            FailTransfer(s, c, "Read Fail");
            return;
        }
    }
    if (!c.file_open)
        FinishTransfer(s, c, "File Sent");
}

void StepStor(FTP_SERVER& s, FtpClient& c)
{
    // Receives up to kPacketsPerPass packets without waiting and writes each one to the file.
    for (int n = 0; n < kPacketsPerPass; ++n) {
        NX_PACKET* p = nullptr;
        if (_nx_tcp_socket_receive(&c.data, &p, 0) != NX_SUCCESS) {
            // The upload ends with its connection; a pool without packets only delays the reading.
            if (c.data.nx_tcp_socket_state == NX_TCP_CLOSE_WAIT && s.pool->nx_packet_pool_available > 0)
                FinishTransfer(s, c, "File Written");
            return;
        }
        const uint32_t r = DriveA_Write(c.file, NxPacketRead(p), p->nx_packet_length);
        _nx_packet_release(p);
        if (r != DRIVEA_SUCCESS) {
            // A file the card could not take whole is not left behind cut short.
            DriveA_Close(c.file);
            c.file_open = 0;
            // Only STOR recorded its path in rename_from; APPE left it empty, so an appended file
            // is kept.
            DriveA_Delete(c.rename_from);
            c.rename_from[0] = '\0';
            FailTransfer(s, c, "File Write Failed");
            return;
        }
        // Each written packet refreshes the idle allowance, so Timer does not end a long upload.
        c.activity_s = FTP_ACTIVITY_S;
    }
}

// Fills each chunk with whole lines and sends it, for up to kPacketsPerPass chunks; the source is
// either the open directory listing or the one entry named in single.
void StepList(FTP_SERVER& s, FtpClient& c)
{
    // Room for the longest line: a name of the drive and the line's other fields.
    constexpr size_t kLineMax = DRIVEA_PATH_MAX + 80;
    for (int n = 0; n < kPacketsPerPass && !c.data.nx_tcp_socket_unsent && (c.list_open || c.single[0]); ++n) {
        char chunk[kChunk];
        size_t used = 0;
        // A further line is added only while the longest possible line still fits, so snprintf
        // never writes past the chunk.
        while (used + kLineMax <= sizeof chunk && (c.list_open || c.single[0])) {
            DriveAEntry e {};
            if (c.single[0]) {
                const uint32_t r = DriveA_Info(c.single, e);
                // single is cleared before its result is checked, so the entry is listed once even
                // on failure.
                c.single[0] = '\0';
                if (r != DRIVEA_SUCCESS) {
                    FailTransfer(s, c, "List fail");
                    return;
                }
            } else if (DriveA_ListNext(c.list, e) != DRIVEA_SUCCESS) {
                c.list_open = 0;
                break;
            }
            const size_t len = c.transfer == FTP_XFER_NLST
                                   ? static_cast<size_t>(std::snprintf(chunk + used, kLineMax, "%s\r\n", e.name))
                                   : FtpListLine(e, chunk + used, kLineMax);
            // A line that did not fit (snprintf longer than kLineMax, or FtpListLine returning 0)
            // adds nothing and is left out rather than sent cut.
            if (len < kLineMax)
                used += len;
        }
        if (used && !Send(s, c.data, chunk, static_cast<uint32_t>(used))) {
            FailTransfer(s, c, "List fail");
            return;
        }
    }
    // Finishes only once both the listing and the single entry are used up.
    if (!c.list_open && !c.single[0])
        FinishTransfer(s, c, "List End");
}

// One pass of a transfer: waits for the data connection, then moves a few packets.
void StepTransfer(FTP_SERVER& s, FtpClient& c)
{
    // CLOSE_WAIT is let through because an upload whose sender has already closed still has data
    // to read.
    if (!Up(c.data) && c.data.nx_tcp_socket_state != NX_TCP_CLOSE_WAIT) {
        // Unsigned subtraction keeps the elapsed time right when the tick counter wraps.
        if (_tx_time_get() - c.data_stamp > FTP_DATA_WAIT_MS)
            FailTransfer(s, c, TransferFail(c.transfer));
        return;
    }
    switch (c.transfer) {
    case FTP_XFER_RETR:
        // A peer that has closed cannot take a download or a listing, so the transfer fails at
        // once.
        if (c.data.nx_tcp_socket_state == NX_TCP_CLOSE_WAIT)
            FailTransfer(s, c, "Read Fail");
        else
            StepRetr(s, c);
        break;
    case FTP_XFER_STOR: StepStor(s, c); break;
    default:
        if (c.data.nx_tcp_socket_state == NX_TCP_CLOSE_WAIT)
            FailTransfer(s, c, "List fail");
        else
            StepList(s, c);
        break;
    }
}

// A name of a page upload of the web HMI.
bool IsWebPage(const char* path) { return std::strstr(path, "tarVI") != nullptr; }

// Whether a page upload must first wait for the web HMI thread to stop; marks the upload.
bool MustWaitForWeb(const char* path)
{
    // No wait if the path is not a page, if the web HMI is not running, or if an upload is already
    // marked; otherwise the mark is set and the web thread is asked to stop.
    if (!IsWebPage(path) || !TarviHttp || TarviFtping)
        return false;
    TarviFtping = 1;
    TarviServerState = TARVI_STOP_REQUESTED;
    return true;
}

bool WebStopped() { return TarviServerState == TARVI_STOPPED || !TarviHttp; }

void Command(FTP_SERVER& s, FtpClient& c, Text line);

// Replays the held command line once the web HMI has stopped; TarviFtping is set by now, so
// MustWaitForWeb returns false and the command runs instead of being held again.
void Held(FTP_SERVER& s, FtpClient& c)
{
    if (!WebStopped())
        return;
    c.web_wait = 0;
    Command(s, c, Text(c.held, strnlen(c.held, sizeof c.held)));
    // The held copy is wiped after use, since it held a raw command line.
    explicit_bzero(c.held, sizeof c.held);
}

// Answers one command line; the first word chooses the command, the rest is its argument, resolved
// against cwd for the commands that name a file.
void Command(FTP_SERVER& s, FtpClient& c, Text line)
{
    Text arg;
    const FtpCommandCode cmd = FtpParseCommand(line, &arg);
    // Every line, even one that is refused, refreshes the idle allowance.
    c.activity_s = FTP_ACTIVITY_S;
    s.events |= FTP_EV_COMMAND;
    // A new USER drops any earlier login and its rights until PASS succeeds.
    if (cmd == FTP_CMD_USER) {
        c.logged_in = 0;
        c.right = 0;
        // An over-long name can match no account.
        const size_t n = arg.size() < FTP_NAME_MAX ? arg.size() : 0;
        if (n)
            std::memcpy(c.user, arg.data(), n);
        c.user[n] = '\0';
        Reply(s, c, "331", "Enter password");
        return;
    }
    if (cmd == FTP_CMD_PASS) {
        char password[FTP_NAME_MAX] = {};
        // An empty or over-long password is refused without checking any account.
        const size_t n = arg.size() < FTP_NAME_MAX ? arg.size() : 0;
        if (n)
            std::memcpy(password, arg.data(), n);
        uint8_t right = 0;
        const unsigned r = n ? FtpServerLogin(&s, c.control.nx_tcp_socket_connect_ip,
                                              c.control.nx_tcp_socket_connect_port, c.user, password, &right)
                             : FTP_LOGIN_REFUSED;
        // The password copy is wiped whatever the outcome.
        explicit_bzero(password, sizeof password);
        c.logged_in = r == FTP_LOGIN_OK;
        c.right = c.logged_in ? right : 0;
        Reply(s, c, c.logged_in ? "230" : "530", c.logged_in ? "Logged in" : "Login Fail");
        return;
    }
    if (cmd == FTP_CMD_QUIT) {
        Reply(s, c, "221", "Logging Off");
        // Serve ends the connection once the 221 has left.
        c.closing = 1;
        return;
    }
    // Before login only USER, PASS and QUIT are answered; every other command gets 530.
    if (!c.logged_in) {
        Reply(s, c, "530", "Not logged in");
        return;
    }
    if (IsWrite(cmd) && !c.right) {
        Reply(s, c, "532", "Need account for storing files");
        return;
    }
    char path[DRIVEA_PATH_MAX];
    // named is false when the argument is too long, holds a NUL, or DriveA_Resolve refuses it; the
    // commands that need a path then fail.
    const bool named = FtpPath(c.cwd, arg, path, sizeof path);
    char text[DRIVEA_PATH_MAX + 40];
    switch (cmd) {
    case FTP_CMD_NOOP: Reply(s, c, "200", "NOOP Success"); break;
    case FTP_CMD_TYPE:
        // Only the argument's first character is checked, in either case.
        if (!arg.empty() && (arg[0] == 'A' || arg[0] == 'a')) {
            c.type = 'A';
            Reply(s, c, "200", "Type ASCII");
        } else if (!arg.empty() && (arg[0] == 'I' || arg[0] == 'i')) {
            c.type = 'I';
            Reply(s, c, "200", "Type Binary");
        } else {
            Reply(s, c, "504", "Type Non ASCII or Binary");
        }
        break;
    case FTP_CMD_PORT: {
        uint32_t address = 0;
        uint16_t port = 0;
        // Data goes only to the client's own host, never to a port of the privileged range.
        if (!FtpParsePort(arg, &address, &port) || address != c.control.nx_tcp_socket_connect_ip || port < 1024) {
            Reply(s, c, "501", "Port Fail");
            break;
        }
        // Any earlier passive listener is dropped, so the next transfer connects out to the given
        // address.
        CloseData(s, c);
        c.data_ip = address;
        c.data_port = port;
        Reply(s, c, "200", "Port set");
        break;
    }
    case FTP_CMD_PASV: {
        CloseData(s, c);
        // For example, the client at index 2 listens on FTP_DATA_PORT_BASE + 2.
        const unsigned port = FTP_DATA_PORT_BASE + IndexOf(s, c);
        if (!NewData(c, s.ip) || _nx_tcp_server_socket_listen(s.ip, port, &c.data, 0, DataConnect) != NX_SUCCESS) {
            CloseData(s, c);
            Reply(s, c, "501", "Port Fail");
            break;
        }
        c.data_listening = 1;
        c.passive = 1;
        const uint32_t a = s.ip->nx_ip_address;
        char reply[96];
        // Address and port are sent as six decimals, high byte first; port 8005 (0x1F45) is
        // written as 31,69.
        const int n = std::snprintf(reply, sizeof reply, "227 Entering Passive Mode(%lu,%lu,%lu,%lu,%d,%d) \r\n",
                                    static_cast<unsigned long>(a >> 24), static_cast<unsigned long>((a >> 16) & 255),
                                    static_cast<unsigned long>((a >> 8) & 255), static_cast<unsigned long>(a & 255),
                                    static_cast<int>(port >> 8), static_cast<int>(port & 255));
        Send(s, c.control, reply, static_cast<uint32_t>(n));
        break;
    }
    case FTP_CMD_RETR:
        // Downloads are taken only in binary type.
        if (c.type != 'I') {
            Reply(s, c, "504", "Only Image transfer allowed");
            break;
        }
        CloseFile(c);
        // A file no server may send reads as one that does not open.
        if (!named || DriveA_Open(path, c.file) != DRIVEA_SUCCESS || FileWithheld(c.file.fd)) {
            // The file is closed on this path too, since a withheld file may already be open.
            DriveA_Close(c.file);
            Reply(s, c, "550", "File Open Fail");
            break;
        }
        c.file_open = 1;
        StartTransfer(s, c, FTP_XFER_RETR, "File Opened");
        break;
    case FTP_CMD_STOR:
    case FTP_CMD_APPE:
        if (c.type != 'I') {
            Reply(s, c, "504", "Only Image transfer allowed");
            break;
        }
        // The line is held whole, cut to fit with its terminator kept (held is zeroed after each
        // use), and replayed by Held.
        if (named && MustWaitForWeb(path)) {
            c.web_wait = 1;
            std::memcpy(c.held, line.data(), std::min(line.size(), sizeof c.held - 1));
            break;
        }
        CloseFile(c);
        // APPE asks DriveA_Create to append to an existing file instead of replacing it.
        if (!named || DriveA_Create(path, c.file, cmd == FTP_CMD_APPE) != DRIVEA_SUCCESS) {
            Reply(s, c, "550", "File Open Failed");
            break;
        }
        c.file_open = 1;
        // Kept to remove a stored file the card could not take whole (an append keeps its file).
        std::snprintf(c.rename_from, sizeof c.rename_from, "%s", cmd == FTP_CMD_STOR ? path : "");
        StartTransfer(s, c, FTP_XFER_STOR, "File Open for Write");
        break;
    case FTP_CMD_RNFR: {
        DriveAEntry e {};
        if (!named || DriveA_Info(path, e) != DRIVEA_SUCCESS) {
            c.rename_from[0] = '\0';
            Reply(s, c, "550", "Rename File not found");
            break;
        }
        // The whole path buffer is copied; RNTO uses it and then clears it.
        std::memcpy(c.rename_from, path, sizeof path);
        Reply(s, c, "350", "Rename File From");
        break;
    }
    case FTP_CMD_RNTO: {
        // RNTO needs a pending name from RNFR; the name is cleared either way, so a second RNTO
        // fails.
        const bool ok = named && c.rename_from[0] && DriveA_Rename(c.rename_from, path) == DRIVEA_SUCCESS;
        c.rename_from[0] = '\0';
        Reply(s, c, ok ? "250" : "550", ok ? "File Renamed" : "Rename failed");
        break;
    }
    case FTP_CMD_DELE:
        // A page delete waits for the web HMI in the same way as a page upload.
        if (named && MustWaitForWeb(path)) {
            c.web_wait = 1;
            std::memcpy(c.held, line.data(), std::min(line.size(), sizeof c.held - 1));
            break;
        }
        if (named && DriveA_Delete(path) == DRIVEA_SUCCESS)
            Reply(s, c, "250", "File Deleted");
        else
            Reply(s, c, "550", "Delete Failed");
        break;
    case FTP_CMD_RMD:
        if (named && DriveA_DirDelete(path) == DRIVEA_SUCCESS)
            Reply(s, c, "250", "Directory Deleted");
        else
            Reply(s, c, "550", "Delete Directory Fail");
        break;
    case FTP_CMD_MKD:
        if (named && DriveA_DirCreate(path) == DRIVEA_SUCCESS)
            Reply(s, c, "200", "Directory Created");
        else
            Reply(s, c, "550", "Directory Create failed");
        break;
    case FTP_CMD_CWD:
    case FTP_CMD_CDUP: {
        // For example, cwd "/a/b" gives "/a", while "/a" gives "/" because its only slash is kept
        // as the root.
        if (cmd == FTP_CMD_CDUP) {
            // The parent inside the drive; the root is its own parent.
            std::memcpy(path, c.cwd, sizeof path);
            char* last = std::strrchr(path, '/');
            if (last)
                last[last == path ? 1 : 0] = '\0';
        }
        DriveAEntry e {};
        // CWD needs a resolved path; both commands move only to an entry that exists and is a
        // directory.
        if ((cmd == FTP_CMD_CWD && !named) || DriveA_Info(path, e) != DRIVEA_SUCCESS ||
            !(e.attributes & DRIVEA_DIRECTORY)) {
            Reply(s, c, "550", "Change Dir Fail");
            break;
        }
        std::memcpy(c.cwd, path, sizeof path);
        std::snprintf(text, sizeof text, "\"%s\" set successfully", c.cwd);
        Reply(s, c, "250", text);
        break;
    }
    case FTP_CMD_PWD:
        std::snprintf(text, sizeof text, "\"%s\" is current Directory", c.cwd);
        Reply(s, c, "257", text);
        break;
    case FTP_CMD_LIST:
    case FTP_CMD_NLST: {
        // Listings are sent only in ASCII type.
        if (c.type != 'A') {
            Reply(s, c, "504", "Only ASCII Listing allowed");
            break;
        }
        // Options of a client's own list command ("-la") name no directory.
        const bool options = !arg.empty() && arg[0] == '-';
        if (options)
            std::memcpy(path, c.cwd, sizeof path);
        else if (!named) {
            Reply(s, c, "550", "List bad Directory");
            break;
        }
        CloseFile(c);
        DriveAEntry e {};
        if (DriveA_Info(path, e) != DRIVEA_SUCCESS) {
            Reply(s, c, "550", "Bad Directory");
            break;
        }
        // A directory is streamed through the listing; a file path is listed as its single entry.
        if (e.attributes & DRIVEA_DIRECTORY) {
            if (DriveA_ListStart(path, c.list) != DRIVEA_SUCCESS) {
                Reply(s, c, "550", "Bad Directory");
                break;
            }
            c.list_open = 1;
        } else {
            std::memcpy(c.single, path, sizeof path);
        }
        StartTransfer(s, c, cmd == FTP_CMD_LIST ? FTP_XFER_LIST : FTP_XFER_NLST, "Sending List");
        break;
    }
    case FTP_CMD_FEAT: Reply(s, c, "502", "Not Implemented"); break;
    case FTP_CMD_SIZE: Reply(s, c, "550", "Not Implemented"); break;
    default: Reply(s, c, "500", "Not Implemented"); break;
    }
}

// Takes the whole lines received so far, one command each, until one waits for something.
void Lines(FTP_SERVER& s, FtpClient& c)
{
    // Stops while a transfer runs, a command is held, the session is closing, or a reply is still
    // unsent, so commands that come after a transfer wait for it to end.
    while (c.line_len && !c.transfer && !c.web_wait && !c.closing && !c.control.nx_tcp_socket_unsent) {
        char* end = static_cast<char*>(std::memchr(c.line, '\n', c.line_len));
        if (!end) {
            // No newline in a full buffer: the line is dropped and the rest of it is discarded in
            // Receive until its newline arrives.
            if (c.line_len >= FTP_LINE_MAX) {
                // No command is this long: the rest of the line is dropped as it comes.
                explicit_bzero(c.line, sizeof c.line);
                c.line_len = 0;
                c.line_skip = 1;
                Reply(s, c, "500", "Not Implemented");
            }
            return;
        }
        // taken counts the newline and n leaves out a trailing CR; for example "NOOP\r\n" gives
        // taken 6 and n 4.
        const size_t taken = static_cast<size_t>(end - c.line) + 1;
        size_t n = taken - 1;
        if (n && c.line[n - 1] == '\r')
            --n;
        // After an overflow, the first complete line is the tail of the dropped one and is
        // skipped.
        if (c.line_skip)
            c.line_skip = 0;
        else if (n >= FTP_LINE_MAX)
            Reply(s, c, "500", "Not Implemented");
        else
            Command(s, c, Text(c.line, n));
        // A password must not stay behind in the buffer.
        std::memmove(c.line, c.line + taken, c.line_len - taken);
        c.line_len -= static_cast<uint32_t>(taken);
        // The freed end of the buffer is zeroed, so no old bytes stay behind it.
        explicit_bzero(c.line + c.line_len, sizeof c.line - c.line_len);
    }
}

// Reads control packets without waiting, only while another NX_RECEIVE_MAX bytes fit in the line
// buffer; each packet's lines are handled before the next one is read.
void Receive(FTP_SERVER& s, FtpClient& c)
{
    for (int n = 0; n < kPacketsPerPass && c.line_len + NX_RECEIVE_MAX <= sizeof c.line; ++n) {
        NX_PACKET* p = nullptr;
        if (_nx_tcp_socket_receive(&c.control, &p, 0) != NX_SUCCESS)
            return;
        std::memcpy(c.line + c.line_len, NxPacketRead(p), p->nx_packet_length);
        c.line_len += p->nx_packet_length;
        // The packet payload is wiped before release, since it may carry a password.
        explicit_bzero(NxPacketRead(p), p->nx_packet_length);
        _nx_packet_release(p);
        // While a too-long line is being dropped, incoming bytes up to and including its newline
        // are thrown away.
        if (c.line_skip) {
            char* end = static_cast<char*>(std::memchr(c.line, '\n', c.line_len));
            const size_t drop = end ? static_cast<size_t>(end - c.line) + 1 : c.line_len;
            std::memmove(c.line, c.line + drop, c.line_len - drop);
            c.line_len -= static_cast<uint32_t>(drop);
            if (end)
                c.line_skip = 0;
        }
        Lines(s, c);
    }
}

// One pass for one client, in a set order: end a closing or lost session, advance a transfer,
// replay a held command, then take buffered and new lines; each step returns while it still has to
// wait.
void Serve(FTP_SERVER& s, FtpClient& c)
{
    if (!c.connected)
        return;
    if (c.closing) {
        // A closing session waits for the 221 to leave, unless the connection is already gone.
        if (!c.control.nx_tcp_socket_unsent || !Up(c.control))
            EndControl(s, c);
        return;
    }
    if (!Up(c.control)) {
        EndControl(s, c);
        return;
    }
    if (c.transfer) {
        StepTransfer(s, c);
        if (c.transfer)
            return;
    }
    if (c.web_wait) {
        Held(s, c);
        if (c.web_wait)
            return;
    }
    Lines(s, c);
    Receive(s, c);
}

// Runs once per FTP_TIMER_MS and takes 60 from each connected client's allowance; from 300 it goes
// 240, 180, 120, 60, so the client is ended on the fourth tick unless a command or upload
// refreshes it.
void Timer(FTP_SERVER& s)
{
    const uint32_t now = _tx_time_get();
    if (now - s.timer_stamp < FTP_TIMER_MS)
        return;
    s.timer_stamp = now;
    s.events |= FTP_EV_TIMER;
    for (FtpClient& c : s.clients) {
        if (!c.connected)
            continue;
        c.activity_s = c.activity_s > 60 ? c.activity_s - 60 : 0;
        if (c.activity_s <= 60)
            EndControl(s, c);
    }
}

// Keeps ip and pool, zeroes the rest and creates every client's control socket; id is set only
// after all succeed, so on a failure the record stays not live and Ftp_Scan deletes what was made.
bool Create(FTP_SERVER& s)
{
    NX_IP* ip = s.ip;
    NX_PACKET_POOL* pool = s.pool;
    s = FTP_SERVER {};
    s.ip = ip;
    s.pool = pool;
    s.name = "VZM FTP Server";
    s.media = 0;
    s.timer_stamp = _tx_time_get();
    for (FtpClient& c : s.clients) {
        c.control.nx_tcp_socket_fd = -1;
        if (_nx_tcp_socket_create(ip, &c.control, "FTP Server Control Socket", 0, 0x4000, kTtl, kControlWindow,
                                  nullptr, nullptr) != NX_SUCCESS)
            return false;
        ResetClient(c);
    }
    s.id = FTP_SERVER_ID;
    return true;
}

// Null for an index outside the server array.
FTP_SERVER* Server(int iface) { return iface >= 0 && iface < NX_IP_COUNT ? &FtpServer[iface] : nullptr; }

// b must be upper case, as in the command table; a is compared without regard to case, so "retr"
// matches "RETR".
bool IEqual(Text a, const char* b)
{
    const size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t k = 0; k < n; ++k)
        if (std::toupper(static_cast<unsigned char>(a[k])) != b[k])
            return false;
    return true;
}

}  // namespace

// Returns 1 for a missing ip or an index outside the array, else 0. A live server on that
// interface is deleted first; Ftp_Scan creates it anew on its next pass.
unsigned Ftp_Init(NX_IP* ip, NX_PACKET_POOL* pool)
{
    if (!ip || ip->nx_ip_index >= NX_IP_COUNT)
        return 1;
    FTP_SERVER& s = FtpServer[ip->nx_ip_index];
    if (s.id == FTP_SERVER_ID)
        Ftp_Delete(&s);
    s.ip = ip;
    s.pool = pool ? pool : ip->nx_ip_default_packet_pool;
    return 0;
}

// One poll pass for one interface: a server whose interface has FTP turned off is deleted, one
// that is not live is created, and then connections are accepted, clients served and the timer
// run.
void Ftp_Scan(int iface)
{
    FTP_SERVER* s = Server(iface);
    if (!s || !s->ip || !s->pool)
        return;
    if (!(Dpr_Configuration[iface].options & DPR_FTP)) {
        if (s->id == FTP_SERVER_ID)
            Ftp_Delete(s);
        return;
    }
    if (s->id != FTP_SERVER_ID && !Create(*s)) {
        Ftp_Delete(s);
        return;
    }
    // Events are cleared each pass, so s.events describes this pass only.
    s->events = 0;
    NxListenOne(s->ip, FTP_PORT, s->clients, &FtpClient::control, s->listened, Connect);
    for (FtpClient& c : s->clients)
        Serve(*s, c);
    Timer(*s);
}

// Counts established control connections of connected clients plus established data connections.
unsigned Ftp_ConnCnt(int iface)
{
    const FTP_SERVER* s = Server(iface);
    if (!s || s->id != FTP_SERVER_ID)
        return 0;
    unsigned n = 0;
    for (const FtpClient& c : s->clients)
        n += (c.connected && Up(c.control)) + Up(c.data);
    return n;
}

// Releases every file, data and control socket and the listener; ip and pool are kept so Ftp_Scan
// can create the server again.
void Ftp_Delete(FTP_SERVER* s)
{
    if (!s)
        return;
    for (FtpClient& c : s->clients) {
        CloseFile(c);
        if (Created(c.data) || c.data_listening)
            CloseData(*s, c);
        if (Created(c.control))
            _nx_tcp_socket_delete(&c.control);
    }
    if (s->ip)
        _nx_tcp_server_socket_unlisten(s->ip, FTP_PORT);
    NX_IP* ip = s->ip;
    NX_PACKET_POOL* pool = s->pool;
    *s = FTP_SERVER {};
    s->ip = ip;
    s->pool = pool;
}

// The address and port are unused; the right is cleared first so a refusal never leaves one
// behind.
unsigned FtpServerLogin(FTP_SERVER* s, uint32_t, unsigned, const char* user, const char* password, uint8_t* right)
{
    if (right)
        *right = 0;
    if (!s || !s->ip || !user || !password || !user[0] || !password[0])
        return FTP_LOGIN_REFUSED;
    const DprEnetConfig& cfg = Dpr_Configuration[s->ip->nx_ip_index];
    bool ok = false;
    uint8_t r = 0;
    // Every account is compared, so the time taken tells nothing about which one matched.
    for (const DprUser& u : cfg.ftp_users) {
        // An entry with an empty name or password is never matched.
        if (!u.name[0] || !u.password[0])
            continue;
        const bool name_ok = SameSecret(user, u.name, sizeof u.name);
        const bool password_ok = SameSecret(password, u.password, sizeof u.password);
        // The first matching account gives the right; later matches are still compared but do not
        // change it.
        if (name_ok && password_ok && !ok) {
            ok = true;
            r = u.access;
        }
    }
    if (ok && right)
        *right = r;
    return ok ? FTP_LOGIN_OK : FTP_LOGIN_REFUSED;
}

unsigned FtpServerLogout(FTP_SERVER*, uint32_t, unsigned, const char*)
{
    // Logout only flushes the media; all arguments are ignored.
    _fxe_media_flush();
    return 0;
}

// The name runs up to the first space and the argument is everything after that space, which may
// be empty or hold further spaces; a line without a space has an empty argument.
FtpCommandCode FtpParseCommand(Text line, Text* arg)
{
    size_t end = 0;
    while (end < line.size() && line[end] != ' ')
        ++end;
    if (arg)
        *arg = end < line.size() ? line.subspan(end + 1) : Text();
    const Text name = line.first(end);
    static constexpr struct {
        const char* name;
        FtpCommandCode code;
    } kTable[] = {
        {"USER", FTP_CMD_USER}, {"PASS", FTP_CMD_PASS}, {"QUIT", FTP_CMD_QUIT}, {"NOOP", FTP_CMD_NOOP},
        {"TYPE", FTP_CMD_TYPE}, {"PORT", FTP_CMD_PORT}, {"PASV", FTP_CMD_PASV}, {"RETR", FTP_CMD_RETR},
        {"STOR", FTP_CMD_STOR}, {"APPE", FTP_CMD_APPE}, {"RNFR", FTP_CMD_RNFR}, {"RNTO", FTP_CMD_RNTO},
        {"DELE", FTP_CMD_DELE}, {"RMD", FTP_CMD_RMD},   {"XRMD", FTP_CMD_RMD},  {"MKD", FTP_CMD_MKD},
        {"XMKD", FTP_CMD_MKD},  {"CWD", FTP_CMD_CWD},   {"CDUP", FTP_CMD_CDUP}, {"PWD", FTP_CMD_PWD},
        {"LIST", FTP_CMD_LIST}, {"NLST", FTP_CMD_NLST}, {"FEAT", FTP_CMD_FEAT}, {"SIZE", FTP_CMD_SIZE},
    };
    for (const auto& e : kTable)
        if (IEqual(name, e.name))
            return e.code;
    return FTP_CMD_OTHER;
}

bool FtpParsePort(Text arg, uint32_t* address, uint16_t* port)
{
    uint32_t v[6] = {};
    size_t at = 0;
    for (int k = 0; k < 6; ++k) {
        size_t digits = 0;
        uint32_t n = 0;
        while (at < arg.size() && arg[at] >= '0' && arg[at] <= '9' && digits < 3) {
            n = n * 10 + static_cast<uint32_t>(arg[at] - '0');
            ++at;
            ++digits;
        }
        if (!digits || n > 255)
            return false;
        v[k] = n;
        if (k < 5) {
            if (at >= arg.size() || arg[at] != ',')
                return false;
            ++at;
        }
    }
    if (at != arg.size())
        return false;
    *address = v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3];
    *port = static_cast<uint16_t>(v[4] << 8 | v[5]);
    return true;
}

// Writes one Unix-style listing line; a month outside 1 to 12 shows as Jan, and 0 is returned when
// the line did not fit in size.
size_t FtpListLine(const DriveAEntry& e, char* out, size_t size)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* month = e.month >= 1 && e.month <= 12 ? kMonths[e.month - 1] : "Jan";
    const bool dir = e.attributes & DRIVEA_DIRECTORY;
    const int n = std::snprintf(out, size, "%c%s  1 owner group %6.6ld %s %d %2.2d:%2.2d %s\r\n", dir ? 'd' : '-',
                                "rw-rw-rw-", static_cast<long>(e.size), month, static_cast<int>(e.day),
                                static_cast<int>(e.hour), static_cast<int>(e.minute), e.name);
    return n > 0 && static_cast<size_t>(n) < size ? static_cast<size_t>(n) : 0;
}

// out starts as an empty string, so it stays empty on failure. The argument is copied into a
// terminated buffer and refused if it is too long or holds a NUL; an empty argument is still
// passed to DriveA_Resolve.
bool FtpPath(const char* cwd, Text arg, char* out, size_t size)
{
    if (size)
        out[0] = '\0';
    char name[DRIVEA_PATH_MAX];
    if (arg.size() >= sizeof name || (!arg.empty() && std::memchr(arg.data(), '\0', arg.size())))
        return false;
    if (!arg.empty())
        std::memcpy(name, arg.data(), arg.size());
    name[arg.size()] = '\0';
    return DriveA_Resolve(cwd, name, out, size);
}
