#include "core/keyfile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <span>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "board/board.h"
#include "core/inflate.h"
#include "core/settings_files.h"
#include "core/util.h"

// What a batch keeps: the status of the places files are compared with, taken at its first need,
// and the verdict on each folder a checked file lay in.
struct WithheldBatch::Places {
    std::vector<struct stat> folders;  // the guarded places that are folders
    std::vector<struct stat> files;    // the controller's settings that are files
};
struct WithheldBatch::Kept {
    bool key_looked = false;
    bool key_found = false;
    struct stat key {};
    bool places_looked = false;
    Places places;
    std::vector<std::pair<std::string, bool>> folder_verdicts;  // resolved folder, lies in a guarded one
};

namespace {

// Text markers of keys, wherever they stand: every PEM private key ("PRIVATE KEY", "RSA PRIVATE
// KEY", "EC PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "OPENSSH PRIVATE KEY", ...) has its BEGIN
// line end in the first; an armoured PGP secret key begins with the second.
constexpr const char* kMarkers[] = {"PRIVATE KEY-----", "BEGIN PGP PRIVATE KEY BLOCK"};
constexpr size_t kLongestMarker = 27;

// Folders of the web HMI's own configuration (its password hashes among them), on the card.
constexpr std::string_view kWebConfig[] = {"/mnt/USB0/tarVI/config", "/mnt/USB0/b5TQX/config"};

// Looks for the markers in a stream of pieces; the tail of each piece is kept, so that a marker
// across two is found.
class MarkerScan {
public:
    bool Found(std::span<const uint8_t> piece)
    {
        // The kept tail with the start of this piece, then the piece itself.
        char joint[2 * (kLongestMarker - 1)];
        const size_t head = std::min(piece.size(), kLongestMarker - 1);
        std::memcpy(joint, tail_, kept_);
        std::memcpy(joint + kept_, piece.data(), head);
        if (Holds(joint, kept_ + head) || Holds(piece.data(), piece.size()))
            return true;
        // What may start a marker: the last bytes of the joint and the piece together.
        const size_t total = kept_ + piece.size();
        const size_t keep = std::min(total, kLongestMarker - 1);
        if (piece.size() >= keep) {
            std::memcpy(tail_, piece.data() + piece.size() - keep, keep);
        } else {
            const size_t from_tail = keep - piece.size();
            std::memmove(tail_, tail_ + kept_ - from_tail, from_tail);
            std::memcpy(tail_ + from_tail, piece.data(), piece.size());
        }
        kept_ = keep;
        return false;
    }

private:
    static bool Holds(const void* data, size_t size)
    {
        for (const char* m : kMarkers)
            if (memmem(data, size, m, std::strlen(m)))
                return true;
        return false;
    }

    char tail_[kLongestMarker - 1] {};
    size_t kept_ = 0;
};

// One DER element: tag, and the span of its content within [p, end).
struct Der {
    uint8_t tag = 0;
    const uint8_t* content = nullptr;
    size_t length = 0;
    const uint8_t* next = nullptr;
};

bool ReadDer(const uint8_t* p, const uint8_t* end, Der& e)
{
    if (end - p < 2)
        return false;
    e.tag = p[0];
    size_t length = p[1];
    p += 2;
    if (length & 0x80) {
        const size_t bytes = length & 0x7F;
        if (bytes == 0 || bytes > 4 || static_cast<size_t>(end - p) < bytes)
            return false;
        length = 0;
        for (size_t k = 0; k < bytes; ++k)
            length = length << 8 | *p++;
    }
    // The element may go on past what was read of the file; its start is what tells.
    e.content = p;
    e.length = length;
    e.next = static_cast<size_t>(end - p) >= length ? p + length : end;
    return true;
}

bool SmallInteger(const Der& e, uint8_t value)
{
    return e.tag == 0x02 && e.length == 1 && e.next > e.content && e.content[0] == value;
}

// Object identifiers under 1.2.840.113549 (RSA Data Security) that start a key's structure.
bool KeyAlgorithmStart(const uint8_t* p, const uint8_t* end)
{
    Der oid;
    return ReadDer(p, end, oid) && oid.tag == 0x06;
}

bool StartsWith(const Der& e, const uint8_t* end, std::initializer_list<uint8_t> oid)
{
    Der inner;
    if (e.tag != 0x30 || !ReadDer(e.content, end, inner) || inner.tag != 0x06 || inner.length != oid.size())
        return false;
    return static_cast<size_t>(end - inner.content) >= oid.size() &&
           std::equal(oid.begin(), oid.end(), inner.content);
}

// The binary key structures: PKCS#1 (RSA) and DSA keys, SEC1 (EC) keys, PKCS#8 keys plain and
// encrypted, PKCS#12 bundles, and PGP secret-key packets.
constexpr size_t kHead = 512;  // how much of the start tells a key structure
constexpr size_t kScanPiece = 65536;  // a file is scanned in pieces of this size
constexpr size_t kSmallestKey = 64;  // no private key's DER structure is shorter (P-256 SEC1: 119)
constexpr size_t kSmallestModulus = 64;  // RSA and DSA moduli of 512 bits and more

// An RSA or DSA modulus: a positive integer of 512 bits or more whose top bit is set, and, when
// it is there to see, another integer after it.
bool Modulus(const Der& e, const uint8_t* end)
{
    Der next;
    return e.tag == 0x02 && e.length > kSmallestModulus && end - e.content >= 2 && e.content[0] == 0 &&
           e.content[1] >= 0x80 && (e.next >= end || (ReadDer(e.next, end, next) && next.tag == 0x02));
}

// A DER key structure starting at p; what follows may be cut at end. Inside other data (an
// archive, a file after a header) a structure counts only at the size of a real key, which keeps
// chance byte patterns out.
bool DerKeyAt(const uint8_t* p, const uint8_t* end, bool inside)
{
    Der outer, a, b;
    if (!ReadDer(p, end, outer) || outer.tag != 0x30 || (inside && outer.length < kSmallestKey) ||
        !ReadDer(outer.content, end, a) || !ReadDer(a.next, end, b))
        return false;
    // PKCS#1, DSA: version 0 then the first integer; PKCS#8: version 0 or 1, the algorithm and the
    // key's octets (explicit EC curve parameters also start with version 1 and an identifier).
    if (SmallInteger(a, 0) && b.tag == 0x02 && Modulus(b, end))
        return true;
    Der c;
    if ((SmallInteger(a, 0) || SmallInteger(a, 1)) && b.tag == 0x30 && KeyAlgorithmStart(b.content, end) &&
        ReadDer(b.next, end, c) && c.tag == 0x04)
        return true;
    // SEC1: version 1 then the private key octets, as long as a curve's order.
    if (SmallInteger(a, 1) && b.tag == 0x04 && b.length >= 14 && b.length <= 66)
        return true;
    // PKCS#12: version 3 then the authenticated safe as PKCS#7 data or signed data.
    if (SmallInteger(a, 3) && (StartsWith(b, end, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01}) ||
                               StartsWith(b, end, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02})))
        return true;
    // Encrypted PKCS#8: the encryption algorithm (PBES2, or a PKCS#5 or PKCS#12 scheme) and the
    // encrypted octets.
    if (a.tag == 0x30 && b.tag == 0x04) {
        Der oid;
        if (ReadDer(a.content, end, oid) && oid.tag == 0x06 && oid.length >= 8 &&
            static_cast<size_t>(end - oid.content) >= 8 &&
            std::equal(oid.content, oid.content + 6, std::begin({uint8_t {0x2A}, uint8_t {0x86}, uint8_t {0x48},
                                                                 uint8_t {0x86}, uint8_t {0xF7}, uint8_t {0x0D}})) &&
            oid.content[6] == 0x01 && (oid.content[7] == 0x05 || oid.content[7] == 0x0C))
            return true;
    }
    return false;
}

// A PKCS#8 key of one of the curves of RFC 8410 (X25519, X448, Ed25519, Ed448): shorter than the
// smallest key counted inside other data, so known there by its whole fixed head instead: version
// 0 or 1, the curve's identifier alone, and the key as an octet string inside the octets.
bool CurveKeyAt(const uint8_t* p, const uint8_t* end)
{
    struct Curve {
        uint8_t oid_last;  // 1.3.101.110 to 113
        uint8_t key;       // octets of its private key
    };
    static constexpr Curve kCurves[] = {{0x6E, 32}, {0x6F, 56}, {0x70, 32}, {0x71, 57}};
    Der outer;
    if (end - p < 16 || p[0] != 0x30 || !ReadDer(p, end, outer) || end - outer.content < 14)
        return false;
    const uint8_t* c = outer.content;
    if (c[0] != 0x02 || c[1] != 0x01 || c[2] > 1)
        return false;
    for (const Curve& curve : kCurves) {
        const uint8_t head[] = {0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, curve.oid_last,
                                0x04, static_cast<uint8_t>(curve.key + 2), 0x04, curve.key};
        if (outer.length >= 3u + sizeof head + curve.key && std::equal(std::begin(head), std::end(head), c + 3))
            return true;
    }
    return false;
}

bool HasKeyStructure(std::span<const uint8_t> start)
{
    const uint8_t* head = start.data();
    const auto n = static_cast<ssize_t>(start.size());
    if (n < 4)
        return false;
    // PGP: a secret-key or secret-subkey packet (tags 5 and 7), old or new format, of a known
    // key version.
    const uint8_t first = head[0];
    const bool old_format = (first & 0xC0) == 0x80 && (((first >> 2) & 0xF) == 5 || ((first >> 2) & 0xF) == 7);
    const bool new_format = first == 0xC5 || first == 0xC7;
    if (old_format || new_format) {
        size_t at = 1;
        if (old_format)
            at += (first & 3) == 0 ? 1 : (first & 3) == 1 ? 2 : 4;
        else
            at += head[1] < 192 ? 1 : head[1] < 224 ? 2 : 5;
        if (at < static_cast<size_t>(n) && head[at] >= 3 && head[at] <= 6)
            return true;
    }
    return DerKeyAt(head, head + n, false);
}

// A quick look at a sequence's first bytes, so that a file of nothing but sequence tags (a text of
// zeros) is walked as fast as any other: a key's length form and its first element's tag.
bool MayStartKey(const uint8_t* p, const uint8_t* end)
{
    if (end - p < 3)
        return false;
    const uint8_t l = p[1];
    const size_t head = l < 0x80 ? 2 : 2 + (l & 0x7F);
    return l >= kSmallestKey && l != 0x80 && l <= 0x84 && end - p > static_cast<ptrdiff_t>(head) &&
           (p[head] == 0x02 || p[head] == 0x30);
}

// Looks for a key in a stream of pieces: the text markers anywhere, and the DER key structures
// wherever one may start (a key inside a tar archive, a stored zip entry, after any header).
// Each start is judged with a whole head behind it; the last ones when the stream ends.
class KeyScan {
public:
    // False once a key was seen: the rest need not come.
    bool Take(std::span<const uint8_t> piece)
    {
        key_ = key_ || markers_.Found(piece);
        for (size_t at = 0; at < piece.size() && !key_;) {
            const size_t n = std::min(piece.size() - at, sizeof window_ - held_);
            std::memcpy(window_ + held_, piece.data() + at, n);
            held_ += n;
            at += n;
            key_ = Starts(held_ >= kHead ? held_ - kHead + 1 : 0);
        }
        return !key_;
    }
    // True when a key was seen, the stream's last bytes judged as they are.
    bool Finish()
    {
        if (!key_)
            key_ = Starts(held_);
        return key_;
    }

private:
    // Judges the starts before `until` and keeps the rest for the next piece.
    bool Starts(size_t until)
    {
        const uint8_t* end = window_ + held_;
        for (const uint8_t* p = window_; p < window_ + until; ++p)
            if (*p == 0x30 && ((MayStartKey(p, end) && DerKeyAt(p, end, true)) || CurveKeyAt(p, end)))
                return true;
        std::memmove(window_, window_ + until, held_ - until);
        held_ -= until;
        return false;
    }

    MarkerScan markers_;
    uint8_t window_[16 * 1024 + kHead];
    size_t held_ = 0;
    bool key_ = false;
};

// A gzip stream of the HTTPS key file, as gzip names it in the stream's header (RFC 1952: the
// FNAME field after the 10-byte header and any FEXTRA field), told from the file's first bytes.
bool IsGzippedKeyFile(std::span<const uint8_t> first)
{
    const uint8_t* head = first.data();
    const auto n = static_cast<ssize_t>(std::min<size_t>(first.size(), 512));
    if (n < 10 || head[0] != 0x1F || head[1] != 0x8B || head[2] != 8 || !(head[3] & 0x08))
        return false;
    size_t at = 10;
    if (head[3] & 0x04) {
        if (static_cast<size_t>(n) < at + 2)
            return false;
        at += 2 + (head[at] | head[at + 1] << 8);
    }
    constexpr char kName[] = "server.pem";
    return static_cast<size_t>(n) > at + sizeof kName - 1 && strncasecmp(reinterpret_cast<const char*>(head + at),
                                                                         kName, sizeof kName) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

using Places = WithheldBatch::Places;
constexpr size_t kKeptVerdicts = 64;  // folders a batch remembers (a page's files lie in a few)
using Batch = WithheldBatch::Kept;
thread_local Batch* g_batch = nullptr;

bool LookAtKeyFile(struct stat& key) { return stat(Board_Path("/mnt/USB0/server.pem").c_str(), &key) == 0; }

// The HTTPS key file itself, by identity: under any other name (a hard link) it is the same file.
bool IsTheKeyFile(const struct stat& st)
{
    if (g_batch) {
        if (!g_batch->key_looked) {
            g_batch->key_found = LookAtKeyFile(g_batch->key);
            g_batch->key_looked = true;
        }
        return g_batch->key_found && SameFile(st, g_batch->key);
    }
    struct stat key {};
    return LookAtKeyFile(key) && SameFile(st, key);
}

// The inflated content of a gzip stream, piece by piece: the key markers anywhere, the key
// structures at its start, and byte for byte against the HTTPS key file's content (which would
// otherwise be found only by its identity as a file).
class InflatedKeyScan final : public InflateOutput {
public:
    InflatedKeyScan()
    {
        key_file_ = open(Board_Path("/mnt/USB0/server.pem").c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (key_file_ >= 0 && fstat(key_file_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            key_size_ = static_cast<uint64_t>(st.st_size);
    }
    ~InflatedKeyScan()
    {
        if (key_file_ >= 0)
            close(key_file_);
    }
    InflatedKeyScan(const InflatedKeyScan&) = delete;
    InflatedKeyScan& operator=(const InflatedKeyScan&) = delete;

    bool Take(std::span<const uint8_t> bytes) override
    {
        if (!keys_.Take(bytes))
            return Hold();
        if (head_size_ < kHead) {
            const size_t n = std::min(bytes.size(), kHead - head_size_);
            std::memcpy(head_ + head_size_, bytes.data(), n);
            head_size_ += n;
            if (head_size_ == kHead && HasKeyStructure(std::span<const uint8_t>(head_, head_size_)))
                return Hold();
        }
        Compare(bytes);
        total_ += bytes.size();
        return true;
    }

    // Once the inflater has stopped: whether what came out is a key. A stream cut short, or
    // stopped at the allowance, counts as the key file when what it gave is the key file's start,
    // as much of it as tells (a few bytes in common are no copy).
    bool Key(InflateResult result)
    {
        if (key_ || keys_.Finish())
            return true;
        if (head_size_ < kHead && HasKeyStructure(std::span<const uint8_t>(head_, head_size_)))
            return true;
        if (!same_ || total_ == 0 || key_size_ == 0)
            return false;
        return result == InflateResult::Done ? total_ == key_size_
                                             : total_ <= key_size_ && total_ >= std::min<uint64_t>(key_size_, kHead);
    }

    uint64_t taken() const { return total_; }

private:
    bool Hold()
    {
        key_ = true;
        return false;  // seen enough
    }

    void Compare(std::span<const uint8_t> bytes)
    {
        if (!same_ || key_size_ == 0 || total_ + bytes.size() > key_size_) {
            same_ = false;
            return;
        }
        uint8_t buffer[4096];
        for (size_t at = 0; at < bytes.size() && same_;) {
            const size_t n = std::min(bytes.size() - at, sizeof buffer);
            same_ = pread(key_file_, buffer, n, static_cast<off_t>(total_ + at)) == static_cast<ssize_t>(n) &&
                    std::memcmp(buffer, bytes.data() + at, n) == 0;
            at += n;
        }
    }

    KeyScan keys_;
    uint8_t head_[kHead] {};
    size_t head_size_ = 0;
    int key_file_ = -1;
    uint64_t key_size_ = 0;
    uint64_t total_ = 0;
    bool same_ = true;
    bool key_ = false;
};

// Random access to bytes: a file, a part of one, or bytes in memory (an archive's member
// inflated). Reading never moves a file's position.
class Source {
public:
    // Fills `into` from `at` on as far as there are bytes; how many it filled.
    virtual size_t ReadAt(uint64_t at, std::span<uint8_t> into) const = 0;
    virtual uint64_t Size() const = 0;

protected:
    ~Source() = default;
};

// An open file, its start read once: what lies in `start` (the file's first bytes, as read from
// it) is not read again. For a regular file a read that comes back short met its end.
class FileSource final : public Source {
public:
    FileSource(int fd, const struct stat& st, std::span<const uint8_t> start)
        : fd_(fd), size_(st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0), regular_(S_ISREG(st.st_mode)),
          start_(start)
    {
    }
    size_t ReadAt(uint64_t at, std::span<uint8_t> into) const override
    {
        size_t got = 0;
        if (at < start_.size()) {
            got = static_cast<size_t>(std::min<uint64_t>(into.size(), start_.size() - at));
            std::memcpy(into.data(), start_.data() + at, got);
            if (got < into.size() && regular_ && start_.size() < kScanPiece)
                return got;  // the start's read met the file's end
        }
        while (got < into.size()) {
            const size_t want = into.size() - got;
            const ssize_t n = pread(fd_, into.data() + got, want, static_cast<off_t>(at + got));
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
            if (regular_ && static_cast<size_t>(n) < want)
                break;
        }
        return got;
    }
    uint64_t Size() const override { return size_; }

private:
    int fd_;
    uint64_t size_;
    bool regular_;
    std::span<const uint8_t> start_;
};

class MemorySource final : public Source {
public:
    explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    size_t ReadAt(uint64_t at, std::span<uint8_t> into) const override
    {
        if (at >= bytes_.size())
            return 0;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(into.size(), bytes_.size() - at));
        std::memcpy(into.data(), bytes_.data() + at, n);
        return n;
    }
    uint64_t Size() const override { return bytes_.size(); }

private:
    std::span<const uint8_t> bytes_;
};

class PartSource final : public Source {
public:
    PartSource(const Source& whole, uint64_t from, uint64_t length)
        : whole_(whole), from_(std::min(from, whole.Size())), size_(std::min(length, whole.Size() - from_))
    {
    }
    size_t ReadAt(uint64_t at, std::span<uint8_t> into) const override
    {
        if (at >= size_)
            return 0;
        return whole_.ReadAt(from_ + at, into.first(static_cast<size_t>(std::min<uint64_t>(into.size(), size_ - at))));
    }
    uint64_t Size() const override { return size_; }

private:
    const Source& whole_;
    uint64_t from_;
    uint64_t size_;
};

bool ReadAll(const Source& source, uint64_t at, std::span<uint8_t> into)
{
    return source.ReadAt(at, into) == into.size();
}

// A source read on from a position, for the inflater.
class SourceInput final : public InflateInput {
public:
    explicit SourceInput(const Source& source, uint64_t from = 0, uint64_t length = UINT64_MAX)
        : source_(source), at_(from), left_(length)
    {
    }
    size_t Read(std::span<uint8_t> buffer) override
    {
        const size_t n = source_.ReadAt(at_, buffer.first(static_cast<size_t>(std::min<uint64_t>(buffer.size(), left_))));
        at_ += n;
        left_ -= n;
        return n;
    }

private:
    const Source& source_;
    uint64_t at_;
    uint64_t left_;
};

// The whole file as it is: key markers anywhere, DER key structures wherever they start. Its
// start, already read, is scanned where it lies.
bool ScanHoldsKey(const Source& file, std::span<const uint8_t> start)
{
    KeyScan scan;
    if (!scan.Take(start))
        return true;
    if (start.size() == kScanPiece) {
        SourceInput input(file, kScanPiece);
        std::vector<uint8_t> buffer(kScanPiece);
        for (size_t n; (n = input.Read(buffer)) > 0;)
            if (!scan.Take(std::span<const uint8_t>(buffer.data(), n)))
                return true;
    }
    return scan.Finish();
}

// What looking into archives may cost, over the file and every archive inside it: the bytes
// inflated or read out of members, and the members looked at. A file is judged by what fits:
// no key file comes near 8 MiB, a key put behind that much filler is the work of someone who had
// the key already, and the built-in server looks in the main loop's pass, which a compression
// bomb must not hold for long (64 MiB took about half a second here). Withholding every archive
// that can not be looked into whole would refuse the large ones users keep on the card.
struct Allowance {
    uint64_t bytes = uint64_t {8} << 20;
    unsigned members = 4096;
};
// Archives inside an archive looked into (a zip in a tar in a gzip file is two).
constexpr int kNesting = 3;

bool ArchiveHoldsKey(const Source& source, int depth, Allowance& allowance);

// A member's inflated content, looked at as it comes (InflatedKeyScan) and, when it may be
// looked into as an archive in turn, kept.
class MemberScan final : public InflateOutput {
public:
    explicit MemberScan(std::vector<uint8_t>* keep, uint64_t cap) : keep_(keep), cap_(cap) {}
    bool Take(std::span<const uint8_t> bytes) override
    {
        if (keep_ && keep_->size() + bytes.size() <= cap_)
            keep_->insert(keep_->end(), bytes.begin(), bytes.end());
        return scan.Take(bytes);
    }
    InflatedKeyScan scan;

private:
    std::vector<uint8_t>* keep_;
    uint64_t cap_;
};

enum class Coding { Stored, Deflated, Gzip };

// A stored member's bytes through the same checks, within the cap.
InflateResult Copy(InflateInput& in, InflateOutput& out, uint64_t length, uint64_t cap)
{
    uint8_t buffer[16384];
    for (uint64_t given = 0; given < length;) {
        if (given >= cap)
            return InflateResult::Capped;
        const size_t want = static_cast<size_t>(std::min<uint64_t>({sizeof buffer, length - given, cap - given}));
        const size_t got = in.Read(std::span<uint8_t>(buffer, want));
        if (got == 0)
            return InflateResult::Malformed;
        if (!out.Take(std::span<const uint8_t>(buffer, got)))
            return InflateResult::Stopped;
        given += got;
    }
    return InflateResult::Done;
}

// The content of a member at [from, from + length) of `source`, coded as given: a key by what it
// holds or as the HTTPS key file, then, below the nesting bound, an archive holding one.
bool ContentHoldsKey(const Source& source, uint64_t from, uint64_t length, Coding coding, int depth,
                     Allowance& allowance)
{
    const bool nest = depth < kNesting;
    std::vector<uint8_t> kept;
    {
        SourceInput input(source, from, length);
        MemberScan member(nest && coding != Coding::Stored ? &kept : nullptr, allowance.bytes);
        InflateResult result = InflateResult::Done;
        switch (coding) {
        case Coding::Stored: result = Copy(input, member, length, allowance.bytes); break;
        case Coding::Deflated: result = Inflate(input, member, allowance.bytes); break;
        case Coding::Gzip: result = Gunzip(input, member, allowance.bytes); break;
        }
        allowance.bytes -= std::min(allowance.bytes, member.scan.taken());
        if (member.scan.Key(result))
            return true;
        if (!nest || result != InflateResult::Done)
            return false;
    }
    if (coding == Coding::Stored)
        return ArchiveHoldsKey(PartSource(source, from, length), depth + 1, allowance);
    return ArchiveHoldsKey(MemorySource(kept), depth + 1, allowance);
}

bool NamedKeyFile(std::string_view path)
{
    const size_t slash = path.find_last_of('/');
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return base.size() == 10 && strncasecmp(base.data(), "server.pem", 10) == 0;
}

// A zip archive holding a key: an entry named "server.pem" in any folder, or one whose content,
// stored or deflated, holds a key. The entries are found through the central directory (a
// streamed archive's local headers may carry no sizes), for each end record in the file's tail;
// the archive starts where the end record puts it, its central directory's size and offset back
// from the record, so data before it (a self-extracting program) changes nothing. An encrypted
// entry shows nothing to look at.
bool ZipHoldsKey(const Source& source, int depth, Allowance& allowance)
{
    constexpr size_t kTail = 22 + 65535;  // the end record and the longest archive comment
    const uint64_t size = source.Size();
    if (size < 22)
        return false;
    std::vector<uint8_t> tail(static_cast<size_t>(std::min<uint64_t>(size, kTail)));
    if (!ReadAll(source, size - tail.size(), tail))
        return false;
    for (size_t k = tail.size() - 22 + 1; k-- > 0;) {
        const uint8_t* end = tail.data() + k;
        if (GetLe32(end) != 0x06054B50)
            continue;
        const uint64_t record = size - tail.size() + k;
        const uint32_t directory_size = GetLe32(end + 12), directory_at = GetLe32(end + 16);
        if (uint64_t {directory_size} + directory_at > record)
            continue;
        const uint64_t base = record - directory_size - directory_at;
        uint64_t at = base + directory_at;
        for (unsigned e = GetLe16(end + 10); e > 0 && allowance.members > 0 && allowance.bytes > 0; --e) {
            --allowance.members;
            uint8_t h[46];
            if (!ReadAll(source, at, h) || GetLe32(h) != 0x02014B50)
                break;
            const uint16_t flags = GetLe16(h + 8), method = GetLe16(h + 10), name_length = GetLe16(h + 28);
            const uint32_t packed = GetLe32(h + 20);
            const uint64_t local = base + GetLe32(h + 42);
            // The end of a long name: the file's own name is what tells a key file.
            char name[256];
            const size_t n = std::min<size_t>(name_length, sizeof name);
            if (!ReadAll(source, at + 46 + name_length - n, std::span<uint8_t>(reinterpret_cast<uint8_t*>(name), n)))
                break;
            at += 46u + name_length + GetLe16(h + 30) + GetLe16(h + 32);
            if (NamedKeyFile(std::string_view(name, n)))
                return true;
            uint8_t l[30];
            if ((flags & 1) || (method != 0 && method != 8) || !ReadAll(source, local, l) ||
                GetLe32(l) != 0x04034B50)
                continue;
            if (ContentHoldsKey(source, local + 30u + GetLe16(l + 26) + GetLe16(l + 28), packed,
                                method == 8 ? Coding::Deflated : Coding::Stored, depth, allowance))
                return true;
        }
    }
    return false;
}

// The octal number of a tar header field (or the base-256 form of large sizes).
uint64_t TarNumber(const uint8_t* field, size_t width)
{
    uint64_t value = 0;
    if (field[0] & 0x80) {
        for (size_t k = 1; k < width; ++k)
            value = value << 8 | field[k];
        return value;
    }
    for (size_t k = 0; k < width && field[k] >= '0' && field[k] <= '7'; ++k)
        value = value << 3 | (field[k] - '0');
    return value;
}

bool TarHeader(const uint8_t* h)
{
    if (std::memcmp(h + 257, "ustar", 5) != 0)
        return false;
    // The checksum counts the checksum field as blanks.
    uint64_t sum = 0;
    for (size_t k = 0; k < 512; ++k)
        sum += k >= 148 && k < 156 ? ' ' : h[k];
    return sum == TarNumber(h + 148, 8);
}

// A tar archive (POSIX or GNU) holding a key: a member named "server.pem" or whose content holds
// a key. Its bytes are looked at as a file's are anyway; the members are looked at one by one for
// what only a member's start or its whole shows (the HTTPS key file's bytes, an archive).
bool TarHoldsKey(const Source& source, int depth, Allowance& allowance)
{
    uint8_t h[512];
    for (uint64_t at = 0; allowance.members > 0 && allowance.bytes > 0 && ReadAll(source, at, h) && TarHeader(h);) {
        --allowance.members;
        const uint64_t size = TarNumber(h + 124, 12);
        const uint8_t type = h[156];
        if (type == '0' || type == '\0' || type == '7') {
            const size_t n = strnlen(reinterpret_cast<const char*>(h), 100);
            if (NamedKeyFile(std::string_view(reinterpret_cast<const char*>(h), n)))
                return true;
            if (ContentHoldsKey(source, at + 512, size, Coding::Stored, depth, allowance))
                return true;
        }
        if (size > source.Size())
            break;
        at += 512 + (size + 511) / 512 * 512;
    }
    return false;
}

// An archive or compressed file holding a key, looked into to the nesting bound within the
// allowance: gzip by its inflated content, tar by its members, zip by its entries.
bool ArchiveHoldsKey(const Source& source, int depth, Allowance& allowance)
{
    if (allowance.bytes == 0 || allowance.members == 0)
        return false;
    uint8_t head[512];
    const size_t n = source.ReadAt(0, head);
    if (n >= 2 && head[0] == 0x1F && head[1] == 0x8B)
        return ContentHoldsKey(source, 0, source.Size(), Coding::Gzip, depth, allowance);
    if (n == sizeof head && TarHeader(head))
        return TarHoldsKey(source, depth, allowance);
    return ZipHoldsKey(source, depth, allowance);
}

// The places no server sends anything of: the web HMI's configuration folder (its login hashes
// stand for passwords) and the controller's own settings, files and folders alike (board paths).
Places LookAtPlaces()
{
    Places places;
    auto look = [&](std::string_view place, bool file_too) {
        struct stat p {};
        if (stat(Board_Path(place).c_str(), &p) != 0)
            return;
        if (S_ISDIR(p.st_mode))
            places.folders.push_back(p);
        else if (file_too && S_ISREG(p.st_mode))
            places.files.push_back(p);
    };
    for (std::string_view place : kWebConfig)
        look(place, false);
    for (std::string_view place : CONTROLLER_SETTINGS)
        look(place, true);
    return places;
}

// Whether a resolved folder is one of the guarded folders or lies in one: it and the folders
// above it are compared with each by identity (a card may ignore case), in one walk up.
bool InGuardedFolder(std::string folder, const std::vector<struct stat>& guarded)
{
    for (;;) {
        struct stat up {};
        if (!folder.empty() && stat(folder.c_str(), &up) == 0)
            for (const struct stat& f : guarded)
                if (SameFile(up, f))
                    return true;
        const size_t slash = folder.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return false;
        folder.resize(slash);
    }
}

// A file is one of the settings files by identity (a link to one, or another name of the same
// file, is that file), and lies in one of the folders however it was reached: by its resolved
// path, or as another name of a file of theirs (a hard link). `st` is the file's own status.
bool InGuardedPlace(int fd, const struct stat& st)
{
    Places own;
    if (g_batch && !g_batch->places_looked) {
        g_batch->places = LookAtPlaces();
        g_batch->places_looked = true;
    }
    const Places& places = g_batch ? g_batch->places : (own = LookAtPlaces());
    for (const struct stat& f : places.files)
        if (SameFile(f, st))
            return true;
    if (places.folders.empty())
        return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char resolved[4096];
    const ssize_t n = readlink(link, resolved, sizeof resolved - 1);
    const std::string_view path(resolved, n > 0 ? static_cast<size_t>(n) : 0);
    if (const size_t slash = path.rfind('/'); slash != std::string_view::npos) {
        const std::string folder(path.substr(0, slash));
        bool inside = false;
        const auto verdict = [&] { return InGuardedFolder(folder, places.folders); };
        if (!g_batch) {
            inside = verdict();
        } else {
            auto& kept = g_batch->folder_verdicts;
            const auto known = std::find_if(kept.begin(), kept.end(), [&](const auto& v) { return v.first == folder; });
            if (known != kept.end())
                inside = known->second;
            else if (kept.size() < kKeptVerdicts)
                inside = kept.emplace_back(folder, verdict()).second;
            else
                inside = verdict();
        }
        if (inside)
            return true;
    }
    // A file of a folder under another name elsewhere (a hard link).
    if (st.st_nlink < 2)
        return false;
    auto holds = [&](std::string_view folder) {
        DIR* d = opendir(Board_Path(folder).c_str());
        bool same = false;
        for (const dirent* e; d && !same && (e = readdir(d)) != nullptr;) {
            struct stat entry {};
            same = fstatat(dirfd(d), e->d_name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(entry.st_mode) &&
                   SameFile(entry, st);
        }
        if (d)
            closedir(d);
        return same;
    };
    return std::any_of(std::begin(kWebConfig), std::end(kWebConfig), holds) ||
           std::any_of(std::begin(CONTROLLER_SETTINGS), std::end(CONTROLLER_SETTINGS), holds);
}

// FileHoldsPrivateKey on a file whose status is known (`known`: fstat answered). Its start is
// read once, for every check that looks there.
bool HoldsKey(int fd, const struct stat& st, bool known)
{
    if (known && IsTheKeyFile(st))
        return true;
    uint8_t buffer[kScanPiece];
    const ssize_t n = pread(fd, buffer, sizeof buffer, 0);
    const std::span<const uint8_t> start(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    const FileSource file(fd, st, start);
    if (HasKeyStructure(start.first(std::min(start.size(), kHead))) || IsGzippedKeyFile(start) ||
        ScanHoldsKey(file, start))
        return true;
    Allowance allowance;
    return ArchiveHoldsKey(file, 0, allowance);
}

}  // namespace

bool FileHoldsPrivateKey(int fd)
{
    if (fd < 0)
        return false;
    struct stat st {};
    const bool known = fstat(fd, &st) == 0;
    return HoldsKey(fd, st, known);
}

bool FileWithheld(int fd)
{
    if (fd < 0)
        return false;
    struct stat st {};
    const bool known = fstat(fd, &st) == 0;
    return HoldsKey(fd, st, known) || (known && InGuardedPlace(fd, st));
}

bool FileWithheld(int fd, const struct stat& st) { return fd >= 0 && (HoldsKey(fd, st, true) || InGuardedPlace(fd, st)); }

WithheldBatch::WithheldBatch()
{
    // An inner batch leaves the outer one in charge.
    if (!g_batch) {
        kept_ = std::make_unique<Kept>();
        g_batch = kept_.get();
    }
}

WithheldBatch::~WithheldBatch()
{
    if (kept_)
        g_batch = nullptr;
}
