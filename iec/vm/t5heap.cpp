#include "iec/vm/t5heap.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "iec/vm/t5vmdb.h"

// Buffer form. Buffer head: "T5SH", u32 length L, u32 the address the buffer lay at. Data area
// from byte 12 upwards; heap head in the last 24 bytes; 8-byte handle slots below the head,
// slot h at head - 8h; a slot's size word carries the lock (bit 31), freed (bit 30) and kind
// (bits 28-29) marks above the size. Block addresses in the slots (and the head's data start) are offsets from
// the buffer start, so moving the buffer moves every block with it.
//
// Allocator form: a head allocated on its own, the flags at the same place (byte 12) with bit
// 31 set; blocks behind chunks of N pointers plus a pointer to the next chunk. Each block is
// preceded by a hidden prefix holding its size and kind, which the platform allocator does not
// tell.

namespace {

constexpr uint32_t BUFFER_HEAD = 12;
constexpr uint32_t HEAP_HEAD = 24;
constexpr uint32_t SLOT = 8;
constexpr uint32_t LOCKED = 0x80000000u;
constexpr uint32_t FREED = 0x40000000u;
constexpr uint32_t KIND_SHIFT = 28;
constexpr uint32_t KIND_MASK = 3u << KIND_SHIFT;
constexpr uint32_t SIZE_MASK = T5HEAP_MAX_SIZE;
static_assert((SIZE_MASK & (LOCKED | FREED | KIND_MASK)) == 0);
constexpr char MAGIC[4] = {'T', '5', 'S', 'H'};

// Heap-head fields (byte offsets).
enum : uint32_t { H_DATA = 0, H_USED = 4, H_CAPACITY = 8, H_FLAGS = 12, H_SLOTS = 16, H_FREED = 20 };

struct HeapMalloc {
    uint32_t reserved0;
    uint32_t n;          // pointers per chunk
    uint32_t reserved1;
    uint32_t flags;      // at byte 12, as in the buffer form
    void** first;        // chunk: n block pointers, then the next chunk
};
static_assert(offsetof(HeapMalloc, flags) == H_FLAGS);

uint8_t* Head(T5Heap* heap) { return reinterpret_cast<uint8_t*>(heap); }
uint32_t Get(T5Heap* heap, uint32_t field) { return T5_Rd32(Head(heap) + field); }
void Set(T5Heap* heap, uint32_t field, uint32_t v) { T5_Wr32(Head(heap) + field, v); }

bool IsMalloc(T5Heap* heap) { return Get(heap, H_FLAGS) & T5HEAP_MALLOC_FLAG; }
HeapMalloc* AsMalloc(T5Heap* heap) { return reinterpret_cast<HeapMalloc*>(heap); }

uint8_t* Buffer(T5Heap* heap) { return Head(heap) - Get(heap, H_CAPACITY) - BUFFER_HEAD; }

// Slot h (1..S): size word and block offset.
uint8_t* Slot(T5Heap* heap, uint32_t h) { return Head(heap) - SLOT * h; }
uint32_t SlotSize(T5Heap* heap, uint32_t h) { return T5_Rd32(Slot(heap, h)); }
uint32_t SlotAddr(T5Heap* heap, uint32_t h) { return T5_Rd32(Slot(heap, h) + 4); }
void SetSlot(T5Heap* heap, uint32_t h, uint32_t size, uint32_t addr)
{
    T5_Wr32(Slot(heap, h), size);
    T5_Wr32(Slot(heap, h) + 4, addr);
}

bool LiveSlot(T5Heap* heap, uint32_t h)
{
    return h >= 1 && h <= Get(heap, H_SLOTS) && SlotSize(heap, h) != 0 && !(SlotSize(heap, h) & FREED);
}

// The hidden prefix of a separately allocated block: its size and kind; the block follows at an
// offset that keeps the allocator's alignment.
struct MallocPrefix {
    uint32_t size;
    uint32_t kind;
};
constexpr size_t PREFIX = alignof(std::max_align_t) > sizeof(MallocPrefix) ? alignof(std::max_align_t)
                                                                            : sizeof(MallocPrefix);

// Pointer h - 1 counted through the chunks, or null past them.
void** MallocEntry(HeapMalloc* m, uint32_t handle)
{
    if (handle == 0)
        return nullptr;
    uint32_t k = handle - 1;
    for (void** chunk = m->first; chunk; chunk = static_cast<void**>(chunk[m->n])) {
        if (k < m->n)
            return &chunk[k];
        k -= m->n;
    }
    return nullptr;
}

MallocPrefix* MallocBlock(HeapMalloc* m, uint32_t handle)
{
    void** e = MallocEntry(m, handle);
    return e ? static_cast<MallocPrefix*>(*e) : nullptr;
}

uint32_t MallocAlloc(HeapMalloc* m, uint32_t size, T5HeapKind kind)
{
    if (!m->first) {
        m->first = static_cast<void**>(std::calloc(m->n + 1, sizeof(void*)));
        if (!m->first)
            return 0;
    }
    uint32_t base = 0;
    void** chunk = m->first;
    for (;;) {
        for (uint32_t i = 0; i < m->n; ++i) {
            if (!chunk[i]) {
                auto* block = static_cast<MallocPrefix*>(std::calloc(1, PREFIX + size));
                if (!block)
                    return 0;
                block->size = size;
                block->kind = kind;
                chunk[i] = block;
                return base + i + 1;
            }
        }
        base += m->n;
        if (!chunk[m->n]) {
            void** next = static_cast<void**>(std::calloc(m->n + 1, sizeof(void*)));
            if (!next)
                return 0;
            chunk[m->n] = next;
        }
        chunk = static_cast<void**>(chunk[m->n]);
    }
}

// The slot whose block starts at `addr`, 0 when none.
uint32_t SlotAt(T5Heap* heap, uint32_t addr)
{
    const uint32_t s = Get(heap, H_SLOTS);
    for (uint32_t h = 1; h <= s; ++h)
        if (SlotSize(heap, h) != 0 && SlotAddr(heap, h) == addr)
            return h;
    return 0;
}

// One compaction step on the first freed slot that allows an action; false when none did.
bool CompactStep(T5Heap* heap)
{
    if (Get(heap, H_FREED) == 0)
        return false;
    const uint32_t s = Get(heap, H_SLOTS);
    uint8_t* buf = Buffer(heap);
    for (uint32_t f = 1; f <= s; ++f) {
        const uint32_t fw = SlotSize(heap, f);
        if (fw == 0 || !(fw & FREED))
            continue;
        const uint32_t fsize = fw & SIZE_MASK;
        const uint32_t faddr = SlotAddr(heap, f);
        const uint32_t fend = faddr + fsize;
        if (fend - BUFFER_HEAD == Get(heap, H_USED)) {
            Set(heap, H_USED, faddr - BUFFER_HEAD);
            SetSlot(heap, f, 0, 0);
            Set(heap, H_FREED, Get(heap, H_FREED) - 1);
            return true;
        }
        const uint32_t b = SlotAt(heap, fend);
        if (b == 0)
            continue;
        const uint32_t bw = SlotSize(heap, b);
        const uint32_t bsize = bw & SIZE_MASK;
        if (bw & FREED) {
            SetSlot(heap, f, fw + bsize, faddr);
            SetSlot(heap, b, 0, 0);
            Set(heap, H_FREED, Get(heap, H_FREED) - 1);
            return true;
        }
        if (bw & LOCKED)
            continue;
        std::memmove(buf + faddr, buf + fend, bsize);
        SetSlot(heap, b, bw, faddr);
        SetSlot(heap, f, fw, faddr + bsize);
        return true;
    }
    return false;
}

void DropEmptyTop(T5Heap* heap)
{
    uint32_t s = Get(heap, H_SLOTS);
    while (s > 0 && SlotSize(heap, s) == 0)
        --s;
    Set(heap, H_SLOTS, s);
}

}  // namespace

T5Heap* T5Heap_CreateHeapBuffer(void* buffer, uint32_t length, uint32_t flags)
{
    const uint32_t l = length & ~3u;
    if (!buffer || l < T5HEAP_MIN_BUFFER || l - T5HEAP_MIN_BUFFER > SIZE_MASK)
        return nullptr;
    auto* buf = static_cast<uint8_t*>(buffer);
    std::memset(buf, 0, l);
    std::memcpy(buf, MAGIC, 4);
    T5_Wr32(buf + 4, l);
    T5_Wr32(buf + 8, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buf)));
    auto* heap = reinterpret_cast<T5Heap*>(buf + l - HEAP_HEAD);
    Set(heap, H_DATA, BUFFER_HEAD);
    Set(heap, H_USED, 0);
    Set(heap, H_CAPACITY, l - T5HEAP_MIN_BUFFER);
    Set(heap, H_FLAGS, flags & ~T5HEAP_MALLOC_FLAG);
    Set(heap, H_SLOTS, 0);
    Set(heap, H_FREED, 0);
    return heap;
}

T5Heap* T5Heap_CreateHeapMalloc(uint32_t n)
{
    auto* m = static_cast<HeapMalloc*>(std::calloc(1, sizeof(HeapMalloc)));
    if (!m)
        return nullptr;
    m->n = n < 3 ? 3 : n;
    m->flags = T5HEAP_MALLOC_FLAG;
    return reinterpret_cast<T5Heap*>(m);
}

T5Heap* T5Heap_RelocateHeapBuffer(void* buffer, uint32_t length)
{
    auto* buf = static_cast<uint8_t*>(buffer);
    const uint32_t l = length & ~3u;
    if (!buf || l < T5HEAP_MIN_BUFFER || std::memcmp(buf, MAGIC, 4) != 0 || T5_Rd32(buf + 4) != l)
        return nullptr;
    auto* heap = reinterpret_cast<T5Heap*>(buf + l - HEAP_HEAD);
    // A head that does not describe this buffer would put slots and blocks outside it.
    const uint32_t cap = Get(heap, H_CAPACITY), used = Get(heap, H_USED), s = Get(heap, H_SLOTS);
    if (cap != l - T5HEAP_MIN_BUFFER || cap > SIZE_MASK || used > cap || static_cast<uint64_t>(s) * SLOT + used > cap ||
        (Get(heap, H_FLAGS) & T5HEAP_MALLOC_FLAG))
        return nullptr;
    for (uint32_t h = 1; h <= s; ++h) {
        const uint32_t w = SlotSize(heap, h);
        if (w != 0 && (SlotAddr(heap, h) < BUFFER_HEAD ||
                       static_cast<uint64_t>(SlotAddr(heap, h)) + (w & SIZE_MASK) > BUFFER_HEAD + used))
            return nullptr;
    }
    Set(heap, H_DATA, BUFFER_HEAD);
    T5_Wr32(buf + 8, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buf)));
    return heap;
}

uint32_t T5Heap_Alloc(T5Heap* heap, uint32_t size, T5HeapKind kind)
{
    if (!heap || size == 0 || size > SIZE_MASK - 3 || kind > T5HEAP_XMLATTRIB)
        return 0;
    if (IsMalloc(heap))
        return MallocAlloc(AsMalloc(heap), size, kind);
    size = (size + 3) & ~3u;
    const uint32_t s = Get(heap, H_SLOTS), used = Get(heap, H_USED);
    if (static_cast<uint64_t>(used) + SLOT * (static_cast<uint64_t>(s) + 1) + size > Get(heap, H_CAPACITY))
        return 0;
    uint32_t h = 1;
    while (h <= s && SlotSize(heap, h) != 0)
        ++h;
    if (h > s)
        Set(heap, H_SLOTS, h);
    const uint32_t addr = BUFFER_HEAD + used;
    SetSlot(heap, h, size | kind << KIND_SHIFT, addr);
    Set(heap, H_USED, used + size);
    std::memset(Buffer(heap) + addr, 0, size);
    return h;
}

void T5Heap_Free(T5Heap* heap, uint32_t handle)
{
    if (!heap)
        return;
    if (IsMalloc(heap)) {
        if (void** e = MallocEntry(AsMalloc(heap), handle)) {
            std::free(*e);
            *e = nullptr;
        }
        return;
    }
    if (!LiveSlot(heap, handle))
        return;
    SetSlot(heap, handle, (SlotSize(heap, handle) & ~KIND_MASK) | FREED, SlotAddr(heap, handle));
    Set(heap, H_FREED, Get(heap, H_FREED) + 1);
}

void* T5Heap_Lock(T5Heap* heap, uint32_t handle)
{
    if (!heap)
        return nullptr;
    if (IsMalloc(heap)) {
        MallocPrefix* b = MallocBlock(AsMalloc(heap), handle);
        return b ? reinterpret_cast<uint8_t*>(b) + PREFIX : nullptr;
    }
    if (!LiveSlot(heap, handle) || (SlotSize(heap, handle) & LOCKED))
        return nullptr;
    SetSlot(heap, handle, SlotSize(heap, handle) | LOCKED, SlotAddr(heap, handle));
    return Buffer(heap) + SlotAddr(heap, handle);
}

uint32_t T5Heap_GetSize(T5Heap* heap, uint32_t handle)
{
    if (!heap)
        return 0;
    if (IsMalloc(heap)) {
        const MallocPrefix* b = MallocBlock(AsMalloc(heap), handle);
        return b ? b->size : 0;
    }
    return LiveSlot(heap, handle) ? SlotSize(heap, handle) & SIZE_MASK : 0;
}

T5HeapKind T5Heap_GetKind(T5Heap* heap, uint32_t handle)
{
    if (!heap)
        return T5HEAP_DATA;
    if (IsMalloc(heap)) {
        const MallocPrefix* b = MallocBlock(AsMalloc(heap), handle);
        return static_cast<T5HeapKind>(b ? b->kind : 0);
    }
    if (!LiveSlot(heap, handle))
        return T5HEAP_DATA;
    return static_cast<T5HeapKind>((SlotSize(heap, handle) & KIND_MASK) >> KIND_SHIFT);
}

void* T5Heap_LockRecord(T5Heap* heap, uint32_t handle, T5HeapKind kind, uint32_t size)
{
    // Separately allocated blocks are found by walking the handle chunks: once per check, not
    // once per field, keeps a document of many nodes from costing a walk per look.
    if (heap && IsMalloc(heap)) {
        MallocPrefix* b = MallocBlock(AsMalloc(heap), handle);
        return b && b->kind == kind && b->size == size ? reinterpret_cast<uint8_t*>(b) + PREFIX : nullptr;
    }
    if (T5Heap_GetKind(heap, handle) != kind || T5Heap_GetSize(heap, handle) != size)
        return nullptr;
    return T5Heap_Lock(heap, handle);
}

void T5Heap_Unlock(T5Heap* heap, uint32_t handle)
{
    if (!heap || IsMalloc(heap) || !LiveSlot(heap, handle))
        return;
    SetSlot(heap, handle, SlotSize(heap, handle) & ~LOCKED, SlotAddr(heap, handle));
}

uint32_t T5Heap_Compact(T5Heap* heap, uint32_t n)
{
    if (!heap || IsMalloc(heap))
        return 0;
    if (n == 0)
        n = 1;
    uint32_t steps = 0;
    bool progress = true;
    while (progress && steps < n) {
        progress = CompactStep(heap);
        DropEmptyTop(heap);
        if (progress)
            ++steps;
    }
    return steps;
}

int32_t T5Heap_GetFreeSpace(T5Heap* heap)
{
    if (!heap)
        return 0;
    if (IsMalloc(heap))
        return -1;
    const int64_t free = static_cast<int64_t>(Get(heap, H_CAPACITY)) -
                         (static_cast<int64_t>(Get(heap, H_USED)) + SLOT * static_cast<int64_t>(Get(heap, H_SLOTS)) + SLOT);
    return free > 0 ? static_cast<int32_t>(free) : 0;
}

uint32_t T5Heap_NbAlloc(T5Heap* heap)
{
    if (!heap)
        return 0;
    uint32_t n = 0;
    if (IsMalloc(heap)) {
        HeapMalloc* m = AsMalloc(heap);
        for (void** chunk = m->first; chunk; chunk = static_cast<void**>(chunk[m->n]))
            for (uint32_t i = 0; i < m->n; ++i)
                n += chunk[i] != nullptr;
        return n;
    }
    for (uint32_t h = 1; h <= Get(heap, H_SLOTS); ++h)
        n += LiveSlot(heap, h);
    return n;
}

void T5Heap_FreeAll(T5Heap* heap)
{
    if (!heap)
        return;
    if (IsMalloc(heap)) {
        HeapMalloc* m = AsMalloc(heap);
        void** chunk = m->first;
        while (chunk) {
            for (uint32_t i = 0; i < m->n; ++i)
                std::free(chunk[i]);
            void** next = static_cast<void**>(chunk[m->n]);
            std::free(chunk);
            chunk = next;
        }
        m->first = nullptr;
        return;
    }
    Set(heap, H_USED, 0);
    Set(heap, H_SLOTS, 0);
    Set(heap, H_FREED, 0);
}

void T5Heap_DeleteHeap(T5Heap* heap)
{
    if (!heap)
        return;
    T5Heap_FreeAll(heap);
    if (IsMalloc(heap))
        std::free(AsMalloc(heap));
}
