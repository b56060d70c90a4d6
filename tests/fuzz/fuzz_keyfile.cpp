// The private-key filter on any file a card may hold: whatever the bytes (zip records, tar
// headers, DER lengths, deflate streams nested in each other), it reads only within the file and
// its allowance, and leaves the file's position where it was.
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include "core/keyfile.h"
#include "fuzz_card.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!fuzzcard::Put("F.BIN", data, size))
        return 0;
    const int fd = open((fuzzcard::Card() + "/F.BIN").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    lseek(fd, 1, SEEK_SET);
    FileHoldsPrivateKey(fd);
    if (lseek(fd, 0, SEEK_CUR) != 1)
        __builtin_trap();
    close(fd);
    return 0;
}
