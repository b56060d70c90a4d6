// Resource files as the programming tool leaves them in the runtime's directory: the header,
// the check value and the item directory, then every item read back and its property tokens
// walked and read by each kind.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "iec/comm/t5file.h"
#include "iec/vm/t5vmrc.h"

namespace {

T5Heap* g_heap = nullptr;
std::string g_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_file = T5File_HostPath(T5Rc_GetRCFileName(1));
    std::filesystem::create_directories(std::filesystem::path(g_file).parent_path());
    g_heap = T5Rc_Init_Malloc();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte picks whether the CRC is made right, so that the directory and item
    // readers are reached; the rest is the file.
    if (size < 1 || !g_heap)
        return 0;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) && bytes.size() >= T5RC_HEADER) {
        bytes[0] = bytes[1] = bytes[3] = 0;
        bytes[2] = 1;
        const uint32_t length = static_cast<uint32_t>(bytes.size() - T5RC_HEADER);
        const uint32_t crc = T5_Crc32(T5CRC32_INIT, bytes.data() + T5RC_HEADER, length);
        for (int k = 0; k < 4; ++k) {
            bytes[8 + k] = static_cast<char>(length >> (8 * k));
            bytes[12 + k] = static_cast<char>(crc >> (8 * k));
        }
    }
    if (FILE* f = std::fopen(g_file.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    T5Rc_CheckRCFile(1);
    uint32_t count = 0;
    if (T5Rc_LoadRCDirectory(g_heap, 1, &count)) {
        for (uint32_t n = 0; n < count && n < 8; ++n) {
            const uint32_t h = T5Rc_LoadRCByIndex(g_heap, 1, n);
            const auto* item = static_cast<const uint8_t*>(T5Rc_LockRC(g_heap, h));
            if (!item)
                continue;
            const uint32_t length = item[0] | item[1] << 8 | item[2] << 16 | static_cast<uint32_t>(item[3]) << 24;
            const uint8_t* begin = item + 8;
            const uint8_t* end = begin + length;
            for (const uint8_t* t = begin; t < end;) {
                const uint8_t* next = T5Rcs_NextToken(t, end);
                if (next == t)
                    break;
                t = next;
            }
            for (unsigned prop = 0; prop < 256; prop += 51) {
                const uint8_t* t = T5Rcs_GetProp(begin, end, static_cast<uint8_t>(prop));
                int16_t a, b;
                T5RCS_GetSignedProp(t);
                T5RCS_GetUnsignedProp(t);
                T5RCS_GetRealProp(t);
                T5RCS_GetLrealProp(t);
                T5RCS_GetLintProp(t);
                T5RCS_GetPairProp(t, &a, &b);
                T5Rcs_GetObjType(t);
                if (const char* s = T5RCS_GetStringProp(t))
                    (void)std::strlen(s);
            }
            T5Rc_UnlockRC(g_heap, h);
        }
    }
    T5Rc_FreeAllRC(g_heap);
    return 0;
}
