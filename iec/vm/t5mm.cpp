/*
 * Keeps three memory blocks in one manager: the application code, the database and a pending
 * on-line change, each tied to a file by its kind. Load reads a block's file into heap memory,
 * Alloc gives a zeroed buffer, Link and Unlink count users, and Free refuses any block that is
 * still linked. Downloads bypass the blocks: StartWrite, Write and EndWrite work on the file alone
 * and refuse a block that already holds data. RegisterChange moves a loaded change into the code
 * slot and marks it changed, and SaveChange later writes that code back to its file.
 */
#include "iec/vm/t5mm.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "core/hdisk.h"
#include "iec/comm/t5file.h"

namespace {

// The block's file: the base path followed by the kind's name, at most 255 characters.
bool FileOf(const T5MemoryManager* mm, const T5MemoryBlock* b, std::string* path)
{
    // A kind without a file name makes this false, and every caller then refuses the block.
    const char* name = T5MM_FileName(b->kind);
    if (!name)
        return false;
    *path = std::string(mm->base ? mm->base : "") + name;
    // A null base gives the kind's name alone; a 255-character path passes and a 256-character one
    // is refused.
    return path->size() < 256;
}

// Every field goes back to zero except the kind, so the block still maps to its file after a free
// or a move.
void Clear(T5MemoryBlock* b)
{
    const uint16_t kind = b->kind;
    *b = T5MemoryBlock{};
    b->kind = kind;
}

bool Held(const T5MemoryBlock* b) { return b->flags & T5MEM_HELD; }

// Takes ownership of a heap buffer with no links; the kind and the changed mark are left as they
// were.
void Hold(T5MemoryBlock* b, void* data, uint32_t size)
{
    b->data = data;
    b->size = size;
    b->flags = T5MEM_HELD;
    b->links = 0;
    b->linked = nullptr;
}

}  // namespace

const char* T5MM_FileName(uint16_t kind)
{
    switch (kind) {
    case T5MM_CODE: return "/mnt/cfg/t5.cod";
    case T5MM_DATABASE: return "t5.hot";
    case T5MM_CHANGE: return "/mnt/cfg/t5.upd";
    default: return nullptr;
    }
}

int T5Memory_Load(const T5MemoryManager* mm, T5MemoryBlock* b)
{
    std::string path;
    // Refused when the block already holds data, so a loaded buffer is never overwritten or
    // leaked.
    if (Held(b) || !FileOf(mm, b, &path))
        return 1;
    uint32_t size = 0;
    T5FileHandle f = T5Vfs_OpenReadRand(path.c_str(), &size);
    // An empty file counts as failure, since no buffer is allocated for it.
    void* data = f && size ? std::malloc(size) : nullptr;
    bool ok = data != nullptr;
    // Reads in pieces of T5MEM_PIECE: a 10000-byte file goes as 4096, 4096 and 1808 bytes, and the
    // first failed read ends the loop.
    for (uint32_t at = 0; ok && at < size; at += T5MEM_PIECE)
        ok = T5File_Read(f, static_cast<uint8_t*>(data) + at, size - at < T5MEM_PIECE ? size - at : T5MEM_PIECE);
    T5File_Close(f);
    // On failure the partial buffer is freed and the block stays empty.
    if (!ok) {
        std::free(data);
        return 1;
    }
    Hold(b, data, size);
    return 0;
}

int T5Memory_Alloc(T5MemoryBlock* b, uint32_t size)
{
    // Refused for size 0 or for a block already held; the memory is zeroed.
    if (Held(b) || size == 0)
        return 1;
    void* data = std::calloc(1, size);
    if (!data)
        return 1;
    Hold(b, data, size);
    return 0;
}

void* T5Memory_Link(T5MemoryBlock* b)
{
    if (!Held(b))
        return nullptr;
    // Each link adds one to the count, and linked mirrors data while any link is open.
    ++b->links;
    b->flags |= T5MEM_LINKED;
    b->linked = b->data;
    return b->linked;
}

int T5Memory_Unlink(T5MemoryBlock* b)
{
    if (!Held(b) || !(b->flags & T5MEM_LINKED))
        return 1;
    // Only the last unlink clears LINKED, so three links need three unlinks before Free accepts
    // the block.
    if (--b->links == 0) {
        b->flags &= ~T5MEM_LINKED;
        b->linked = nullptr;
    }
    return 0;
}

int T5Memory_Free(T5MemoryBlock* b)
{
    // Exact comparison: a block that is linked or empty is refused, so memory still in use is
    // never freed.
    if (b->flags != T5MEM_HELD)
        return 1;
    std::free(b->data);
    Clear(b);
    return 0;
}

int T5Memory_Save(const T5MemoryManager* mm, const T5MemoryBlock* b)
{
    std::string path;
    if (!Held(b) || !FileOf(mm, b, &path))
        return 1;
    // Replaced whole, never written over: a cut save leaves the old file. The code is the stored
    // program and goes to the medium at once; the hot image is written at every stop, and the
    // power-down's sync covers it.
    return ReplaceFile(T5File_HostPath(path.c_str()), {{b->data, b->size}}, 0600, b->kind == T5MM_CODE) ? 0 : 1;
}

int T5Memory_StartWrite(const T5MemoryManager* mm, const T5MemoryBlock* b)
{
    std::string path;
    // Only checks that the file can be opened in mode 1; the handle is closed straight away.
    if (Held(b) || !FileOf(mm, b, &path))
        return 1;
    T5FileHandle f = T5File_Open(path.c_str(), 1);
    T5File_Close(f);
    return f ? 0 : 1;
}

int T5Memory_Write(const T5MemoryManager* mm, const T5MemoryBlock* b, const T5CSLoadInfo* info)
{
    std::string path;
    if (Held(b) || !info || !FileOf(mm, b, &path))
        return 1;
    // Each chunk is appended to the host file in binary; a zero-length chunk only checks that the
    // file opens.
    std::FILE* f = std::fopen(T5File_HostPath(path.c_str()).c_str(), "ab");
    const bool ok = f && (info->length == 0 || std::fwrite(info->data, info->length, 1, f) == 1);
    if (f)
        std::fclose(f);
    return ok ? 0 : 1;
}

int T5Memory_EndWrite(const T5MemoryManager* mm, const T5MemoryBlock* b)
{
    std::string path;
    struct stat st;
    if (Held(b) || !FileOf(mm, b, &path) || stat(T5File_HostPath(path.c_str()).c_str(), &st) != 0)
        return 1;
    // Ends the download by checking that the file exists and is not empty; its content is not
    // checked.
    return st.st_size > 0 ? 0 : 1;
}

int T5MM_Open(T5MemoryManager* mm, const char* base)
{
    *mm = T5MemoryManager{};
    // The base pointer is stored, not copied, so it must outlive the manager.
    mm->base = base;
    mm->code.kind = T5MM_CODE;
    mm->db.kind = T5MM_DATABASE;
    mm->change.kind = T5MM_CHANGE;
    return 0;
}

void T5MM_Close(T5MemoryManager* mm)
{
    // Frees whatever each block holds, whatever its link count, then clears it.
    for (T5MemoryBlock* b : {&mm->code, &mm->db}) {
        if (Held(b))
            std::free(b->data);
        Clear(b);
    }
}

int T5MM_LoadCode(T5MemoryManager* mm) { return T5Memory_Load(mm, &mm->code); }
int T5MM_LoadVMDB(T5MemoryManager* mm) { return T5Memory_Load(mm, &mm->db); }
int T5MM_LoadChange(T5MemoryManager* mm) { return T5Memory_Load(mm, &mm->change); }
void* T5MM_LinkCode(T5MemoryManager* mm) { return T5Memory_Link(&mm->code); }
void* T5MM_LinkVMDB(T5MemoryManager* mm) { return T5Memory_Link(&mm->db); }
void* T5MM_LinkChange(T5MemoryManager* mm) { return T5Memory_Link(&mm->change); }
int T5MM_UnlinkCode(T5MemoryManager* mm) { return T5Memory_Unlink(&mm->code); }
int T5MM_UnlinkVMDB(T5MemoryManager* mm) { return T5Memory_Unlink(&mm->db); }
int T5MM_UnlinkChange(T5MemoryManager* mm) { return T5Memory_Unlink(&mm->change); }
int T5MM_FreeCode(T5MemoryManager* mm) { return T5Memory_Free(&mm->code); }
int T5MM_FreeVMDB(T5MemoryManager* mm) { return T5Memory_Free(&mm->db); }
int T5MM_FreeChange(T5MemoryManager* mm) { return T5Memory_Free(&mm->change); }
int T5MM_AllocRawVMDB(T5MemoryManager* mm, uint32_t size) { return T5Memory_Alloc(&mm->db, size); }
int T5MM_SaveVMDB(T5MemoryManager* mm) { return T5Memory_Save(mm, &mm->db); }

int T5MM_SaveChange(T5MemoryManager* mm)
{
    // Writes the code only when an on-line change replaced it; otherwise it succeeds with nothing
    // written.
    return mm->code.changed ? T5Memory_Save(mm, &mm->code) : 0;
}

int T5MM_RegisterChange(T5MemoryManager* mm)
{
    // Refused when no change is loaded or the code is in use, since the old code buffer is freed
    // below.
    if (!Held(&mm->change) || (mm->code.flags & T5MEM_LINKED))
        return 1;
    if (Held(&mm->code))
        std::free(mm->code.data);
    // The change's buffer moves to the code block without a copy; the kind is reset because the
    // copy brought CHANGE, and Clear empties the change block without freeing what the code now
    // owns.
    mm->code = mm->change;
    mm->code.kind = T5MM_CODE;
    mm->code.changed = 1;
    Clear(&mm->change);
    return 0;
}

namespace {

// Maps the three download steps, start, chunk and end, to the file calls; any other question is
// refused.
int WriteRequest(const T5MemoryManager* mm, const T5MemoryBlock* b, uint16_t question, const T5CSLoadInfo* info)
{
    switch (question) {
    case T5CSRQ_LOADSTART: return T5Memory_StartWrite(mm, b);
    case T5CSRQ_LOAD: return T5Memory_Write(mm, b, info);
    case T5CSRQ_ENDLOAD: return T5Memory_EndWrite(mm, b);
    default: return 1;
    }
}

}  // namespace

int T5MM_WriteCodeRequest(T5MemoryManager* mm, uint16_t question, const T5CSLoadInfo* info)
{
    return WriteRequest(mm, &mm->code, question, info);
}

int T5MM_WriteChangeRequest(T5MemoryManager* mm, uint16_t question, const T5CSLoadInfo* info)
{
    return WriteRequest(mm, &mm->change, question, info);
}
