// The resource-file layer of the runtime's platform layer, and its link to the optional SNMP
// agent library.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5vmdb.h"

namespace {

// A row of the RAM-file table: a kind, a flag and a path. A row with a null path ends the table,
// and lookups stop there.
struct T5RamFileItem {
    uint16_t kind;
    uint8_t flag;
    const char* path;
};

// Flag 0 rows are the runtime's own code files, the only ones a RAM file may stand for.
constexpr T5RamFileItem _ITEMS[] = {
    {1, 0, "/mnt/cfg/t5.hot"}, {2, 0, "/mnt/cfg/t5.cod"}, {3, 0, "/mnt/cfg/t5.upd"}, {1, 1, "/mnt/cfg/t5.hot"},
    {2, 1, "/mnt/cfg/t5.cod"}, {3, 1, "/mnt/cfg/t5.upd"}, {4, 1, "t5.upl"},          {5, 1, "t5.rsc"},
    {6, 1, "t5.rst"},          {7, 1, "t5.rbm"},          {8, 1, "t5.rfn"},          {9, 1, "t5.reg"},
    {10, 1, "t5next.reg"},     {11, 1, "/mnt/cfg/t5info.txt"}, {0, 0, nullptr},
};

// T5Vfs_LoadToMemory reads the file in pieces of this size. A 1300-byte file takes reads of 512,
// 512 and 276 bytes.
constexpr uint32_t LOAD_PIECE = 512;
// The agent library lives beside the firmware; it is never searched for.
constexpr const char* SNMP_LIBRARY = "/opt/zelmar/libt5snmp.so";

using SetFolderFn = int (*)(const char*);
using AgentCallback = int (*)(uint32_t, uint32_t, char*);
using StartFn = int (*)(uint32_t, AgentCallback, void*);
using StopFn = int (*)(uint32_t);

// The library handle and the three entry points are set by T5RT_LoadSnmp and cleared by
// T5RT_UnloadSnmp. dwInstance is the instance passed to the agent, and cbFunc answers only calls
// for that instance.
void* handleT5SnmpLib = nullptr;
SetFolderFn pT5SNMP_SetFolderMIB = nullptr;
StartFn pT5SNMP_StartAgent = nullptr;
StopFn pT5SNMP_StopAgent = nullptr;
uint32_t dwInstance = 0;
T5VmDb* pVMDB = nullptr;

// A null or empty path gives null without touching the host file system. Any other path is mapped
// through T5File_HostPath before it is opened.
T5FileHandle OpenMode(const char* path, const char* mode)
{
    return path && *path ? std::fopen(T5File_HostPath(path).c_str(), mode) : nullptr;
}

// An offset of -1 keeps the current position, so sequential reads and writes can pass -1. Any
// other offset is absolute from the start of the file, and a failed seek fails the caller.
bool Seek(T5FileHandle file, int32_t offset) { return offset == -1 || std::fseek(file, offset, SEEK_SET) == 0; }

}  // namespace

// The size comes from T5File_GetSize by path, so it is written even when the open then fails.
T5FileHandle T5Vfs_OpenReadRand(const char* path, uint32_t* size)
{
    if (size)
        *size = T5File_GetSize(path);
    return OpenMode(path, "rb");
}

T5FileHandle T5Vfs_OpenWriteCreate(const char* path) { return OpenMode(path, "wb"); }
T5FileHandle T5Vfs_OpenWriteAppend(const char* path) { return OpenMode(path, "ab"); }

// Gives the count of bytes read. A null handle or a failed seek gives 0, and the end of the file
// gives a short count.
uint32_t T5Vfs_Read(T5FileHandle file, int32_t offset, uint32_t n, void* buffer)
{
    if (!file || !Seek(file, offset))
        return 0;
    return static_cast<uint32_t>(std::fread(buffer, 1, n, file));
}

// Gives 1 only when all n bytes were written. A partial write counts as a failure.
int T5Vfs_Write(T5FileHandle file, int32_t offset, uint32_t n, const void* data)
{
    if (!file || !Seek(file, offset))
        return 0;
    return std::fwrite(data, 1, n, file) == n ? 1 : 0;
}

void T5Vfs_Close(T5FileHandle file) { T5File_Close(file); }
int T5Vfs_Eof(T5FileHandle file) { return file && std::feof(file) ? 1 : 0; }
int T5Vfs_Delete(const char* path) { return T5File_Delete(path); }
int T5Vfs_Rename(const char* from, const char* to) { return T5File_Rename(from, to); }

// A missing file and an empty file both give 0, because the result only says whether the size is
// nonzero.
int T5Vfs_GetSize(const char* path, uint32_t* size)
{
    const uint32_t n = T5File_GetSize(path);
    if (size)
        *size = n;
    return n != 0;
}

int T5Vfs_FileInFlash() { return 0; }
int32_t T5Vfs_GetMaxRamFileSize() { return -1; }
void T5Vfs_CleanSRAMBuffers(const void*) {}

// Only a path equal to a flag-0 row with a nonzero kind gets a block, so "t5.upl" gives null. A
// size of 0 still allocates one byte, so a non-null result always means success. The block is
// released with T5Vfs_ReleaseRamFile.
void* T5Vfs_CreateRamFile(const char* path, uint32_t size)
{
    if (!path)
        return nullptr;
    for (const T5RamFileItem* i = _ITEMS; i->path; ++i)
        if (i->flag == 0 && i->kind != 0 && std::strcmp(i->path, path) == 0)
            return std::malloc(size ? size : 1);
    return nullptr;
}

// An empty or missing file gives null, and so does a path that T5Vfs_CreateRamFile refuses. When a
// read comes up short the block is freed and null is returned, but *size has already been set to
// the file's size.
void* T5Vfs_LoadToMemory(const char* path, uint32_t* size)
{
    const uint32_t n = T5File_GetSize(path);
    if (n == 0)
        return nullptr;
    auto* block = static_cast<uint8_t*>(T5Vfs_CreateRamFile(path, n));
    if (!block)
        return nullptr;
    if (size)
        *size = n;
    T5FileHandle f = OpenMode(path, "rb");
    bool ok = f != nullptr;
    // The loop stops at the first short read, and ok records that failure.
    for (uint32_t at = 0; ok && at < n; at += LOAD_PIECE) {
        const uint32_t piece = n - at < LOAD_PIECE ? n - at : LOAD_PIECE;
        ok = std::fread(block + at, 1, piece, f) == piece;
    }
    T5File_Close(f);
    if (!ok) {
        std::free(block);
        return nullptr;
    }
    return block;
}

void T5Vfs_ReleaseRamFile(void* block) { std::free(block); }
void T5Vfs_ReleaseFromMemory(void* block) { std::free(block); }

// Gives 0 only when the module fails to load, and then prints the loader's error. Each of the
// three symbols is optional: a missing one is simply not called, and the result is still 1.
int T5RT_LoadSnmp(uint32_t instance, const char* folder)
{
    handleT5SnmpLib = Board_LoadModule(SNMP_LIBRARY, true);
    if (!handleT5SnmpLib) {
        std::printf("\nLoading T5snmp lib failed:%s\n", Board_ModuleError());
        return 0;
    }
    pT5SNMP_SetFolderMIB = reinterpret_cast<SetFolderFn>(Board_ModuleSymbol(handleT5SnmpLib, "T5SNMP_SetFolderMIB"));
    pT5SNMP_StartAgent = reinterpret_cast<StartFn>(Board_ModuleSymbol(handleT5SnmpLib, "T5SNMP_StartAgent"));
    pT5SNMP_StopAgent = reinterpret_cast<StopFn>(Board_ModuleSymbol(handleT5SnmpLib, "T5SNMP_StopAgent"));
    if (pT5SNMP_SetFolderMIB)
        pT5SNMP_SetFolderMIB(folder);
    if (pT5SNMP_StartAgent)
        pT5SNMP_StartAgent(instance, cbFunc, nullptr);
    dwInstance = instance;
    return 1;
}

// Stops the agent with the stored instance before unloading. It then clears the handle and
// pointers, so a second call does nothing but return 1.
int T5RT_UnloadSnmp()
{
    if (handleT5SnmpLib) {
        if (pT5SNMP_StopAgent)
            pT5SNMP_StopAgent(dwInstance);
        Board_UnloadModule(handleT5SnmpLib);
        handleT5SnmpLib = nullptr;
        pT5SNMP_SetFolderMIB = nullptr;
        pT5SNMP_StartAgent = nullptr;
        pT5SNMP_StopAgent = nullptr;
    }
    return 1;
}

// cbFunc reads this database. While it is null, cbFunc gives placeholder values.
void T5RT_SetDB(T5VmDb* db) { pVMDB = db; }

// Answers items 1 to 7 for the loaded instance into a buffer bounded at 64 bytes. With no
// database, items 1 to 5 give "0" and items 6 and 7 give an empty text. Item 2 tests flag bits
// 0x0001, 0x0002 and 0x0008 in that order, so flags 0x0003 give "1" and none of them give "4".
// Items 3 and 4 divide 32-bit status words at byte offsets 24 and 16 by 1000. Items 5 and 7 give
// the words at offsets 32 and 40 as they are. Item 6 is bounded by the name array because the name
// may fill it without a terminator.
int cbFunc(uint32_t instance, uint32_t item, char* buffer)
{
    if (instance != dwInstance || item < 1 || item > 7)
        return 0;
    if (!pVMDB) {
        std::snprintf(buffer, 64, "%s", item <= 5 ? "0" : "");
        return 1;
    }
    const T5VmStatus* st = T5_Status(pVMDB);
    const auto* raw = reinterpret_cast<const uint8_t*>(st);
    auto value = [raw](uint32_t at) { return T5_Rd32(raw + at); };
    switch (item) {
    case 1: std::snprintf(buffer, 64, "1"); break;
    case 2: {
        const uint16_t f = st->flags;
        std::snprintf(buffer, 64, "%s", (f & 0x0001) ? "1" : (f & 0x0002) ? "2" : (f & 0x0008) ? "3" : "4");
        break;
    }
    case 3: std::snprintf(buffer, 64, "%ld", static_cast<long>(value(24) / 1000)); break;
    case 4: std::snprintf(buffer, 64, "%ld", static_cast<long>(value(16) / 1000)); break;
    case 5: std::snprintf(buffer, 64, "%ld", static_cast<long>(value(32))); break;
    case 6: std::snprintf(buffer, 64, "%.*s", static_cast<int>(sizeof st->appName), st->appName); break;
    default: std::snprintf(buffer, 64, "%ld", static_cast<long>(value(40))); break;
    }
    return 1;
}
