// Stored program, configuration and register files under "/mnt/cfg".
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/crc16.h"

// A stored block: check word (CRC-16 in its low half), size, data. Capacity counts the header.
template <uint32_t Capacity>
struct NvBlock {
    uint32_t check;
    uint32_t size;
    uint8_t data[Capacity - 8];
    static constexpr uint32_t capacity = Capacity - 8;
};

extern NvBlock<4u << 20> ladder_bl;        // program image
extern NvBlock<4u << 20> ladder_olp;       // staging block of an on-line change
extern NvBlock<1040384> io_config_bl;      // I/O configuration records
extern NvBlock<4096> net_config_bl;        // network configuration
extern NvBlock<4u << 20> promgr_table_bl;  // protocol-driver table
extern NvBlock<128u << 10> sms_table_bl;   // SMS/e-mail table
extern NvBlock<128u << 10> datalog_table;  // data-log table
extern NvBlock<64u << 10> flash_parm_tbl;  // parameter table
extern NvBlock<8u << 20> mqtt_tbl;         // MQTT table

// The register backup record: check word, size 109,176, the image, 8 trailer bytes (marker 0x5A,
// restored status, ...).
struct RegisterBackupStore {
    uint32_t check;
    uint32_t size;
    uint8_t image[109176];
    uint8_t trailer[8];
};
extern RegisterBackupStore reg_backup;

extern uint8_t ValtrixRuntime;     // the stored program carries an IEC application
extern uint32_t NV_EditorFeatures;
extern uint8_t fwload_set_def;     // stored blocks are to be set to defaults

// The 2-byte image {0x09, 0x00}.
bool Program_IsEmpty();

int LoadProgram();
int SaveProgram();
int LoadLadder();
int SaveLadder();
int T5SaveLadderPgm();
int AutoLoadRegisters();
int AutoSaveRegisters();
int CrtAutoSaveRegFile();
int SaveBBRAMFile();
int CreateSavedFile();
// AutoSaveRegisters, then CreateSavedFile, synced as one step (the marker last).
int AutoSaveRegistersMarked();
int BkpRegisters();
int LoadRegisters();
int ClrRegFile();
int DelAutoRegFile();
int DeleteProgram();
int SaveAndSetMACID();
int nvram_init(int defaults, int invalid, int spare);
void nv_write(void* dst, const void* src, uint32_t len);
void nv_get_features();
// Inside the IEC cycle (a pass nested in a block's wait) a stop, a start and the removal of the
// retained values wait, in their order, for ValtrixRunDeferred once the cycle has returned.
void ValtrixStart();
void ValtrixStop();
void ValtrixForgetRetained();
void ValtrixRunDeferred();
void LoadValtrix(const uint8_t* image);
[[noreturn]] void PowerDown();
void SetLoadState(int state);

// One piece of a file being written.
struct Chunk {
    const void* data;
    size_t size;
};
// Replaces the file at path (a host path) as a whole: a temporary file beside it, renamed over
// it, so a reader or a power cut sees either the old file or the new one; the mode is set before
// any byte goes in. With sync, data and directory entry are on the medium before it returns.
// false (errno set) when it could not be replaced; the old file is then untouched.
bool ReplaceFile(const std::string& path, std::initializer_list<Chunk> chunks, mode_t mode, bool sync);
// Failure bits (PS_...) into the persistent status register, shown in SR199 after the next start.
void PersistFailure(uint32_t bits);
// One file of several replaced together.
struct Replacement {
    std::string path;  // a host path; all in one directory
    std::span<const Chunk> chunks;
};
constexpr size_t kReplaceFilesMax = 8;
// Replaces up to kReplaceFilesMax files of one directory, each whole as ReplaceFile does, synced
// as one step: every new content is written and put on the medium with one sync of the volume
// (each file on its own where that fails), then each is put in place in the order given, then
// the directory is synced once: two flushes of the medium whatever the number of files. A cut at
// any moment leaves each file old or new; on a journalling file system a file is never in place
// without those before it. Bit i of the result
// is set when file i was replaced and is on the medium. The content each replaces is kept beside
// it as its spare (path + ".spare"), and the next call writes over that in place and exchanges
// the names, so that a save after the first allocates nothing and needs one journal commit.
unsigned ReplaceFiles(std::span<const Replacement> files, mode_t mode);
// A name ReplaceFiles keeps a spare under.
bool IsSpareName(std::string_view name);
// A name ReplaceFile gives the new content of the file named leaf while it is written: left
// behind by a cut, it is debris.
bool IsTempNameOf(std::string_view name, std::string_view leaf);
// Takes away the marker of an orderly save, as every start does.
void TakeSavedMarker();
