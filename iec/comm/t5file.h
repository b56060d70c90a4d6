// The IEC runtime's platform layer: files and the clock of the runtime's date and time stamps.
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

// The runtime's files. A relative name lies in the runtime's working directory, which on this
// controller is the firmware's own directory "/opt/zelmar" (the block library is there too);
// every name is a board path.
using T5FileHandle = std::FILE*;
std::string T5File_HostPath(const char* name);
T5FileHandle T5File_Open(const char* path, int write);
void T5File_Close(T5FileHandle file);
int T5File_Read(T5FileHandle file, void* buffer, uint32_t length);
int T5File_Write(T5FileHandle file, const void* data, uint32_t length);
int T5File_WriteLine(T5FileHandle file, const char* text);
int T5File_Eof(T5FileHandle file);
int T5File_Exist(const char* path);

// The runtime's 32-bit CRC (file transfer, resource files): reflected polynomial 0xA000A001,
// initial value 0xFFFFFFFF, no final inversion; `crc` carries a running value on.
constexpr uint32_t T5CRC32_INIT = 0xFFFFFFFFu;
uint32_t T5_Crc32(uint32_t crc, const void* data, uint32_t length);

// Random-access reading (the resource reader): the file and its size (0 when missing); reads up
// to n bytes from `offset` (-1: the current position), returning the count read.
T5FileHandle T5Vfs_OpenReadRand(const char* path, uint32_t* size);
uint32_t T5Vfs_Read(T5FileHandle file, int32_t offset, uint32_t n, void* buffer);
void T5Vfs_Close(T5FileHandle file);
