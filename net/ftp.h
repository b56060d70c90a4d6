// Built-in FTP server of one interface: drive A: on TCP port 21 for up to ten clients, login
// against the interface's two configured FTP accounts. The controller's FTP service is the root
// shell's FTP daemon; nothing in the program starts this server, so it holds no connections
// unless Ftp_Scan is called. One pass of every client per Ftp_Scan: nothing here ever waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "net/drive_a.h"
#include "board/rtos/nx_api.h"

constexpr uint32_t FTP_SERVER_ID = 0x46545200;
constexpr unsigned FTP_PORT = 21;
constexpr unsigned FTP_DATA_PORT_BASE = 30000;  // passive data port: base + client index
constexpr int FTP_CLIENTS = 10;
constexpr uint32_t FTP_TIMER_MS = 60000;
constexpr uint32_t FTP_ACTIVITY_S = 240;
// A passive or active data connection that is not up this long after its command fails it.
constexpr uint32_t FTP_DATA_WAIT_MS = 30000;
constexpr size_t FTP_LINE_MAX = 512;
constexpr size_t FTP_NAME_MAX = 41;

constexpr unsigned FTP_LOGIN_OK = 0, FTP_LOGIN_REFUSED = 208;

// Event bits of a server pass.
constexpr uint32_t FTP_EV_CONNECT = 1, FTP_EV_DATA_DISCONNECT = 2, FTP_EV_COMMAND = 4, FTP_EV_DATA = 8,
                   FTP_EV_TIMER = 16, FTP_EV_CONTROL_DISCONNECT = 32;

// Commands the server knows; FTP_CMD_OTHER for any other name.
enum FtpCommandCode : uint8_t {
    FTP_CMD_OTHER, FTP_CMD_USER, FTP_CMD_PASS, FTP_CMD_QUIT, FTP_CMD_NOOP, FTP_CMD_TYPE, FTP_CMD_PORT,
    FTP_CMD_PASV, FTP_CMD_RETR, FTP_CMD_STOR, FTP_CMD_APPE, FTP_CMD_RNFR, FTP_CMD_RNTO, FTP_CMD_DELE,
    FTP_CMD_RMD, FTP_CMD_MKD, FTP_CMD_CWD, FTP_CMD_CDUP, FTP_CMD_PWD, FTP_CMD_LIST, FTP_CMD_NLST,
    FTP_CMD_FEAT, FTP_CMD_SIZE
};

// What a data connection carries.
enum FtpTransfer : uint8_t { FTP_XFER_NONE, FTP_XFER_RETR, FTP_XFER_STOR, FTP_XFER_LIST, FTP_XFER_NLST };

struct FtpClient {
    NX_TCP_SOCKET control;
    NX_TCP_SOCKET data;
    uint8_t connected;   // the control connection was accepted
    uint8_t logged_in;
    uint8_t right;       // the account's access byte: non-zero may change the drive
    uint8_t passive;
    uint8_t data_listening;
    char type;           // 'A' or 'I'
    uint8_t transfer;    // FtpTransfer of the command waiting for or using the data connection
    uint8_t web_wait;    // a page upload command waits for the web HMI thread to stop
    uint8_t closing;     // the last reply is out; the connection goes once it has left
    char user[FTP_NAME_MAX];
    uint32_t activity_s;  // left before the timer disconnects the client
    uint32_t data_ip;     // host order, from PORT
    uint16_t data_port;
    uint32_t data_stamp;  // _tx_time_get when the transfer command came
    DriveAFile file;
    uint8_t file_open;
    DriveAList list;
    uint8_t list_open;
    char single[DRIVEA_PATH_MAX];  // LIST of one file: its path, else empty
    char cwd[DRIVEA_PATH_MAX];
    char rename_from[DRIVEA_PATH_MAX];
    char line[FTP_LINE_MAX + NX_RECEIVE_MAX];  // command bytes received so far
    uint32_t line_len;
    uint8_t line_skip;        // an over-long line is dropped up to its end
    char held[FTP_LINE_MAX];  // the command that waits for the web HMI thread
};

struct FTP_SERVER {
    uint32_t id;  // FTP_SERVER_ID while created
    const char* name;
    NX_IP* ip;
    NX_PACKET_POOL* pool;
    uint32_t media;  // 0: drive A:
    uint32_t events;
    uint32_t timer_stamp;  // _tx_time_get of the last timer tick
    uint8_t listened;
    FtpClient clients[FTP_CLIENTS];
};

extern FTP_SERVER FtpServer[NX_IP_COUNT];

// Records the interface and packet pool for the server Ftp_Scan creates later.
unsigned Ftp_Init(NX_IP* ip, NX_PACKET_POOL* pool);
// With the interface's FTP option set: creates and starts the server on the first call, then one
// pass of every client per call. With it clear: deletes the server.
void Ftp_Scan(int iface);
// Established control and data connections of the interface's clients.
unsigned Ftp_ConnCnt(int iface);
// FTP_LOGIN_OK when user and password match one of the interface's configured accounts (right
// gets its access byte); FTP_LOGIN_REFUSED otherwise, also for an empty name or password and
// when no account is configured.
unsigned FtpServerLogin(FTP_SERVER* server, uint32_t address, unsigned port, const char* user, const char* password,
                        uint8_t* right);
// Flushes the media.
unsigned FtpServerLogout(FTP_SERVER* server, uint32_t address, unsigned port, const char* user);
// Deletes a server: closes every connection and file; the interface record stays.
void Ftp_Delete(FTP_SERVER* server);

// ---- control text, bounded by its length; shared with the tests and the fuzz target ----

// The command of one line (without its line end): the name ends at a blank or the line's end
// and is matched without regard to case; arg gets what follows the blank (empty when none).
FtpCommandCode FtpParseCommand(std::span<const char> line, std::span<const char>* arg);
// "h1,h2,h3,h4,p1,p2" of PORT, each 0-255: false for anything else.
bool FtpParsePort(std::span<const char> arg, uint32_t* address, uint16_t* port);
// One LIST line of an entry into out (with its "\r\n"); its length, 0 when it does not fit.
size_t FtpListLine(const DriveAEntry& e, char* out, size_t size);
// The directory or file name of an argument, resolved inside drive A: from cwd into out; false
// for one that would leave the drive or is too long.
bool FtpPath(const char* cwd, std::span<const char> arg, char* out, size_t size);
