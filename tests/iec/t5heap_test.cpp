// Handle heap: allocation and the space rule, locks, compaction order, relocation of a buffer
// saved at another address, and the heap of separate allocations.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "iec/vm/t5heap.h"

namespace {

struct Buffer {
    explicit Buffer(size_t n) : mem((n + 7) / 8 + 1, 0) {}
    uint8_t* data() { return reinterpret_cast<uint8_t*>(mem.data()); }
    std::vector<uint64_t> mem;
};

TEST(Heap, SizesOfAnEmptyHeap)
{
    Buffer b(64);
    EXPECT_EQ(T5Heap_CreateHeapBuffer(b.data(), 35, 0), nullptr);
    T5Heap* zero = T5Heap_CreateHeapBuffer(b.data(), 36, 0);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(T5Heap_Alloc(zero, 1), 0u);  // capacity 0
    T5Heap* h = T5Heap_CreateHeapBuffer(b.data(), 64, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::memcmp(b.data(), "T5SH", 4), 0);
    EXPECT_EQ(T5Heap_GetFreeSpace(h), 64 - 44);
    EXPECT_EQ(T5Heap_Alloc(h, 0), 0u);
    EXPECT_EQ(T5Heap_Alloc(h, 1), 1u);  // 4 bytes of data and one 8-byte slot
    EXPECT_EQ(T5Heap_GetFreeSpace(h), 64 - 44 - 4 - 8);
    EXPECT_EQ(T5Heap_NbAlloc(h), 1u);
}

TEST(Heap, SpaceRuleLeavesRoomForOneMoreSlot)
{
    Buffer b(100);
    T5Heap* h = T5Heap_CreateHeapBuffer(b.data(), 100, 0);  // capacity 64
    EXPECT_EQ(T5Heap_Alloc(h, 57), 0u);                       // 0 + 8 + 60 > 64
    EXPECT_EQ(T5Heap_Alloc(h, 56), 1u);                       // 0 + 8 + 56 = 64
    EXPECT_EQ(T5Heap_Alloc(h, 1), 0u);
}

TEST(Heap, FreedSlotsAreReusedOnlyAfterCompaction)
{
    Buffer b(256);
    T5Heap* h = T5Heap_CreateHeapBuffer(b.data(), 256, 0);
    const uint32_t h1 = T5Heap_Alloc(h, 8), h2 = T5Heap_Alloc(h, 8), h3 = T5Heap_Alloc(h, 8);
    ASSERT_EQ(h1, 1u);
    ASSERT_EQ(h2, 2u);
    ASSERT_EQ(h3, 3u);
    std::memcpy(T5Heap_Lock(h, h3), "block 3", 8);
    T5Heap_Unlock(h, h3);
    T5Heap_Free(h, h2);
    EXPECT_EQ(T5Heap_Lock(h, h2), nullptr);
    EXPECT_EQ(T5Heap_Alloc(h, 8), 4u);
    EXPECT_GT(T5Heap_Compact(h, 100), 0u);
    EXPECT_EQ(T5Heap_Alloc(h, 8), 2u);
    // Block 3 moved down and kept its bytes.
    EXPECT_STREQ(static_cast<char*>(T5Heap_Lock(h, h3)), "block 3");
}

TEST(Heap, LocksDoNotNestAndALockedBlockHoldsTheGap)
{
    Buffer b(256);
    T5Heap* h = T5Heap_CreateHeapBuffer(b.data(), 256, 0);
    T5Heap_Alloc(h, 8);
    const uint32_t h2 = T5Heap_Alloc(h, 8), h3 = T5Heap_Alloc(h, 8);
    ASSERT_NE(T5Heap_Lock(h, h3), nullptr);
    EXPECT_EQ(T5Heap_Lock(h, h3), nullptr);
    T5Heap_Free(h, h2);
    EXPECT_EQ(T5Heap_Compact(h, 10), 0u);
    T5Heap_Unlock(h, h3);
    EXPECT_GT(T5Heap_Compact(h, 10), 0u);
    EXPECT_NE(T5Heap_Lock(h, h3), nullptr);
}

TEST(Heap, NeighbourFreedBlocksMergeAndTheTopIsGivenBack)
{
    Buffer b(256);
    T5Heap* h = T5Heap_CreateHeapBuffer(b.data(), 256, 0);
    const int32_t empty = T5Heap_GetFreeSpace(h);
    const uint32_t a = T5Heap_Alloc(h, 8), c = T5Heap_Alloc(h, 8), d = T5Heap_Alloc(h, 8);
    T5Heap_Free(h, a);
    T5Heap_Free(h, c);
    T5Heap_Free(h, d);
    T5Heap_Compact(h, 100);
    EXPECT_EQ(T5Heap_GetFreeSpace(h), empty);
    EXPECT_EQ(T5Heap_NbAlloc(h), 0u);
}

TEST(Heap, BadHandlesChangeNothing)
{
    Buffer b(128);
    T5Heap* h = T5Heap_CreateHeapBuffer(b.data(), 128, 0);
    const uint32_t a = T5Heap_Alloc(h, 4);
    for (uint32_t bad : {0u, 2u, 100u, 0xFFFFFFFFu}) {
        EXPECT_EQ(T5Heap_Lock(h, bad), nullptr);
        T5Heap_Free(h, bad);
        T5Heap_Unlock(h, bad);
    }
    T5Heap_Free(h, a);
    T5Heap_Free(h, a);  // freed twice counts once
    EXPECT_EQ(T5Heap_Compact(h, 0), 1u);  // n = 0 counts as one step
    EXPECT_EQ(T5Heap_NbAlloc(nullptr), 0u);
    EXPECT_EQ(T5Heap_Alloc(nullptr, 4), 0u);
}

TEST(Heap, RelocatedBufferMovesEveryBlock)
{
    Buffer a(200), b(200);
    T5Heap* h = T5Heap_CreateHeapBuffer(a.data(), 200, 0);
    const uint32_t h1 = T5Heap_Alloc(h, 12), h2 = T5Heap_Alloc(h, 12);
    std::strcpy(static_cast<char*>(T5Heap_Lock(h, h2)), "second");
    T5Heap_Unlock(h, h2);
    const auto off1 = static_cast<uint8_t*>(T5Heap_Lock(h, h1)) - a.data();
    T5Heap_Unlock(h, h1);
    std::memcpy(b.data(), a.data(), 200);
    T5Heap* moved = T5Heap_RelocateHeapBuffer(b.data(), 200);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(T5Heap_Lock(moved, h1)) - b.data(), off1);
    EXPECT_STREQ(static_cast<char*>(T5Heap_Lock(moved, h2)), "second");
    EXPECT_EQ(T5Heap_RelocateHeapBuffer(b.data(), 196), nullptr);  // another length
    b.data()[0] = 'X';
    EXPECT_EQ(T5Heap_RelocateHeapBuffer(b.data(), 200), nullptr);
}

TEST(Heap, RelocationRefusesAHeadThatDoesNotDescribeTheBuffer)
{
    Buffer a(200);
    T5Heap* h = T5Heap_CreateHeapBuffer(a.data(), 200, 0);
    T5Heap_Alloc(h, 12);
    // A saved image whose slot points past the used area.
    uint8_t* slot = a.data() + 200 - 24 - 8;
    const uint32_t far = 190;
    std::memcpy(slot + 4, &far, 4);
    EXPECT_EQ(T5Heap_RelocateHeapBuffer(a.data(), 200), nullptr);
}

TEST(Heap, SeparateAllocations)
{
    T5Heap* h = T5Heap_CreateHeapMalloc(1);  // at least 3 pointers per chunk
    ASSERT_NE(h, nullptr);
    std::vector<uint32_t> hs;
    for (int i = 0; i < 7; ++i)
        hs.push_back(T5Heap_Alloc(h, 16));
    EXPECT_EQ(hs, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(T5Heap_NbAlloc(h), 7u);
    auto* p = static_cast<uint8_t*>(T5Heap_Lock(h, 5));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[15], 0);
    EXPECT_EQ(T5Heap_Lock(h, 5), p);  // no lock in this form
    T5Heap_Free(h, 2);
    EXPECT_EQ(T5Heap_Alloc(h, 4), 2u);  // a free handle is reused at once
    EXPECT_EQ(T5Heap_Compact(h, 10), 0u);
    EXPECT_EQ(T5Heap_GetFreeSpace(h), -1);
    EXPECT_EQ(T5Heap_Lock(h, 100), nullptr);
    T5Heap_FreeAll(h);
    EXPECT_EQ(T5Heap_NbAlloc(h), 0u);
    T5Heap_DeleteHeap(h);
}

// What a block was made as stays with its slot, never in its bytes: through compaction moves,
// until it is freed, in both forms; a record lock wants the kind and the exact size.
TEST(Heap, KindsStayInTheSlotsAndRecordLocksCheckThem)
{
    Buffer b(512);
    T5Heap* buffer = T5Heap_CreateHeapBuffer(b.data(), 512, 0);
    T5Heap* separate = T5Heap_CreateHeapMalloc(3);
    for (T5Heap* h : {buffer, separate}) {
        const uint32_t gap = T5Heap_Alloc(h, 8);
        const uint32_t data = T5Heap_Alloc(h, 16);
        const uint32_t node = T5Heap_Alloc(h, 28, T5HEAP_XMLNODE);
        const uint32_t head = T5Heap_Alloc(h, 16, T5HEAP_TXB);
        // Bytes of a data block shaped like anything are still data.
        std::memset(T5Heap_Lock(h, data), 0xFF, 16);
        T5Heap_Unlock(h, data);
        T5Heap_Free(h, gap);
        T5Heap_Compact(h, 100);  // node and header move down
        EXPECT_EQ(T5Heap_GetKind(h, data), T5HEAP_DATA);
        EXPECT_EQ(T5Heap_GetKind(h, node), T5HEAP_XMLNODE);
        EXPECT_EQ(T5Heap_GetKind(h, head), T5HEAP_TXB);
        EXPECT_EQ(T5Heap_GetSize(h, node), 28u);
        EXPECT_EQ(T5Heap_LockRecord(h, data, T5HEAP_TXB, 16), nullptr);
        EXPECT_EQ(T5Heap_LockRecord(h, head, T5HEAP_TXB, 20), nullptr);
        EXPECT_EQ(T5Heap_LockRecord(h, node, T5HEAP_TXB, 28), nullptr);
        void* p = T5Heap_LockRecord(h, head, T5HEAP_TXB, 16);
        EXPECT_NE(p, nullptr);
        T5Heap_Unlock(h, head);
        T5Heap_Free(h, head);
        EXPECT_EQ(T5Heap_GetKind(h, head), T5HEAP_DATA);
        EXPECT_EQ(T5Heap_GetSize(h, head), 0u);
        EXPECT_EQ(T5Heap_LockRecord(h, head, T5HEAP_TXB, 16), nullptr);
        T5Heap_Compact(h, 100);
        // A slot given again is what its new block was made as.
        const uint32_t again = T5Heap_Alloc(h, 16);
        EXPECT_EQ(T5Heap_GetKind(h, again), T5HEAP_DATA);
        EXPECT_EQ(T5Heap_GetSize(h, 12345), 0u);
    }
    T5Heap_DeleteHeap(separate);
    // A buffer whose capacity would reach into the slots' mark bits is refused.
    EXPECT_EQ(T5Heap_CreateHeapBuffer(b.data(), T5HEAP_MAX_SIZE + T5HEAP_MIN_BUFFER + 4, 0), nullptr);
}

}  // namespace
