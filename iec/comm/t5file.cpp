#include "iec/comm/t5file.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "board/board.h"

namespace {

constexpr const char* WORK_DIR = "/opt/zelmar/";
constexpr uint32_t COPY_PIECE = 64;
constexpr uint32_t LINE_MAX_CHARS = 255;

}  // namespace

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

T5FileHandle T5File_OpenAppend(const char* path)
{
    if (!path || !*path)
        return nullptr;
    const std::string host = T5File_HostPath(path);
    T5FileHandle f = std::fopen(host.c_str(), "ab");
    return f ? f : std::fopen(host.c_str(), "wb");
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

uint32_t T5File_Fread(T5FileHandle file, uint32_t size, uint32_t count, void* buffer)
{
    return file && size && count ? static_cast<uint32_t>(std::fread(buffer, size, count, file)) : 0;
}

uint32_t T5File_Fwrite(T5FileHandle file, uint32_t size, uint32_t count, const void* data)
{
    return file && size && count ? static_cast<uint32_t>(std::fwrite(data, size, count, file)) : 0;
}

int T5File_Fseek(T5FileHandle file, int origin, int32_t offset)
{
    if (!file)
        return 0;
    const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    return std::fseek(file, offset, whence) == 0 ? 1 : 0;
}

int T5File_Fflush(T5FileHandle file) { return file && std::fflush(file) == 0 ? 1 : 0; }

int T5File_Rename(const char* from, const char* to)
{
    return from && to && std::rename(T5File_HostPath(from).c_str(), T5File_HostPath(to).c_str()) == 0 ? 1 : 0;
}

int T5File_Delete(const char* path) { return path && std::remove(T5File_HostPath(path).c_str()) == 0 ? 1 : 0; }

int T5File_Exist(const char* path) { return path && access(T5File_HostPath(path).c_str(), F_OK) == 0 ? 1 : 0; }

uint32_t T5File_GetSize(const char* path)
{
    struct stat st;
    // A file too large for the 32-bit size counts as missing.
    if (!path || stat(T5File_HostPath(path).c_str(), &st) != 0 || st.st_size > UINT32_MAX)
        return 0;
    return static_cast<uint32_t>(st.st_size);
}

int T5File_Copy(const char* from, const char* to)
{
    T5FileHandle in = T5File_Open(from, 0);
    if (!in)
        return 0;
    T5FileHandle out = T5File_Open(to, 1);
    if (!out) {
        T5File_Close(in);
        return 0;
    }
    uint8_t piece[COPY_PIECE];
    size_t n;
    bool whole;
    do {
        n = std::fread(piece, 1, sizeof piece, in);
        whole = std::fwrite(piece, 1, n, out) == n;
    } while (n == sizeof piece && whole);
    // The copy counts only once the bytes reached the file.
    whole = std::fclose(out) == 0 && whole;
    T5File_Close(in);
    return whole && n < COPY_PIECE ? 1 : 0;
}

int T5File_WriteLine(T5FileHandle file, const char* text)
{
    if (!file)
        return 0;
    return T5File_Write(file, text, static_cast<uint32_t>(std::strlen(text))) && T5File_Write(file, "\n", 1);
}

uint32_t T5File_ReadLine(T5FileHandle file, char* buffer, uint32_t capacity)
{
    if (!file)
        return 0;
    uint32_t n = 0;
    while (n < capacity && n < LINE_MAX_CHARS && !std::feof(file)) {
        const int c = std::fgetc(file);
        if (c == EOF || c == '\n')
            break;
        if (c != 0)
            buffer[n++] = static_cast<char>(c);
    }
    buffer[n] = 0;
    return n;
}

int T5File_Eof(T5FileHandle file) { return file ? std::feof(file) != 0 : 1; }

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
