// FXP: the programming tool's file commands (make, change and remove directories, store,
// retrieve, list, delete, rename) on drives A:, B: and Z:, handed over by programming commands
// 28-30 and worked off once per main-loop pass through the file-system API. A 2,048-byte ring
// decouples the data packets from the file.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/fx_api.h"
#include "core/hdisk_cf.h"
#include "core/plc_regs.h"

FxpInterfaceState FxpInterface;
FX_MEDIA* Cf_Media_ptr = &Cf_Media;
char FxpFileName[FX_NAME_MAX + 1];
uint8_t FxpFlushF = 0;
uint8_t FileWriteCompleteF = 0;
uint8_t FxpCommandPrvF = 0;

namespace {

constexpr uint16_t kRing = sizeof FxpInterface.ring;
constexpr size_t kArgMax = 256;
// A file read fills the ring only when at least this much of it is free.
constexpr uint16_t kReadRoom = 1024;
// FileX's "no more space", which the file-system API reports as an access error with ENOSPC.
constexpr uint32_t kNoSpace = 10;

FxpInterfaceState& I = FxpInterface;

// The FXP current directory of each drive, always whole: "X:/" and the levels, each followed
// by "/". It is FXP's own: the drives' media records keep the current directories their other
// users set.
FX_LOCAL_PATH fxp_dir[3];
FX_FILE fxp_file;
char fxp_stored[FX_NAME_MAX + 1];  // whole name of the file being stored, deleted when abandoned
uint8_t fxp_read_error = 0;
uint8_t fxp_write_error = 0;
char fxp_args[3][kArgMax + 1];

// The listing: its own media record (so the manager's listings on the same drive do not close
// its directory stream), the one name listed for a file, and the line that did not fit yet.
FX_MEDIA list_media;
char list_only[FX_NAME_MAX + 1];
bool list_started = false;
std::string list_line;

constexpr char kLetters[3] = {'A', 'B', 'Z'};
FX_MEDIA* const kMedia[3] = {&Cf_Media, &Cf_Media2, &Cf_Media3};

int DriveIndex() { return Cf_Media_ptr == &Cf_Media2 ? 1 : Cf_Media_ptr == &Cf_Media3 ? 2 : 0; }

int DriveOfLetter(char c)
{
    switch (std::toupper(static_cast<unsigned char>(c))) {
    case 'A': return 0;
    case 'B': return 1;
    case 'Z': return 2;
    default: return -1;
    }
}

bool IsSep(char c) { return c == '/' || c == '\\'; }

void SetRoot(int d) { std::snprintf(fxp_dir[d].path, sizeof fxp_dir[d].path, "%c:/", kLetters[d]); }

// ---- the ring -------------------------------------------------------------------------------

uint16_t RingFree() { return static_cast<uint16_t>(kRing - I.count); }

void RingReset()
{
    I.wr = I.rd = 0;
    I.count = 0;
    I.end = 0;
}

void RingPut(const uint8_t* data, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        I.ring[I.wr] = data[i];
        I.wr = static_cast<uint16_t>((I.wr + 1) % kRing);
    }
    I.count = static_cast<int16_t>(I.count + n);
}

uint32_t RingGet(uint8_t* out, uint32_t limit)
{
    const uint32_t n = std::min<uint32_t>(limit, static_cast<uint32_t>(I.count));
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = I.ring[I.rd];
        I.rd = static_cast<uint16_t>((I.rd + 1) % kRing);
    }
    I.count = static_cast<int16_t>(I.count - n);
    return n;
}

// ---- names ----------------------------------------------------------------------------------

// The levels of a path taken from the drive's FXP directory (or from the root for a path that
// begins with a separator or a drive letter), "." and ".." worked off. False when the path names
// another drive, or ".." would climb above the drive's root.
bool Levels(int d, const char* path, std::vector<std::string>& out)
{
    out.clear();
    const char* p = path;
    if (std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
        if (DriveOfLetter(p[0]) != d)
            return false;
        p += 2;
    } else if (!IsSep(p[0])) {
        if (!Levels(d, fxp_dir[d].path, out))
            return false;
    }
    std::string part;
    for (const char* c = p;; ++c) {
        if (*c && !IsSep(*c)) {
            part += *c;
            continue;
        }
        if (part == "..") {
            if (out.empty())
                return false;
            out.pop_back();
        } else if (!part.empty() && part != ".") {
            out.push_back(part);
        }
        part.clear();
        if (!*c)
            break;
    }
    return true;
}

// "X:/L1/L2" of the first n levels ("X:/" for none).
std::string Whole(int d, const std::vector<std::string>& levels, size_t n)
{
    std::string s = {kLetters[d], ':'};
    for (size_t i = 0; i < n; ++i)
        s += "/" + levels[i];
    return n == 0 ? s + "/" : s;
}

std::string Whole(int d, const std::vector<std::string>& levels) { return Whole(d, levels, levels.size()); }

// Path kinds of a resolution.
enum Kind : char { KIND_FILE = 'F', KIND_DIR = 'D', KIND_ROOT = 'R', KIND_PLAIN = 'P', KIND_INVALID = 'I' };

struct Resolution {
    bool ok;
    Kind kind;
    std::string dir;   // whole directory
    std::string name;  // whole name of the file or directory named ("" for none)
};

// The directory part, base name and extension of a path; the file name is the base name, a dot
// and the extension. A FAT medium drops the dot of an empty extension, so the name is kept
// without it here: the same file on the board and on the simulated media.
Resolution FxpResolvePath(int d, const char* path, bool listing)
{
    Resolution r {false, KIND_INVALID, "", ""};
    char dir[FX_NAME_MAX + 1], base[256], ext[15];
    // A lone drive letter names that drive's root.
    std::string whole = path;
    if (whole.size() == 2 && whole[1] == ':')
        whole += "\\";
    if (CF_PathParse(dir, base, ext, whole.c_str()) != CF_OK)
        return r;
    std::snprintf(FxpFileName, sizeof FxpFileName, "%s%s%s", base, ext[0] ? "." : "", ext);
    const bool root = (dir[0] && IsSep(dir[0]) && !dir[1]) ||
                      (std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':' && !dir[2]);
    std::vector<std::string> levels;
    if (!dir[0] && !Levels(d, fxp_dir[d].path, levels))
        return r;
    if (dir[0] && !Levels(d, root ? "/" : dir, levels))
        return r;
    r.dir = Whole(d, levels);
    r.kind = !dir[0] ? KIND_PLAIN : root ? KIND_ROOT : KIND_DIR;
    if (!base[0] && !ext[0]) {
        r.ok = listing;
        return r;
    }
    if (!std::strcmp(base, ".") || !std::strcmp(base, "..")) {
        // A name that is itself a level: only a listing takes it, as the directory it names.
        if (!listing || !Levels(d, (r.dir + "/" + base).c_str(), levels))
            return r;
        r.dir = Whole(d, levels);
        r.ok = true;
        return r;
    }
    r.name = r.dir + (r.dir.back() == '/' ? "" : "/") + FxpFileName;
    r.ok = true;
    return r;
}

// FX_NOT_A_FILE for a directory, FX_SUCCESS for a file, FX_INVALID_PATH when nothing is there.
uint32_t WhatIs(const std::string& name)
{
    uint32_t attributes = 0;
    return _fxe_file_attributes_read(Cf_Media_ptr, name.c_str(), &attributes);
}

bool Exists(const std::string& name)
{
    const uint32_t s = WhatIs(name);
    return s == FX_SUCCESS || s == FX_NOT_A_FILE;
}

uint32_t WithNoSpace(uint32_t status) { return status == FX_ACCESS_ERROR && errno == ENOSPC ? kNoSpace : status; }

// ---- the state ------------------------------------------------------------------------------

void ListingReset()
{
    list_started = false;
    list_line.clear();
    list_only[0] = 0;
    if (list_media.listing) {
        closedir(list_media.listing);
        list_media.listing = nullptr;
    }
}

// Pending, done, transfer state and the listing cleared.
void StateReset()
{
    I.pending = I.done = 0;
    I.state = FXP_NONE;
    ListingReset();
}

// An unfinished transfer is given up: its file closed, a file being stored deleted.
void Abandon()
{
    _fxe_file_close(&fxp_file);
    if (I.state == FXP_STORING || I.state == FXP_STORED)
        _fxe_file_delete(Cf_Media_ptr, fxp_stored);
    fxp_stored[0] = 0;
    I.state = FXP_NONE;
}

// ---- verbs ----------------------------------------------------------------------------------

int16_t Mkd(int d, const char* path)
{
    std::vector<std::string> levels;
    if (!path[0] || (IsSep(path[0]) && !path[1]))
        return 550;
    if (!Levels(d, path, levels) || levels.empty())
        return 550;
    for (size_t n = 1; n <= levels.size(); ++n) {
        const uint32_t s = WithNoSpace(_fxe_directory_create(Cf_Media_ptr, Whole(d, levels, n).c_str()));
        if (s == FX_SUCCESS) {
            FxpFlushF = 1;
            continue;
        }
        if (s == FX_ALREADY_CREATED && WhatIs(Whole(d, levels, n)) == FX_NOT_A_FILE)
            continue;
        if (s == kNoSpace)
            return 452;
        return s == FX_INVALID_PATH || s == FX_INVALID_NAME || s == FX_NOT_FOUND ? 550 : 611;
    }
    return 257;
}

int16_t Cwd(int d, const char* path)
{
    if (!path[0])
        return 611;
    std::vector<std::string> levels;
    if (!(IsSep(path[0]) && !path[1]) && !Levels(d, path, levels))
        return 550;
    const std::string whole = Whole(d, levels);
    const uint32_t s = levels.empty() ? FX_SUCCESS : _fxe_directory_name_test(Cf_Media_ptr, whole.c_str());
    if (s == FX_SUCCESS) {
        std::snprintf(fxp_dir[d].path, sizeof fxp_dir[d].path, "%s%s", whole.c_str(), levels.empty() ? "" : "/");
        return 250;
    }
    return s == FX_NOT_FOUND || s == FX_NOT_DIRECTORY || s == FX_INVALID_PATH || s == FX_INVALID_NAME ? 550 : 611;
}

int16_t Stor(int d, const char* name)
{
    const Resolution r = FxpResolvePath(d, name, false);
    if (!r.ok || r.name.empty())
        return 501;
    // The file API creates over an existing file; a store never replaces one.
    if (Exists(r.name))
        return 614;
    uint32_t s = WithNoSpace(_fxe_file_create(Cf_Media_ptr, r.name.c_str()));
    if (s != FX_SUCCESS)
        return s == kNoSpace ? 452 : s == FX_INVALID_PATH || s == FX_INVALID_NAME ? 501 : 611;
    fxp_file = {};
    s = _fxe_file_open(Cf_Media_ptr, &fxp_file, r.name.c_str(), 1);
    if (s != FX_SUCCESS) {
        _fxe_file_delete(Cf_Media_ptr, r.name.c_str());
        return s == FX_NOT_FOUND || s == FX_NOT_A_FILE ? 550 : s == FX_ACCESS_ERROR ? 450 : 611;
    }
    std::snprintf(fxp_stored, sizeof fxp_stored, "%s", r.name.c_str());
    FileWriteCompleteF = 0;
    fxp_write_error = 0;
    I.state = FXP_STORING;
    return 150;
}

int16_t Retr(int d, const char* name)
{
    const Resolution r = FxpResolvePath(d, name, false);
    if (!r.ok || r.name.empty())
        return 501;
    const uint32_t what = WhatIs(r.name);
    if (what == FX_NOT_A_FILE)
        return 450;
    if (what == FX_INVALID_PATH)
        return 550;
    fxp_file = {};
    const uint32_t s = _fxe_file_open(Cf_Media_ptr, &fxp_file, r.name.c_str(), 0);
    if (s != FX_SUCCESS)
        return s == FX_NOT_FOUND || s == FX_ACCESS_ERROR ? 550 : s == FX_NOT_A_FILE ? 450 : 611;
    I.value = static_cast<int32_t>(fxp_file.size_at_open);
    fxp_read_error = 0;
    I.state = FXP_READING;
    return 619;
}

int16_t Cdup(int d)
{
    std::vector<std::string> levels;
    if (!Levels(d, fxp_dir[d].path, levels))
        return 616;
    if (levels.empty())
        return 618;
    levels.pop_back();
    const std::string whole = Whole(d, levels);
    std::snprintf(fxp_dir[d].path, sizeof fxp_dir[d].path, "%s%s", whole.c_str(), levels.empty() ? "" : "/");
    return 200;
}

int16_t Rnfr(int d, const char* old_name, const char* new_name)
{
    if (!new_name[0])
        return 501;
    const Resolution from = FxpResolvePath(d, old_name, false);
    if (!from.ok || from.name.empty())
        return 501;
    const Resolution to = FxpResolvePath(d, new_name, false);
    if (!to.ok || to.name.empty())
        return 501;
    const uint32_t what = WhatIs(from.name);
    if (what == FX_INVALID_PATH)
        return 550;
    if (Exists(to.name))
        return 614;
    const uint32_t s = what == FX_NOT_A_FILE
                           ? _fxe_directory_rename(Cf_Media_ptr, from.name.c_str(), to.name.c_str())
                           : _fxe_file_rename(Cf_Media_ptr, from.name.c_str(), to.name.c_str());
    switch (s) {
    case FX_SUCCESS: FxpFlushF = 1; return 200;
    case FX_NOT_FOUND:
    case FX_ACCESS_ERROR: return 550;
    case FX_NOT_A_FILE:
    case FX_INVALID_NAME:
    case FX_NOT_DIRECTORY: return 501;
    case FX_ALREADY_CREATED: return 614;
    default: return 611;
    }
}

int16_t Dele(int d, const char* name)
{
    const Resolution r = FxpResolvePath(d, name, false);
    if (!r.ok || r.name.empty())
        return 501;
    switch (_fxe_file_delete(Cf_Media_ptr, r.name.c_str())) {
    case FX_SUCCESS: FxpFlushF = 1; return 250;
    case FX_NOT_FOUND:
    case FX_ACCESS_ERROR: return 550;
    case FX_NOT_A_FILE: return 501;
    default: return 611;
    }
}

int16_t Rmd(int d, const char* path)
{
    std::vector<std::string> current, levels;
    if (!Levels(d, fxp_dir[d].path, current) || !Levels(d, path, levels))
        return 501;
    // The current directory, or the root, stays.
    if (levels == current || levels.empty())
        return 501;
    const std::string whole = Whole(d, levels);
    const uint32_t what = WhatIs(whole);
    if (what != FX_NOT_A_FILE)
        return 550;
    switch (_fxe_directory_delete(Cf_Media_ptr, whole.c_str())) {
    case FX_SUCCESS: FxpFlushF = 1; return 250;
    case FX_NOT_FOUND:
    case FX_NOT_DIRECTORY: return 550;
    case FX_INVALID_NAME:
    case FX_INVALID_PATH: return 501;
    case FX_DIR_NOT_EMPTY: return 617;
    default: return 611;
    }
}

// "07" for 7: at least two digits.
std::string FxpIntAscii(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02u", value);
    return text;
}

// The next entry of the listing as its line; false at the end (or an error of the search).
bool NextLine(std::string& line)
{
    for (;;) {
        char name[FX_NAME_MAX + 1] = {};
        uint32_t attr = 0, size = 0, year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
        const uint32_t s = list_started ? _fxe_directory_next_full_entry_find(&list_media, name, &attr, &size, &year,
                                                                              &month, &day, &hour, &minute, &second)
                                        : _fxe_directory_first_full_entry_find(&list_media, name, &attr, &size, &year,
                                                                               &month, &day, &hour, &minute, &second);
        list_started = true;
        if (s != FX_SUCCESS)
            return false;
        if (!std::strcmp(name, ".") || !std::strcmp(name, ".."))
            continue;
        if (list_only[0] && strcasecmp(name, list_only) != 0)
            continue;
        const char type = (attr & FX_VOLUME) ? 'V' : (attr & FX_DIRECTORY) ? 'D' : 'F';
        // A FAT directory entry carries no size for a directory; Linux shows its own blocks.
        if (type != 'F')
            size = 0;
        line = std::string(1, type) + " " + name + " " + std::to_string(size) + " " + FxpIntAscii(hour) + ":" +
               FxpIntAscii(minute) + ":" + FxpIntAscii(second) + " ";
        std::string date = FxpIntAscii(day) + "/" + FxpIntAscii(month) + "/" + FxpIntAscii(year % 100);
        line += date.substr(0, 8) + " ";
        line += (attr & FX_READ_ONLY) ? 'R' : 'r';
        line += (attr & FX_SYSTEM) ? 'S' : 's';
        line += (attr & 0x02) ? 'H' : 'h';  // hidden
        line += "\r\n";
        return true;
    }
}

int16_t List(int d, const char* path)
{
    std::string dir = fxp_dir[d].path;
    if (path[0]) {
        const Resolution r = FxpResolvePath(d, path, true);
        if (!r.ok)
            return 550;
        dir = r.dir;
        if (!r.name.empty()) {
            const uint32_t what = WhatIs(r.name);
            if (what == FX_NOT_A_FILE)
                dir = r.name;
            else if (what == FX_SUCCESS)
                std::snprintf(list_only, sizeof list_only, "%s", FxpFileName);
            else
                return 550;
        }
    }
    if (dir.back() != '/')
        dir += "/";
    if (_fxe_directory_name_test(Cf_Media_ptr, dir.c_str()) != FX_SUCCESS)
        return 550;
    list_media = {};
    list_media.drive = static_cast<uint32_t>(d);
    _fxe_directory_local_path_set(&list_media, nullptr, dir.c_str());
    // The counting pass: the size of the whole listing text is the reply's value.
    uint32_t total = 0;
    for (std::string line; NextLine(line);)
        total += static_cast<uint32_t>(line.size());
    list_started = false;
    I.value = static_cast<int32_t>(total);
    I.state = FXP_LISTING;
    return 619;
}

// Up to three blank-separated arguments of at most 256 characters; a double quote at the start
// of one runs it to the next double quote. The count found.
int SplitArgs(const char* text)
{
    for (auto& a : fxp_args)
        a[0] = 0;
    int n = 0;
    const char* p = text;
    while (n < 3) {
        while (*p == ' ')
            ++p;
        if (!*p)
            break;
        const bool quoted = *p == '"';
        if (quoted)
            ++p;
        size_t len = 0;
        while (*p && (quoted ? *p != '"' : *p != ' ')) {
            if (len < kArgMax)
                fxp_args[n][len++] = *p;
            ++p;
        }
        fxp_args[n][len] = 0;
        if (quoted && *p == '"')
            ++p;
        ++n;
    }
    return n;
}

int16_t RunCommand()
{
    SplitArgs(I.text);
    if (!fxp_args[0][0])
        return 500;
    for (char* c = fxp_args[0]; *c; ++c)
        *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    for (int i = 1; i < 3; ++i) {
        char* a = fxp_args[i];
        if (std::isalpha(static_cast<unsigned char>(a[0])) && a[1] == ':' && DriveOfLetter(a[0]) >= 0)
            Cf_Media_ptr = kMedia[DriveOfLetter(a[0])];
        for (char* c = a; *c; ++c)
            *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    }
    const int d = DriveIndex();
    const bool usable = d == 2 || fxp_args[1][0] == 'Z' || Cf_Media_ptr->total_blocks != 0 || SR(175) == 652;
    if (!usable)
        return 611;
    Abandon();
    RingReset();
    ListingReset();
    const char* verb = fxp_args[0];
    const char* a1 = fxp_args[1];
    if (!std::strcmp(verb, "mkd"))
        return Mkd(d, a1);
    if (!std::strcmp(verb, "cwd"))
        return Cwd(d, a1);
    if (!std::strcmp(verb, "stor"))
        return Stor(d, a1);
    if (!std::strcmp(verb, "retr"))
        return Retr(d, a1);
    if (!std::strcmp(verb, "cdup"))
        return Cdup(d);
    if (!std::strcmp(verb, "rnfr"))
        return Rnfr(d, a1, fxp_args[2]);
    if (!std::strcmp(verb, "dele"))
        return Dele(d, a1);
    if (!std::strcmp(verb, "rmd"))
        return Rmd(d, a1);
    if (!std::strcmp(verb, "list"))
        return List(d, a1);
    return 500;
}

// ---- transfers --------------------------------------------------------------------------------

void FxpReadFile()
{
    if (I.end || RingFree() < kReadRoom)
        return;
    static uint8_t buffer[kRing];
    uint32_t n = 0;
    const uint32_t s = _fxe_file_read(&fxp_file, buffer, RingFree(), &n);
    if (s == FX_SUCCESS && n > 0) {
        RingPut(buffer, n);
        return;
    }
    _fxe_file_close(&fxp_file);
    if (s == FX_SUCCESS || s == FX_END_OF_FILE) {
        I.end = 1;
        return;
    }
    fxp_read_error = 1;
    RingReset();
    StateReset();
}

void FxpWriteFile()
{
    static uint8_t buffer[kRing];
    const uint32_t n = RingGet(buffer, kRing);
    if (n > 0 && _fxe_file_write(&fxp_file, buffer, n) != FX_SUCCESS) {
        fxp_write_error = 1;
        _fxe_file_close(&fxp_file);
        _fxe_file_delete(Cf_Media_ptr, fxp_stored);
        fxp_stored[0] = 0;
        RingReset();
        StateReset();
        return;
    }
    if (I.end && I.count == 0) {
        FxpFlushF = 1;
        I.state = FXP_STORED;
    }
}

// One listing step: as many whole lines as the ring takes; a line that does not fit waits.
void FxpReadInfo()
{
    if (I.end)
        return;
    for (;;) {
        if (list_line.empty() && !NextLine(list_line)) {
            I.end = 1;
            return;
        }
        if (list_line.size() > RingFree())
            return;
        RingPut(reinterpret_cast<const uint8_t*>(list_line.data()), static_cast<uint32_t>(list_line.size()));
        list_line.clear();
    }
}

void ServeTransfer()
{
    switch (I.state) {
    case FXP_READING: FxpReadFile(); break;
    case FXP_STORING:
        FileWriteCompleteF = 0;
        FxpWriteFile();
        break;
    case FXP_STORED:
        _fxe_file_close(&fxp_file);
        fxp_stored[0] = 0;
        RingReset();
        I.state = FXP_NONE;
        break;
    case FXP_LISTING: FxpReadInfo(); break;
    default:
        if (FxpFlushF) {
            FxpFlushF = 0;
            _fxe_media_flush();
            FileWriteCompleteF = 1;
        }
        break;
    }
}

}  // namespace

void Fxp_Initialise()
{
    _fxe_file_close(&fxp_file);
    std::memset(&FxpInterface, 0, sizeof FxpInterface);
    ListingReset();
    Cf_Media_ptr = &Cf_Media;
    for (int d = 0; d < 3; ++d)
        SetRoot(d);
    fxp_read_error = fxp_write_error = 0;
    fxp_stored[0] = 0;
    FxpCommandPrvF = 0;
}

int Fxp_DoParseCommand(const char* text, int32_t* value_out)
{
    if (FxpCommandPrvF) {
        FxpCommandPrvF = 0;
        return 612;
    }
    if (text) {
        if (I.pending || I.done) {
            FxpCommandPrvF = 1;
            return -1;
        }
        I.reply = 651;
        std::snprintf(I.text, sizeof I.text, "%s", text);
        I.pending = 1;
        return -1;
    }
    if (!I.pending)
        return 615;
    if (!I.done)
        return -1;
    I.pending = 0;
    if (I.reply == 619 && value_out)
        *value_out = I.value;
    return I.reply;
}

int Fxp_DoWriteData(const uint8_t* data, uint32_t length)
{
    const bool storing = I.state == FXP_STORING || I.state == FXP_STORED;
    if (length == 0) {
        I.end = 1;
        if (FileWriteCompleteF == 1)
            return 651;
        // Nothing being stored (none begun, or ended by a write error): there is nothing to
        // wait for.
        if (!storing && !FxpFlushF) {
            fxp_write_error = 0;
            return 611;
        }
        return -1;
    }
    if (RingFree() < length) {
        if (fxp_write_error || !storing) {
            fxp_write_error = 0;
            return 611;
        }
        return -1;
    }
    RingPut(data, length);
    return 651;
}

int Fxp_DoReadData(uint8_t* buffer, uint32_t limit, uint32_t* count)
{
    *count = 0;
    switch (I.state) {
    case FXP_READ_DONE:
    case FXP_LIST_DONE:
        RingReset();
        I.state = FXP_NONE;
        return 651;
    case FXP_READING:
    case FXP_LISTING:
        *count = RingGet(buffer, limit);
        if (*count > 0)
            return 651;
        if (I.end) {
            I.state = I.state == FXP_READING ? FXP_READ_DONE : FXP_LIST_DONE;
            return -1;
        }
        if (fxp_read_error) {
            fxp_read_error = 0;
            return 611;
        }
        return -1;
    default:
        fxp_read_error = 0;
        return 653;
    }
}

void FxpMain(int)
{
    if (!I.pending || I.done) {
        if (!I.pending && I.done)
            I.done = 0;
        ServeTransfer();
        return;
    }
    I.reply = RunCommand();
    I.done = 1;
}
