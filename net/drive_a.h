// Files of drive A: (the SD card, mounted on "/mnt/USB0" through the file API's MountDrive) for
// the HTTP and FTP servers. Names are paths
// inside the drive ("/dir/file"); every name from a peer goes through DriveA_Resolve first, and
// every name is resolved beneath the card's root, so that no link on it leads outside.
// Results are FileX status values.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t DRIVEA_SUCCESS = 0, DRIVEA_NOT_FOUND = 4, DRIVEA_NOT_A_FILE = 5, DRIVEA_ACCESS_ERROR = 6,
                   DRIVEA_NOT_OPEN = 7, DRIVEA_END_OF_FILE = 9, DRIVEA_INVALID_PATH = 13, DRIVEA_MEDIA_NOT_OPEN = 17;
constexpr uint32_t DRIVEA_DIRECTORY = 0x10;
constexpr size_t DRIVEA_PATH_MAX = 256;

struct DriveAFile {
    int32_t fd = -1;
    uint32_t size = 0;
};

struct DriveAEntry {
    char name[DRIVEA_PATH_MAX];
    uint32_t attributes;  // DRIVEA_DIRECTORY for a directory
    uint32_t size;
    uint32_t year, month, day, hour, minute;
};

// Joins name (absolute inside the drive when it starts with "/", else taken in directory cwd,
// itself absolute) into out as "/a/b" ("/" for the root). False, out empty, for a name that
// would leave the drive or name another one: ".." or "." segments, a backslash, a drive
// letter, a "%" escape, control characters, or a result longer than out.
bool DriveA_Resolve(const char* cwd, const char* name, char* out, size_t out_size);

uint32_t DriveA_Open(const char* path, DriveAFile& f);  // for reading
uint32_t DriveA_Create(const char* path, DriveAFile& f, bool append = false);  // for writing
uint32_t DriveA_Read(DriveAFile& f, void* buffer, uint32_t size, uint32_t* count);
uint32_t DriveA_Write(DriveAFile& f, const void* data, uint32_t length);
// Puts what was written on the medium itself.
uint32_t DriveA_Sync(DriveAFile& f);
void DriveA_Close(DriveAFile& f);
uint32_t DriveA_Delete(const char* path);
uint32_t DriveA_Rename(const char* from, const char* to);
uint32_t DriveA_DirCreate(const char* path);
uint32_t DriveA_DirDelete(const char* path);
// Free bytes of the card as last measured by the file API; false when not known.
bool DriveA_FreeBytes(uint64_t* bytes);
// Attributes and size of an entry; DRIVEA_NOT_FOUND when there is none.
uint32_t DriveA_Info(const char* path, DriveAEntry& e);

// Lists a directory; the handle is closed by DriveA_ListEnd (also after the last entry).
struct DriveAList {
    void* dir = nullptr;
    char path[DRIVEA_PATH_MAX] = {};
};
uint32_t DriveA_ListStart(const char* path, DriveAList& l);
// DRIVEA_SUCCESS with the next entry, DRIVEA_END_OF_FILE after the last.
uint32_t DriveA_ListNext(DriveAList& l, DriveAEntry& e);
void DriveA_ListEnd(DriveAList& l);
