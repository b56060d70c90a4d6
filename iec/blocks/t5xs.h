// Text buffers of IEC applications: texts of any length in the application's handle heap, known
// to the application by the handle of their 16-byte header. Each routine records its outcome in
// the status record's text-buffer error word; without a heap they return 0 and leave it alone.
#pragma once

#include <cstdint>

#include "iec/vm/t5vmdb.h"

constexpr uint32_t T5XS_MAGIC = 0x00425854;  // "TXB"
constexpr uint32_t T5XS_HEADER = 16;

// Error words.
enum : uint32_t {
    T5XSERR_OK = 0,
    T5XSERR_HANDLE = 4,
    T5XSERR_LINE = 5,
    T5XSERR_READFILE = 6,
    T5XSERR_WRITEFILE = 7,
    T5XSERR_ROOM = 9,
    T5XSERR_CHARSET = 10,
};

uint32_t T5XS_Alloc(T5VmDb* db, uint32_t size, const char* text);
int T5XS_Free(T5VmDb* db, uint32_t handle);
int T5XS_Set(T5VmDb* db, uint32_t handle, const void* data, uint32_t length);
int T5XS_Append(T5VmDb* db, uint32_t handle, const char* text);
int T5XS_AppendXS(T5VmDb* db, uint32_t dst, uint32_t src);
int T5XS_Copy(T5VmDb* db, uint32_t dst, uint32_t src);
uint32_t T5XS_Get(T5VmDb* db, uint32_t handle, char* dst, uint32_t size);
int T5XS_GetLine(T5VmDb* db, uint32_t handle, char* dst, uint32_t size);
uint32_t T5XS_GetLength(T5VmDb* db, uint32_t handle);
int T5XS_Rewind(T5VmDb* db, uint32_t handle);
int T5XS_SetAllocSize(T5VmDb* db, uint32_t handle, uint32_t size);
int T5XS_SetFile(T5VmDb* db, uint32_t handle, const char* name);
int T5XS_SaveToFile(T5VmDb* db, uint32_t handle, const char* name);
// The text block's handle, which the caller locks itself, and (when asked) the block's size; 0
// when the handle is no buffer.
uint32_t T5XS_GetTextHandle(T5VmDb* db, uint32_t handle, uint32_t* size = nullptr);
int T5XS_AnsiToUtf8(T5VmDb* db, uint32_t handle);
int T5XS_Utf8ToAnsi(T5VmDb* db, uint32_t handle);
