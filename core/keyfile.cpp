#include "core/keyfile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <span>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "board/board.h"
#include "core/inflate.h"
#include "core/util.h"

namespace {

// Text markers of keys, wherever they stand: every PEM private key ("PRIVATE KEY", "RSA PRIVATE
// KEY", "EC PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "OPENSSH PRIVATE KEY", ...) has its BEGIN
// line end in the first; an armoured PGP secret key begins with the second.
constexpr const char* kMarkers[] = {"PRIVATE KEY-----", "BEGIN PGP PRIVATE KEY BLOCK"};
constexpr size_t kLongestMarker = 27;

// Folders of the web HMI's own configuration (its password hashes among them), on the card.
constexpr const char* kWebConfig[] = {"/mnt/USB0/tarVI/config", "/mnt/USB0/b5TQX/config"};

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
constexpr size_t kScanPiece = 65536;  // a file is read in pieces of this size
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
            if (*p == 0x30 && MayStartKey(p, end) && DerKeyAt(p, end, true))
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

// The HTTPS key file itself, by identity: under any other name (a hard link) it is the same file.
bool IsTheKeyFile(const struct stat& st)
{
    struct stat key {};
    return stat(Board_Path("/mnt/USB0/server.pem").c_str(), &key) == 0 && SameFile(st, key);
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

    // Once the inflater has stopped: whether what came out is a key. A stream cut short counts as
    // the key file when all it gave is the key file's start.
    bool Key(bool whole)
    {
        if (key_ || keys_.Finish())
            return true;
        if (head_size_ < kHead && HasKeyStructure(std::span<const uint8_t>(head_, head_size_)))
            return true;
        return same_ && total_ > 0 && key_size_ > 0 && (whole ? total_ == key_size_ : total_ <= key_size_);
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

// Reads a file, or a span of it, without moving its position.
class FileInput final : public InflateInput {
public:
    explicit FileInput(int fd, off_t from = 0, uint64_t length = UINT64_MAX) : fd_(fd), at_(from), left_(length) {}
    size_t Read(std::span<uint8_t> buffer) override
    {
        const ssize_t n = pread(fd_, buffer.data(), std::min<uint64_t>(buffer.size(), left_), at_);
        if (n <= 0)
            return 0;
        at_ += n;
        left_ -= static_cast<uint64_t>(n);
        return static_cast<size_t>(n);
    }

private:
    int fd_;
    off_t at_;
    uint64_t left_;
};

// The whole file as it is: key markers anywhere, DER key structures wherever they start. The
// caller has read its start into `buffer` (`first` bytes of it); a read that did not fill the
// buffer met the file's end, so only a full one is followed by further reads.
bool ScanHoldsKey(int fd, std::span<uint8_t, kScanPiece> buffer, size_t first)
{
    KeyScan scan;
    if (!scan.Take(std::span<const uint8_t>(buffer.data(), first)))
        return true;
    if (first == buffer.size()) {
        FileInput input(fd, static_cast<off_t>(first));
        for (size_t n; (n = input.Read(buffer)) > 0;)
            if (!scan.Take(std::span<const uint8_t>(buffer.data(), n)))
                return true;
    }
    return scan.Finish();
}

// A gzip stream (of one or more members) whose inflated content holds a key or is the HTTPS key
// file. A stream that inflates past the cap is judged by its first 8 MiB: no key file comes
// near that size, a key put behind that much filler is the work of someone who had the key
// already, and the built-in server looks in the main loop's pass, which a compression bomb
// must not hold for long (64 MiB took about half a second here). A stream that is malformed
// or cut short is judged by what it gave before the fault: a key's markers and structure stand
// at its start, so a cut copy of a key is still found. Withholding every gzip file that can not
// be inflated whole would refuse the large or damaged archives users keep on the card.
bool GzipHoldsKey(int fd)
{
    constexpr uint64_t kCap = uint64_t {8} << 20;
    uint8_t magic[2];
    if (pread(fd, magic, sizeof magic, 0) != 2 || magic[0] != 0x1F || magic[1] != 0x8B)
        return false;
    FileInput input(fd);
    InflatedKeyScan scan;
    const InflateResult result = Gunzip(input, scan, kCap);
    return scan.Key(result == InflateResult::Done);
}

// A zip archive holding a key: an entry named "server.pem" in any folder, or one whose content,
// stored or deflated, is a key or the HTTPS key file. The entries are found through the central
// directory (a streamed archive's local headers may carry no sizes); the same cap as for gzip
// bounds what is inflated over all entries. An encrypted entry shows nothing to look at.
bool ZipHoldsKey(int fd)
{
    constexpr size_t kTail = 22 + 65535;  // the end record and the longest archive comment
    constexpr unsigned kMostEntries = 4096;
    uint8_t magic[4];
    struct stat st {};
    if (pread(fd, magic, sizeof magic, 0) != 4 || GetLe32(magic) != 0x04034B50 || fstat(fd, &st) != 0 ||
        st.st_size < 22)
        return false;
    const auto size = static_cast<uint64_t>(st.st_size);
    const size_t tail_size = static_cast<size_t>(std::min<uint64_t>(size, kTail));
    std::vector<uint8_t> kept(tail_size);
    const uint8_t* tail = kept.data();
    if (pread(fd, kept.data(), tail_size, static_cast<off_t>(size - tail_size)) != static_cast<ssize_t>(tail_size))
        return false;
    const uint8_t* end_record = nullptr;
    for (size_t k = tail_size - 22 + 1; k-- > 0 && !end_record;)
        if (GetLe32(tail + k) == 0x06054B50)
            end_record = tail + k;
    if (!end_record)
        return false;
    const unsigned entries = GetLe16(end_record + 10);
    uint64_t at = GetLe32(end_record + 16);
    uint64_t budget = uint64_t {8} << 20;
    for (unsigned e = 0; e < entries && e < kMostEntries && budget > 0; ++e) {
        uint8_t h[46];
        char name[256];
        if (pread(fd, h, sizeof h, static_cast<off_t>(at)) != sizeof h || GetLe32(h) != 0x02014B50)
            return false;
        const uint16_t flags = GetLe16(h + 8), method = GetLe16(h + 10), name_length = GetLe16(h + 28);
        const uint32_t packed = GetLe32(h + 20), local = GetLe32(h + 42);
        const size_t n = std::min<size_t>(name_length, sizeof name - 1);
        if (pread(fd, name, n, static_cast<off_t>(at + 46)) != static_cast<ssize_t>(n))
            return false;
        name[n] = '\0';
        at += 46u + name_length + GetLe16(h + 30) + GetLe16(h + 32);
        const char* base = std::strrchr(name, '/');
        if (strcasecmp(base ? base + 1 : name, "server.pem") == 0)
            return true;
        uint8_t l[30];
        if ((flags & 1) || (method != 0 && method != 8) || pread(fd, l, sizeof l, local) != sizeof l ||
            GetLe32(l) != 0x04034B50)
            continue;
        FileInput input(fd, static_cast<off_t>(local + 30u + GetLe16(l + 26) + GetLe16(l + 28)), packed);
        InflatedKeyScan scan;
        InflateResult result = InflateResult::Done;
        if (method == 8) {
            result = Inflate(input, scan, budget);
        } else {
            uint8_t buffer[16384];
            uint64_t left = std::min<uint64_t>(packed, budget);
            while (left > 0) {
                const size_t got = input.Read(std::span<uint8_t>(buffer, std::min<uint64_t>(sizeof buffer, left)));
                if (got == 0 || !scan.Take(std::span<const uint8_t>(buffer, got)))
                    break;
                left -= got;
            }
        }
        if (scan.Key(result == InflateResult::Done))
            return true;
        budget -= std::min(budget, scan.taken());
    }
    return false;
}

// The path the system gives an open file or folder (its own name for it, whatever name it was
// opened by: one folder has one such path); empty when it gives none.
std::string OpenPath(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t n = readlink(link, path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// A file inside the web HMI's configuration folder, however it was reached: the folder's path as
// the system names it starts the file's (a card may ignore case; the system's name for a folder
// is the same whichever spelling opened it). `st` is the file's own.
bool InWebConfig(int fd, const struct stat& st)
{
    const std::string resolved = OpenPath(fd);
    if (resolved.empty())
        return false;
    for (const char* folder : kWebConfig) {
        const int dir = open(Board_Path(folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            continue;
        const std::string config = OpenPath(dir);
        close(dir);
        if (!config.empty() && resolved.size() > config.size() && resolved.compare(0, config.size(), config) == 0 &&
            (resolved[config.size()] == '/' || config == "/"))
            return true;
    }
    // A file of the folder under another name elsewhere on the card (a hard link).
    if (st.st_nlink < 2)
        return false;
    for (const char* folder : kWebConfig) {
        DIR* d = opendir(Board_Path(folder).c_str());
        bool same = false;
        for (const dirent* e; d && !same && (e = readdir(d)) != nullptr;) {
            struct stat entry {};
            same = fstatat(dirfd(d), e->d_name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(entry.st_mode) &&
                   SameFile(entry, st);
        }
        if (d)
            closedir(d);
        if (same)
            return true;
    }
    return false;
}

// FileHoldsPrivateKey on a file whose status is known (`known`: fstat answered). Its start is
// read once, for every check that looks there.
bool HoldsKey(int fd, const struct stat& st, bool known)
{
    if (known && IsTheKeyFile(st))
        return true;
    uint8_t buffer[kScanPiece];
    const ssize_t n = pread(fd, buffer, sizeof buffer, 0);
    const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    const std::span<const uint8_t> first(buffer, got);
    // The archives' own checks look further only for a file that starts as one (told before the
    // scan reads the rest of a long file into the buffer).
    const bool gzip = got >= 2 && buffer[0] == 0x1F && buffer[1] == 0x8B;
    const bool zip = got >= 4 && GetLe32(buffer) == 0x04034B50;
    return HasKeyStructure(first.first(std::min(got, kHead))) || IsGzippedKeyFile(first) ||
           ScanHoldsKey(fd, std::span<uint8_t, kScanPiece>(buffer), got) || (gzip && GzipHoldsKey(fd)) ||
           (zip && ZipHoldsKey(fd));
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
    return HoldsKey(fd, st, known) || InWebConfig(fd, st);
}
