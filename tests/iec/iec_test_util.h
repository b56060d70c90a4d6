// IEC applications for the tests: built from a description by the code builder
// (tools/ieccode.py), loaded into a database and run cycle after cycle.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/hdisk.h"
#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"
#include "iec/vm/t5vmlog.h"

namespace iectest {

struct Symbol {
    std::string segment;
    uint32_t index;
};
using Symbols = std::map<std::string, Symbol>;

inline std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline uint64_t Fnv1a64(const std::string& text)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (const unsigned char c : text)
        h = (h ^ c) * 0x100000001B3ull;
    return h;
}

inline void ReadSymbols(const std::string& path, Symbols* symbols)
{
    std::ifstream f(path);
    std::string name, seg;
    uint32_t index;
    while (f >> name >> seg >> index)
        (*symbols)[name] = {seg, index};
}

// What the builder makes of a description.
enum class Output { Code, Image, Staging };

inline std::string HashName(const std::string& text)
{
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Fnv1a64(text)));
    return hex;
}

// This process's builds of descriptions composed at run time, made on first use and removed
// when the process ends.
class RunCache {
public:
    static RunCache& Get()
    {
        static RunCache cache;
        return cache;
    }
    const std::string& Dir(bool make)
    {
        char tmpl[] = "/tmp/iec-run-XXXXXX";
        if (make && dir_.empty())
            if (const char* d = mkdtemp(tmpl))
                dir_ = d;
        return dir_;
    }
    ~RunCache()
    {
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }

private:
    RunCache() = default;
    std::string dir_;
};

// Builds descriptions a test composes at run time with one start of the builder, which costs
// seconds on a loaded machine, instead of one start per description.
inline void Prebuild(const std::vector<std::string>& texts)
{
    const std::string& out = RunCache::Get().Dir(true);
    if (out.empty() || texts.empty())
        return;
    std::string cmd = "python3 " PLC_SOURCE_DIR "/tests/iec/prebuild_apps.py --tools " PLC_SOURCE_DIR "/tools --out " +
                      out + " --texts";
    for (size_t k = 0; k < texts.size(); ++k) {
        const std::string file = out + "/text" + std::to_string(k) + ".iec";
        std::ofstream(file, std::ios::binary) << texts[k];
        cmd += " " + file;
    }
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// The code of a description (or its program image, or its on-line change staging data), or an
// empty vector when the builder refused it. Descriptions the test sources hold as literals were
// built with the tests, and those given to Prebuild by it; others run the builder here.
inline std::vector<uint8_t> BuildCode(const std::string& text, Symbols* symbols = nullptr, Output out = Output::Code)
{
    static constexpr const char* kExt[] = {".cod", ".pgm", ".stg"};
    const char* ext = kExt[static_cast<int>(out)];
    const std::string hex = HashName(text);
    for (const std::string& dir : {std::string(IEC_APPS_DIR), RunCache::Get().Dir(false)}) {
        const std::string prebuilt = dir + "/" + hex;
        if (!dir.empty() && std::filesystem::exists(prebuilt + ext)) {
            if (symbols)
                ReadSymbols(prebuilt + ".sym", symbols);
            return ReadFile(prebuilt + ext);
        }
    }
    char tmpl[] = "/tmp/iec-build-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir)
        return {};
    const std::string d = dir;
    std::ofstream(d + "/app.iec") << text;
    const std::string tool = "python3 " PLC_SOURCE_DIR "/tools/ieccode.py ";
    std::string cmd = tool + "build " + d + "/app.iec -o " + d + "/t5.cod --symbols " + d + "/app.sym";
    if (out != Output::Code)
        cmd += " && " + tool + "image " + d + "/app.iec -o " + d + "/t5.cod" +
               (out == Output::Staging ? " --staging" : "");
    std::vector<uint8_t> code;
    if (std::system(cmd.c_str()) == 0) {
        code = ReadFile(d + "/t5.cod");
        if (symbols)
            ReadSymbols(d + "/app.sym", symbols);
    }
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
    return code;
}

// One application: its code and its database.
class App {
public:
    explicit App(const std::string& text) : bytes_(BuildCode(text, &symbols_)) { Rebind(); }
    App(const App&) = delete;
    ~App() { ShutDown(); }

    std::vector<uint8_t>& Bytes() { return bytes_; }
    const T5Code* Code() { return &code_; }
    void Rebind() { code_ = {bytes_.data(), static_cast<uint32_t>(bytes_.size())}; }

    // Sizing, allocation and cold build; 0 or the first error.
    int Build()
    {
        T5DbTable dir[T5SEG_COUNT];
        if (const int rc = T5VM_GetDBSize(&code_, dir))
            return rc;
        mem_.assign((T5VM_GetTotalDBSize(dir) + 7) / 8, 0);
        db_ = reinterpret_cast<T5VmDb*>(mem_.data());
        std::memcpy(db_->table, dir, sizeof dir);
        T5VM_BuildDBMainLinks(db_);
        const int rc = T5VM_Build(&code_, db_);
        built_ = rc == 0;
        return rc;
    }

    void ShutDown()
    {
        if (built_)
            T5VM_ShutDown(db_, nullptr);
        built_ = false;
    }

    T5VmDb* db() { return db_; }
    T5VmStatus* st() { return T5_Status(db_); }
    int Cycle(uint32_t tick) { return T5VM_Cycle(db_, tick); }
    // Cycles 1 ms apart from `tick` on.
    void Cycles(int n, uint32_t tick = 1000)
    {
        for (int i = 0; i < n; ++i)
            T5VM_Cycle(db_, tick + i);
    }

    // A variable's index; name[k] is element k of an array.
    uint32_t Index(const std::string& name) const
    {
        const size_t br = name.find('[');
        if (br != std::string::npos)
            return Index(name.substr(0, br)) + static_cast<uint32_t>(std::stoul(name.substr(br + 1)));
        const auto it = symbols_.find(name);
        EXPECT_NE(it, symbols_.end()) << name;
        return it == symbols_.end() ? 0 : it->second.index;
    }

    template <class T>
    T Get(const std::string& name, unsigned seg)
    {
        T v;
        std::memcpy(&v, T5_Seg(db_, seg) + sizeof(T) * Index(name), sizeof v);
        return v;
    }
    template <class T>
    void Set(const std::string& name, unsigned seg, T v)
    {
        std::memcpy(T5_Seg(db_, seg) + sizeof(T) * Index(name), &v, sizeof v);
    }

    int32_t Dint(const std::string& n) { return Get<int32_t>(n, T5SEG_DATA32); }
    uint32_t Udint(const std::string& n) { return Get<uint32_t>(n, T5SEG_DATA32); }
    float Real(const std::string& n) { return Get<float>(n, T5SEG_DATA32); }
    int16_t Int(const std::string& n) { return Get<int16_t>(n, T5SEG_DATA16); }
    uint16_t Uint(const std::string& n) { return Get<uint16_t>(n, T5SEG_DATA16); }
    int8_t Sint(const std::string& n) { return Get<int8_t>(n, T5SEG_DATA8); }
    uint8_t Byte(const std::string& n) { return Get<uint8_t>(n, T5SEG_DATA8); }
    int64_t Lint(const std::string& n) { return Get<int64_t>(n, T5SEG_DATA64); }
    uint64_t Ulint(const std::string& n) { return Get<uint64_t>(n, T5SEG_DATA64); }
    double Lreal(const std::string& n) { return Get<double>(n, T5SEG_DATA64); }
    uint32_t Time(const std::string& n) { return Get<uint32_t>(n, T5SEG_TIME); }
    std::string Str(const std::string& n)
    {
        const T5VMString* s = T5_String(db_, Index(n));
        return s ? std::string(s->text, s->len) : "<none>";
    }
    void SetDint(const std::string& n, int32_t v) { Set<int32_t>(n, T5SEG_DATA32, v); }
    void SetByte(const std::string& n, uint8_t v) { Set<uint8_t>(n, T5SEG_DATA8, v); }

    // The exec buffer runs these words at the end of the next cycle.
    void Exec(const std::vector<uint16_t>& words)
    {
        uint8_t* buf = T5_Seg(db_, T5SEG_EXECBUF);
        for (size_t i = 0; i < words.size(); ++i) {
            buf[2 * i] = static_cast<uint8_t>(words[i]);
            buf[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
        }
        st()->execLen = static_cast<uint16_t>(2 * words.size());
    }

    struct Entry {
        uint16_t code, argument;
        uint32_t data;
    };
    // Takes every log entry, oldest first.
    std::vector<Entry> Log()
    {
        std::vector<Entry> out;
        Entry e;
        while (T5VMLog_Pop(db_, &e.code, &e.argument, &e.data))
            out.push_back(e);
        return out;
    }
    bool Stopped() { return st()->flags & T5FLAG_ERR; }

private:
    Symbols symbols_;  // filled while bytes_ is built
    std::vector<uint8_t> bytes_;
    T5Code code_{};
    std::vector<uint64_t> mem_;
    T5VmDb* db_ = nullptr;
    bool built_ = false;
};

// The program image of a description in the program block, as a download leaves it; false when
// the builder refused the description.
inline bool StoreProgramImage(const std::string& text, Symbols* symbols = nullptr)
{
    const std::vector<uint8_t> image = BuildCode(text, symbols, Output::Image);
    if (image.empty() || image.size() > sizeof ladder_bl.data)
        return false;
    std::memcpy(ladder_bl.data, image.data(), image.size());
    ladder_bl.size = static_cast<uint32_t>(image.size());
    ladder_bl.check = crc16(image.data(), image.size());
    return true;
}

}  // namespace iectest
