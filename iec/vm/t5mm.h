// The runtime's memory manager: one block each for the application code, the application
// database and a pending on-line change, their files, and link counts so that a block in use is
// never freed. The tool server's downloads are written straight into the files, in chunks.
#pragma once

#include <cstdint>

#include "iec/comm/t5cs.h"

// Block kinds; each fixes its file.
enum : uint16_t { T5MM_CODE = 1, T5MM_DATABASE = 2, T5MM_CHANGE = 3 };

enum : uint16_t { T5MEM_HELD = 0x0001, T5MEM_LINKED = 0x0002 };

struct T5MemoryBlock {
    uint16_t kind;
    uint16_t flags;
    uint16_t links;
    uint16_t changed;  // code block: an on-line change replaced the code
    uint32_t size;
    void* linked;
    void* data;
};

struct T5MemoryManager {
    const char* base;
    T5MemoryBlock code;
    T5MemoryBlock db;
    T5MemoryBlock change;
};

constexpr uint32_t T5MEM_PIECE = 4096;

// The file of a block kind ("/mnt/cfg/t5.cod", "t5.hot", "/mnt/cfg/t5.upd"), after the base path.
const char* T5MM_FileName(uint16_t kind);

// All return 0 for success, 1 for refusal, unless stated.
int T5MM_Open(T5MemoryManager* mm, const char* base);
void T5MM_Close(T5MemoryManager* mm);
int T5MM_LoadCode(T5MemoryManager* mm);
int T5MM_LoadVMDB(T5MemoryManager* mm);
int T5MM_LoadChange(T5MemoryManager* mm);
// The data address, null when the block holds nothing.
void* T5MM_LinkCode(T5MemoryManager* mm);
void* T5MM_LinkVMDB(T5MemoryManager* mm);
void* T5MM_LinkChange(T5MemoryManager* mm);
int T5MM_UnlinkCode(T5MemoryManager* mm);
int T5MM_UnlinkVMDB(T5MemoryManager* mm);
int T5MM_UnlinkChange(T5MemoryManager* mm);
int T5MM_FreeCode(T5MemoryManager* mm);
int T5MM_FreeVMDB(T5MemoryManager* mm);
int T5MM_FreeChange(T5MemoryManager* mm);
int T5MM_AllocRawVMDB(T5MemoryManager* mm, uint32_t size);
int T5MM_SaveVMDB(T5MemoryManager* mm);
int T5MM_SaveChange(T5MemoryManager* mm);
int T5MM_RegisterChange(T5MemoryManager* mm);
int T5MM_WriteCodeRequest(T5MemoryManager* mm, uint16_t question, const T5CSLoadInfo* info);
int T5MM_WriteChangeRequest(T5MemoryManager* mm, uint16_t question, const T5CSLoadInfo* info);

// The block operations themselves.
int T5Memory_Load(const T5MemoryManager* mm, T5MemoryBlock* b);
int T5Memory_Alloc(T5MemoryBlock* b, uint32_t size);
void* T5Memory_Link(T5MemoryBlock* b);
int T5Memory_Unlink(T5MemoryBlock* b);
int T5Memory_Free(T5MemoryBlock* b);
int T5Memory_Save(const T5MemoryManager* mm, const T5MemoryBlock* b);
int T5Memory_StartWrite(const T5MemoryManager* mm, const T5MemoryBlock* b);
int T5Memory_Write(const T5MemoryManager* mm, const T5MemoryBlock* b, const T5CSLoadInfo* info);
int T5Memory_EndWrite(const T5MemoryManager* mm, const T5MemoryBlock* b);
