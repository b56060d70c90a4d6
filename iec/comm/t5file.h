// The IEC runtime's platform layer: files, the clock of the runtime's date and time stamps and
// the resource-file layer. Truth values are 1 for success and 0 for failure; a null handle is
// never touched.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Local time of day in milliseconds, and today's local date (year << 16 | month << 8 | day).
uint32_t T5RtClk_GetCurTimeStamp();
uint32_t T5RtClk_GetCurDateStamp();
// Date and time of one clock reading, local (local != 0) or universal; each output is skipped
// when its pointer is null, the third is always 0.
void T5RtClk_GetCurDateTimeStamp(int local, uint32_t* date, uint32_t* time, uint8_t* flag);
// Kind 1 the local time "hh:mm:ss", kind 2 the English day name, any other the local date
// "yyyy/mm/dd"; returns the text's length. `buffer` holds at least 16 bytes.
uint8_t T5RtClk_GetString(uint32_t kind, char* buffer);

// The runtime's files. A relative name lies in the runtime's working directory, which on this
// controller is the firmware's own directory "/opt/zelmar" (the block library is there too);
// every name is a board path.
using T5FileHandle = std::FILE*;
std::string T5File_HostPath(const char* name);
T5FileHandle T5File_Open(const char* path, int write);
T5FileHandle T5File_OpenAppend(const char* path);
void T5File_Close(T5FileHandle file);
int T5File_Read(T5FileHandle file, void* buffer, uint32_t length);
int T5File_Write(T5FileHandle file, const void* data, uint32_t length);
uint32_t T5File_Fread(T5FileHandle file, uint32_t size, uint32_t count, void* buffer);
uint32_t T5File_Fwrite(T5FileHandle file, uint32_t size, uint32_t count, const void* data);
// Origin 1 from the current position, 2 from the end, anything else from the start.
int T5File_Fseek(T5FileHandle file, int origin, int32_t offset);
int T5File_Fflush(T5FileHandle file);
int T5File_Rename(const char* from, const char* to);
int T5File_Delete(const char* path);
int T5File_Exist(const char* path);
uint32_t T5File_GetSize(const char* path);
int T5File_Copy(const char* from, const char* to);
int T5File_WriteLine(T5FileHandle file, const char* text);
// One line of at most min(capacity, 255) characters without its line feed (NUL bytes dropped,
// carriage returns kept) into `buffer`, which holds capacity + 1 bytes; returns its length.
uint32_t T5File_ReadLine(T5FileHandle file, char* buffer, uint32_t capacity);
int T5File_Eof(T5FileHandle file);

// The runtime's 32-bit CRC (file transfer, resource files): reflected polynomial 0xA000A001,
// initial value 0xFFFFFFFF, no final inversion; `crc` carries a running value on.
constexpr uint32_t T5CRC32_INIT = 0xFFFFFFFFu;
uint32_t T5_Crc32(uint32_t crc, const void* data, uint32_t length);

// Random-access reading (the resource reader): the file and its size (0 when missing); reads up
// to n bytes from `offset` (-1: the current position), returning the count read.
T5FileHandle T5Vfs_OpenReadRand(const char* path, uint32_t* size);
T5FileHandle T5Vfs_OpenWriteCreate(const char* path);
T5FileHandle T5Vfs_OpenWriteAppend(const char* path);
uint32_t T5Vfs_Read(T5FileHandle file, int32_t offset, uint32_t n, void* buffer);
int T5Vfs_Write(T5FileHandle file, int32_t offset, uint32_t n, const void* data);
void T5Vfs_Close(T5FileHandle file);
int T5Vfs_Eof(T5FileHandle file);
int T5Vfs_Delete(const char* path);
int T5Vfs_Rename(const char* from, const char* to);
int T5Vfs_GetSize(const char* path, uint32_t* size);
int T5Vfs_FileInFlash();
int32_t T5Vfs_GetMaxRamFileSize();
void T5Vfs_CleanSRAMBuffers(const void* anything);
// RAM files: blocks for the runtime's own code and change files only (flag 0 rows of the table).
void* T5Vfs_CreateRamFile(const char* path, uint32_t size);
void* T5Vfs_LoadToMemory(const char* path, uint32_t* size);
void T5Vfs_ReleaseRamFile(void* block);
void T5Vfs_ReleaseFromMemory(void* block);

// The optional SNMP agent library; nothing starts it on this controller.
int T5RT_LoadSnmp(uint32_t instance, const char* folder);
int T5RT_UnloadSnmp();
struct T5VmDb;
void T5RT_SetDB(T5VmDb* db);
// The agent's question for item 1-7: 1 with the text in `buffer` (at least 64 bytes), else 0.
int cbFunc(uint32_t instance, uint32_t item, char* buffer);
