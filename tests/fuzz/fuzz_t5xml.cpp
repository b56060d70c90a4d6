// Documents an application hands the XML parser from a text buffer: a refused document leaves
// nothing in the heap; an accepted one written out and parsed again writes the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "iec/blocks/t5xml.h"
#include "iec/blocks/t5xs.h"
#include "iec/vm/t5heap.h"
#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

namespace {

// g_code holds the seed file's bytes and g_t5code points into them, so both must outlive the
// database built from that code.
std::vector<uint8_t> g_code;
// g_mem is the database storage, kept as 64-bit words so the cast to T5VmDb is aligned; g_pristine
// is its state right after the build, copied back before each input so no input sees another's
// heap or strings.
std::vector<uint64_t> g_mem, g_pristine;
T5Code g_t5code;
T5VmDb* g_db = nullptr;

std::string Text(T5VmDb* db, uint32_t xs)
{
    // The buffer is the stored length plus one for the terminator, then trimmed to the count
    // T5XS_Get reports.
    std::string s(T5XS_GetLength(db, xs) + 1, '\0');
    s.resize(T5XS_Get(db, xs, s.data(), static_cast<uint32_t>(s.size())));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::ifstream f(FUZZ_T5XML_SEED, std::ios::binary);
    g_code.assign(std::istreambuf_iterator<char>(f), {});
    g_t5code = {g_code.data(), static_cast<uint32_t>(g_code.size())};
    T5DbTable dir[T5SEG_COUNT];
    if (g_code.empty() || T5VM_GetDBSize(&g_t5code, dir))
        return 0;
    // Bytes round up to whole words: a 13-byte database takes 2 words.
    g_mem.assign((T5VM_GetTotalDBSize(dir) + 7) / 8, 0);
    g_db = reinterpret_cast<T5VmDb*>(g_mem.data());
    std::memcpy(g_db->table, dir, sizeof dir);
    T5VM_BuildDBMainLinks(g_db);
    // A database with no heap is refused, since the parse checks below count heap blocks.
    if (T5VM_Build(&g_t5code, g_db) || !T5VM_GetHeap(g_db)) {
        g_db = nullptr;
        return 0;
    }
    g_pristine = g_mem;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_db)
        return 0;
    g_mem = g_pristine;
    T5VmDb* db = g_db;
    T5Heap* heap = T5VM_GetHeap(db);
    const std::string doc(reinterpret_cast<const char*>(data), size);
    const uint32_t xs = T5XS_Alloc(db, 1, doc.c_str());
    if (!xs)
        return 0;
    // The block count before parsing lets a refused document be checked for leaving no allocation
    // behind.
    const uint32_t blocks = T5Heap_NbAlloc(heap);
    const uint32_t root = T5XML_ParseXS(db, xs);
    if (!root) {
        if (T5_Status(db)->xmlCount != 0 || T5Heap_NbAlloc(heap) != blocks)
            std::abort();
        return 0;
    }
    const uint32_t first = T5XS_Alloc(db, 32, nullptr);
    if (!first || !T5XML_WriteToXS(db, root, first))
        return 0;  // no room for the text
    T5XML_Free(db, root);
    if (T5_Status(db)->xmlCount != 0)
        std::abort();
    // The writer's own text is parsed again; the only failure tolerated is running out of room.
    const uint32_t again = T5XML_ParseXS(db, first);
    if (!again) {
        if (T5_Status(db)->xmlLastError != T5XMLERR_ROOM)
            std::abort();
        return 0;
    }
    const uint32_t second = T5XS_Alloc(db, 32, nullptr);
    // Writing the reparsed tree must give the same text as the first write, or the round trip
    // changed the document.
    if (second && T5XML_WriteToXS(db, again, second) && Text(db, first) != Text(db, second))
        std::abort();
    return 0;
}
