/*
 * Holds the server's settings in tarvi_global_options: tarvi_options_initialize resets every field
 * and sets defaults, the setters replace heap copies of strings, and tarvi_options_free releases
 * them, wiping the key pass phrase and the private key bytes first. The RSA key is built from two
 * heap blocks: the public block with modulus then exponent, and the private block with six parts
 * back to back. The private setter reads n and e from the public block, so the public one must be
 * set first; a DER key from a buffer or file is split into these parts. The MIME table starts as
 * the built-in array and can be replaced by a sorted table loaded from a file.
 */
#include "web/tarvi_options.h"

#include <cstdarg>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/pgm_port.h"
#include "web/tarvi_crypto.h"
#include "web/tarvi_sys.h"
#include "web/tarvi_util.h"

tarvi_options tarvi_global_options;

// Ordered by extension, because tarvi_options_mimetype searches the table with bsearch and the
// loaded tables are sorted with the same comparator.
const TarviMimeType tarvi_builtin_mimetypes[10] = {
    {"css", "text/css"},   {"gif", "image/gif"},        {"htm", "text/html"},       {"html", "text/html"},
    {"jpg", "image/jpeg"}, {"js", "text/javascript"},   {"pdf", "application/pdf"}, {"png", "image/png"},
    {"svg", "image/svg+xml"}, {"xml", "text/xml"}};

namespace {

// Product texts of this build: the "Server:" header and the vendor information of "info".
constexpr const char* kServerHeader = "tarVI/1.0";
constexpr const char* kVendorText = "Zelmar controller web HMI server 1.0";

// Compared with crc_header[3] to choose the default realm in tarvi_options_initialize.
constexpr uint8_t kOemPartner = 128;

void Replace(char*& field, const char* text)
{
    std::free(field);
    field = tarvi_strdup(text);
}

// Modulus and exponent point into public_block, so only the block itself is freed.
void FreePublic()
{
    tarvi_options& o = tarvi_global_options;
    std::free(o.public_block);
    o.public_block = nullptr;
    o.public_modulus = o.public_exponent = nullptr;
    o.public_modulus_length = o.public_exponent_length = 0;
}

// The private parts lie back to back in one block, so their summed lengths give the bytes to wipe
// before freeing.
void FreePrivate()
{
    tarvi_options& o = tarvi_global_options;
    if (o.private_block) {
        uint32_t total = 0;
        for (const TarviPart& p : o.private_parts)
            total += p.length;
        explicit_bzero(o.private_block, total);
    }
    std::free(o.private_block);
    o.private_block = nullptr;
    for (TarviPart& p : o.private_parts)
        p = {};
}

// The built-in table is static and must never be passed to free.
bool LoadedMimeTable() { return tarvi_global_options.mime_table && tarvi_global_options.mime_table != tarvi_builtin_mimetypes; }

// Leaves the built-in table in place with its 10 rows.
void FreeMimeTable()
{
    tarvi_options& o = tarvi_global_options;
    if (LoadedMimeTable()) {
        for (uint32_t i = 0; i < o.mime_count; ++i) {
            std::free(const_cast<char*>(o.mime_table[i].extension));
            std::free(const_cast<char*>(o.mime_table[i].type));
        }
        std::free(o.mime_table);
    }
    o.mime_table = const_cast<TarviMimeType*>(tarvi_builtin_mimetypes);
    o.mime_count = 10;
}

// ---- DER reading of a private key ----

struct Der {
    // p is the next unread byte and left the bytes remaining in the element being read.
    const uint8_t* p;
    size_t left;

    // Tag and length of the next element; false when they do not fit the rest.
    bool Head(uint8_t tag, size_t& length)
    {
        if (left < 2 || p[0] != tag)
            return false;
        size_t n = p[1], used = 2;
        if (n & 0x80) {
            const size_t bytes = n & 0x7F;
            if (bytes == 0 || bytes > 2 || left < 2 + bytes)
                return false;
            n = 0;
            for (size_t i = 0; i < bytes; ++i)
                n = n << 8 | p[2 + i];
            used += bytes;
        }
        if (n > left - used)
            return false;
        p += used;
        left -= used;
        length = n;
        return true;
    }
    // No bounds check: callers only skip lengths that Head has already checked against left.
    bool Skip(size_t n)
    {
        p += n;
        left -= n;
        return true;
    }
    // Matches exactly the version INTEGER 0, the bytes 02 01 00.
    bool IntegerZero()
    {
        size_t n = 0;
        return Head(0x02, n) && n == 1 && p[0] == 0 && Skip(1);
    }
};

// pub holds n and e and priv the six remaining integers. The public block is set first, because
// the private setter reads n and e from it.
int SetFromParts(const TarviPart pub[2], const TarviPart priv[6])
{
    if (tarvi_options_set_public_encryption_options(pub[0].data, pub[0].length, pub[1].data, pub[1].length) != 0)
        return -1;
    return tarvi_options_set_private_encryption_options(priv);
}

}  // namespace

void tarvi_log(const char* fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The message is cut to 511 characters; stderr is used when no callback is set.
    auto cb = tarvi_global_options.error_cb ? tarvi_global_options.error_cb : tarvi_options_stderr_error_cb;
    cb(text);
}

void tarvi_options_stderr_error_cb(const char* text) { std::fprintf(stderr, "%s\n", text); }

int tarvi_options_initialize()
{
    tarvi_options& o = tarvi_global_options;
    // Zeroes every field, pointers included, before the defaults are filled in.
    o = {};
    o.method_prefix = tarvi_strdup("/tarVI/");
    // Length of "/tarVI/", kept beside the string as the setters keep it.
    o.method_prefix_length = 7;
    o.http_port = 80;
    o.https_port = 443;
    o.web_root = tarvi_strdup("WEBROOT_NOT_SET");
    o.index_files = tarvi_strdup("index.htm");
    o.mime_table = const_cast<TarviMimeType*>(tarvi_builtin_mimetypes);
    o.mime_count = 10;
    o.server_kind = TARVI_KIND_MULTIPOINT;
    o.auth_method = TARVI_AUTH_FORM;
    o.realm = tarvi_strdup(crc_header[3] == kOemPartner ? "b5TQX" : "tarVI");
    o.tcp_nodelay = 1;
    o.max_timeout = 60;
    o.max_request_size = 0x20000;
    o.max_answer_size = 0x800000;
    o.error_cb = tarvi_options_stderr_error_cb;
    o.vendor_text = kVendorText;
    o.server_header = kServerHeader;
    o.longpoll_support = 1;
    o.max_sessions = 4;
    o.max_frames_per_session = 16;
    o.max_subscribed_items = 8192;
    o.publish_queue_length = 4608;
    o.max_auth_clients = 4;
    return 0;
}

int tarvi_options_free()
{
    tarvi_options& o = tarvi_global_options;
    for (char** text : {&o.server_name, &o.method_prefix, &o.http_address, &o.https_address, &o.certificate_file,
                        &o.web_root, &o.index_files, &o.realm}) {
        std::free(*text);
        *text = nullptr;
    }
    // The pass phrase is wiped before its memory is released.
    if (o.key_pass_phrase) {
        explicit_bzero(o.key_pass_phrase, std::strlen(o.key_pass_phrase));
        std::free(o.key_pass_phrase);
        o.key_pass_phrase = nullptr;
    }
    FreeMimeTable();
    FreePublic();
    FreePrivate();
    tarvi_rsa_free(o.rsa_key);
    o.rsa_key = nullptr;
    o.server_name_length = o.method_prefix_length = 0;
    return 0;
}

// The length is cached beside the name and is 0 when the copy is null.
void tarvi_options_set_server_name(const char* name)
{
    Replace(tarvi_global_options.server_name, name);
    tarvi_global_options.server_name_length =
        tarvi_global_options.server_name ? static_cast<uint32_t>(std::strlen(tarvi_global_options.server_name)) : 0;
}

void tarvi_options_set_tarvi_prefix(const char* prefix)
{
    Replace(tarvi_global_options.method_prefix, prefix);
    tarvi_global_options.method_prefix_length =
        tarvi_global_options.method_prefix ? static_cast<uint32_t>(std::strlen(tarvi_global_options.method_prefix)) : 0;
}

void tarvi_options_set_http_options(const char* address, int port)
{
    Replace(tarvi_global_options.http_address, address);
    tarvi_global_options.http_port = port;
}

void tarvi_options_set_https_options(const char* address, int port, const char* certificate, const char* pass_phrase)
{
    tarvi_options& o = tarvi_global_options;
    Replace(o.https_address, address);
    o.https_port = port;
    Replace(o.certificate_file, certificate);
    // The old pass phrase is wiped before Replace frees it.
    if (o.key_pass_phrase)
        explicit_bzero(o.key_pass_phrase, std::strlen(o.key_pass_phrase));
    Replace(o.key_pass_phrase, pass_phrase);
}

void tarvi_options_set_web_root(const char* root, const char* index_files)
{
    Replace(tarvi_global_options.web_root, root);
    Replace(tarvi_global_options.index_files, index_files);
}

void tarvi_options_set_auth_options(int method, const char* realm)
{
    tarvi_global_options.auth_method = method;
    const bool http = method == TARVI_AUTH_BASIC || method == TARVI_AUTH_DIGEST;
    // Without a given realm, Basic and Digest get "tarVI"; any other method gets a null realm.
    Replace(tarvi_global_options.realm, realm ? realm : http ? "tarVI" : nullptr);
}

// Drops both blocks and the old key, then makes a new key and fills only the public block; the
// private parts stay empty.
int tarvi_options_generate_temporary_rsa(int bits, uint32_t exponent)
{
    tarvi_options& o = tarvi_global_options;
    FreePrivate();
    FreePublic();
    tarvi_rsa_free(o.rsa_key);
    o.rsa_key = tarvi_rsa_alloc();
    if (!o.rsa_key || tarvi_rsa_make_key(o.rsa_key, bits, exponent) != 0)
        return -1;
    const size_t n = tarvi_rsa_bn_size(o.rsa_key->n), e = tarvi_rsa_bn_size(o.rsa_key->e);
    o.public_block = static_cast<uint8_t*>(std::malloc(n + e));
    if (!o.public_block || tarvi_rsa_bn_write(o.rsa_key->n, o.public_block) != 0 ||
        tarvi_rsa_bn_write(o.rsa_key->e, o.public_block + n) != 0) {
        FreePublic();
        return -1;
    }
    o.public_modulus = o.public_block;
    o.public_modulus_length = static_cast<uint32_t>(n);
    o.public_exponent = o.public_block + n;
    o.public_exponent_length = static_cast<uint32_t>(e);
    return 0;
}

int tarvi_options_set_public_encryption_options(const uint8_t* modulus, uint32_t modulus_length,
                                                const uint8_t* exponent, uint32_t exponent_length)
{
    tarvi_options& o = tarvi_global_options;
    // Freed first, so a failure leaves no public key at all.
    FreePublic();
    if (!modulus || !exponent || !modulus_length || !exponent_length)
        return -1;
    o.public_block = static_cast<uint8_t*>(std::malloc(modulus_length + exponent_length));
    if (!o.public_block)
        return -1;
    std::memcpy(o.public_block, modulus, modulus_length);
    std::memcpy(o.public_block + modulus_length, exponent, exponent_length);
    o.public_modulus = o.public_block;
    o.public_modulus_length = modulus_length;
    o.public_exponent = o.public_block + modulus_length;
    o.public_exponent_length = exponent_length;
    return 0;
}

int tarvi_options_set_private_encryption_options(const TarviPart parts[6])
{
    tarvi_options& o = tarvi_global_options;
    FreePrivate();
    uint32_t total = 0;
    // All six parts must be present and non-empty; total is their summed length.
    for (int i = 0; i < 6; ++i) {
        if (!parts[i].data || !parts[i].length)
            return -1;
        total += parts[i].length;
    }
    o.private_block = static_cast<uint8_t*>(std::malloc(total));
    if (!o.private_block)
        return -1;
    uint8_t* at = o.private_block;
    for (int i = 0; i < 6; ++i) {
        std::memcpy(at, parts[i].data, parts[i].length);
        o.private_parts[i] = {at, parts[i].length};
        at += parts[i].length;
    }
    // The key from both blocks: n and e public, the rest private (qInv into qP).
    tarvi_rsa_free(o.rsa_key);
    o.rsa_key = tarvi_rsa_alloc();
    // The public block has to be set before this call; without it the result is -1.
    if (!o.rsa_key || !o.public_block)
        return -1;
    TarviRsaKey* k = o.rsa_key;
    void* cells[6] = {k->d, k->p, k->q, k->dP, k->dQ, k->qP};
    if (tarvi_rsa_bn_read(k->n, o.public_modulus, o.public_modulus_length) != 0 ||
        tarvi_rsa_bn_read(k->e, o.public_exponent, o.public_exponent_length) != 0)
        return -1;
    for (int i = 0; i < 6; ++i)
        if (tarvi_rsa_bn_read(cells[i], o.private_parts[i].data, o.private_parts[i].length) != 0)
            return -1;
    return 0;
}

// Takes a PKCS#1 RSAPrivateKey (SEQUENCE of version 0 and eight integers) or one wrapped in
// PKCS#8. Only a buffer that does not start as a SEQUENCE gives -1; every later check returns 0
// without touching the key.
int tarvi_options_set_rsa_from_buffer(const uint8_t* bytes, uint32_t size)
{
    if (!bytes || size == 0 || bytes[0] != 0x30)
        return -1;
    Der d {bytes, size};
    size_t n = 0;
    if (!d.Head(0x30, n))
        return -1;
    // Further reads are limited to the outer SEQUENCE's contents.
    d.left = n;
    if (!d.IntegerZero())
        return 0;
    // After the version, PKCS#1 continues with an INTEGER and PKCS#8 with the AlgorithmIdentifier
    // SEQUENCE.
    if (d.left && d.p[0] == 0x30) {
        // PKCS#8: the algorithm must be rsaEncryption with NULL parameters.
        static const uint8_t kRsaAlgorithm[13] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
        if (!d.Head(0x30, n) || n != 13 || std::memcmp(d.p, kRsaAlgorithm, 13) != 0)
            return 0;
        d.Skip(13);
        // The private key sits in an OCTET STRING holding the inner SEQUENCE, whose contents then
        // bound the reads.
        if (!d.Head(0x04, n) || !d.Head(0x30, n))
            return 0;
        d.left = n;
        if (!d.IntegerZero())
            return 0;
    }
    // In order n, e, d, p, q, dP, dQ, qInv: the first two are public and the last six the private
    // parts.
    TarviPart parts[8] {};
    for (TarviPart& part : parts) {
        if (!d.Head(0x02, n))
            return 0;
        part = {const_cast<uint8_t*>(d.p), static_cast<uint32_t>(n)};
        d.Skip(n);
    }
    SetFromParts(parts, parts + 2);  // a key that does not build leaves none, as a parse failure does
    return 0;
}

int tarvi_options_set_rsa_from_file(const char* path)
{
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f)
        return -1;
    uint8_t buffer[4097];
    const size_t n = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    // Reading one byte more than the limit tells a file of exactly 4096 bytes from a longer one,
    // which is refused.
    if (n == 0 || n > 4096)
        return -1;
    const int r = tarvi_options_set_rsa_from_buffer(buffer, static_cast<uint32_t>(n));
    // The buffer held key bytes and is wiped whatever the parse gave.
    explicit_bzero(buffer, sizeof buffer);
    return r;
}

// Each line is a type followed by its extensions, with '#' starting a comment; every extension
// becomes one row. On failure the table already in use stays.
int tarvi_options_set_mimetypes_from_file(const char* path)
{
    FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (!f)
        return -1;
    size_t count = 0, capacity = 16;
    auto* rows = static_cast<TarviMimeType*>(std::malloc(capacity * sizeof(TarviMimeType)));
    bool ok = rows != nullptr;
    char line[256];
    while (ok && std::fgets(line, sizeof line, f)) {
        if (char* hash = std::strchr(line, '#'))
            *hash = 0;
        char* save = nullptr;
        const char* type = strtok_r(line, " \t\r\n", &save);
        if (!type)
            continue;
        for (const char* ext; ok && (ext = strtok_r(nullptr, " \t\r\n", &save));) {
            if (count == capacity) {
                auto* more = static_cast<TarviMimeType*>(std::realloc(rows, 2 * capacity * sizeof(TarviMimeType)));
                if (!more) {
                    ok = false;
                    break;
                }
                rows = more;
                capacity *= 2;
            }
            rows[count] = {tarvi_strdup(ext), tarvi_strdup(type)};
            ok = rows[count].extension && rows[count].type;
            // Counted even when a copy failed, so the cleanup below frees that row's other copy.
            ++count;
        }
    }
    std::fclose(f);
    if (!ok) {
        for (size_t i = 0; rows && i < count; ++i) {
            std::free(const_cast<char*>(rows[i].extension));
            std::free(const_cast<char*>(rows[i].type));
        }
        std::free(rows);
        return -1;
    }
    // Sorted with the comparator that tarvi_options_mimetype's bsearch uses.
    std::qsort(rows, count, sizeof(TarviMimeType), tarvi_util_compare_mimetype);
    FreeMimeTable();
    tarvi_global_options.mime_table = rows;
    tarvi_global_options.mime_count = static_cast<uint32_t>(count);
    return 0;
}

const char* tarvi_options_mimetype(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    // Only the last path segment is searched: "a.b/c" has no extension and gets
    // application/octet-stream.
    const char* dot = std::strrchr(slash ? slash : path, '.');
    const tarvi_options& o = tarvi_global_options;
    if (dot && o.mime_table) {
        const TarviMimeType key {dot + 1, nullptr};
        if (auto* row = static_cast<const TarviMimeType*>(
                std::bsearch(&key, o.mime_table, o.mime_count, sizeof(TarviMimeType), tarvi_util_compare_mimetype)))
            return row->type;
    }
    return "application/octet-stream";
}
