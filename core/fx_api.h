// File-system API over Linux files and drive mounting: FileX-style media, files and local paths
// over the three drives A: (SD card, "/mnt/USB0"), B: (USB disk, "/mnt/USB1") and Z: (the
// configuration volume, "/mnt/cfg"). Every operation returns a FileX status value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <dirent.h>

// FileX status values produced here.
constexpr uint32_t FX_SUCCESS = 0;
constexpr uint32_t FX_NOT_FOUND = 4;
constexpr uint32_t FX_NOT_A_FILE = 5;
constexpr uint32_t FX_ACCESS_ERROR = 6;
constexpr uint32_t FX_NOT_OPEN = 7;
constexpr uint32_t FX_END_OF_FILE = 9;
constexpr uint32_t FX_ALREADY_CREATED = 11;
constexpr uint32_t FX_INVALID_NAME = 12;  // a name that would leave its drive
constexpr uint32_t FX_INVALID_PATH = 13;
constexpr uint32_t FX_NOT_DIRECTORY = 14;
constexpr uint32_t FX_NO_MORE_ENTRIES = 15;
constexpr uint32_t FX_DIR_NOT_EMPTY = 16;
constexpr uint32_t FX_MEDIA_NOT_OPEN = 17;
constexpr uint32_t FX_INVALID_ATTR = 25;
constexpr uint32_t FX_WRITE_PROTECT = 35;
constexpr uint32_t FX_IO_ERROR = 144;

// Attribute bits.
constexpr uint32_t FX_READ_ONLY = 0x01;
constexpr uint32_t FX_SYSTEM = 0x04;
constexpr uint32_t FX_VOLUME = 0x08;
constexpr uint32_t FX_DIRECTORY = 0x10;
constexpr uint32_t FX_ARCHIVE = 0x20;

// Names and paths are cut at this many characters.
constexpr size_t FX_NAME_MAX = 511;
constexpr size_t FX_LOCAL_PATH_MAX = 1027;

// One drive of the mount table.
struct MntDriveEntry {
    char device[16];
    char mount_point[16];
    uint8_t mounted;
};
extern MntDriveEntry MntDrive[3];
// Drives 0 and 1, set whenever their mount is attempted (the file instructions read them).
extern MntDriveEntry* MntDrivePtr1;
extern MntDriveEntry* MntDrivePtr2;

struct FX_LOCAL_PATH {
    char path[FX_LOCAL_PATH_MAX + 1];
};

// The context of one drive. The current directory selects the drive of relative names by its
// drive letter (none: A:); empty is the root, otherwise it ends with "/".
struct FX_MEDIA {
    uint32_t drive;
    FX_LOCAL_PATH* local_path;
    DIR* listing;                 // directory stream of a listing in progress
    char listing_path[FX_NAME_MAX + 1];
    uint32_t kb_per_block;
    uint32_t total_blocks;
    uint32_t space_known;         // 1 once the free space was measured
    char current[FX_LOCAL_PATH_MAX + 1];
};
extern FX_MEDIA Cf_Media;   // A:
extern FX_MEDIA Cf_Media2;  // B:
extern FX_MEDIA Cf_Media3;  // Z:

// An open file, zeroed by its owner before first use. The descriptor is never 0 while open.
struct FX_FILE {
    int32_t fd;
    uint8_t open;
    uint32_t size;          // refreshed after every write
    uint32_t size_at_open;
};

// Busy flag around the liveness test of a mount and the free-space file (one per process).
extern uint8_t FileMutex;

// Drive management.
int MountDrive(int drive, char* path_out);  // 1 available (mount point into the 512-byte buffer)
void UnmountDrive(const char* mount_point);
// No drive mounted and no listing or current directory on any medium, as at power-up: the next
// check mounts the medium found then.
void Fx_PowerUp();
int Cf_Check(int drive);                    // 3 medium present, 0 none
int Cf_Format(int ignored, int drive);      // 0 no medium, 2 failed, 3 done
int Cf_Init(int a, int b);
uint32_t _fxe_media_flush();

// Resolves a drive-letter name (drive 255: from its letter, none = A:) to a board path in the
// 512-byte buffer: 1 done, 0 drive unavailable, -1 a name that would leave its drive.
int CfDriveChk(const char* name, char* path, int drive);

// Files.
uint32_t _fxe_file_open(FX_MEDIA* media, FX_FILE* file, const char* name, uint32_t mode);
uint32_t _fxe_file_close(FX_FILE* file);
uint32_t _fxe_file_read(FX_FILE* file, void* buffer, uint32_t size, uint32_t* count);
uint32_t _fxe_file_write(FX_FILE* file, const void* data, uint32_t length);
uint32_t _fxe_file_seek(FX_FILE* file, uint32_t offset);
uint32_t _fxe_file_relative_seek(FX_FILE* file, int32_t offset, uint32_t from);
uint32_t _fxe_file_truncate(FX_FILE* file, uint32_t length);
uint32_t _fxe_file_create(FX_MEDIA* media, const char* name);
uint32_t _fxe_file_delete(FX_MEDIA* media, const char* name);
uint32_t _fxe_file_rename(FX_MEDIA* media, const char* old_name, const char* new_name);
// The file's data on the medium before it returns.
uint32_t _fxe_file_sync(FX_FILE* file);
// Renames a file over another of new_name, in one step: the name names the old file or the new
// one at every moment (the rename above refuses an existing name).
uint32_t _fxe_file_replace(FX_MEDIA* media, const char* old_name, const char* new_name);
uint32_t _fxe_file_attributes_read(FX_MEDIA* media, const char* name, uint32_t* attributes);
uint32_t _fxe_file_attributes_set(FX_MEDIA* media, const char* name, uint32_t attributes);

// Directories.
uint32_t _fxe_directory_create(FX_MEDIA* media, const char* name);
uint32_t _fxe_directory_delete(FX_MEDIA* media, const char* name);
uint32_t _fxe_directory_rename(FX_MEDIA* media, const char* old_name, const char* new_name);
uint32_t _fxe_directory_name_test(FX_MEDIA* media, const char* name);
uint32_t _fxe_directory_attributes_read(FX_MEDIA* media, const char* name, uint32_t* attributes);
uint32_t _fxe_directory_attributes_set(FX_MEDIA* media, const char* name, uint32_t attributes);
// An entry of the current directory: its name (512-byte buffer), attributes, size and
// modification time in local time (full year, month 1-12). Null outputs are not written.
uint32_t _fxe_directory_first_full_entry_find(FX_MEDIA* media, char* name, uint32_t* attributes, uint32_t* size,
                                              uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                                              uint32_t* minute, uint32_t* second);
uint32_t _fxe_directory_next_full_entry_find(FX_MEDIA* media, char* name, uint32_t* attributes, uint32_t* size,
                                             uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                                             uint32_t* minute, uint32_t* second);
uint32_t _fxe_directory_information_get(FX_MEDIA* media, const char* name, uint32_t* attributes, uint32_t* size,
                                        uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                                        uint32_t* minute, uint32_t* second);
uint32_t _fxe_directory_local_path_set(FX_MEDIA* media, FX_LOCAL_PATH* local_path, const char* name);
uint32_t _fxe_directory_local_path_restore(FX_MEDIA* media, FX_LOCAL_PATH* local_path);
uint32_t _fxe_directory_local_path_get(FX_MEDIA* media, char** path);

// Free KB of the media's drive from the background process's measurement.
uint32_t _fxe_media_space_available(FX_MEDIA* media, uint32_t* free_kb);

// Body of the background process: measures "/mnt/USB0" and "/mnt/USB1" into
// "/dev/shm/read.dat" once a second.
[[noreturn]] void BackTsk();
// One measurement of the background process; false when "/mnt/USB0" could not be measured.
bool BackTskMeasure();
