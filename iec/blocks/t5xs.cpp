#include "iec/blocks/t5xs.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "iec/comm/t5cs.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5heap.h"

// Header fields (byte offsets): magic, allocated size of the text block (NUL included), read
// position of the next line, handle of the text block.
namespace {

enum : uint32_t { X_MAGIC = 0, X_SIZE = 4, X_POS = 8, X_TEXT = 12 };
constexpr uint32_t FILE_PIECE = 1024;

void SetError(T5VmDb* db, uint32_t e) { T5_Status(db)->txbLastError = e; }

// The header of a text buffer, locked; null when the handle names none. Only a block made as a
// header counts: the magic alone can be written by an application into a text it owns.
uint8_t* LockHeader(T5Heap* heap, uint32_t handle)
{
    auto* h = static_cast<uint8_t*>(T5Heap_LockRecord(heap, handle, T5HEAP_TXB, T5XS_HEADER));
    if (h && T5_Rd32(h + X_MAGIC) != T5XS_MAGIC) {
        T5Heap_Unlock(heap, handle);
        return nullptr;
    }
    return h;
}

// The header's text block, 0 when the size the header gives does not fit in that block.
uint32_t TextBlock(T5Heap* heap, const uint8_t* h)
{
    const uint32_t text = T5_Rd32(h + X_TEXT), size = T5_Rd32(h + X_SIZE);
    if (T5Heap_GetKind(heap, text) != T5HEAP_DATA || size == 0 || size > T5Heap_GetSize(heap, text))
        return 0;
    return text;
}

// A locked buffer: its header and its text block, both unlocked when it goes.
class Locked {
public:
    Locked(T5Heap* heap, uint32_t handle) : heap_(heap), handle_(handle)
    {
        uint8_t* h = LockHeader(heap, handle);
        if (!h)
            return;
        const uint32_t text = TextBlock(heap, h);
        text_ = text ? static_cast<char*>(T5Heap_Lock(heap, text)) : nullptr;
        if (!text_) {
            T5Heap_Unlock(heap, handle);
            return;
        }
        head_ = h;
    }
    Locked(const Locked&) = delete;
    ~Locked() { Release(); }
    void Release()
    {
        if (!head_)
            return;
        T5Heap_Unlock(heap_, T5_Rd32(head_ + X_TEXT));
        T5Heap_Unlock(heap_, handle_);
        head_ = nullptr, text_ = nullptr;
    }
    explicit operator bool() const { return head_ != nullptr; }
    uint32_t Size() const { return T5_Rd32(head_ + X_SIZE); }
    uint32_t Pos() const { return T5_Rd32(head_ + X_POS); }
    void SetPos(uint32_t p) { T5_Wr32(head_ + X_POS, p); }
    char* Text() const { return text_; }
    // The text ends at its first NUL, at the latest at the block's end.
    uint32_t Length() const { return static_cast<uint32_t>(strnlen(text_, Size())); }

    // The text block holds at least n bytes; the old text moves into a new block of exactly n
    // bytes when it does not. False, the buffer unchanged, when the heap has no room.
    bool Reserve(uint32_t n)
    {
        if (n < Size())
            return true;
        const uint32_t fresh = T5Heap_Alloc(heap_, n);
        auto* p = fresh ? static_cast<char*>(T5Heap_Lock(heap_, fresh)) : nullptr;
        if (!p) {
            T5Heap_Free(heap_, fresh);
            return false;
        }
        std::memcpy(p, text_, std::min(Size(), n));
        const uint32_t old = T5_Rd32(head_ + X_TEXT);
        T5Heap_Unlock(heap_, old);
        T5Heap_Free(heap_, old);
        T5_Wr32(head_ + X_TEXT, fresh);
        T5_Wr32(head_ + X_SIZE, n);
        text_ = p;
        return true;
    }

private:
    T5Heap* heap_;
    uint32_t handle_;
    uint8_t* head_ = nullptr;
    char* text_ = nullptr;
};

// Start of every routine: a little heap housekeeping.
T5Heap* Begin(T5VmDb* db)
{
    T5Heap* heap = db ? T5VM_GetHeap(db) : nullptr;
    if (heap)
        T5Heap_Compact(heap, 4);
    return heap;
}

// The text of a buffer replaced by n bytes; the caller holds the buffer locked.
int Replace(T5VmDb* db, Locked& b, const void* data, uint32_t n)
{
    if (n == UINT32_MAX || !b.Reserve(n + 1)) {
        SetError(db, T5XSERR_ROOM);
        return 0;
    }
    std::memmove(b.Text(), data, n);
    b.Text()[n] = 0;
    b.SetPos(0);
    SetError(db, T5XSERR_OK);
    return 1;
}

int AppendBytes(T5VmDb* db, Locked& b, const char* text, uint32_t n)
{
    const uint64_t need = static_cast<uint64_t>(b.Length()) + n + 1;
    if (need > UINT32_MAX || !b.Reserve(static_cast<uint32_t>(need))) {
        SetError(db, T5XSERR_ROOM);
        return 0;
    }
    const uint32_t at = b.Length();
    std::memcpy(b.Text() + at, text, n);
    b.Text()[at + n] = 0;
    SetError(db, T5XSERR_OK);
    return 1;
}

// The buffer locked for the work; a handle that names none is refused.
template <class F>
auto Locking(T5VmDb* db, T5Heap* heap, uint32_t handle, F work)
{
    Locked b(heap, handle);
    if (!b) {
        SetError(db, T5XSERR_HANDLE);
        return std::invoke_result_t<F, Locked&>{0};
    }
    return work(b);
}

template <class F>
auto WithBuffer(T5VmDb* db, uint32_t handle, F work)
{
    T5Heap* heap = Begin(db);
    return heap ? Locking(db, heap, handle, work) : std::invoke_result_t<F, Locked&>{0};
}

// A source and a destination: the same handle twice is refused, as the source's header is
// still locked when the destination is locked (also on a heap that does not track locks).
template <class F>
int WithSource(T5VmDb* db, uint32_t dst, uint32_t src, F work)
{
    T5Heap* heap = Begin(db);
    if (!heap)
        return 0;
    return Locking(db, heap, src, [&](Locked& s) {
        if (dst == src) {
            SetError(db, T5XSERR_HANDLE);
            return 0;
        }
        return Locking(db, heap, dst, [&](Locked& d) { return work(d, s); });
    });
}

}  // namespace

uint32_t T5XS_Alloc(T5VmDb* db, uint32_t size, const char* text)
{
    T5Heap* heap = Begin(db);
    if (!heap || (!text && size == 0))
        return 0;
    const size_t len = text ? std::strlen(text) : 0;
    if (text && len + 1 > size)
        size = static_cast<uint32_t>(std::min<size_t>(len + 1, UINT32_MAX));
    const uint32_t head = T5Heap_Alloc(heap, T5XS_HEADER, T5HEAP_TXB);
    const uint32_t body = head ? T5Heap_Alloc(heap, size) : 0;
    auto* h = body ? static_cast<uint8_t*>(T5Heap_Lock(heap, head)) : nullptr;
    auto* t = h ? static_cast<char*>(T5Heap_Lock(heap, body)) : nullptr;
    if (!t) {
        if (h)
            T5Heap_Unlock(heap, head);
        T5Heap_Free(heap, body);
        T5Heap_Free(heap, head);
        SetError(db, T5XSERR_ROOM);
        return 0;
    }
    T5_Wr32(h + X_MAGIC, T5XS_MAGIC);
    T5_Wr32(h + X_SIZE, size);
    T5_Wr32(h + X_POS, 0);
    T5_Wr32(h + X_TEXT, body);
    if (text)
        std::memcpy(t, text, len + 1);
    T5Heap_Unlock(heap, body);
    T5Heap_Unlock(heap, head);
    ++T5_Status(db)->txbCount;
    SetError(db, T5XSERR_OK);
    return head;
}

int T5XS_Free(T5VmDb* db, uint32_t handle)
{
    T5Heap* heap = db ? T5VM_GetHeap(db) : nullptr;
    if (!heap)
        return 0;
    uint8_t* h = LockHeader(heap, handle);
    if (!h) {
        SetError(db, T5XSERR_HANDLE);
        return 0;
    }
    const uint32_t text = TextBlock(heap, h);
    T5_Wr32(h + X_MAGIC, 0);  // a stale handle is no buffer even before its slot is reused
    T5Heap_Unlock(heap, handle);
    T5Heap_Free(heap, text);
    T5Heap_Free(heap, handle);
    T5VmStatus* st = T5_Status(db);
    if (st->txbCount)
        --st->txbCount;
    SetError(db, T5XSERR_OK);
    T5Heap_Compact(heap, 4);
    return 1;
}

int T5XS_Set(T5VmDb* db, uint32_t handle, const void* data, uint32_t length)
{
    return WithBuffer(db, handle, [&](Locked& b) { return Replace(db, b, data, length); });
}

int T5XS_Append(T5VmDb* db, uint32_t handle, const char* text)
{
    return WithBuffer(db, handle,
                      [&](Locked& b) { return AppendBytes(db, b, text, static_cast<uint32_t>(std::strlen(text))); });
}

int T5XS_AppendXS(T5VmDb* db, uint32_t dst, uint32_t src)
{
    return WithSource(db, dst, src, [db](Locked& d, Locked& s) { return AppendBytes(db, d, s.Text(), s.Length()); });
}

int T5XS_Copy(T5VmDb* db, uint32_t dst, uint32_t src)
{
    return WithSource(db, dst, src, [db](Locked& d, Locked& s) { return Replace(db, d, s.Text(), s.Length()); });
}

uint32_t T5XS_Get(T5VmDb* db, uint32_t handle, char* dst, uint32_t size)
{
    return WithBuffer(db, handle, [&](Locked& b) -> uint32_t {
        if (size == 0)
            return 0;
        const uint32_t n = std::min(b.Length(), size - 1);
        std::memcpy(dst, b.Text(), n);
        dst[n] = 0;
        SetError(db, T5XSERR_OK);
        return n;
    });
}

int T5XS_GetLine(T5VmDb* db, uint32_t handle, char* dst, uint32_t size)
{
    return WithBuffer(db, handle, [&](Locked& b) -> int {
        if (size == 0)
            return 0;
        uint32_t pos = b.Pos();
        const uint32_t end = b.Size();
        const char* t = b.Text();
        if (pos >= end || t[pos] == 0) {
            dst[0] = 0;
            return 0;
        }
        SetError(db, T5XSERR_OK);
        uint32_t n = 0;
        while (pos < end && t[pos] != 0) {
            if (t[pos] == '\n') {
                ++pos;
                break;
            }
            if (n == size - 1) {
                SetError(db, T5XSERR_LINE);  // the rest of the line comes with the next call
                break;
            }
            dst[n++] = t[pos++];
        }
        dst[n] = 0;
        b.SetPos(pos);
        return 1;
    });
}

uint32_t T5XS_GetLength(T5VmDb* db, uint32_t handle)
{
    return WithBuffer(db, handle, [&](Locked& b) -> uint32_t {
        SetError(db, T5XSERR_OK);
        return b.Length();
    });
}

int T5XS_Rewind(T5VmDb* db, uint32_t handle)
{
    return WithBuffer(db, handle, [&](Locked& b) -> int {
        b.SetPos(0);
        SetError(db, T5XSERR_OK);
        return 1;
    });
}

int T5XS_SetAllocSize(T5VmDb* db, uint32_t handle, uint32_t size)
{
    return WithBuffer(db, handle, [&](Locked& b) -> int {
        if (!b.Reserve(size)) {
            SetError(db, T5XSERR_ROOM);
            return 0;
        }
        SetError(db, T5XSERR_OK);
        return 1;
    });
}

int T5XS_SetFile(T5VmDb* db, uint32_t handle, const char* name)
{
    return WithBuffer(db, handle, [&](Locked& b) -> int {
        // An application's names keep the tool transfer's rule, as its file functions do.
        T5FileHandle f = T5FT_Refuses(name, false) ? nullptr : T5File_Open(name, 0);
        if (!f) {
            SetError(db, T5XSERR_READFILE);
            return 0;
        }
        const uint32_t room = b.Size() - 1;
        uint32_t n = 0;
        while (n < room) {
            const uint32_t piece = std::min(room - n, FILE_PIECE);
            const uint32_t got = T5File_Fread(f, 1, piece, b.Text() + n);
            n += got;
            if (got != piece)
                break;
        }
        b.Text()[n] = 0;
        b.SetPos(0);
        T5File_Close(f);
        SetError(db, T5XSERR_OK);
        return 1;
    });
}

int T5XS_SaveToFile(T5VmDb* db, uint32_t handle, const char* name)
{
    return WithBuffer(db, handle, [&](Locked& b) -> int {
        T5FileHandle f = T5FT_Refuses(name, true) ? nullptr : T5File_Open(name, 1);
        if (!f) {
            SetError(db, T5XSERR_WRITEFILE);
            return 0;
        }
        const uint32_t len = b.Length();
        bool ok = true;
        for (uint32_t at = 0; ok && at < len; at += FILE_PIECE)
            ok = T5File_Write(f, b.Text() + at, std::min(len - at, FILE_PIECE)) != 0;
        T5File_Close(f);
        SetError(db, ok ? T5XSERR_OK : T5XSERR_WRITEFILE);
        return ok ? 1 : 0;
    });
}

uint32_t T5XS_GetTextHandle(T5VmDb* db, uint32_t handle, uint32_t* size)
{
    T5Heap* heap = db ? T5VM_GetHeap(db) : nullptr;
    uint8_t* h = heap ? LockHeader(heap, handle) : nullptr;
    if (!h)
        return 0;
    const uint32_t text = TextBlock(heap, h);
    if (size)
        *size = text ? T5_Rd32(h + X_SIZE) : 0;
    T5Heap_Unlock(heap, handle);
    return text;
}

// No character set is converted here: both directions answer the same refusal.
int T5XS_AnsiToUtf8(T5VmDb* db, uint32_t)
{
    if (db)
        SetError(db, T5XSERR_CHARSET);
    return 0;
}

int T5XS_Utf8ToAnsi(T5VmDb* db, uint32_t handle) { return T5XS_AnsiToUtf8(db, handle); }
