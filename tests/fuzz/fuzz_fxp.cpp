// FXP command texts and data packets as a programming tool may send them, in any order: nothing
// may be read or written outside the drives, and the handshake must never wedge.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/command.h"
#include "core/fx_api.h"
#include "fuzz_card.h"

namespace {

namespace fs = std::filesystem;

// Counts the entries directly inside dir; a directory that is missing or unreadable stops the walk
// at once and gives 0 or the count so far.
size_t CountEntries(const std::string& dir)
{
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string card = fuzzcard::Card();
    static const std::string root = Board_Path("/");
    // Runs once: /mnt/cfg and an /outside directory holding one file are created, and /dev's entry
    // count is taken as the baseline the end of every input is checked against.
    static const size_t dev_entries = [] {
        fs::create_directories(Board_Path("/mnt/cfg"));
        fs::create_directories(Board_Path("/outside"));
        std::ofstream(Board_Path("/outside/KEEP")) << "keep";
        return CountEntries(Board_Path("/dev"));
    }();
    std::error_code ec;
    // Both drives are emptied before each input, so files left by an earlier input cannot change
    // this one's outcome; removal errors are ignored through ec.
    for (const std::string& drive : {card, Board_Path("/mnt/cfg")})
        for (auto& e : fs::directory_iterator(drive, ec))
            fs::remove_all(e.path(), ec);
    Fxp_Initialise();
    Cf_Media.total_blocks = 1;

    size_t at = 0;
    // The input is read as records of an op byte, a length byte and up to that many argument
    // bytes, the last cut to what remains: 03 05 'a' 'b' gives op 0, a command text "ab".
    while (at + 2 <= size) {
        const uint8_t op = data[at], len = data[at + 1];
        at += 2;
        const size_t n = std::min<size_t>(len, size - at);
        const uint8_t* arg = data + at;
        at += n;
        switch (op % 3) {
        case 0: {
            char text[FXP_TEXT_MAX + 1];
            std::memcpy(text, arg, n);
            text[n] = 0;
            Fxp_DoParseCommand(text, nullptr);
            break;
        }
        case 1: Fxp_DoWriteData(arg, static_cast<uint32_t>(n)); break;
        default: {
            uint8_t buffer[1024 + 8];
            std::memset(buffer + 1024, 0xA5, 8);
            uint32_t count = 0;
            // Odd ops ask for 64 bytes, even ones for 1024; the count must not exceed the request
            // and may be nonzero only when the result is 651.
            const int r = Fxp_DoReadData(buffer, op % 2 ? 64 : 1024, &count);
            if (count > (op % 2 ? 64u : 1024u) || (r != 651 && count != 0))
                __builtin_trap();
            for (int i = 0; i < 8; ++i)
                if (buffer[1024 + i] != 0xA5)
                    __builtin_trap();
            break;
        }
        }
        FxpMain(1);
        int32_t value = 0;
        Fxp_DoParseCommand(nullptr, &value);
        FxpMain(1);
    }
    // A pending command is always worked off within one pass.
    if (FxpInterface.pending && !FxpInterface.done) {
        FxpMain(1);
        if (!FxpInterface.done)
            __builtin_trap();
    }
    // No entry may appear in or vanish from /dev, /outside must still hold exactly KEEP, and the
    // root may hold at most 16 entries.
    if (CountEntries(Board_Path("/dev")) != dev_entries || !fs::exists(Board_Path("/outside/KEEP")) ||
        CountEntries(Board_Path("/outside")) != 1 || CountEntries(root) > 16)
        __builtin_trap();
    return 0;
}
