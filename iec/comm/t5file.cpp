#include "iec/comm/t5file.h"

#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "board/board.h"

namespace {

// One reading of the wall clock; the zone is read again every time, so a changed zone takes
// effect at once.
void Now(struct tm* t, long* ms, bool local)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    tzset();
    const time_t s = tv.tv_sec;
    if (local)
        localtime_r(&s, t);
    else
        gmtime_r(&s, t);
    *ms = tv.tv_usec / 1000;
}

uint32_t TimeOf(const struct tm& t, long ms)
{
    return static_cast<uint32_t>((t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec) * 1000 + ms);
}

uint32_t DateOf(const struct tm& t)
{
    return static_cast<uint32_t>((t.tm_year + 1900) << 16 | (t.tm_mon + 1) << 8 | t.tm_mday);
}

constexpr const char* WORK_DIR = "/opt/zelmar/";

}  // namespace

uint32_t T5RtClk_GetCurTimeStamp()
{
    struct tm t;
    long ms;
    Now(&t, &ms, true);
    return TimeOf(t, ms);
}

uint32_t T5RtClk_GetCurDateStamp()
{
    struct tm t;
    long ms;
    Now(&t, &ms, true);
    return DateOf(t);
}

void T5RtClk_GetCurDateTimeStamp(int local, uint32_t* date, uint32_t* time, uint8_t* flag)
{
    struct tm t;
    long ms;
    Now(&t, &ms, local != 0);
    if (date)
        *date = DateOf(t);
    if (time)
        *time = TimeOf(t, ms);
    if (flag)
        *flag = 0;
}

std::string T5File_HostPath(const char* name)
{
    if (!name)
        return {};
    return name[0] == '/' ? Board_Path(name) : Board_Path(std::string(WORK_DIR) + name);
}

T5FileHandle T5File_Open(const char* path, int write)
{
    if (!path || !*path)
        return nullptr;
    return std::fopen(T5File_HostPath(path).c_str(), write ? "wb" : "rb");
}

void T5File_Close(T5FileHandle file)
{
    if (file)
        std::fclose(file);
}

int T5File_Read(T5FileHandle file, void* buffer, uint32_t length)
{
    if (!file)
        return 0;
    return length == 0 || std::fread(buffer, length, 1, file) == 1 ? 1 : 0;
}

int T5File_Write(T5FileHandle file, const void* data, uint32_t length)
{
    if (!file)
        return 0;
    return length == 0 || std::fwrite(data, length, 1, file) == 1 ? 1 : 0;
}

int T5File_WriteLine(T5FileHandle file, const char* text)
{
    if (!file)
        return 0;
    return T5File_Write(file, text, static_cast<uint32_t>(std::strlen(text))) && T5File_Write(file, "\n", 1);
}

int T5File_Eof(T5FileHandle file) { return file ? std::feof(file) != 0 : 1; }

int T5File_Exist(const char* path) { return path && access(T5File_HostPath(path).c_str(), F_OK) == 0 ? 1 : 0; }

uint32_t T5_Crc32(uint32_t crc, const void* data, uint32_t length)
{
    const auto* p = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < length; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xA000A001u : 0);
    }
    return crc;
}

T5FileHandle T5Vfs_OpenReadRand(const char* path, uint32_t* size)
{
    struct stat st;
    const std::string host = T5File_HostPath(path);
    // A file too large for the 32-bit size counts as empty.
    if (size)
        *size = !path || stat(host.c_str(), &st) != 0 || st.st_size > UINT32_MAX ? 0 : static_cast<uint32_t>(st.st_size);
    return path ? std::fopen(host.c_str(), "rb") : nullptr;
}

uint32_t T5Vfs_Read(T5FileHandle file, int32_t offset, uint32_t n, void* buffer)
{
    if (!file || (offset != -1 && std::fseek(file, offset, SEEK_SET) != 0))
        return 0;
    return static_cast<uint32_t>(std::fread(buffer, 1, n, file));
}

void T5Vfs_Close(T5FileHandle file) { T5File_Close(file); }
