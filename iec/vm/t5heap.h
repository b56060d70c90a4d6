// The handle heap: blocks named by small handles that may move when the heap is compacted and
// are pinned by a lock while a routine works on their address. Usually a buffer inside the
// database ("T5SH"), so a saved database image carries it; or a heap of separate allocations.
#pragma once

#include <cstdint>

// The heap's head; its address is the heap's handle.
struct T5Heap;

constexpr uint32_t T5HEAP_MIN_BUFFER = 36;   // buffer head (12) and heap head (24)
constexpr uint32_t T5HEAP_MALLOC_FLAG = 0x80000000u;

T5Heap* T5Heap_CreateHeapBuffer(void* buffer, uint32_t length, uint32_t flags);
T5Heap* T5Heap_CreateHeapMalloc(uint32_t n);
T5Heap* T5Heap_RelocateHeapBuffer(void* buffer, uint32_t length);
uint32_t T5Heap_Alloc(T5Heap* heap, uint32_t size);
void T5Heap_Free(T5Heap* heap, uint32_t handle);
void* T5Heap_Lock(T5Heap* heap, uint32_t handle);
void T5Heap_Unlock(T5Heap* heap, uint32_t handle);
uint32_t T5Heap_Compact(T5Heap* heap, uint32_t n);
int32_t T5Heap_GetFreeSpace(T5Heap* heap);
uint32_t T5Heap_NbAlloc(T5Heap* heap);
void T5Heap_FreeAll(T5Heap* heap);
void T5Heap_DeleteHeap(T5Heap* heap);
