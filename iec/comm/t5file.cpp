#include "iec/comm/t5file.h"

#include <cstring>
#include <mutex>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "board/board.h"

namespace {

constexpr const char* WORK_DIR = "/opt/zelmar/";
constexpr uint32_t COPY_PIECE = 64;
constexpr uint32_t LINE_MAX_CHARS = 255;

// The host name each open file was opened by: a medium pulled from its slot leaves the open
// file's descriptor working on the host, so every access checks that the name still leads to the
// same file, as the card's own driver would fail the access.
std::mutex g_openLock;
std::unordered_map<T5FileHandle, std::string> g_open;

T5FileHandle Track(T5FileHandle f, const std::string& host)
{
    if (f) {
        std::lock_guard<std::mutex> hold(g_openLock);
        g_open[f] = host;
    }
    return f;
}

bool StillThere(T5FileHandle f)
{
    std::string host;
    {
        std::lock_guard<std::mutex> hold(g_openLock);
        const auto it = g_open.find(f);
        if (it == g_open.end())
            return true;
        host = it->second;
    }
    struct stat named, held;
    return stat(host.c_str(), &named) == 0 && fstat(fileno(f), &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

}  // namespace

std::string T5File_HostPath(const char* name)
{
    if (!name)
        return {};
    // "." and ".." are folded here, on the name alone, so that no name reaches above the board
    // root: ".." at the root stays at the root, as the kernel does with "/..".
    const std::string full = name[0] == '/' ? std::string(name) : std::string(WORK_DIR) + name;
    std::vector<std::string> parts;
    for (size_t at = 0; at <= full.size();) {
        size_t end = full.find('/', at);
        if (end == std::string::npos)
            end = full.size();
        const std::string part = full.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string folded;
    for (const std::string& part : parts)
        folded += "/" + part;
    if (folded.empty() || (full.back() == '/' && !parts.empty()))
        folded += "/";
    return Board_Path(folded);
}

T5FileHandle T5File_Open(const char* path, int write)
{
    if (!path || !*path)
        return nullptr;
    const std::string host = T5File_HostPath(path);
    return Track(std::fopen(host.c_str(), write ? "wb" : "rb"), host);
}

T5FileHandle T5File_OpenAppend(const char* path)
{
    if (!path || !*path)
        return nullptr;
    const std::string host = T5File_HostPath(path);
    T5FileHandle f = std::fopen(host.c_str(), "ab");
    return Track(f ? f : std::fopen(host.c_str(), "wb"), host);
}

void T5File_Close(T5FileHandle file)
{
    if (!file)
        return;
    if (!StillThere(file))
        __fpurge(file);
    {
        std::lock_guard<std::mutex> hold(g_openLock);
        g_open.erase(file);
    }
    std::fclose(file);
}

int T5File_Read(T5FileHandle file, void* buffer, uint32_t length)
{
    if (!file || !StillThere(file))
        return 0;
    return length == 0 || std::fread(buffer, length, 1, file) == 1 ? 1 : 0;
}

int T5File_Write(T5FileHandle file, const void* data, uint32_t length)
{
    if (!file || !StillThere(file))
        return 0;
    return length == 0 || std::fwrite(data, length, 1, file) == 1 ? 1 : 0;
}

uint32_t T5File_Fread(T5FileHandle file, uint32_t size, uint32_t count, void* buffer)
{
    return file && size && count && StillThere(file) ? static_cast<uint32_t>(std::fread(buffer, size, count, file))
                                                     : 0;
}

uint32_t T5File_Fwrite(T5FileHandle file, uint32_t size, uint32_t count, const void* data)
{
    return file && size && count && StillThere(file) ? static_cast<uint32_t>(std::fwrite(data, size, count, file))
                                                     : 0;
}

int T5File_Fseek(T5FileHandle file, int origin, int32_t offset)
{
    if (!file || !StillThere(file))
        return 0;
    const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    return std::fseek(file, offset, whence) == 0 ? 1 : 0;
}

int T5File_Fflush(T5FileHandle file)
{
    if (!file)
        return 0;
    // A pulled medium loses what is still buffered: it never reaches the card.
    if (!StillThere(file)) {
        __fpurge(file);
        return 0;
    }
    return std::fflush(file) == 0 ? 1 : 0;
}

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
    // The destination is emptied when it is opened: when it is the source under another name
    // (a link, another spelling of the path), the copy would lose the whole file.
    struct stat src, dst;
    if (fstat(fileno(in), &src) != 0 ||
        (stat(T5File_HostPath(to).c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino)) {
        T5File_Close(in);
        return 0;
    }
    T5FileHandle out = T5File_Open(to, 1);
    if (!out) {
        T5File_Close(in);
        return 0;
    }
    uint8_t piece[COPY_PIECE];
    size_t n;
    bool whole;
    do {
        n = T5File_Fread(in, 1, sizeof piece, piece);
        whole = !std::ferror(in) && (n == 0 || T5File_Fwrite(out, 1, static_cast<uint32_t>(n), piece) == n);
    } while (n == sizeof piece && whole);
    // The copy counts only once the bytes reached the file; a read that failed is no end of file.
    whole = whole && T5File_Fflush(out) && std::feof(in);
    T5File_Close(out);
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
    if (!StillThere(file)) {
        buffer[0] = 0;
        return 0;
    }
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
