/*
 * Keeps a process-wide pool of TarviBuffer records, together with the routines that fill and read
 * them. The pool is a singly linked list through pool_link, guarded by a mutex that pthread_once
 * sets up on first use. tarvi_buffer_get pops a pooled record or allocates a new one.
 * tarvi_buffer_return pushes a record and everything chained behind it back, freeing storage above
 * 4096 bytes, while tarvi_buffer_free bypasses the pool. Appenders grow data through
 * tarvi_buffer_grow up to the record's maximum. Readers walk unread memory, then the record's
 * file, then (for the two chained kinds) the next record: get_data or gather look without
 * consuming, and get_advance consumes.
 */
#include "web/tarvi_buffer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"
#include "web/tarvi_util.h"

namespace {

constexpr uint32_t kPooledStorage = 4096;  // storage a pooled record keeps
// Sizes below this and below the record's maximum are doubled once more when existing storage is
// reallocated in tarvi_buffer_grow.
constexpr uint32_t kDoubleBelow = 0x100000;

// Head of the pooled records, linked through pool_link; g_pool_count tracks its length and both
// change only under g_pool_lock.
TarviBuffer* g_pool = nullptr;
uint32_t g_pool_count = 0;
pthread_mutex_t g_pool_lock;
pthread_once_t g_pool_once = PTHREAD_ONCE_INIT;

void InitLock() { tarvi_lock_mutex_initialize(&g_pool_lock); }
void Lock()
{
    // Every path that locks first runs the one-time mutex setup, so the pool works even if
    // tarvi_buffer_init_pool was never called.
    pthread_once(&g_pool_once, InitLock);
    tarvi_lock_mutex_lock(&g_pool_lock);
}
void Unlock() { tarvi_lock_mutex_unlock(&g_pool_lock); }

// Stores the low 24 bits little-endian, so 0x012345 becomes 45 23 01; bits from 24 up are dropped.
void Put24(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
}
// The top byte is widened before its 16-bit shift so the result is built as unsigned.
uint32_t Get24(const uint8_t* p) { return p[0] | p[1] << 8 | static_cast<uint32_t>(p[2]) << 16; }

// Only these two kinds link to a content record that the readers follow; a chain pointer on any
// other kind is ignored by the walks below.
bool Chains(const TarviBuffer* b) { return b->kind == TARVI_BUF_HEADER_CHAINED || b->kind == TARVI_BUF_REQUEST_CHAINED; }

// Unread bytes of the record's file, for example size 1000 with offset 400 gives 600; zero for
// other kinds, without a file, or once the offset reaches the size.
uint64_t FileLeft(const TarviBuffer* b)
{
    return b->kind == TARVI_BUF_FILE && b->file && b->file_size > b->file_offset
               ? static_cast<uint64_t>(b->file_size - b->file_offset) : 0;
}

}  // namespace

int tarvi_buffer_init_pool()
{
    pthread_once(&g_pool_once, InitLock);
    return 0;
}

// Clears the record's content and parse state but leaves kind, storage and limit alone; the
// chained record is only unlinked, which is why tarvi_buffer_return reads the link before calling
// this.
void tarvi_buffer_reset_data(TarviBuffer* b)
{
    if (b->file)
        std::fclose(b->file);
    b->file = nullptr;
    b->file_size = b->file_offset = 0;
    b->chain = nullptr;
    b->read_position = b->length = b->overflow = 0;
    b->request_fields[0] = b->request_fields[1] = b->request_fields[2] = 0;
    b->request_fields[3] = -1;
    b->header_length = b->content_length = b->content_length_flag = b->dictionary_offset = 0;
    b->retained = b->queued = 0;
}

// With keep_storage the bytes are zeroed and data, capacity and the pool and send links stay.
// Without it the data pointer is forgotten, not freed, which suits a freshly calloc'd record as
// tarvi_buffer_get uses it.
void tarvi_buffer_reset(TarviBuffer* b, int keep_storage)
{
    tarvi_buffer_reset_data(b);
    b->kind = TARVI_BUF_FREE;
    b->maximum = 0;
    if (keep_storage) {
        if (b->data)
            std::memset(b->data, 0, b->capacity);
    } else {
        b->data = nullptr;
        b->capacity = 0;
        b->pool_link = b->send_link = nullptr;
    }
}

// 0 when wanted fits within maximum, otherwise logs and returns 1.
int tarvi_util_call_overflow_error(uint32_t maximum, uint64_t wanted)
{
    if (wanted <= maximum)
        return 0;
    tarvi_log("Buffer overflow - max size %u, wants %u", maximum, static_cast<unsigned>(wanted));
    return 1;
}

// Ensures capacity for total bytes. The request is rounded up to a power of two and then bounded
// by maximum, so total 3000 with maximum 65536 asks for 4096, and an existing 2048-byte store then
// becomes 8192 through the doubling. Returns 1 when total exceeds the maximum, setting overflow
// and logging only the first time for the record, or when allocation fails.
int tarvi_buffer_grow(TarviBuffer* b, uint32_t total)
{
    uint32_t size = tarvi_util_upper_power_of_two(total);
    // A zero rounding result, or one above the limit, is replaced by the limit itself.
    if (size == 0 || size > b->maximum)
        size = b->maximum;
    // The test is on total, not on the rounded size, so a request of exactly maximum bytes still
    // succeeds.
    if (total > b->maximum) {
        if (!b->overflow)
            tarvi_log("Buffer overflow - max size %u, wants %u", b->maximum, total);
        b->overflow = 1;
        return 1;
    }
    if (size <= b->capacity)
        return 0;
    // A first allocation takes the exact rounded size, zeroed by calloc, without the extra
    // doubling.
    if (!b->data) {
        b->data = static_cast<uint8_t*>(std::calloc(1, size));
        if (!b->data)
            return 1;
        b->capacity = size;
        return 0;
    }
    // Doubled once more below 1 MiB, so that many small appends reallocate only a few times.
    const uint32_t grown = (size < kDoubleBelow && size < b->maximum) ? 2 * size : size;
    auto* data = static_cast<uint8_t*>(std::realloc(b->data, grown));
    // On failure the old storage is released and the record left with no storage, so a 1 here
    // means the content is gone, not just that nothing was added.
    if (!data) {
        std::free(b->data);
        b->data = nullptr;
        b->capacity = 0;
        return 1;
    }
    // The new tail is zeroed so bytes past length read as zero, as they do after calloc.
    std::memset(data + b->capacity, 0, grown - b->capacity);
    b->data = data;
    b->capacity = grown;
    return 0;
}

// With fresh zero, a pooled record is reused before the heap is asked. The record is grown to
// initial bytes when its storage is smaller; if that fails it goes back to the pool and null is
// returned.
TarviBuffer* tarvi_buffer_get(int kind, uint32_t initial, uint32_t maximum, int fresh)
{
    TarviBuffer* b = nullptr;
    // The record is unlinked under the lock but reset outside it, since no other thread can reach
    // it once popped.
    if (!fresh) {
        Lock();
        if (g_pool) {
            b = g_pool;
            g_pool = b->pool_link;
            --g_pool_count;
            b->pool_link = nullptr;
        }
        Unlock();
        if (b) {
            // Replacing the freed mark is what lets tarvi_buffer_return accept this record again.
            b->magic = TARVI_MAGIC_POOLED;
            tarvi_buffer_reset(b, 1);
        }
    }
    if (!b) {
        b = static_cast<TarviBuffer*>(std::calloc(1, sizeof(TarviBuffer)));
        if (!b)
            return nullptr;
        b->magic = TARVI_MAGIC_NEW;
        tarvi_buffer_reset(b, 0);
    }
    b->maximum = b->maximum > maximum ? b->maximum : maximum;
    // A pooled record may already hold up to 4096 bytes of storage, so growth is skipped when that
    // covers initial.
    if (b->capacity < initial && tarvi_buffer_grow(b, initial) != 0) {
        tarvi_buffer_return(b);
        return nullptr;
    }
    b->kind = kind;
    return b;
}

// Walks the chain, pushing each record onto the pool. A record already marked freed stops the
// whole walk, so a repeated return is logged rather than linked into the pool twice. Storage of
// 4096 bytes or less stays with the record, zeroed, and larger storage is freed: a capacity of
// 8192 is dropped, one of 4096 is kept.
void tarvi_buffer_return(TarviBuffer* b)
{
    while (b) {
        if (b->magic == TARVI_MAGIC_FREED) {
            tarvi_log("DEBUG: Tried to free already freed buffer");
            return;
        }
        b->magic = TARVI_MAGIC_FREED;
        if (b->capacity > kPooledStorage) {
            std::free(b->data);
            b->data = nullptr;
            b->capacity = 0;
        }
        // Read before the reset, which clears chain.
        TarviBuffer* chained = b->chain;
        tarvi_buffer_reset(b, 1);
        b->send_link = nullptr;
        Lock();
        b->pool_link = g_pool;
        g_pool = b;
        ++g_pool_count;
        Unlock();
        b = chained;
    }
}

// Releases a record and its chain straight to the heap, closing any file; the pool and the magic
// marks are not consulted.
void tarvi_buffer_free(TarviBuffer* b)
{
    while (b) {
        TarviBuffer* chained = b->chain;
        if (b->file)
            std::fclose(b->file);
        std::free(b->data);
        std::free(b);
        b = chained;
    }
}

// Frees every pooled record; records handed out and not yet returned are untouched.
void tarvi_buffer_free_all()
{
    Lock();
    while (g_pool) {
        TarviBuffer* b = g_pool;
        g_pool = b->pool_link;
        std::free(b->data);
        std::free(b);
    }
    g_pool_count = 0;
    Unlock();
}

uint32_t tarvi_buffer_pool_count()
{
    Lock();
    const uint32_t n = g_pool_count;
    Unlock();
    return n;
}

// Appends n bytes, growing as needed. It returns 1 when length plus n would pass 32 bits or growth
// is refused, and nothing is appended then.
int tarvi_buffer_put_data(TarviBuffer* b, const void* bytes, uint32_t n)
{
    if (n == 0)
        return 0;
    // length never exceeds capacity, so this unsigned difference is the free room.
    if (b->capacity - b->length < n) {
        if (static_cast<uint64_t>(b->length) + n > UINT32_MAX || tarvi_buffer_grow(b, b->length + n) != 0)
            return 1;
    }
    std::memcpy(b->data + b->length, bytes, n);
    b->length += n;
    return 0;
}

int tarvi_buffer_put_text(TarviBuffer* b, const char* text)
{
    return tarvi_buffer_put_data(b, text, static_cast<uint32_t>(std::strlen(text)));
}

// Formats into a 256-byte stack buffer first. When the text fits it is appended from there;
// otherwise the record grows by the text plus its terminator and the text is formatted again
// straight into data, restarting the argument list. For 300 characters the record grows to length
// + 301 and length advances by 300, leaving the NUL just past the content.
int tarvi_buffer_printf(TarviBuffer* b, const char* fmt, ...)
{
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0)
        return 1;
    if (static_cast<size_t>(n) < sizeof small)
        return tarvi_buffer_put_data(b, small, static_cast<uint32_t>(n));
    if (tarvi_buffer_grow(b, b->length + static_cast<uint32_t>(n) + 1) != 0)
        return 1;
    va_start(ap, fmt);
    std::vsnprintf(reinterpret_cast<char*>(b->data + b->length), b->capacity - b->length, fmt, ap);
    va_end(ap);
    b->length += static_cast<uint32_t>(n);
    return 0;
}

// The sum is taken in 64 bits so length + n cannot wrap before the comparison.
int tarvi_buffer_call_overflow_error(TarviBuffer* b, uint32_t n)
{
    return tarvi_util_call_overflow_error(b->maximum, static_cast<uint64_t>(b->length) + n);
}

// Makes sure *slot can take n more bytes, creating the record with n bytes of initial storage when
// the slot is empty. Returns 1 for a null slot, 2 when the limit or an allocation refuses, 0
// otherwise.
int tarvi_buffer_create_grow(TarviBuffer** slot, int kind, uint32_t n, uint32_t maximum)
{
    if (!slot)
        return 1;
    if (*slot) {
        if (tarvi_buffer_call_overflow_error(*slot, n))
            return 2;
        return tarvi_buffer_grow(*slot, (*slot)->length + n) ? 2 : 0;
    }
    if (tarvi_util_call_overflow_error(maximum, n))
        return 2;
    *slot = tarvi_buffer_get(kind, n, maximum, 0);
    return *slot ? 0 : 2;
}

// Appends text percent-encoded: letters and digits as they are, a space as '+' when plus is set,
// every other byte as '%' and two uppercase hex digits. A zero n means the length is taken with
// strlen. "a b/" with plus gives "a+b%2F", 6 bytes. Returns the bytes written; when growth fails
// it sets *error and stops there.
uint32_t tarvi_buffer_put_urlencoded(TarviBuffer* b, const char* text, uint32_t n, int plus, uint8_t* error)
{
    static const char digits[] = "0123456789ABCDEF";
    if (n == 0)
        n = static_cast<uint32_t>(std::strlen(text));
    uint32_t written = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // Keeps room for the three bytes of the longest escape, asking for six so the next
        // character usually needs no growth.
        if (b->capacity - b->length < 3 && tarvi_buffer_grow(b, b->length + 6) != 0) {
            if (error)
                *error = 1;
            break;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char* out = reinterpret_cast<char*>(b->data + b->length);
        uint32_t k = 1;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out[0] = static_cast<char>(c);
        } else if (c == ' ' && plus) {
            out[0] = '+';
        } else {
            out[0] = '%';
            out[1] = digits[c >> 4];
            out[2] = digits[c & 15];
            k = 3;
        }
        b->length += k;
        written += k;
    }
    return written;
}

// Attaches content behind header, returning any earlier chained content to the pool first. Only
// the two chained kinds accept it; otherwise -1 is returned and content stays with the caller.
// header_length takes the header's current length, which tarvi_buffer_split_content later
// restores.
int tarvi_buffer_put_chained_content(TarviBuffer* header, TarviBuffer* content)
{
    header->content_length = 0;
    header->content_length_flag = 0;
    if (header->chain) {
        tarvi_buffer_return(header->chain);
        header->chain = nullptr;
    }
    if (!Chains(header))
        return -1;
    content->retained = header->retained;
    header->header_length = header->length;
    header->chain = content;
    return 0;
}

// A failed open gives -1, which tarvi_buffer_put_fd rejects with -1.
int tarvi_buffer_put_file(TarviBuffer* b, const char* path)
{
    return tarvi_buffer_put_fd(b, open(path, O_RDONLY | O_CLOEXEC));
}

// Replaces the record's file with the stream for fd, which the record owns from here on. Non-file
// kinds and failures close fd and return -1. Sizes below zero or above INT32_MAX are refused
// because file_size is 32-bit signed.
int tarvi_buffer_put_fd(TarviBuffer* b, int fd, const struct stat* known)
{
    if (b->file) {
        std::fclose(b->file);
        b->file = nullptr;
    }
    if (b->kind != TARVI_BUF_FILE) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    b->file_offset = 0;
    b->file = fd < 0 ? nullptr : fdopen(fd, "rb");
    if (!b->file) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    // The size from the open file itself: no seeks to its end and back.
    struct stat st {};
    if (known)
        st = *known;
    else if (fstat(fileno(b->file), &st) != 0)
        st.st_size = -1;
    if (st.st_size < 0 || st.st_size > INT32_MAX) {
        std::fclose(b->file);
        b->file = nullptr;
        return -1;
    }
    b->file_size = static_cast<int32_t>(st.st_size);
    return 0;
}

// Drops only the file part of a file record; bytes in data stay readable.
int tarvi_buffer_discard_file_content(TarviBuffer* b)
{
    if (b->kind != TARVI_BUF_FILE)
        return -1;
    if (b->file)
        std::fclose(b->file);
    b->file = nullptr;
    b->file_size = b->file_offset = 0;
    return 0;
}

// Inserts one header line before the blank line that ends the header. Text is given without its
// own CR LF: a 20-byte header ending in CR LF CR LF with "X: 1" (n = 4) becomes 26 bytes, ending
// "\r\nX: 1\r\n\r\n". Returns 1 for bad input or a header shorter than two bytes, 2 when growth
// fails.
int tarvi_buffer_add_header(TarviBuffer* b, const char* text, uint32_t n)
{
    if (!b || !text || b->length < 2)
        return 1;
    if (tarvi_buffer_grow(b, b->length + n + 2) != 0)
        return 2;
    // Over the final CR LF of the blank line, so the header still ends with one.
    std::memcpy(b->data + b->length - 2, text, n);
    std::memcpy(b->data + b->length - 2 + n, "\r\n\r\n", 4);
    b->length += n + 2;
    return 0;
}

// Counts unread memory and unread file bytes of every record the chain walk reaches.
uint64_t tarvi_buffer_available_data(const TarviBuffer* b)
{
    uint64_t total = 0;
    for (; b; b = Chains(b) ? b->chain : nullptr)
        total += (b->length - b->read_position) + FileLeft(b);
    return total;
}

// Points *out at the next contiguous run of unread bytes without consuming them;
// tarvi_buffer_get_advance does that. Unread memory comes first, then the file read into scratch,
// then a chained record. Returns the byte count, 0 when nothing is left, and -1 for a free record,
// a file record without scratch, or a failed seek or read.
long tarvi_buffer_get_data(TarviBuffer* b, const uint8_t** out, uint8_t* scratch, uint32_t scratch_size,
                           const char* delimiter, uint32_t delimiter_length)
{
    *out = nullptr;
    long count = 0;
    for (;;) {
        if (!b || b->kind == TARVI_BUF_FREE)
            return -1;
        // A file record needs scratch even while it still has memory bytes to hand out.
        if (b->kind == TARVI_BUF_FILE && !scratch)
            return -1;
        if (b->read_position < b->length) {
            *out = b->data + b->read_position;
            count = b->length - b->read_position;
            break;
        }
        if (b->kind == TARVI_BUF_FILE) {
            // The read position lives in file_offset, not in the stream, so each call seeks there
            // first.
            if (!b->file || std::fseek(b->file, b->file_offset, SEEK_SET) != 0)
                return -1;
            const uint64_t left = FileLeft(b);
            if (left == 0)
                return 0;
            const size_t want = left < scratch_size ? static_cast<size_t>(left) : scratch_size;
            const size_t got = std::fread(scratch, 1, want, b->file);
            if (got == 0)
                return -1;
            *out = scratch;
            count = static_cast<long>(got);
            break;
        }
        if (Chains(b)) {
            b = b->chain;
            continue;
        }
        return 0;
    }
    // With a delimiter, the count is cut to end just past its first match: 100 bytes with
    // "\r\n\r\n" found at 40 gives 44. Without a match, or when the run is shorter than the
    // delimiter, the whole run is returned.
    if (delimiter && count >= static_cast<long>(delimiter_length)) {
        const long at = tarvi_util_strnstr(reinterpret_cast<const char*>(*out), static_cast<size_t>(count), delimiter,
                                           delimiter_length);
        if (at >= 0)
            count = at + delimiter_length;
    }
    return count;
}

// Reads the file with pread at file_offset, leaving the stream's position and file_offset
// unchanged, so the same bytes come again until tarvi_buffer_get_advance consumes them.
long tarvi_buffer_gather(TarviBuffer* b, uint8_t* out, uint32_t size)
{
    uint32_t count = 0;
    for (; b && count < size; b = Chains(b) ? b->chain : nullptr) {
        if (b->kind == TARVI_BUF_FREE)
            return -1;
        if (b->read_position < b->length) {
            const uint32_t n = std::min(b->length - b->read_position, size - count);
            std::memcpy(out + count, b->data + b->read_position, n);
            count += n;
        }
        const uint64_t left = FileLeft(b);
        if (left > 0 && count < size) {
            if (!b->file)
                return -1;
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left, size - count));
            const ssize_t got = pread(fileno(b->file), out + count, want, b->file_offset);
            // A failed read after some bytes were gathered still returns those bytes; only a
            // failure with nothing gathered gives -1.
            if (got <= 0)
                return count > 0 ? static_cast<long>(count) : -1;
            count += static_cast<uint32_t>(got);
            if (static_cast<size_t>(got) < want)
                break;  // what is there goes now; the rest is asked for again
        }
    }
    return count;
}

// Consumes in the order the readers produce: memory, then file, then the chained record. With 10
// unread memory bytes and 500 file bytes, n = 100 moves read_position by 10 and file_offset by 90.
void tarvi_buffer_get_advance(TarviBuffer* b, uint32_t n)
{
    for (; b && n > 0; b = Chains(b) ? b->chain : nullptr) {
        if (b->read_position < b->length) {
            const uint32_t left = b->length - b->read_position;
            const uint32_t k = n < left ? n : left;
            b->read_position += k;
            n -= k;
        }
        const uint64_t left = FileLeft(b);
        if (n > 0 && left > 0) {
            const uint32_t k = n < left ? n : static_cast<uint32_t>(left);
            b->file_offset += static_cast<int32_t>(k);
            n -= k;
        }
    }
}

// Marks every piece unread again, memory and file alike, so the whole reply can be read from its
// start.
void tarvi_buffer_rewind(TarviBuffer* b)
{
    for (; b; b = Chains(b) ? b->chain : nullptr) {
        b->read_position = 0;
        if (b->kind == TARVI_BUF_FILE)
            b->file_offset = 0;
    }
}

// Gives the content behind a header to *content. A chained record has its chain detached, returns
// to the matching unchained kind, and is cut back to header_length, with both read positions
// reset. Otherwise the content_length bytes after the header are copied into a new data record
// limited by max_request_size, and the header is truncated. Returns -1 for file records,
// inconsistent lengths or failed allocation.
int tarvi_buffer_split_content(TarviBuffer* b, TarviBuffer** content)
{
    *content = nullptr;
    if (Chains(b)) {
        *content = b->chain;
        b->chain = nullptr;
        b->kind = b->kind == TARVI_BUF_HEADER_CHAINED ? TARVI_BUF_OWN : TARVI_BUF_REQUEST;
        b->length = b->header_length;
        b->read_position = 0;
        if (*content)
            (*content)->read_position = 0;
        return 0;
    }
    if (b->kind == TARVI_BUF_FILE)
        return -1;
    if (static_cast<uint64_t>(b->header_length) + b->content_length > b->length)
        return -1;
    TarviBuffer* c = tarvi_buffer_get(TARVI_BUF_DATA, b->content_length, tarvi_global_options.max_request_size, 0);
    // Returning null is harmless here because tarvi_buffer_return's loop does not start.
    if (!c || tarvi_buffer_put_data(c, b->data + b->header_length, b->content_length) != 0) {
        tarvi_buffer_return(c);
        return -1;
    }
    b->length = b->header_length;
    b->content_length = b->content_length_flag = b->read_position = 0;
    *content = c;
    return 0;
}

// -1 when any record in the chain had growth refused for exceeding its maximum.
int tarvi_buffer_is_overflowed(const TarviBuffer* b)
{
    for (; b; b = Chains(b) ? b->chain : nullptr)
        if (b->overflow)
            return -1;
    return 0;
}

// Reads entry index of the 12-byte table at dictionary_offset: index 3 with offset 200 sits at 236
// and needs length of at least 248. A name offset of 0, or any offset or length that reaches past
// length, gives -1 with the outputs nulled. The name is returned as a plain char pointer, and the
// value with its length.
int tarvi_buffer_get_dict_entry(const TarviBuffer* b, uint32_t index, const char** name, const char** value,
                                uint32_t* value_length)
{
    *name = *value = nullptr;
    *value_length = 0;
    const uint64_t at = b->dictionary_offset + 12ull * index;
    if (!b->data || at + 12 > b->length)
        return -1;
    const auto* e = reinterpret_cast<const TarviDictEntry*>(b->data + at);
    const uint32_t name_offset = Get24(e->name);
    const uint32_t value_offset = Get24(e->value);
    const uint32_t length = Get24(e->value_length);
    if (name_offset == 0 || name_offset >= b->length || value_offset > b->length || length > b->length - value_offset)
        return -1;
    *name = reinterpret_cast<const char*>(b->data + name_offset);
    *value = reinterpret_cast<const char*>(b->data + value_offset);
    *value_length = length;
    return 0;
}

// Each field keeps only its low 24 bits, so offsets from 0x1000000 up cannot be stored.
void tarvi_buffer_put_dict_entry(TarviDictEntry* e, uint32_t name, uint32_t value, uint32_t value_length)
{
    Put24(e->name, name);
    Put24(e->value, value);
    Put24(e->value_length, value_length);
}

// Nonzero once length has reached the record's maximum.
int tarvi_buffer_reach_max_size(const TarviBuffer* b) { return b->length >= b->maximum; }
uint32_t tarvi_buffer_available_space(const TarviBuffer* b) { return b->maximum - b->length; }
