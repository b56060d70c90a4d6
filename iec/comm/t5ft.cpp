// File transfer of the programming tool (question 19): one file at a time per server block, its
// bytes covered by the runtime's 32-bit CRC, names kept inside the runtime's directory.
#include <cstring>
#include <string>

#include "core/util.h"
#include "iec/comm/t5cs.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5vm.h"

namespace {

constexpr uint32_t HEAD = 4;
constexpr uint32_t ANSWER_HEAD = 8;  // 'T','5', length, 19, error, sub-code
constexpr uint32_t READ_PIECE = 800;
constexpr uint32_t PATH_MAX_CHARS = 254;
// Where a relative name lives when the runtime's directory text is empty or relative.
constexpr const char* WORK_DIR = "/opt/zelmar";
constexpr const char* REG_FILE = "t5.reg";

// Errors of the answers.
enum : uint16_t {
    FT_OK = 0,
    FT_BADCODE = 1,
    FT_CREATE = 2,
    FT_WRITE_NOFILE = 3,
    FT_CLOSE_NOFILE = 4,
    FT_OPEN = 5,
    FT_READ_NOFILE = 6,
    FT_DELETE = 7,
    FT_OPENDIR = 8,
    FT_CLOSEDIR = 9,
    FT_DIRENTRY = 10,
    // The bytes of a write did not all reach the file (or the question did not hold them).
    FT_WRITE_FAILED = 11,
};

bool bWriteReg = false;

bool HasDotDot(const std::string& name)
{
    size_t at = 0;
    while (at <= name.size()) {
        const size_t end = name.find('/', at);
        const std::string part = name.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (part == "..")
            return true;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return false;
}

std::string BaseAbsolute()
{
    const std::string base = T5FILE_PATH;
    if (!base.empty() && base[0] == '/')
        return base.back() == '/' ? base.substr(0, base.size() - 1) : base;
    return base.empty() ? WORK_DIR : std::string(WORK_DIR) + "/" + (base.back() == '/' ? base.substr(0, base.size() - 1) : base);
}

// The file name at data byte k of the question, NUL-terminated inside the frame; null otherwise.
const char* NameAt(const T5CommSlot& s, uint32_t k, uint32_t n)
{
    if (k >= n)
        return nullptr;
    const auto* text = reinterpret_cast<const char*>(s.question + HEAD + 2 + k);
    return std::memchr(text, 0, n - k) ? text : nullptr;
}

void Answer(T5CommSlot& s, uint16_t error, uint8_t sub, const uint8_t* data, uint32_t n)
{
    uint8_t* a = s.answer;
    a[0] = 'T';
    a[1] = '5';
    PutBe16(a + 2, static_cast<uint16_t>(4 + n));
    a[4] = T5CSRQ_FILE;
    PutBe16(a + 5, error);
    a[7] = sub;
    if (n)
        std::memcpy(a + ANSWER_HEAD, data, n);
    s.answerLength = s.toSend = static_cast<uint16_t>(ANSWER_HEAD + n);
    s.flags |= T5CSF_PENDING;
}

void CloseOpen(T5CommServer* server)
{
    if (server->file) {
        T5FT_Close(server->file);
        server->file = nullptr;
    }
}

}  // namespace

bool T5FT_MapName(const char* raw, char* path, size_t size)
{
    path[0] = 0;
    if (!raw || !*raw)
        return false;
    std::string name = raw;
    for (char& c : name)
        if (c == '\\')
            c = '/';
    std::string full;
    if (name[0] == '/') {
        // Only a file inside the runtime's directory, named without a way back out of it.
        const std::string base = BaseAbsolute() + "/";
        if (name.compare(0, base.size(), base) != 0 || name.size() == base.size() || HasDotDot(name))
            return false;
        full = name;
    } else {
        if (name.find("..") != std::string::npos) {
            const size_t slash = name.rfind('/');
            if (slash == std::string::npos)
                return false;
            name = name.substr(slash + 1);
            // The last component itself may not lead out ("a/.." names the parent).
            if (name.empty() || name == "." || name == "..")
                return false;
        } else if (name.compare(0, 2, "./") == 0) {
            name = name.substr(2);
            if (name.empty())
                return false;
        }
        full = std::string(T5FILE_PATH) + name;
    }
    if (full.size() > PATH_MAX_CHARS || full.size() >= size)
        return false;
    std::memcpy(path, full.c_str(), full.size() + 1);
    return true;
}

T5FileHandle T5FT_OpenWrite(uint32_t, const char* name)
{
    char path[256];
    bWriteReg = false;
    if (!T5FT_MapName(name, path, sizeof path))
        return nullptr;
    T5FileHandle f = T5File_Open(path, 1);
    std::string received = name;
    for (char& c : received)
        if (c == '\\')
            c = '/';
    bWriteReg = f && received == REG_FILE;
    return f;
}

T5FileHandle T5FT_OpenRead(const char* name, uint32_t* size)
{
    char path[256];
    bWriteReg = false;
    *size = 0;
    if (!T5FT_MapName(name, path, sizeof path))
        return nullptr;
    *size = T5File_GetSize(path);
    return T5File_Open(path, 0);
}

int T5FT_Write(T5FileHandle file, uint32_t n, const void* data)
{
    // Pushed to the file at once, so that the answer tells whether the bytes reached it.
    return T5File_Write(file, data, n) && T5File_Fflush(file);
}

uint32_t T5FT_Read(T5FileHandle file, uint32_t n, void* buffer) { return T5File_Fread(file, 1, n, buffer); }

void T5FT_Close(T5FileHandle file)
{
    if (bWriteReg) {
        T5_SignalRegChange();
        bWriteReg = false;
    }
    T5File_Close(file);
}

int T5FT_Delete(const char* name)
{
    char path[256];
    return T5FT_MapName(name, path, sizeof path) && T5File_Delete(path) ? 1 : 0;
}

int T5FT_OpenDir() { return 0; }
int T5FT_GetDirEntry() { return 0; }
void T5FT_CloseDir() {}

void T5CSFT_Serve(T5CommServer* server, uint16_t place)
{
    if (place < 1 || place > T5CS_PLACES)
        return;
    T5CommSlot& s = server->place[place - 1];
    if (s.flags & (T5CSF_PENDING | T5CSF_PARTSENT))
        return;
    const uint32_t frame = GetBe16(s.question + 2);
    const uint32_t got = s.received > HEAD ? s.received - HEAD : 0;
    const uint32_t body = frame < got ? frame : got;
    // Bytes after the code and the sub-code.
    const uint32_t n = body >= 2 ? body - 2 : 0;
    const uint8_t sub = body >= 2 ? s.question[5] : 0;
    const uint8_t* d = s.question + HEAD + 2;
    uint8_t out[2 + READ_PIECE];
    uint32_t outLen = 0;
    uint16_t error = FT_OK;
    if ((sub == 1 || sub == 10) && !T5CS_MayChange(server, place)) {
        Answer(s, sub == 1 ? FT_CREATE : FT_DELETE, sub, out, 0);
        T5CS_ReleaseQuestion(server, place);
        return;
    }
    switch (sub) {
    case 1: {
        CloseOpen(server);
        server->fileCrc = T5CRC32_INIT;
        const char* name = NameAt(s, 4, n);
        server->file = name ? T5FT_OpenWrite(n >= 4 ? static_cast<uint32_t>(GetBe16(d)) << 16 | GetBe16(d + 2) : 0, name) : nullptr;
        error = server->file ? FT_OK : FT_CREATE;
        break;
    }
    case 2: {
        if (!server->file) {
            error = FT_WRITE_NOFILE;
            break;
        }
        const uint32_t count = n >= 2 ? GetBe16(d) : 0;
        if (n < 2 || count > n - 2 || !T5FT_Write(server->file, count, d + 2)) {
            error = FT_WRITE_FAILED;
            break;
        }
        server->fileCrc = T5_Crc32(server->fileCrc, d + 2, count);
        break;
    }
    case 3:
    case 6:
        if (!server->file) {
            error = FT_CLOSE_NOFILE;
            break;
        }
        CloseOpen(server);
        PutBe32(out, server->fileCrc);
        outLen = 4;
        break;
    case 4: {
        CloseOpen(server);
        server->fileCrc = T5CRC32_INIT;
        uint32_t size = 0;
        const char* name = NameAt(s, 0, n);
        server->file = name ? T5FT_OpenRead(name, &size) : nullptr;
        if (!server->file) {
            error = FT_OPEN;
            break;
        }
        PutBe32(out, size);
        outLen = 4;
        break;
    }
    case 5: {
        if (!server->file) {
            error = FT_READ_NOFILE;
            break;
        }
        const uint32_t k = T5FT_Read(server->file, READ_PIECE, out + 2);
        server->fileCrc = T5_Crc32(server->fileCrc, out + 2, k);
        PutBe16(out, static_cast<uint16_t>(k));
        outLen = 2 + k;
        break;
    }
    case 7: error = FT_OPENDIR; break;
    case 8: error = FT_DIRENTRY; break;
    case 9: error = FT_CLOSEDIR; break;
    case 10: {
        CloseOpen(server);
        const char* name = NameAt(s, 0, n);
        error = name && T5FT_Delete(name) ? FT_OK : FT_DELETE;
        break;
    }
    default: error = FT_BADCODE; break;
    }
    Answer(s, error, sub, out, outLen);
    T5CS_ReleaseQuestion(server, place);
}
