/*
 * Gives drive-letter file access on top of FileX and turns every result into a removable-media
 * status code, which Status also stores in CfStatus. Names are split into directory, base and
 * extension by DOS rules, and the letter picks the media record. A listing keeps all its state in
 * the caller's CfDirEntry. ListFirst saves the media's current directory and sets the listed one,
 * Scan steps to the next entry that matches, and the directory is restored when entries run out or
 * CF_GetDone is called. Removal, pattern deletion and pattern copy are built on listings.
 * Request-area handles map 32-bit words onto registered buffers and check every bound.
 */
#include "core/hdisk_cf.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "ladder/file.h"

// Indexed by FileX value, and each entry is the status code CfDecode gives for that value; the one
// -1 entry is CF_EOF.
const int16_t CfStatusTable[37] = {
    0,  5,  5,  5,  66, 73, 77, 73, 92, -1, 92, 81, 86, 66, 66, 81, 92, 2, 86,
    86, 86, 86, 86, 86, 86, 86, 5,  5,  5,  5,  5,  5,  5,  5,  5,  92, 86,
};
uint32_t CfResult = 0;
int16_t CfStatus = CF_NO_MEDIUM;
int CfState = 0;

namespace {

// One frame of the recursive removal. The directory path is kept beside its listing, so a nested
// call does not overwrite the parent's entry.
struct CfTreeLevel {
    CfDirEntry entry;
    char path[FX_NAME_MAX + 1];
};
// A static stack, not locals: CfRemoveTree refuses to go deeper than 16 levels, so these frames
// are enough.
CfTreeLevel CfTree[16];
int CfTreeDepth = 0;
FX_LOCAL_PATH g_change_dir;  // current directories set by CF_ChangeDir

// Every exit of the public calls passes through here, so CfStatus always matches the value
// returned.
int16_t Status(int16_t s)
{
    CfStatus = s;
    return s;
}

int16_t Decoded(const FX_MEDIA* media, uint32_t fx) { return Status(CfDecode(media, fx)); }

// Any drive number other than 1 or 2, negative ones included, selects A:'s record.
FX_MEDIA* MediaOf(int drive) { return drive == 1 ? &Cf_Media2 : drive == 2 ? &Cf_Media3 : &Cf_Media; }

}  // namespace

FX_MEDIA* CfDriveChk(const char* name)
{
    if (!name)
        return nullptr;
    // Only a letter followed by a colon counts as a drive prefix. "B:" and "Z:" pick the other
    // records, and any other letter, "C:" included, falls back to A:.
    if (std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
        if (c == 'B')
            return &Cf_Media2;
        if (c == 'Z')
            return &Cf_Media3;
    }
    return &Cf_Media;
}

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool HasWildcard(const char* s) { return std::strpbrk(s, "*?") != nullptr; }

// dst must hold max + 1 bytes, because the terminator is written at index n.
void CopyCut(char* dst, const char* src, size_t max)
{
    const size_t n = std::min(std::strlen(src), max);
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// A name inside a directory part as CF_PathParse gives it.
std::string Join(const std::string& dir, const char* name)
{
    // Adds a backslash only when dir does not already end in a separator; an empty dir leaves the
    // name relative.
    if (dir.empty())
        return name;
    if (IsSeparator(dir.back()))
        return dir + name;
    return dir + "\\" + name;
}

// Seconds are stored halved. For example, 13:45:30 gives 13 * 2048 + 45 * 32 + 15 = 28079.
uint16_t FatTime(uint32_t hour, uint32_t minute, uint32_t second)
{
    return static_cast<uint16_t>(hour * 2048 + minute * 32 + second / 2);
}

// A year before 1980 cannot be encoded and is clamped to offset 0.
uint16_t FatDate(uint32_t year, uint32_t month, uint32_t day)
{
    return static_cast<uint16_t>((year < 1980 ? 0 : year - 1980) * 512 + month * 32 + day);
}

// Walks the listing from the FileX value of the last find to the next entry that matches the
// entry's patterns; at the end restores the current directory and answers the decoded status.
int16_t Scan(CfDirEntry* e, bool first)
{
    FX_MEDIA* m = e->media;
    for (;;) {
        uint32_t attr = 0, size = 0, year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
        e->name[0] = 0;
        const uint32_t fx = first ? _fxe_directory_first_full_entry_find(m, e->name, &attr, &size, &year, &month,
                                                                        &day, &hour, &minute, &second)
                                  : _fxe_directory_next_full_entry_find(m, e->name, &attr, &size, &year, &month,
                                                                       &day, &hour, &minute, &second);
        // Only the first pass of the loop uses first-find; skipped entries continue with
        // next-find.
        first = false;
        CfResult = fx;
        // The end of entries, or any failure, ends the listing. The saved directory is put back
        // here, so callers that run to the end need no CF_GetDone.
        if (fx != FX_SUCCESS) {
            _fxe_directory_local_path_restore(m, e->saved);
            return Decoded(m, fx);
        }
        char base[256], ext[15];
        // A directory's whole upper-case name goes into base with an empty extension, so "*.*" and
        // a bare name both match it.
        if (attr & FX_DIRECTORY) {
            CopyCut(base, CfUpper(e->name), 255);
            ext[0] = 0;
        } else if (CF_FileParse(base, ext, e->name) != CF_OK) {
            continue;
        }
        if (!CfPatternCmp(base, e->base_pattern, static_cast<int>(std::strlen(base))) ||
            !CfPatternCmp(ext, e->ext_pattern, static_cast<int>(std::strlen(ext))))
            continue;
        std::memcpy(e->base, base, sizeof base);
        std::memcpy(e->ext, ext, sizeof ext);
        e->attributes = static_cast<uint8_t>(attr);
        e->time = FatTime(hour, minute, second);
        e->date = FatDate(year, month, day);
        e->size = size;
        return Status(CF_OK);
    }
}

int16_t ListFirst(FX_MEDIA* m, CfDirEntry* e, const char* pattern)
{
    e->media = m;
    // Keeps the current directory before it is changed, and Scan later restores it. If parsing
    // fails, nothing has been changed yet.
    e->saved = m->local_path;
    char dir[FX_NAME_MAX + 1];
    const int16_t s = CF_PathParse(dir, e->base_pattern, e->ext_pattern, pattern);
    if (s != CF_OK)
        return Status(s);
    // With no directory part the listing stays in the current directory, whose path is copied into
    // e->dir.
    if (dir[0])
        _fxe_directory_local_path_set(m, &e->dir, dir);
    else
        CopyCut(e->dir.path, m->current, FX_LOCAL_PATH_MAX);
    return Scan(e, true);
}

// The directory part of a pattern, as the names of its listed entries are built on it.
std::string DirPart(const char* pattern)
{
    char dir[FX_NAME_MAX + 1], base[256], ext[15];
    return CF_PathParse(dir, base, ext, pattern) == CF_OK ? dir : "";
}

bool FormatWorkerBusy(int drive)
{
    // While the format worker is recorded and the drive is not mounted, status and space queries
    // report CF_FORMATTING without touching the medium.
    return drive >= 0 && drive <= 2 && !MntDrive[drive].mounted && FILE_FormatWorkerRecorded();
}

// One file copied: the source opened, the destination created anew, the data moved in pieces.
int16_t CfCopyFile(const char* source, const char* destination)
{
    // Static, so copies are not reentrant; data moves in 1 KiB pieces.
    static uint8_t buffer[1024];
    FX_FILE in {}, out {};
    int16_t s = CF_Open(&in, source, 0);
    if (s != CF_OK)
        return s;
    // Flag 0x02 deletes any existing destination and creates it anew. If that fails, the loop
    // never runs and only the source is closed.
    s = CF_Open(&out, destination, 0x02);
    for (uint32_t n = 0; s == CF_OK;) {
        s = CF_Read(&in, buffer, sizeof buffer, &n);
        if (s == CF_EOF) {
            s = CF_OK;
            break;
        }
        uint32_t written = 0;
        if (s == CF_OK && n)
            s = CF_Write(&out, buffer, n, &written);
    }
    CF_Close(&in);
    // The destination is closed only when it opened. An error from the copy loop takes precedence
    // over an error from that close.
    const int16_t c = out.open ? CF_Close(&out) : CF_OK;
    return Status(s != CF_OK ? s : c);
}

int16_t CfRemoveTree(FX_MEDIA* m, const char* path)
{
    // Depth 16 is the limit of CfTree; deeper trees return CF_TOO_DEEP and leave what was not yet
    // reached.
    if (CfTreeDepth > 15)
        return Status(CF_TOO_DEEP);
    CfTreeLevel& level = CfTree[CfTreeDepth++];
    CopyCut(level.path, path, FX_NAME_MAX);
    const std::string dir = level.path;
    const std::string pattern = Join(dir, "*.*");
    int16_t status = ListFirst(m, &level.entry, pattern.c_str());
    while (status == CF_OK) {
        CfDirEntry& e = level.entry;
        const std::string child = Join(dir, e.name);
        if (e.attributes & FX_DIRECTORY) {
            // A nested removal ends this listing; the next find starts it again on what is left.
            if (e.name[0] != '.') {
                status = CfRemoveTree(m, child.c_str());
                if (status != CF_OK)
                    break;
            }
        } else if (!(e.attributes & FX_VOLUME)) {
            uint32_t fx = FX_SUCCESS;
            if (e.attributes & FX_READ_ONLY)
                fx = _fxe_file_attributes_set(m, child.c_str(), e.attributes & ~FX_READ_ONLY);
            if (fx == FX_SUCCESS)
                fx = _fxe_file_delete(m, child.c_str());
            if (fx != FX_SUCCESS) {
                status = CfDecode(m, fx);
                break;
            }
        }
        // The listing continues from the FileX find position; CF_EXISTS here means the entries ran
        // out, which is the normal end.
        status = CF_GetNext(0, &e);
    }
    _fxe_directory_local_path_restore(m, level.entry.saved);
    --CfTreeDepth;
    // Any error other than running out of entries is returned before the directory itself is
    // touched.
    if (status != CF_OK && status != CF_EXISTS)
        return Status(status);
    // The root of a drive is only emptied.
    const char* rest = std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' ? path + 2 : path;
    // "A:", "A:\" and "\" name a root, which cannot be deleted, so success is returned once it is
    // empty.
    if (rest[0] == 0 || (IsSeparator(rest[0]) && rest[1] == 0))
        return Status(CF_OK);
    uint32_t attr = 0;
    uint32_t fx = _fxe_directory_attributes_read(m, path, &attr);
    // A read-only directory has that bit cleared first, otherwise the delete would fail.
    if (fx == FX_SUCCESS && (attr & FX_READ_ONLY))
        fx = _fxe_directory_attributes_set(m, path, attr & ~FX_READ_ONLY & ~FX_DIRECTORY);
    if (fx == FX_SUCCESS)
        fx = _fxe_directory_delete(m, path);
    return Decoded(m, fx);
}

}  // namespace

int16_t CfDecode(const FX_MEDIA* media, uint32_t fx)
{
    // FileX values 0 to 36 map through the table; values outside it fall to the checks below.
    if (fx < std::size(CfStatusTable))
        return CfStatusTable[fx];
    if (fx == 137)
        return CF_BAD_NAME;
    if (fx == FX_IO_ERROR) {
        // The drive is taken from the media record, so CF_GetFreeSpace sets media->drive before it
        // decodes. Records with another drive value are checked as drive 0.
        const int drive = media && (media->drive == 1 || media->drive == 2) ? static_cast<int>(media->drive) : 0;
        return Cf_Check(drive) == 3 ? CF_MEDIUM_ERROR : CF_NO_MEDIUM;
    }
    return CF_ACCESS;
}

int16_t CfStateDecode(int state)
{
    switch (state) {
    case 0: return CF_NO_MEDIUM;
    case 1: return 4;
    case 2: return CF_FORMAT_FAILED;
    case 82: return CF_FORMATTING;
    default: return CF_OK;
    }
}

// ---- name rules ------------------------------------------------------------------------------

int16_t CF_FileParse(char* base, char* ext, const char* name)
{
    base[0] = ext[0] = 0;
    if (!name)
        return CF_BAD_NAME;
    // "." and ".." are kept whole, while any other leading dot is refused.
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        std::strcpy(base, name);
        return CF_OK;
    }
    if (name[0] == '.')
        return CF_BAD_NAME;
    const char* upper = CfUpper(name);
    const char* dot = std::strchr(upper, '.');
    const size_t n = dot ? static_cast<size_t>(dot - upper) : std::strlen(upper);
    // The base is cut at 255 characters and the extension at 14. Everything after the first dot is
    // the extension, so "A.B.C" gives base "A" and extension "B.C".
    std::memcpy(base, upper, std::min<size_t>(n, 255));
    base[std::min<size_t>(n, 255)] = 0;
    if (dot)
        CopyCut(ext, dot + 1, 14);
    return CF_OK;
}

int16_t CF_PathParse(char* dir, char* base, char* ext, const char* name)
{
    dir[0] = base[0] = ext[0] = 0;
    if (!name)
        return CF_BAD_NAME;
    const size_t len = strnlen(name, FX_NAME_MAX);
    size_t last = std::string::npos;
    for (size_t i = 0; i < len; ++i)
        if (IsSeparator(name[i]))
            last = i;
    std::string file(name, len);
    if (last != std::string::npos) {
        // A single leading separator stays as the directory "\". For example, "B:\LOGS\A.CSV"
        // gives dir "B:\LOGS", base "A", ext "CSV", while "B:\X.CSV" gives dir "B:" without a
        // separator.
        const size_t dlen = last == 0 ? 1 : last;
        std::memcpy(dir, name, dlen);
        dir[dlen] = 0;
        file = file.substr(last + 1);
    }
    return CF_FileParse(base, ext, file.c_str());
}

char* CfUpper(const char* name)
{
    // One static buffer is shared by every caller and overwritten by the next call, so results are
    // copied out before another call.
    static char buf[FX_NAME_MAX + 1];
    size_t i = 0;
    for (; name && name[i] && i < FX_NAME_MAX; ++i)
        buf[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    buf[i] = 0;
    return buf;
}

int CfPatternCmp(const char* name, const char* pattern, int length)
{
    const int plen = static_cast<int>(std::strlen(pattern));
    const int n = std::max(plen, length);
    for (int i = 0; i < n; ++i) {
        // Past either end the character counts as 0, so the pattern must cover the whole name
        // unless '*' ends the comparison early.
        const char p = i < plen ? pattern[i] : 0;
        const char c = i < length ? name[i] : 0;
        if (p == '*')
            return 1;
        // '?' also matches a missing character, so "LOG?" accepts "LOG".
        if (p == '?')
            continue;
        // The pattern is upper-cased before comparing, so name must already be upper case, as
        // Scan's base and extension are.
        if (p != c && std::toupper(static_cast<unsigned char>(p)) != c)
            return 0;
    }
    return 1;
}

// ---- operations -----------------------------------------------------------------------------

int16_t CF_Init()
{
    Cf_Init(0, 0);
    CfTreeDepth = 0;
    return Status(CF_NO_MEDIUM);
}

int16_t CF_GetStatus(int drive)
{
    if (FormatWorkerBusy(drive))
        return Status(CF_FORMATTING);
    CfState = Cf_Check(drive);
    return Status(CfStateDecode(CfState));
}

int16_t CF_Open(FX_FILE* file, const char* name, uint32_t flags)
{
    char dir[FX_NAME_MAX + 1], base[256], ext[15];
    if (CF_PathParse(dir, base, ext, name) != CF_OK || base[0] == 0)
        return Status(CF_BAD_NAME);
    FX_MEDIA* m = CfDriveChk(name);
    std::string open_name = name;
    // Bits 1-3 create the file anew: any old file of that name is deleted first, and the delete's
    // result is ignored.
    if (flags & 0x0E) {
        // Created under its upper-case name, the name a FAT medium shows.
        open_name = CfUpper(name);
        _fxe_file_delete(m, name);
        uint32_t fx = _fxe_file_create(m, open_name.c_str());
        if (fx == FX_SUCCESS && (flags & 0x08))
            fx = _fxe_file_attributes_set(m, open_name.c_str(), FX_SYSTEM | FX_ARCHIVE);
        if (fx != FX_SUCCESS)
            return Decoded(m, CfResult = fx);
    }
    // Any nonzero flags open for writing; flags 0 opens for reading.
    uint32_t fx = _fxe_file_open(m, file, open_name.c_str(), flags ? 1 : 0);
    if (fx == FX_SUCCESS)
        fx = _fxe_file_relative_seek(file, 0, (flags & 0x01) ? 1 : 0);
    CfResult = fx;
    return Decoded(m, fx);
}

int16_t CF_Read(FX_FILE* file, void* buffer, uint32_t size, uint32_t* count)
{
    CfResult = _fxe_file_read(file, buffer, size, count);
    return Decoded(&Cf_Media, CfResult);
}

int16_t CF_Write(FX_FILE* file, const void* data, uint32_t length, uint32_t* written)
{
    CfResult = _fxe_file_write(file, data, length);
    if (written)
        *written = CfResult == FX_SUCCESS ? length : 0;
    return Decoded(&Cf_Media, CfResult);
}

int16_t CF_Close(FX_FILE* file)
{
    CfResult = _fxe_file_close(file);
    // Every close flushes the medium, so a closed file is on the card before the next step.
    _fxe_media_flush();
    return Decoded(&Cf_Media, CfResult);
}

int16_t CF_Size(FX_FILE* file, uint32_t* size)
{
    *size = file->size_at_open;
    return Status(CF_OK);
}

int16_t CF_RenameFile(int, const char* old_name, const char* new_name)
{
    FX_MEDIA* m = CfDriveChk(old_name);
    // Renaming is only allowed within one medium: both names must select the same media record.
    if (!m || !new_name || CfDriveChk(new_name) != m)
        return Status(CF_BAD_NAME);
    CfResult = _fxe_file_rename(m, old_name, new_name);
    _fxe_media_flush();
    return Decoded(m, CfResult);
}

int16_t CF_Sync(FX_FILE* file)
{
    CfResult = _fxe_file_sync(file);
    return Decoded(&Cf_Media, CfResult);
}

int16_t CF_ReplaceFile(const char* old_name, const char* new_name)
{
    FX_MEDIA* m = CfDriveChk(old_name);
    if (!m || !new_name || CfDriveChk(new_name) != m)
        return Status(CF_BAD_NAME);
    CfResult = _fxe_file_replace(m, old_name, new_name);
    _fxe_media_flush();
    return Decoded(m, CfResult);
}

int16_t CF_ChangeDir(int drive, const char* name)
{
    if (!name || drive < 0 || drive > 2)
        return Status(CF_BAD_NAME);
    // One shared local-path record serves every drive, so a later change on any drive reuses it.
    CfResult = _fxe_directory_local_path_set(MediaOf(drive), &g_change_dir, name);
    return Decoded(MediaOf(drive), CfResult);
}

int16_t CF_MakeDir(int drive, const char* name)
{
    if (!name)
        return Status(CF_BAD_NAME);
    FX_MEDIA* m = MediaOf(drive);
    const std::string upper = CfUpper(name);
    char dir[FX_NAME_MAX + 1], base[256], ext[15];
    if (CF_PathParse(dir, base, ext, upper.c_str()) != CF_OK)
        return Status(CF_BAD_NAME);
    const std::string d = dir;
    // Parents are created only when the directory part is longer than one character, or is exactly
    // "/", and does not exist.
    if ((d.size() > 1 || d == "/") && _fxe_directory_name_test(m, dir) == FX_NOT_FOUND) {
        // Every directory on the way, from the top down; a drive letter or a leading separator
        // is the root.
        size_t i = 0;
        if (d.size() > 1 && d[1] == ':')
            i = 2;
        while (i < d.size() && IsSeparator(d[i]))
            ++i;
        // Each step creates one more leading part of the path. For example, "A:\LOGS\DAY" creates
        // "A:\LOGS", then "A:\LOGS\DAY"; parts that already exist are accepted.
        while (i <= d.size()) {
            size_t j = i;
            while (j < d.size() && !IsSeparator(d[j]))
                ++j;
            if (j > i) {
                const uint32_t fx = _fxe_directory_create(m, d.substr(0, j).c_str());
                if (fx != FX_SUCCESS && fx != FX_ALREADY_CREATED)
                    return Decoded(m, CfResult = fx);
            }
            i = j + 1;
        }
    }
    CfResult = _fxe_directory_create(m, upper.c_str());
    _fxe_media_flush();
    return Decoded(m, CfResult);
}

int16_t CF_RemoveDir(int drive, const char* name)
{
    if (!name)
        return Status(CF_BAD_NAME);
    std::string path = name;
    const bool lettered = std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
    // A name with neither a drive letter nor a leading separator is taken from the root, so "LOGS"
    // becomes "\LOGS".
    if (!lettered && !IsSeparator(name[0]))
        path.insert(path.begin(), '\\');
    if (path.size() > FX_NAME_MAX)
        path.resize(FX_NAME_MAX);
    const int16_t s = CfRemoveTree(MediaOf(drive), path.c_str());
    _fxe_media_flush();
    return Status(s);
}

int16_t CF_DeleteFile(int, const char* pattern)
{
    FX_MEDIA* m = CfDriveChk(pattern);
    if (!m)
        return Status(CF_BAD_NAME);
    static CfDirEntry e;
    const std::string dir = DirPart(pattern);
    int deleted = 0;
    int16_t failure = CF_OK;
    int16_t s = ListFirst(m, &e, pattern);
    // The static entry means two deletions cannot run at once. The listing continues after a
    // failure, so every deletable match is still removed.
    for (; s == CF_OK; s = CF_GetNext(0, &e)) {
        if (e.attributes & (FX_DIRECTORY | FX_VOLUME))
            continue;
        // A file with the system attribute is left alone and counts as refused.
        const uint32_t fx = (e.attributes & FX_SYSTEM) ? FX_ACCESS_ERROR : _fxe_file_delete(m, Join(dir, e.name).c_str());
        if (fx == FX_SUCCESS)
            ++deleted;
        else if (failure == CF_OK)
            failure = CfDecode(m, fx);
    }
    // The first failure is returned even when other files were deleted.
    if (failure != CF_OK)
        return Status(failure);
    if (deleted) {
        _fxe_media_flush();
        return Status(CF_OK);
    }
    // A listing that simply ran out, with nothing deleted, is reported as CF_NOT_FOUND.
    return Status(s == CF_EXISTS ? CF_NOT_FOUND : s);
}

int16_t CF_GetFirst(int drive, CfDirEntry* entry, const char* pattern)
{
    if (!entry || !pattern)
        return Status(CF_BAD_NAME);
    return ListFirst(MediaOf(drive), entry, pattern);
}

int16_t CF_GetNext(int, CfDirEntry* entry) { return Scan(entry, false); }

int16_t CF_GetDone(int, CfDirEntry* entry)
{
    if (entry->media)
        _fxe_directory_local_path_restore(entry->media, entry->saved);
    return Status(CF_OK);
}

int16_t CF_GetFreeSpace(int drive, uint32_t* total_kb, uint32_t* free_kb)
{
    if (FormatWorkerBusy(drive))
        return Status(CF_FORMATTING);
    FX_MEDIA* m = MediaOf(drive);
    // Records the drive in the media record so that CfDecode checks the right medium on an I/O
    // error.
    m->drive = static_cast<uint32_t>(drive);
    *total_kb = m->total_blocks * m->space_known * m->kb_per_block;
    CfResult = _fxe_media_space_available(m, free_kb);
    return Decoded(m, CfResult);
}

int16_t CF_FormatCard(int drive)
{
    CfState = Cf_Format(0, drive);
    return Status(CfStateDecode(CfState));
}

int16_t CF_CopyFile(int, const char* source, const char* destination)
{
    char dir[FX_NAME_MAX + 1], base[256], ext[15];
    if (!destination || CF_PathParse(dir, base, ext, source) != CF_OK)
        return Status(CF_BAD_NAME);
    // Without wildcards, a single file is copied and its destination directory is created first.
    // Any other result is rejected, but CF_EXISTS is accepted.
    if (!HasWildcard(base) && !HasWildcard(ext)) {
        char ddir[FX_NAME_MAX + 1], dbase[256], dext[15];
        if (CF_PathParse(ddir, dbase, dext, destination) != CF_OK)
            return Status(CF_BAD_NAME);
        // A bare root or an empty directory part is not created.
        if (std::strlen(ddir) > 1 || (ddir[0] && !IsSeparator(ddir[0]))) {
            const int16_t s = CF_MakeDir(0, ddir);
            if (s != CF_OK && s != CF_EXISTS)
                return Status(s);
        }
        return CfCopyFile(source, destination);
    }
    // With wildcards, the destination is a directory that receives every matching file under its
    // own name.
    int16_t s = CF_MakeDir(0, destination);
    if (s != CF_OK && s != CF_EXISTS)
        return Status(s);
    std::string to = destination;
    if (to.empty() || !IsSeparator(to.back()))
        to += "\\";
    static CfDirEntry e;
    const std::string from = dir;
    int copied = 0;
    int16_t failure = CF_OK;
    for (s = ListFirst(CfDriveChk(source), &e, source); s == CF_OK; s = CF_GetNext(0, &e)) {
        if (e.attributes & (FX_DIRECTORY | FX_VOLUME))
            continue;
        const std::string name = e.name;
        // The copy opens files but lists nothing, so the listing goes on where it was.
        const int16_t c = CfCopyFile(Join(from, name.c_str()).c_str(), (to + name).c_str());
        if (c == CF_OK)
            ++copied;
        else if (failure == CF_OK)
            failure = c;
    }
    if (failure != CF_OK)
        return Status(failure);
    if (copied)
        return Status(CF_OK);
    return Status(s == CF_EXISTS ? CF_NOT_FOUND : s);
}

// ---- request areas --------------------------------------------------------------------------

namespace {
struct Area {
    const uint8_t* base;
    uint32_t size;
};
// Slots are never freed, so at most 255 distinct base and size pairs are ever handed out.
Area g_areas[256];  // slot 0 unused: handle 0 names nothing
constexpr uint32_t kAreaMax = 1u << 24;
}  // namespace

uint32_t CF_Area(const void* base, uint32_t size)
{
    if (!base || size == 0 || size > kAreaMax)
        return 0;
    for (uint32_t i = 1; i < std::size(g_areas); ++i) {
        // Registering the same base and size again returns the handle already issued, so repeated
        // requests do not use up slots.
        if (g_areas[i].base == base && g_areas[i].size == size)
            return i << 24;
        if (!g_areas[i].base) {
            g_areas[i] = {static_cast<const uint8_t*>(base), size};
            return i << 24;
        }
    }
    return 0;
}

uint32_t CF_AreaRoom(uint32_t handle)
{
    const Area& a = g_areas[handle >> 24];
    // The low 24 bits are the offset. For example, an area of 100 bytes and a handle with offset
    // 40 leave a room of 60, and an offset past the end leaves 0.
    const uint32_t offset = handle & (kAreaMax - 1);
    return a.base && offset <= a.size ? a.size - offset : 0;
}

uint8_t* CF_AreaPtr(uint32_t handle, uint32_t len)
{
    const Area& a = g_areas[handle >> 24];
    // Handle 0 and empty slots give null, as does any length that would run past the area's end.
    if (!a.base || handle == 0 || len > CF_AreaRoom(handle))
        return nullptr;
    return const_cast<uint8_t*>(a.base) + (handle & (kAreaMax - 1));
}

const char* CF_AreaStr(uint32_t handle)
{
    const uint32_t room = CF_AreaRoom(handle);
    const auto* p = reinterpret_cast<const char*>(CF_AreaPtr(handle, room));
    // The text must end with a NUL inside its area, so reading it never runs past the buffer.
    return p && room && std::memchr(p, 0, room) ? p : nullptr;
}
