// Web HMI server: the pooled growable buffer that carries every request and answer, and the
// dictionary of a decoded form body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct stat;

enum TarviBufferKind : int32_t {
    TARVI_BUF_FREE = 0, TARVI_BUF_DATA = 1, TARVI_BUF_REQUEST = 2, TARVI_BUF_FORM = 3, TARVI_BUF_OWN = 4,
    TARVI_BUF_FILE = 5, TARVI_BUF_HEADER = 6, TARVI_BUF_HEADER_CHAINED = 7, TARVI_BUF_REQUEST_CHAINED = 8
};

constexpr uint32_t TARVI_MAGIC_NEW = 0xCAFFEEEE, TARVI_MAGIC_POOLED = 0xFACEFACE, TARVI_MAGIC_FREED = 0xDEADBEEF;

struct TarviBuffer {
    uint32_t magic;
    int32_t kind;
    uint32_t retained;
    uint32_t queued;
    TarviBuffer* pool_link;
    TarviBuffer* send_link;
    uint8_t* data;
    uint32_t capacity;
    uint32_t maximum;
    FILE* file;
    int32_t file_size;
    TarviBuffer* chain;
    uint32_t read_position;
    int32_t file_offset;
    uint32_t length;
    uint32_t overflow;
    // Parsing state of the HTTP engine: simple request, full request, TLS, HTTP status.
    int32_t request_fields[4];
    uint32_t header_length;
    uint32_t content_length;
    uint32_t content_length_flag;
    uint32_t dictionary_offset;
};

// 12 bytes after a decoded form body: name offset, value offset, value length, 24-bit LE each.
struct TarviDictEntry {
    uint8_t name[3];
    uint8_t value[3];
    uint8_t value_length[3];
    uint8_t unused[3];
};
static_assert(sizeof(TarviDictEntry) == 12);

TarviBuffer* tarvi_buffer_get(int kind, uint32_t initial, uint32_t maximum, int fresh);
void tarvi_buffer_return(TarviBuffer* b);
void tarvi_buffer_free(TarviBuffer* b);
void tarvi_buffer_free_all();
void tarvi_buffer_reset(TarviBuffer* b, int keep_storage);
void tarvi_buffer_reset_data(TarviBuffer* b);
int tarvi_buffer_init_pool();

int tarvi_buffer_grow(TarviBuffer* b, uint32_t total);
int tarvi_buffer_put_data(TarviBuffer* b, const void* bytes, uint32_t n);
int tarvi_buffer_put_text(TarviBuffer* b, const char* text);
int tarvi_buffer_printf(TarviBuffer* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int tarvi_buffer_create_grow(TarviBuffer** slot, int kind, uint32_t n, uint32_t maximum);
int tarvi_buffer_call_overflow_error(TarviBuffer* b, uint32_t n);
int tarvi_util_call_overflow_error(uint32_t maximum, uint64_t wanted);
uint32_t tarvi_buffer_put_urlencoded(TarviBuffer* b, const char* text, uint32_t n, int plus, uint8_t* error);
int tarvi_buffer_put_chained_content(TarviBuffer* header, TarviBuffer* content);
int tarvi_buffer_put_file(TarviBuffer* b, const char* path);
// The same for a file already open: the buffer takes the descriptor over (closed on failure).
// `known`: the file's status when the caller has just taken it.
int tarvi_buffer_put_fd(TarviBuffer* b, int fd, const struct stat* known = nullptr);
int tarvi_buffer_discard_file_content(TarviBuffer* b);
int tarvi_buffer_add_header(TarviBuffer* b, const char* text, uint32_t n);

uint64_t tarvi_buffer_available_data(const TarviBuffer* b);
long tarvi_buffer_get_data(TarviBuffer* b, const uint8_t** out, uint8_t* scratch, uint32_t scratch_size,
                           const char* delimiter, uint32_t delimiter_length);
// Copies the unread bytes of a reply's pieces (its own data, its file, its chained content), as
// many as fit, into out; the count, 0 when nothing is left, -1 when nothing could be read.
long tarvi_buffer_gather(TarviBuffer* b, uint8_t* out, uint32_t size);
// Marks n bytes as read, across the pieces.
void tarvi_buffer_get_advance(TarviBuffer* b, uint32_t n);
void tarvi_buffer_rewind(TarviBuffer* b);
int tarvi_buffer_split_content(TarviBuffer* b, TarviBuffer** content);
int tarvi_buffer_is_overflowed(const TarviBuffer* b);
void tarvi_buffer_put_dict_entry(TarviDictEntry* e, uint32_t name, uint32_t value, uint32_t value_length);
int tarvi_buffer_get_dict_entry(const TarviBuffer* b, uint32_t index, const char** name, const char** value,
                                uint32_t* value_length);
int tarvi_buffer_reach_max_size(const TarviBuffer* b);
uint32_t tarvi_buffer_available_space(const TarviBuffer* b);

// Records in the pool now (tests watch the pool's traffic).
uint32_t tarvi_buffer_pool_count();
