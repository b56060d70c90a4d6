// File instructions of the ladder program and their worker threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Ends the running copy and delete workers (controller entering mode 0): each worker's own
// program is ended, its result becomes -4, its record and thread id are cleared.
void FILE_StopWorkers();

// No worker running, no channel owned, no result kept, as at power-up.
void File_PowerUp();

// First scan of a run: both channels lose their owners.
void File_Init();

// One step of the file instruction whose record starts at word *ip of the running program (its
// opcode word, 248-254); leaves *ip on the word after the record and answers the power flow (1
// when the status is 0). FILE_BROKEN when the record runs past the program or its status block
// leaves the image (the program stops).
constexpr int FILE_BROKEN = -1;
int File_Access(uint32_t* ip, uint8_t enable);

// The copy (249) and delete (253) operations for the IEC blocks: the same checks and workers on
// names given as text, the channel held in the caller's owner word by owner_id (never 0). The
// status: -2 while the worker runs, its result, -3 another owner, -4 disabled (a worker this
// owner started is ended), 66 an empty name, 86 a name longer than the workers take.
int File_CopyDeleteNamed(uint16_t op, const char* source, const char* destination, uint8_t enable, uint32_t& owner,
                         uint32_t owner_id);

// A card-format worker is recorded (its thread id is set); nothing starts one.
bool FILE_FormatWorkerRecorded();

// The record a copy or delete worker works from.
struct RmBlockData {
    uint16_t operation;  // 249 copy, 253 delete
    char source[512];    // source or path to delete; a pattern's last part in case classes
    char destination[512];
    uint8_t pattern;  // the source holds "*" or "?"
    uint8_t drive;
    uint8_t busy;  // drives in use: 4 A:, 2 B:; the worker clears it when it ends
    uint8_t unused;
};
static_assert(sizeof(RmBlockData) == 1030 && offsetof(RmBlockData, pattern) == 1026);
extern RmBlockData RmBlockDataCopy;
extern RmBlockData RmBlockDataDelete;
// -2 while the worker runs, then 0 or 5 (-4 after an abort).
extern std::atomic<int32_t> CopyRet;
extern std::atomic<int32_t> DeleteRet;
// Non-zero once a worker was started, until its owner is disabled or the controller stops.
extern unsigned long RmCopyOpsThreadId;
extern unsigned long RmDeleteOpsThreadId;

// Body of a worker thread.
void* RMBlockThreadFunc(void* job);

// 1 when the name matches the pattern ("*" any run, "?" one character, others themselves).
int TestForMatchingFilename(const char* pattern, const char* name);
// 1 when an entry of the directory (upper-cased, "." and ".." skipped) matches the pattern.
int AnyFilePresentWithSuchPattern(const char* directory, const char* pattern);
// 1 when the directory does not open or holds nothing but "." and "..".
int isDirectoryEmpty(const char* directory);
// The path with every letter of its last component as a class of both cases ("a" -> "[aA]");
// false when it does not fit size bytes.
bool CaseInsensitiveStringConversion(const char* path, char* out, size_t size);
