// File standard functions: every open file is one of the application's resources, so a handle
// the program keeps is checked against them before each use and all files close with the
// application. The file system itself is the platform layer's; no name reaches it but through
// the layer's host-path resolution. The runtime's directory is the controller's firmware
// directory: an application, which anyone may download while no password is set, writes,
// renames and deletes there only what the tool's file transfer would, and reads no setting.
#include <string>

#include "iec/blocks/t5stfarg.h"
#include "iec/blocks/t5stfslots.h"
#include "iec/blocks/t5vmstr.h"
#include "iec/comm/t5cs.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5tools.h"
#include "iec/vm/t5vmwarm.h"

using namespace t5stf;

namespace {

int32_t Dint(T5VmDb* db, const uint8_t* args, unsigned k) { return In<D32, int32_t>(db, args, k); }
void OutBool(T5VmDb* db, const uint8_t* args, bool v) { Out<D8>(db, args, static_cast<uint8_t>(v ? 1 : 0)); }
bool ResultLocked(T5VmDb* db, const uint8_t* args, uint8_t bit) { return Locked(db, Arg(args, 0), bit); }

// A STRING input as a name: its current characters only.
std::string Text(T5VmDb* db, const uint8_t* args, unsigned k)
{
    const T5VMString* s = T5_String(db, Arg(args, k));
    return s ? std::string(s->text, s->len) : std::string();
}

// The open file a handle names, or null when no file record of the application holds it.
T5FileHandle FileOf(T5VmDb* db, int32_t id)
{
    if (id == 0)
        return nullptr;
    T5ResourceItem* r = T5_Seg<T5ResourceItem>(db, T5SEG_RESOURCES);
    for (unsigned i = 0; i < T5MAX_RSC; ++i)
        if (r[i].mark && r[i].kind == T5RSC_FILE && r[i].data == static_cast<uint32_t>(id))
            return static_cast<T5FileHandle>(T5VMRsc_GetData(&r[i]));
    return nullptr;
}

T5FileHandle FileArg(T5VmDb* db, const uint8_t* args, unsigned k) { return FileOf(db, Dint(db, args, k)); }

// Opens the name in input 1 as a new file record; the handle, or 0.
template <class Opener>
int Open(T5VmDb* db, const uint8_t* args, bool write, Opener open)
{
    int32_t handle = 0;
    if (T5ResourceItem* item = T5VMRsc_GetFreeItem(db)) {
        const std::string path = Text(db, args, 1);
        if (T5FileHandle f = path.empty() || T5FT_Refuses(path.c_str(), write) ? nullptr : open(path.c_str())) {
            if (T5VMRsc_SetData(item, f)) {
                item->mark = 1;
                item->kind = T5RSC_FILE;
                handle = static_cast<int32_t>(item->data);
            } else {
                T5File_Close(f);
            }
        }
    }
    Out<D32>(db, args, handle);
    return 1;
}

// A management function on one or two names, skipped while its result is locked.
template <class Op>
int OnNames(T5VmDb* db, const uint8_t* args, uint8_t lockBit, Op op)
{
    if (!ResultLocked(db, args, lockBit))
        op();
    return 1;
}

// The bytes of an ANY value other than a STRING: its address and width, null for a STRING.
uint8_t* ValueBytes(T5VmDb* db, uint16_t type, uint32_t index, uint32_t* width, uint8_t* locked)
{
    uint32_t w = 0;
    if (!T5Tools_TypeClass(type, nullptr, nullptr, &w) || w == 0)
        return nullptr;
    *width = w;
    return static_cast<uint8_t*>(T5Tools_GetAnyParam(db, type, index, locked, nullptr));
}

// FR_READ and FR_WRITE: the elements POS..POS+N-1 of the array argument, their low 16 bits
// taken as unsigned; null unless they all lie inside the array the call names.
uint8_t* Range(T5VmDb* db, const uint8_t* args, uint32_t* width, uint32_t* n)
{
    const auto type = static_cast<uint16_t>(Arg(args, 1));
    const uint32_t count = Arg(args, 4);
    const uint32_t pos = static_cast<uint32_t>(Dint(db, args, 5)) & 0xFFFF;
    *n = static_cast<uint32_t>(Dint(db, args, 6)) & 0xFFFF;
    if (!T5Tools_TypeClass(type, nullptr, nullptr, width) || *width == 0 || pos + *n > count)
        return nullptr;
    auto* base = static_cast<uint8_t*>(T5Tools_GetArraySpan(db, type, Arg(args, 3), count));
    return base ? base + static_cast<uint64_t>(pos) * *width : nullptr;
}

}  // namespace

int _STFS_F_ROPEN(T5VmDb* db, const uint8_t* args, uint32_t)
{
    return Open(db, args, false, [](const char* p) { return T5File_Open(p, 0); });
}

int _STFS_F_WOPEN(T5VmDb* db, const uint8_t* args, uint32_t)
{
    return Open(db, args, true, [](const char* p) { return T5File_Open(p, 1); });
}

int _STFS_F_AOPEN(T5VmDb* db, const uint8_t* args, uint32_t) { return Open(db, args, true, T5File_OpenAppend); }

int _STFS_F_CLOSE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const int32_t id = Dint(db, args, 1);
    T5FileHandle f = FileOf(db, id);
    if (f) {
        T5ResourceItem* item = T5VMRsc_FindData(db, f);
        T5File_Close(f);
        T5Hnd_Drop(item->data);
        *item = T5ResourceItem{};
    }
    OutBool(db, args, f != nullptr);
    return 1;
}

int _STFS_F_EOF(T5VmDb* db, const uint8_t* args, uint32_t)
{
    T5FileHandle f = FileArg(db, args, 1);
    OutBool(db, args, f && T5File_Eof(f));
    return 1;
}

int _STFS_F_ISREADY(T5VmDb* db, const uint8_t* args, uint32_t)
{
    OutBool(db, args, FileArg(db, args, 1) != nullptr);
    return 1;
}

int _STFS_F_SEEK(T5VmDb* db, const uint8_t* args, uint32_t)
{
    T5FileHandle f = FileArg(db, args, 1);
    OutBool(db, args, f && T5File_Fseek(f, Dint(db, args, 3), Dint(db, args, 2)));
    return 1;
}

int _STFS_F_FLUSH(T5VmDb* db, const uint8_t* args, uint32_t)
{
    T5FileHandle f = FileArg(db, args, 1);
    OutBool(db, args, f && T5File_Fflush(f));
    return 1;
}

int _STFS_FA_WRITE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    T5FileHandle f = FileArg(db, args, 1);
    uint8_t bytes[4];
    PutLe32(bytes, In<D32>(db, args, 2));
    OutBool(db, args, f && T5File_Write(f, bytes, 4));
    return 1;
}

int _STFS_FA_READ(T5VmDb* db, const uint8_t* args, uint32_t)
{
    T5FileHandle f = FileArg(db, args, 1);
    uint8_t bytes[4] = {};
    Out<D32>(db, args, f && T5File_Fread(f, 1, 4, bytes) == 4 ? GetLe32(bytes) : 0u);
    return 1;
}

int _STFS_FB_WRITE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const auto type = static_cast<uint16_t>(Arg(args, 1));
    T5FileHandle f = FileArg(db, args, 2);
    bool ok = false;
    if (f && type == T5C_STRING) {
        const uint32_t v = Arg(args, 3);
        const uint32_t n = T5VMStr_GetLength(db, v);
        ok = n && T5File_Write(f, T5VMStr_GetText(db, v), n);
    } else if (f) {
        uint32_t width;
        uint8_t locked;
        const uint8_t* p = ValueBytes(db, type, Arg(args, 3), &width, &locked);
        ok = p && T5File_Write(f, p, width);
    }
    OutBool(db, args, ok);
    return 1;
}

int _STFS_FB_READ(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const auto type = static_cast<uint16_t>(Arg(args, 1));
    T5FileHandle f = FileArg(db, args, 2);
    uint32_t width;
    uint8_t locked = 0;
    uint8_t* p = f && type != T5C_STRING ? ValueBytes(db, type, Arg(args, 3), &width, &locked) : nullptr;
    bool ok = false;
    if (p && locked) {
        ok = true;
    } else if (p) {
        // Read aside first: a short read leaves the variable as it was.
        uint8_t value[8];
        ok = T5File_Fread(f, 1, width, value) == width;
        if (ok)
            std::memcpy(p, value, width);
    }
    OutBool(db, args, ok);
    return 1;
}

int _STFS_FM_WRITE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    T5FileHandle f = FileArg(db, args, 1);
    const uint32_t s = Arg(args, 2);
    OutBool(db, args,
            f && T5File_Write(f, T5VMStr_GetText(db, s), T5VMStr_GetLength(db, s)) && T5File_Write(f, "\n", 1));
    return 1;
}

int _STFS_FM_READ(T5VmDb* db, const uint8_t* args, uint32_t)
{
    T5FileHandle f = FileArg(db, args, 1);
    if (!f)
        return 1;
    const uint32_t r = Arg(args, 0);
    char line[256];
    const uint32_t n = T5File_ReadLine(f, line, T5VMStr_GetMaxLength(db, r));
    if (!StringLocked(db, args))
        if (T5VMString* s = T5_String(db, r))
            T5VMStr_AscForce(s, line, n);
    return 1;
}

int _STFS_FR_WRITE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    T5FileHandle f = FileArg(db, args, 2);
    uint32_t width, n;
    const uint8_t* p = f ? Range(db, args, &width, &n) : nullptr;
    Out<D32>(db, args, p ? T5File_Fwrite(f, width, n, p) : 0u);
    return 1;
}

int _STFS_FR_READ(T5VmDb* db, const uint8_t* args, uint32_t)
{
    T5FileHandle f = FileArg(db, args, 2);
    uint32_t width, n;
    uint8_t* p = f ? Range(db, args, &width, &n) : nullptr;
    Out<D32>(db, args, p ? T5File_Fread(f, width, n, p) : 0u);
    return 1;
}

int _STFS_F_EXIST(T5VmDb* db, const uint8_t* args, uint32_t)
{
    return OnNames(db, args, T5LOCK_DATA8, [&] { OutBool(db, args, T5File_Exist(Text(db, args, 1).c_str())); });
}

int _STFS_F_GETSIZE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    return OnNames(db, args, T5LOCK_DATA32,
                   [&] { Out<D32>(db, args, T5File_GetSize(Text(db, args, 1).c_str())); });
}

int _STFS_F_COPY(T5VmDb* db, const uint8_t* args, uint32_t)
{
    return OnNames(db, args, T5LOCK_DATA8, [&] {
        const std::string from = Text(db, args, 1), to = Text(db, args, 2);
        OutBool(db, args,
                !T5FT_Refuses(from.c_str(), false) && !T5FT_Refuses(to.c_str(), true) &&
                    T5File_Copy(from.c_str(), to.c_str()));
    });
}

int _STFS_F_DELETE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    return OnNames(db, args, T5LOCK_DATA8, [&] {
        const std::string path = Text(db, args, 1);
        OutBool(db, args, !T5FT_Refuses(path.c_str(), true) && T5File_Delete(path.c_str()));
    });
}

int _STFS_F_RENAME(T5VmDb* db, const uint8_t* args, uint32_t)
{
    return OnNames(db, args, T5LOCK_DATA8, [&] {
        const std::string from = Text(db, args, 1), to = Text(db, args, 2);
        OutBool(db, args,
                !T5FT_Refuses(from.c_str(), true) && !T5FT_Refuses(to.c_str(), true) &&
                    T5File_Rename(from.c_str(), to.c_str()));
    });
}

int _STFS_F_SAVERETAIN(T5VmDb* db, const uint8_t* args, uint32_t)
{
    return OnNames(db, args, T5LOCK_DATA8,
                   [&] {
                       const std::string path = Text(db, args, 1);
                       OutBool(db, args, !T5FT_Refuses(path.c_str(), true) && T5VMWarm_SaveToFile(db, path.c_str()));
                   });
}

int _STFS_F_LOADRETAIN(T5VmDb* db, const uint8_t* args, uint32_t)
{
    return OnNames(db, args, T5LOCK_DATA8,
                   [&] {
                       const std::string path = Text(db, args, 1);
                       OutBool(db, args,
                               !T5FT_Refuses(path.c_str(), false) && T5VMWarm_LoadFromFile(db, path.c_str()));
                   });
}
