// The only gate between the firmware and the platform it runs on. Two backends, chosen once at
// start-up from PLC_BOARD: the real i.MX28 board ("imx28") and the simulated board (default),
// which keeps every board path below PLC_ROOT and never touches the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

// Physical register blocks the firmware maps from "/dev/mem": one mapping from pin control up to
// past the real-time clock (LRADC, power controller, clock persistent registers inside).
constexpr uint32_t BOARD_PINCTRL_BASE = 0x80018000;  // pin control and GPIO banks
constexpr uint32_t BOARD_PINCTRL_SIZE = 0x70000;
constexpr uint32_t BOARD_GPIO_DIN0 = 0x900;          // data-in of bank 0 (RUN button, pin 21)
constexpr uint32_t BOARD_GPIO_DIN1 = 0x910;          // data-in of bank 1 (LOAD button, pin 2)
constexpr uint32_t BOARD_GPIO_DOUT4 = 0x740;         // data-out of bank 4 (OK LED bit 5, RUN LED bit 13)

void Board_Init();
// Back to the state of a fresh start: the root is read again at the next board call, no reboot
// handler, the real clock, the real-time clock closed, the watchdog not running, the simulated
// module set loaded again. A process that plays several power-ups (a test binary) calls it
// before each.
void Board_PowerUp();
bool Board_IsSimulated();

// Board path (e.g. "/mnt/cfg/ladder.pgm") as a path of this machine.
std::string Board_Path(std::string_view board_path);

// Opens rel (a path inside the directory root_fd names; leading "/" ignored) so that no step
// of its resolution leaves that directory: ".." above it, an absolute link or a link leading out
// fails (EXDEV, ELOOP). Where the kernel cannot resolve beneath a directory, no link is followed
// at all. The descriptor as open(2) gives it, close-on-exec.
int Board_OpenBeneath(int root_fd, const char* rel, int flags, unsigned mode = 0);
// The directory holding rel's last component, opened beneath root_fd (O_PATH), for the *at(2)
// calls that must not follow that component; *last points to it inside rel. -1 for a rel
// without a last component (empty, ".", "..").
int Board_OpenParentBeneath(int root_fd, const char* rel, const char** last);
// Tests: behave as on a kernel without openat2 (true) or as this one does (false).
void Board_ForgetOpenat2(bool forget);

// Reads up to size bytes of a board file from offset on: the count read, or -1 when the file
// does not open.
long Board_ReadFile(std::string_view board_path, void* dst, size_t size, size_t offset = 0);

// Runs a command line through the shell on the real board: its exit status. The simulated board
// records it and performs the harmless equivalent where one exists (files below PLC_ROOT); it
// returns 0, or 1 for a command that "PLC_ROOT/sim/shell-fail" names.
int Board_Shell(const char* command);

// One line into the simulated board's action log ("PLC_ROOT/board.log"); nothing on the board.
void Board_Record(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A mapping of a physical register block; the simulated board backs it by a file below PLC_ROOT
// so that tests can press buttons, read LEDs and keep persistent registers across restarts.
volatile uint32_t* Board_MapRegs(uint32_t phys, uint32_t size);

// Pushes writes of a register mapping out (the simulated board keeps them in its file).
void Board_FlushRegs(volatile uint32_t* map, uint32_t size);

// Nanoseconds of CLOCK_MONOTONIC, or of the clock a test installed.
uint64_t Board_MonotonicNs();
void Board_SetClock(uint64_t (*now_ns)());

// Sets the system clock (settimeofday); the simulated board only records the request.
void Board_SetSystemTime(uint32_t utc_seconds);

// fork() whose child ends with the controller: on the board the reboot ends every child, here
// nothing may outlive the program. The child keeps descriptors 0 to 2 and those in `keep` only:
// a socket it kept would hold its port after the controller closed its own. Returns as fork()
// does.
int Board_Fork(std::initializer_list<int> keep = {});

// Remembers the command line, so that a reboot of the simulated board can start the program again.
void Board_SetArgs(int argc, char** argv);

// Reboot (warm reset). The simulated board ends the program's own children and starts the
// program again in the same process, from its stored files and with the signal mask and
// handlers it was started with, whichever thread asks.
[[noreturn]] void Board_Reboot();
// Tests replace the restart; the handler must not return.
void Board_SetRebootHandler(void (*handler)());

// The hardware watchdog ("/dev/watchdog"). Open starts it; 'w' keeps it alive, 'V' before the close
// disarms it. The simulated board runs it as a timer that records a missed keep-alive and reboots.
int Board_WatchdogOpen();                 // 0 when open, -1 when there is none
int Board_WatchdogSetTimeout(int seconds);
int Board_WatchdogWrite(char c);          // bytes written, -1 when closed
int Board_WatchdogTimeLeft();             // milliseconds left, -1 when closed
void Board_WatchdogClose();

// Ends the process the way a power loss would (the simulated board just exits).
[[noreturn]] void Board_PowerOff();

// Hardware real-time clock ("/dev/rtc0"). The simulated board keeps it in "/sim/rtc" as an offset
// in seconds against the host's CLOCK_REALTIME, so it runs on between program restarts the way a
// battery-backed clock does; without that file it reads as the host's UTC time. Setting it never
// touches the host's clock.
struct tm;
int Board_RtcOpen();                     // the clock's descriptor, -1 when there is no clock
int Board_RtcRead(struct tm* t);         // 0 done, -1 failed
int Board_RtcWrite(const struct tm* t);  // 0 done, -1 failed

// The hardware address interface n (0 eth0, 1 eth1) was made with, for a board whose identity
// image ("/mnt/cfg/TINYIMGE.BIN") is missing. The simulated board keeps one locally administered
// unicast address per interface in "PLC_ROOT/sim/mac" (a line "XX:XX:XX:XX:XX:XX" each), drawn
// at random the first time, so that it stays the same across restarts; the real board has no
// source besides its identity image. true when mac holds the address.
bool Board_FactoryMac(int n, uint8_t mac[6]);

// Serial devices ("/dev/ttySP3", "/dev/ttySP4", "/dev/ttyGS0"): opened read-write, non-blocking
// and without becoming the controlling terminal. The descriptor, or -1 when there is no device.
int Board_SerialOpen(std::string_view board_path);
// The cellular option's UART ("/dev/ttySP0") is wired as serial port 2 (used once slot 1 reports
// the option). On the simulated board only when PLC_CELLULAR_PORT is 1, so that a test or user
// links a modem to it first.
bool Board_CellularPort();

// The board kernel's own serial requests on an open serial descriptor: 0x5461 line mode (1 on,
// 0 off), 0x5463 RTU frame ready, 0x5465 RTU gap in microseconds (0 off), 0x5466 gap detection on
// and re-armed. The request's result, or -1 (errno set) where the kernel has no such request.
// The simulated board's serial ports are pseudo-terminals: it records the line-mode and gap
// requests, fails the line mode's, and answers the gap requests as the board kernel does,
// measuring the line's silence itself (board_serial.cpp). A frame ready is then answered 1 once
// the frame's bytes were read after a gap, and 0 while those bytes wait to be read; on a quiet
// line and while a frame is in progress the answer is -1 (EAGAIN): nothing is handed over.
constexpr unsigned BOARD_SERIAL_LINE_MODE = 0x5461;
constexpr unsigned BOARD_SERIAL_FRAME_READY = 0x5463;
constexpr unsigned BOARD_SERIAL_RTU_GAP = 0x5465;
constexpr unsigned BOARD_SERIAL_GAP_ARM = 0x5466;
int Board_SerialRequest(int fd, unsigned request, unsigned long arg);

// Removable media. On the board the SD card and the USB disk are block devices announced in
// "/sys/block" and mounted as vfat. The simulated board keeps a medium that is in its slot as a
// directory at its device path below PLC_ROOT ("/dev/mmcblk0p1" for the SD card, "/dev/sda1" for
// the USB disk), announced by a "/sys/block" entry ("mmcblk0", "sda"); a "ro" file holding 1 in
// that entry is the write-protect switch. Mounting turns the mount point into a link to the
// medium's directory, unmounting back into an empty directory. tools/board.py inserts, removes
// and write-protects media while the program runs.
struct statvfs;
// Name of the first "/sys/block" entry whose name contains part: 1 found, 0 none, -1 when
// "/sys/block" cannot be read.
int Board_FindBlockDevice(const char* part, std::string& name);
// The device node ("/dev/...") opens for reading.
bool Board_DeviceOpens(const char* device);
// mount(2) of a device on a mount point: 0, or -1 with errno set (EROFS for a write-protected
// medium mounted for writing, EBUSY for a mount point in use).
int Board_Mount(const char* device, const char* mount_point, const char* fstype, unsigned long flags);
// Forced unmount (umount2 with MNT_FORCE): 0, or -1 with errno set.
int Board_Unmount(const char* mount_point);
// statvfs(3) of a board path: 0, or -1 with errno set.
int Board_StatVfs(const char* board_path, struct statvfs* st);
// A board path on a removable medium as a path of this machine. A FAT medium matches names
// without regard to case; the simulated board's media, directories of this machine, are given
// the same rule here: a component that is not there as written takes an entry that differs from
// it only in case.
std::string Board_MediumPath(std::string_view board_path);
// The medium mounted at mount_point refuses writes. The board's kernel answers writes to a
// write-protected medium with EROFS by itself, so only the simulated board says yes here.
bool Board_MediumReadOnly(const char* mount_point);
// Every code module (protocol drivers downloaded with the program, the IEC block and SNMP
// libraries) is loaded here, by its full board path directly in one of the module directories
// ("/opt/zelmar/", "/dev/shm/"); the loader never searches. Symbols stay local to the module;
// with bind_now every reference is bound at loading, else at its first call. Null when it does
// not load; Board_ModuleError then says why.
void* Board_LoadModule(std::string_view board_path, bool bind_now = false);
const char* Board_ModuleError();
void* Board_ModuleSymbol(void* module, const char* name);
void Board_UnloadModule(void* module);
// A library of the system by its name (the loader's search path, not a board path); null when it
// cannot be loaded, with the loader's reason in *error when error is given.
void* Board_LoadLibrary(const char* name, std::string* error = nullptr);
// The loader's text for its last failure (a symbol not found), or "".
const char* Board_LoaderError();
