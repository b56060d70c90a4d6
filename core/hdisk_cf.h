// Removable-media file API by drive letter ("A:\clone.dat", B:\LOGS\*.CSV) over the file-system
// API, with DOS name rules and patterns, and the CSV register files. Every operation returns a
// removable-media status code and leaves it in CfStatus. Main thread only.
#pragma once

#include <cstdint>

#include "core/fx_api.h"

// Removable-media status codes.
constexpr int16_t CF_OK = 0;
constexpr int16_t CF_FORMAT_FAILED = 1;
constexpr int16_t CF_NO_MEDIUM = 2;
constexpr int16_t CF_MEDIUM_ERROR = 5;
constexpr int16_t CF_NOT_FOUND = 66;
constexpr int16_t CF_NOT_FILE = 73;
constexpr int16_t CF_ACCESS = 77;
constexpr int16_t CF_EXISTS = 81;  // also: no more directory entries
constexpr int16_t CF_FORMATTING = 82;
constexpr int16_t CF_BAD_NAME = 86;
constexpr int16_t CF_NO_SPACE = 92;
constexpr int16_t CF_TOO_DEEP = 96;
constexpr int16_t CF_EOF = -1;

extern const int16_t CfStatusTable[37];
extern uint32_t CfResult;  // last FileX value
extern int16_t CfStatus;   // last status code
extern int CfState;        // last medium state

// A FileX value as a status code; the medium state of the media's drive decides an I/O error.
int16_t CfDecode(const FX_MEDIA* media, uint32_t fx);
// A medium state (Cf_Check, Cf_Format) as a status code.
int16_t CfStateDecode(int state);

// One listed directory entry, owned by the caller of a listing. The listing keeps its pattern
// and directory here, so a listing inside another one (the recursive removal) leaves the outer
// one intact.
struct CfDirEntry {
    char name[FX_NAME_MAX + 1];  // as the file system returned it
    char base[256];              // upper-case base name (a directory's whole name)
    char ext[15];                // upper-case extension
    uint8_t attributes;
    uint16_t time;               // FAT form: hour * 2048 + minute * 32 + second / 2
    uint16_t date;               // FAT form: (year - 1980) * 512 + month * 32 + day
    uint32_t size;
    FX_MEDIA* media;
    FX_LOCAL_PATH* saved;        // the media's current directory before the listing
    FX_LOCAL_PATH dir;           // the listed directory
    char base_pattern[256];
    char ext_pattern[15];
};

// The media record a name's drive letter selects ("B", "Z", anything else A:); null only for a
// null name. The letter stays in the name.
FX_MEDIA* CfDriveChk(const char* name);

// Name rules.
int16_t CF_FileParse(char* base, char* ext, const char* name);                   // 256- and 15-byte outputs
int16_t CF_PathParse(char* dir, char* base, char* ext, const char* name);        // dir: 512 bytes
char* CfUpper(const char* name);
int CfPatternCmp(const char* name, const char* pattern, int length);             // 1 match

// Drives: 0 A:, 1 B:, 2 Z:. Where a call takes both a drive and a name, the name's letter (A:
// when it has none) decides the medium; the drive selects the media record whose current
// directory is used.
int16_t CF_Init();
int16_t CF_GetStatus(int drive);
// flags: bit 0 position at the end; bits 1-3 create anew; bit 3 also owner-only access.
int16_t CF_Open(FX_FILE* file, const char* name, uint32_t flags);
int16_t CF_Read(FX_FILE* file, void* buffer, uint32_t size, uint32_t* count);
int16_t CF_Write(FX_FILE* file, const void* data, uint32_t length, uint32_t* written);
int16_t CF_Close(FX_FILE* file);
int16_t CF_Size(FX_FILE* file, uint32_t* size);
int16_t CF_RenameFile(int drive, const char* old_name, const char* new_name);
int16_t CF_Sync(FX_FILE* file);
// Renames old_name over new_name, which may exist (_fxe_file_replace).
int16_t CF_ReplaceFile(const char* old_name, const char* new_name);
int16_t CF_ChangeDir(int drive, const char* name);
int16_t CF_MakeDir(int drive, const char* name);
int16_t CF_RemoveDir(int drive, const char* name);
int16_t CF_DeleteFile(int drive, const char* pattern);
int16_t CF_GetFirst(int drive, CfDirEntry* entry, const char* pattern);
int16_t CF_GetNext(int drive, CfDirEntry* entry);
int16_t CF_GetDone(int drive, CfDirEntry* entry);
int16_t CF_GetFreeSpace(int drive, uint32_t* total_kb, uint32_t* free_kb);
int16_t CF_FormatCard(int drive);
int16_t CF_CopyFile(int drive, const char* source, const char* destination);

// Requesters' buffers travel in 32-bit request words as handles: an area number (1-255) in the
// top 8 bits and a byte offset into the area in the low 24, so a request record keeps its size
// on a 64-bit host and every access is checked against the area's end.
uint32_t CF_Area(const void* base, uint32_t size);   // handle of the area's first byte; 0 when full
uint8_t* CF_AreaPtr(uint32_t handle, uint32_t len);  // null unless len bytes from handle lie inside
uint32_t CF_AreaRoom(uint32_t handle);               // bytes from handle to its area's end
const char* CF_AreaStr(uint32_t handle);             // null unless a NUL ends the text in its area

// Parameter record of a register-file request (ladder file instructions, IEC card-file blocks).
struct CfFileRequest {
    uint32_t format;     // 0 raw bytes, 1 CSV text
    uint32_t name;       // handle of the file name
    uint32_t data;       // handle of the data buffer
    uint32_t type;       // element type 0-8 (10 only inside typed item tables)
    uint32_t count;      // values (by column: maximum in the high half, column in the low half)
    uint32_t count_out;  // handle of the i32 that receives the count of values transferred
    int32_t selector;    // read: row selector; write: values per line
    uint32_t mode;       // write: 0 new file only, 1 existing only, 2 append or create, 3 replace
    uint32_t w8;         // read: u16 subtype (76 typed item table), u16 data length; write: byte 0 CR LF at the end
    uint32_t w9;         // read: handle of the typed item table; write: u16 subtype (77), u16 header flag
    uint32_t w10;        // write: u16 header item count, u16 data length
    uint32_t names;      // write: handle of the item names
    uint32_t items;      // write: handle of the typed item list
};
static_assert(sizeof(CfFileRequest) == 52);
constexpr uint16_t CF_SUBTYPE_READ_TABLE = 76;
constexpr uint16_t CF_SUBTYPE_WRITE_LIST = 77;

// Bits per element of the element types 0-8.
extern const uint8_t CF_TypeWidth[9];

int16_t CF_ReadFile(int drive, CfFileRequest* request);
int16_t CF_WriteFile(int drive, CfFileRequest* request);
// Buffered output of the CSV writer: the length, or -1 when a write failed; length 0 writes out
// what is buffered.
int CfWriteBuffered(FX_FILE* file, const void* data, uint32_t length);
