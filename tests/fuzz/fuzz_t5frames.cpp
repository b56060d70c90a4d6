// The tool server's frame reassembly from a peer's byte stream: a TCP client or the serial link
// (a stream socket pair standing in for the connection or the port), every complete question
// answered as its owner would, file transfers served by the server itself in the scratch root.
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>

#include "iec/comm/t5cs.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5vm.h"

namespace {

constexpr size_t MAX_INPUT = 8192;
int g_peer = -1;  // the peer's end: input goes in, answers are read and dropped

// Steps the server until nothing more comes: every question gets an answer and is released.
void Drain()
{
    for (int idle = 0, k = 0; idle < 3 && k < 4096; ++k) {
        uint8_t answers[4096];
        while (read(g_peer, answers, sizeof answers) > 0) {
        }
        T5CS_Activate(&csData);
        uint16_t place = 0;
        const uint16_t code = T5CS_GetQuestion(&csData, &place);
        if (!code) {
            ++idle;
            continue;
        }
        idle = 0;
        T5CSLoadInfo load;
        T5CSStartInfo start;
        T5CS_GetLoadInfo(&csData, place, &load);
        T5CS_GetStartInfo(&csData, place, &start);
        T5CS_GetVMRequest(&csData, place);
        if (code == T5CSRQ_MODBUSSER || code == T5CSRQ_MODBUSTCP) {
            if (uint8_t* a = T5CS_GetAnswerFrameBuffer(&csData, place)) {
                const uint8_t* q = T5CS_GetRequestFrame(&csData, place);
                std::memcpy(a, q, 6);
                T5CS_SendAnswerFrame(&csData, place, 6);
            }
        } else if (code == T5CSRQ_VMREQ) {
            if (uint8_t* a = T5CS_GetVMAnswerBuffer(&csData, place)) {
                std::memset(a, 0, 8);
                T5CS_SendVMAnswer(&csData, place, 8);
            }
        } else {
            T5CS_SendRC(&csData, place, 1);
        }
        T5CS_ReleaseQuestion(&csData, place);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The runtime's directory, where file transfers land.
    std::filesystem::create_directories(std::filesystem::path(T5File_HostPath("x")).parent_path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > MAX_INPUT)
        return 0;
    const T5CommSettings none{0, 0, nullptr, 0};
    T5CS_Open(&csData, &none, 0);
    // No discovery socket: the input is the only traffic.
    T5Socket_CloseSocket(csData.discoverySocket);
    csData.discoverySocket = -1;
    int ends[2];
    const bool serial = data[0] & 1;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends) != 0)
        return 0;
    g_peer = ends[1];
    T5CommSlot& s = csData.place[serial ? 0 : 1];
    s.number = serial ? 1 : 2;
    if (serial) {
        s.flags = T5CSF_USED | T5CSF_SERIAL;
        s.serial.fd = ends[0];
    } else {
        s.flags = T5CSF_USED | T5CSF_TCP;
        s.socket = ends[0];
    }
    // Fed in pieces, so that frames also arrive split.
    const size_t piece = 1 + data[0] / 2 % 64;
    for (size_t at = 1; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        if (write(ends[1], data + at, n) != static_cast<ssize_t>(n))
            break;
        Drain();
    }
    Drain();
    if (serial) {
        s.serial.fd = -1;
        close(ends[0]);
    }
    close(ends[1]);
    T5CS_Close(&csData);
    IsCommMode_Tvcan = 1;
    return 0;
}
