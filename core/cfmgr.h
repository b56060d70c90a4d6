// Removable-media manager: request control blocks served one at a time, medium supervision in
// SR174-SR179, program save and load to and from the card, the register clone file; the file
// request mailbox with its clients; the debug log; register backup and automatic load; the data
// logger.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/fx_api.h"
#include "core/hdisk_cf.h"

// Request control block of the manager. The argument words hold 32-bit handles of the
// requester's records (CF_Area), so the block keeps its size on a 64-bit host.
struct CFCB {
    int32_t state;  // 0 idle, 1 queued, 2 sent, 4 done, 5 failed, 6 cancelled
    int32_t drive;  // 0 A:, 1 B:, 2 Z:
    int32_t opcode;
    uint32_t arg1;
    uint32_t arg2;
    int32_t result;
};
static_assert(sizeof(CFCB) == 24);

constexpr int32_t CFCB_IDLE = 0, CFCB_QUEUED = 1, CFCB_SENT = 2, CFCB_DONE = 4, CFCB_FAILED = 5, CFCB_CANCELLED = 6;

constexpr int CFCB_COUNT = 14;
extern CFCB tCFCB[CFCB_COUNT];
// Fixed roles. The debug-log channel has none of its own and takes block 5, which has no role.
constexpr int CFCB_MEDIA = 0, CFCB_DPRAM = 1, CFCB_LOGGER = 2, CFCB_DIR = 3, CFCB_VIDEO = 4, CFCB_DBGLOG = 5,
              CFCB_EMAIL = 8, CFCB_FIRMWARE = 13;
extern CFCB* pDirCFCB;  // directory and program requests of the backup and clone code

// Opcodes.
constexpr int32_t CFM_OPEN = 0, CFM_READ = 1, CFM_WRITE = 2, CFM_CLOSE = 3, CFM_RENAME = 4, CFM_DELETE = 5,
                  CFM_FORMAT = 6, CFM_MKDIR = 7, CFM_RMDIR = 8, CFM_CHDIR = 9, CFM_LIST = 10,
                  CFM_DELETE_LISTED = 11, CFM_STATUS = 12, CFM_FREE_SPACE = 13, CFM_READ_FILE = 14,
                  CFM_WRITE_FILE = 15, CFM_PGM_INFO = 16, CFM_PGM_VALIDATE = 17, CFM_PGM_LOAD = 18,
                  CFM_PGM_RELEASE = 19, CFM_PGM_SAVE = 20, CFM_COPY = 23, CFM_PAUSE = 24, CFM_FW_DIR = 27;

// Results beyond the removable-media status codes.
constexpr int32_t CFM_LOST = 97;           // the block was failed, cancelled or idle when polled
constexpr int32_t CFM_MALFORMED = 73;      // program or clone file malformed
constexpr int32_t CFM_NO_MATCH = 1000;     // listing: nothing matches
constexpr int32_t CFM_ALL_SKIPPED = 1002;  // listing: only skipped entries matched
constexpr int32_t CFM_OTHER_PRODUCT = 2002;
constexpr int32_t CFM_TOO_LARGE = 2003;
constexpr int32_t CFM_PORT_BUSY = 2004, CFM_PORT_REFUSED = 2005;
constexpr int32_t CFM_NOT_ACKED = 2006;
constexpr int32_t CFM_OLDER_FIRMWARE = 2007;

// Queue messages between the client and the server side.
struct CfiRequestMsg {
    uint32_t drive;
    uint32_t opcode;
    uint32_t arg1;
    uint32_t arg2;
};
struct CfiResponseMsg {
    uint32_t zero;
    int32_t result;
};
static_assert(sizeof(CfiRequestMsg) == 16 && sizeof(CfiResponseMsg) == 8);

// Medium supervision.
struct CfmRecord {
    uint32_t free_kb;
    uint32_t total_kb;
    uint32_t status;
    uint32_t requests;  // counted mailbox requests
};
extern CfmRecord cfm;
extern uint8_t client_state;   // 0 idle, 2 waiting for a response
extern uint8_t client_offset;  // block of the outstanding request, or where the search starts
extern uint8_t updt_state;
extern uint8_t remove_state;
extern uint16_t removeSafe;
extern uint32_t lastDTic;

// Listing of a directory for requesters (opcode 10), read by the e-mail client.
struct CfListEntry {
    char base[256];
    char ext[15];
    uint8_t attributes;  // FileX bits; bit 7 marks the last record of a listing cut at 512
    uint8_t spare;
    uint8_t one;
    uint16_t time;
    uint16_t date;
    uint16_t pad;
    uint16_t size_lo;
    uint16_t size_hi;
};
static_assert(sizeof(CfListEntry) == 284 && offsetof(CfListEntry, time) == 274 &&
              offsetof(CfListEntry, size_lo) == 280);
constexpr int CF_LIST_MAX = 512;
extern CfListEntry entry[CF_LIST_MAX];
extern CfListEntry* pEntryTbl[CF_LIST_MAX];
extern uint32_t nElements;
extern char basepath[512];
// Lists the entries that match pattern (volume labels and "." skipped, ".." only with dotdot)
// into entry and pEntryTbl, directories first, then by name and extension; nElements counts
// them. CF_OK, CFM_NO_MATCH, CFM_ALL_SKIPPED or the drive's status code.
int32_t CFM_ListDirectory(int drive, const char* pattern, bool dotdot);

// Program files on the card (little-endian): an 84-byte header, then the blocks, each a 12-byte
// header, the data and its CRC-16 low byte first.
constexpr uint16_t PGM_FILE_MAGIC = 7834;
constexpr uint32_t PGM_FILE_MAX_BLOCKS = 80;
struct PgmFileHeader {
    uint8_t product[2];
    uint8_t minor;
    uint8_t major;
    uint8_t blocks[2];
    uint8_t magic[2];
    uint8_t reserved[76];
};
static_assert(sizeof(PgmFileHeader) == 84);
struct PgmBlockHeader {
    uint8_t type[2];
    uint8_t zero[2];
    uint8_t value[4];  // -1 in a block of type 9 marks a block without data
    uint8_t length[4];
};
static_assert(sizeof(PgmBlockHeader) == 12);
constexpr uint32_t DNLD_IMAGE_SIZE = 6u << 20;
extern uint8_t dnld_image[DNLD_IMAGE_SIZE];

// The register clone file: the image in 1,024-byte pieces, then its CRC-16 low byte first.
constexpr char CLONE_FILE[] = "A:\\clone.dat";

// Program load and clone state shared with the backup and automatic load.
extern uint8_t Clon_LoadClone;   // the running load also loads the clone file
extern uint8_t Sys_CFinitTime;   // served requests since start-up, counted up to 6
extern int32_t MCMD_Errno;       // last error of a program exchange

// Free space and status for the backup code: total KB, free KB, status, request counter, then
// the drive the caller asks about.
struct CfmParm {
    uint32_t total_kb;
    uint32_t free_kb;
    int32_t status;
    uint32_t requests;
    uint32_t drive;
};

// Client side. A block that is not idle is not loaded again (0); its owner polls it first.
int CFM_LoadReq(CFCB* block, int32_t drive, int32_t opcode, uint32_t arg1, uint32_t arg2);
// 2 while the request is under way; 4 when it is done, with its result stored.
int CFM_PollReq(CFCB* block, int32_t* result);
int CFM_IsBlkReady(CFCB* block);
int CFM_IsAllHalted();
void CFM_CancelReq(CFCB* block);
int CFM_GetParm(CfmParm* parameters);

void CFM_Open();
void CFM_Update();
void CFM_TheLoop(int arg = 0);

// Program exchanges and clone files.
int32_t CFM_ProgramInfo(uint8_t* buffer80);
int32_t ValidatePgm(const char* name, uint8_t* buffer80);
int32_t LoadPgm();
int32_t SavePgm(const char* name);
void CFM_ReleaseProgramConnection();
int32_t MakeDat(const char* name);
int32_t LoadDat(const char* name);
// The blocks of a program file read into dnld_image: 0, 73 malformed, 2003 too large, or the
// file's status. Its header goes to header when not null; the program information (first 80
// bytes of the security block) to buffer80 when not null.
int32_t PgmReadFile(const char* name, PgmFileHeader* header, uint8_t* buffer80);
// A clone file checked: 0 and the image in image (PLC_REG_SIZE bytes), or 73 or the file's status.
int32_t CloneReadFile(const char* name, uint8_t* image);

// Expands the date and time codes of a file name in place ($D $M $Y $h $m $s $W, $<1-4>u<n>);
// capacity is the buffer's size, the result is cut at 511 characters and to fit.
void ConvertMeta(char* name, size_t capacity = FX_NAME_MAX + 1);

int CFM_IsDmemCorrupt();
void CFM_SetDmemCorrupt(int value);
int CFM_LoadPgmException(int value);
int CFM_LoadDatException(int value);
void CFM_ClearSafe();
void CFM_LoadSelect(const char* name);

// ---- file request mailbox -------------------------------------------------------------------

// A channel is free while its request and acknowledge toggles are equal.
struct DpramChannel {  // data logger, e-mail, debug log
    uint8_t request;
    uint8_t ack;
    uint8_t operation;
    uint8_t drive;
    int32_t result;
    uint32_t args[4];
};
struct DpramFileChannel {  // ladder and IEC file instructions
    uint8_t request;
    uint8_t ack;
    uint8_t operation;
    uint8_t drive;
    int32_t result;
    uint8_t area[256];  // the requester's record, its buffers as offsets into the mailbox
};
struct DpramMailbox {
    uint8_t header[268];
    uint8_t data[8192];  // data and new names of the file-instruction channel
    uint8_t port_request, port_ack, port_node, port_result;  // programming-port hand-over
    DpramFileChannel file;
    DpramChannel logger;
    DpramChannel email;
    DpramChannel dbglog;
};
static_assert(offsetof(DpramMailbox, data) == 268);
static_assert(offsetof(DpramMailbox, port_request) == 8460);
static_assert(offsetof(DpramMailbox, file) == 8464 && sizeof(DpramFileChannel) == 264);
static_assert(offsetof(DpramMailbox, logger) == 8728 && sizeof(DpramChannel) == 24);
static_assert(offsetof(DpramMailbox, dbglog) == 8776 && sizeof(DpramMailbox) == 8800);
extern DpramMailbox dpram;

// File-instruction operations and data-logger/e-mail operations.
constexpr uint8_t DPRAM_READ = 0, DPRAM_WRITE = 1, DPRAM_RENAME = 2, DPRAM_DELETE = 3, DPRAM_FORMAT = 4,
                  DPRAM_COPY = 5;
constexpr uint8_t CFDL_STATUS = 0, CFDL_FREE = 1, CFDL_MKDIR = 2, CFDL_OPEN = 3, CFDL_WRITE = 4, CFDL_CLOSE = 5,
                  EMAIL_READ = 6, EMAIL_LIST = 7;
constexpr int CF_BUSY = -3;     // a post on a busy channel
constexpr int CF_PENDING = -2;  // posted, or not finished yet
constexpr uint8_t CF_POLL = 0x80;

// Handle of a byte of the mailbox.
uint32_t DpramHandle(const void* p);

// Loaders of the mailbox channels: 1 when the request went into the channel's control block.
int CFM_LoadDpramReq();
int CFM_LoadLoggerReq();
int CFM_LoadEmailReq();
int CFM_LoadDBGLoggerReq();

// File-instruction client: flags = drive | CF_POLL to poll. A post answers -2 (-3 busy, 86 bad
// name or a request too large for the mailbox), a poll -2 while busy, else the result. The
// request's buffers are handles; a rename, copy or delete request is {old, new} or {name}.
int CF_DpramReadFile(uint8_t flags, CfFileRequest* request);
int CF_DpramWriteFile(uint8_t flags, CfFileRequest* request);
int CF_DpramRenameFile(uint8_t flags, const uint32_t* names);
int CF_DpramCopyFile(uint8_t flags, const uint32_t* names);
int CF_DpramDeleteFile(uint8_t flags, const uint32_t* name);
int CF_DpramFormatCard(uint8_t flags);
// Bytes of the requester's data buffer a read or write request moves.
uint32_t CF_RequestLength(const CfFileRequest& request, bool write);
// Copies a name into a mailbox area of room bytes: "/" becomes "\", the copy ends at the first
// NUL or blank. false when the name does not end inside the area.
bool DpramCopyName(char* dst, uint32_t room, const char* name);

// Data-logger client (also used by the debug log). Records and names are handles.
int CFDL_GetStatus();
int CFDL_GetFreeSpace(int ignored, uint32_t* total_kb, uint32_t* free_kb);
int CFDL_MakeDir(int drive, uint32_t name);
int CFDL_Open(uint32_t file, uint32_t name, uint32_t flags);
int CFDL_Write(uint32_t file, uint32_t data, uint32_t length, uint32_t written);
int CFDL_Close(uint32_t file);
int CFDL_Result();
// The same on the debug-log channel.
// E-mail attachment client: a post answers -2 (-3 on a busy channel), CFEM_Result -2 while the
// request runs, else its result. The records are handles: an open {file, name}, a read {file,
// buffer, size, count out}, a listing {pattern} whose entry count CFEM_ListCount gives and whose
// entries pEntryTbl holds.
int CFEM_Open(int drive, uint32_t file, uint32_t name);
int CFEM_Read(uint32_t file, uint32_t buffer, uint32_t size, uint32_t count);
int CFEM_Close(uint32_t file);
int CFEM_List(int drive, uint32_t pattern);
int CFEM_Result();
uint32_t CFEM_ListCount();

int CFDBGL_GetStatus();
int CFDBGL_GetFreeSpace(int ignored, uint32_t* total_kb, uint32_t* free_kb);
int CFDBGL_MakeDir(int drive, uint32_t name);
int CFDBGL_Open(uint32_t file, uint32_t name, uint32_t flags);
int CFDBGL_Write(uint32_t file, uint32_t data, uint32_t length, uint32_t written);
int CFDBGL_Close(uint32_t file);
int CFDBGL_Result();

// ---- debug log ------------------------------------------------------------------------------

struct DbgLogConfig {
    uint32_t control_ref;  // 16-bit control register (0 none); the status register follows it
    uint32_t unused;
    uint8_t enable;
};
extern DbgLogConfig DbgLog;
constexpr uint32_t DBGLOG_BUF_SIZE = 20480;
extern uint8_t DbgLogBuf[DBGLOG_BUF_SIZE];
extern uint32_t Dbglog_len;
extern int16_t DLogStatus;
extern uint8_t DLogFileWriteState;
extern char Dfilename[32];
// 0 stored, 1 empty or no room, 2 class not enabled, 3 log off or not in run mode.
int DBG_WriteLog(uint16_t mask, const char* text);
void DLOG_Update();
// The debug log empty and idle, its file closed, as at power-up.
void DLOG_PowerUp();
// No request in any control block, the medium not yet looked at, no backup, clone or automatic
// load under way, as at power-up.
void CFM_PowerUp();

// ---- register backup, restore, clone and automatic load --------------------------------------

// SR164: the operator's requests and the confirmations asked of him.
constexpr uint16_t SR164_RESTORED = 0x0004, SR164_PRESENT = 0x0008, SR164_SAVE_AND_RUN = 0x0010,
                   SR164_START_FROM_BACKUP = 0x0020, SR164_STORE = 0x0040, SR164_ERASE = 0x0080,
                   SR164_CLONE = 0x0100, SR164_LOAD_CLONE = 0x0200, SR164_CLONE_FAILED = 0x0400,
                   SR164_LOAD_FAILED = 0x0800, SR164_LOAD_ASK = 0x1000, SR164_RESTORE = 0x2000,
                   SR164_RESTORE_ASK = 0x4000;

// Card parameters read when a clone or a load starts, and the result of each of its requests.
struct CloneCardData {
    uint32_t free_bytes;  // drive A:
    int32_t result;
};
extern uint8_t Manual_test;      // pending action, 0 none
extern uint8_t Mrstate_flag;     // restore dialog: 0 idle, 1 waiting for confirmation, 99 decided
extern uint8_t Clone_Sure_Flag;  // a clone load was asked for confirmation
extern uint8_t MakeClone_Step;
extern uint8_t AutoLoad_Step;
extern CloneCardData thisData;
extern char filespec[FX_NAME_MAX + 1];
extern uint8_t SIFile[80];

void FailSafeFlagCheck();
void ManualRestoreExecute();
void StoreBBRAM();
// Returns only when the backup is not valid; otherwise the controller restarts from it.
void RestoreBBRAM(int restored);
void EraseBackupData();
void CopyBkToBBRAM();
int CheckCloneError();
// The stored blocks' CRCs and sizes into their mirror registers, after the backup is read.
void RestoreSRReg();
// Store and load of the IEC retained variables through the register backup.
void t5_reg_store_backup();
void t5_reg_load_backup();

// ---- data logger ------------------------------------------------------------------------------

constexpr uint32_t LOG_GROUPS_MAX = 10;
constexpr uint32_t LOG_RAW_SIZE = 40960;  // the rings of all groups
constexpr uint32_t LOG_ROW_MAX = 492;     // date, time and the items' raw bytes
// The longest line is the header of a row of 480 one-byte items, each with a name of 16
// characters: "Date,Time", a comma and the name of each, CR LF.
constexpr uint32_t LOG_LINE_MAX = 8192;
static_assert(LOG_LINE_MAX > 9 + 17 * (LOG_ROW_MAX - 12) + 2);
// Run-time state of one group.
struct LogRunRecord {
    uint16_t status;  // last file error, 0 after a row was written
    uint16_t fill;    // ring fill in per cent
    uint32_t last;    // last periodic sample, seconds since the start of the week
    uint8_t prev_trigger;
    uint16_t ring_start, ring_size, write, read, bytes, rows, row_size, capacity;
    char path[512];  // path, "\", folder, "\", file name
    uint16_t name_pos;
    uint8_t new_table;
};
extern LogRunRecord LogRun[LOG_GROUPS_MAX];
extern uint8_t LogRawBuf[LOG_RAW_SIZE];
extern uint8_t LogRowBuf[LOG_ROW_MAX];
extern char LogFileWriteBuf[LOG_LINE_MAX];
extern FX_FILE LogFile;
extern uint16_t LogStatus[2];  // global status, medium usage in per cent
extern uint8_t LogEnable;
extern uint8_t LogEnablePrev;
extern uint8_t LogForce;
extern uint8_t LogRtc[14];
extern uint8_t LogFileWriteState;
extern uint8_t LogFileWriteGroup;

// (Re)builds the run-time state when the stored table changed (and once after power-up).
void LOG_Start();
void LOG_Stop();
// Sampling, one writer step and the status outputs: once per scan outside mode 0.
void LOG_Update();
// One sample of the group into its ring: 0 when the ring is full (the sample is lost).
int LogBufWriteRow(int group);
int LogBufWriteItem(int group, uint32_t item);
void LogBufReadItem(uint32_t offset, void* out, uint32_t n);
void LogFileFormatFilename(int group, const uint8_t* date, const uint8_t* time);
void LogFileError(int code);
