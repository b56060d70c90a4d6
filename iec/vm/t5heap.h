// The handle heap: blocks named by small handles that may move when the heap is compacted and
// are pinned by a lock while a routine works on their address. Usually a buffer inside the
// database ("T5SH"), so a saved database image carries it; or a heap of separate allocations.
#pragma once

#include <cstdint>

// The heap's head; its address is the heap's handle.
struct T5Heap;

constexpr uint32_t T5HEAP_MIN_BUFFER = 36;   // buffer head (12) and heap head (24)
constexpr uint32_t T5HEAP_MALLOC_FLAG = 0x80000000u;

// What a block was made as. The libraries trust the fields of their records (sizes, handles of
// other blocks), and an application can write any bytes into blocks it owns (a text buffer's
// text): a record is therefore told by this mark, kept where no application reaches, never by
// bytes inside the block.
enum T5HeapKind : uint32_t {
    T5HEAP_DATA = 0,       // bytes: texts, strings, resources
    T5HEAP_TXB = 1,        // a text buffer's header
    T5HEAP_XMLNODE = 2,    // an XML element
    T5HEAP_XMLATTRIB = 3,  // an XML attribute
};

// The largest block and the largest heap buffer's capacity: the bits above a slot's size word
// hold its lock, freed and kind marks.
constexpr uint32_t T5HEAP_MAX_SIZE = 0x0FFFFFFFu;

T5Heap* T5Heap_CreateHeapBuffer(void* buffer, uint32_t length, uint32_t flags);
T5Heap* T5Heap_CreateHeapMalloc(uint32_t n);
T5Heap* T5Heap_RelocateHeapBuffer(void* buffer, uint32_t length);
uint32_t T5Heap_Alloc(T5Heap* heap, uint32_t size, T5HeapKind kind = T5HEAP_DATA);
// The size of a live block (in a heap buffer rounded up to 4 bytes as allocated) and what it was
// made as; 0 and T5HEAP_DATA for a handle that names no live block.
uint32_t T5Heap_GetSize(T5Heap* heap, uint32_t handle);
T5HeapKind T5Heap_GetKind(T5Heap* heap, uint32_t handle);
// Locks a block only when it was made as `kind` and has exactly `size` bytes; null otherwise.
void* T5Heap_LockRecord(T5Heap* heap, uint32_t handle, T5HeapKind kind, uint32_t size);
void T5Heap_Free(T5Heap* heap, uint32_t handle);
void* T5Heap_Lock(T5Heap* heap, uint32_t handle);
void T5Heap_Unlock(T5Heap* heap, uint32_t handle);
uint32_t T5Heap_Compact(T5Heap* heap, uint32_t n);
int32_t T5Heap_GetFreeSpace(T5Heap* heap);
uint32_t T5Heap_NbAlloc(T5Heap* heap);
void T5Heap_FreeAll(T5Heap* heap);
void T5Heap_DeleteHeap(T5Heap* heap);
