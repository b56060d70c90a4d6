#include "ladder/file.h"

#include <cstdint>
#include <cstring>

#include "board/board.h"

namespace {
// Worker records: thread id (0 = none), result, 1030-byte parameter block.
struct FileWorker {
    unsigned long tid;
    int32_t result;
    uint8_t params[1030];
};
FileWorker copy_worker {};
FileWorker delete_workers[3] {};  // the delete worker and the two other delete kinds
}  // namespace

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
