#include "ladder/file.h"

#include <cstdint>
#include <cstring>

#include "board/board.h"
#include "ladder/logic_internal.h"

namespace {
// Worker records: thread id (0 = none), result, 1030-byte parameter block.
struct FileWorker {
    unsigned long tid;
    int32_t result;
    uint8_t params[1030];
};
FileWorker copy_worker {};
FileWorker delete_workers[3] {};  // the delete worker and the two other delete kinds
FileWorker format_worker {};
}  // namespace

bool FILE_FormatWorkerRecorded() { return format_worker.tid != 0; }

void FILE_StopWorkers()
{
    if (copy_worker.tid) {
        Board_Shell("killall cp");
        copy_worker.result = -4;
        copy_worker.tid = 0;
        std::memset(copy_worker.params, 0, sizeof copy_worker.params);
    }
    if (delete_workers[0].tid || delete_workers[1].tid || delete_workers[2].tid) {
        Board_Shell("killall rm");
        delete_workers[0].result = -4;
        std::memset(delete_workers[0].params, 0, sizeof delete_workers[0].params);
        for (FileWorker& w : delete_workers)
            w.tid = 0;
    }
}

// The channel owners come with the file instructions; until then no channel has one.
void File_Init() {}

// ---- File instruction records ----
//
// Every field is a word or a 32-bit value in two words, low first; references are 32-bit
// register references whatever the program's reference mode.

namespace {

constexpr uint16_t OP_CSV = 248, OP_COPY = 249, OP_READ = 250, OP_WRITE = 251, OP_RENAME = 252, OP_DELETE = 253,
                   OP_FORMAT = 254;
constexpr uint16_t CSV_WRITE_SUBTYPE = 77;
constexpr uint32_t NAME_INLINE_MAX = 1024;  // a name length from here on is a register reference
constexpr uint32_t CSV_LENGTH_WORD = 18;    // record length in bytes
constexpr uint32_t CSV_FIXED_WORDS = 22;    // the CSV read record up to its column table
constexpr uint32_t CSV_WRITE_FIXED_WORDS = 20;
constexpr int16_t STATUS_DISABLED = -4;

// A name field: N = 0 a string-register reference follows, N < 1024 N words of inline text,
// else N is itself the reference of a register holding the text.
bool SkipName()
{
    uint32_t n;
    if (!Opd_Imm32(n))
        return false;
    if (n == 0)
        return Prog_Skip(2);
    return n < NAME_INLINE_MAX ? Prog_Skip(n) : true;
}

// The status block at a 32-bit reference; words = how many of its words the instruction writes.
bool Status(uint32_t ref, uint32_t words, uint32_t& word) { return Ref_Word(Ref_MapWindow(ref), words, word); }

struct Layout {
    uint32_t status_ref;
    uint32_t status_words;  // 1 status only, 2 status and count
};

// Walks the record from its opcode word to its end.
bool Walk(uint16_t op, uint32_t start, Layout& l)
{
    switch (op) {
    case OP_READ:
    case OP_WRITE:
        l.status_words = 2;
        return Prog_Skip(9) && Opd_Imm32(l.status_ref) && SkipName();
    case OP_RENAME:
        return Prog_Skip(1) && Opd_Imm32(l.status_ref) && SkipName() && SkipName();
    case OP_DELETE:
        return Prog_Skip(1) && Opd_Imm32(l.status_ref) && SkipName();
    case OP_COPY:
        return Prog_Skip(1) && Opd_Imm32(l.status_ref) && Prog_Skip(2) && SkipName() && SkipName();
    case OP_FORMAT:
        return Prog_Skip(1) && Opd_Imm32(l.status_ref);
    case OP_CSV: {
        uint16_t subtype, length;
        if (!Prog_Next(subtype))
            return false;
        const bool write = subtype == CSV_WRITE_SUBTYPE;
        if (!Prog_Skip(write ? 8 : 6) || !Opd_Imm32(l.status_ref) || !Prog_Skip(write ? 6 : 8) || !Prog_Next(length))
            return false;
        l.status_words = 2;
        // The record length places the next instruction; it must cover the fixed part read.
        const uint32_t words = length / 2u;
        if (length % 2 || words < (write ? CSV_WRITE_FIXED_WORDS : CSV_FIXED_WORDS))
            return false;
        logic_ip = start;
        return Prog_Skip(words);
    }
    default:
        return false;
    }
}

}  // namespace

int File_Access(uint32_t* ip, uint8_t)
{
    logic_ip = *ip;
    uint16_t op;
    Layout l {0, 1};
    uint32_t status;
    if (!Prog_Next(op) || !Walk(op, *ip, l) || !Status(l.status_ref, l.status_words, status))
        return FILE_BROKEN;
    Reg_SetWord(status, static_cast<uint16_t>(STATUS_DISABLED));
    if (l.status_words > 1)
        Reg_SetWord(status + 1, 0);
    *ip = logic_ip;
    return 0;
}
