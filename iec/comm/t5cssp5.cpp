// The tool server's SP5 link in place 1: the SP5 stack's slave side (addressed frames, data
// link, transport and its file transfer) carries the tool's questions and answers over the
// programming port instead of the plain serial framing. Every serial user of the runtime is
// bound to the one programming port, so one stack serves: a server block names it by a handle.
#include <cstring>

#include "iec/comm/t5cs.h"
#include "iec/comm/t5sp5.h"

namespace {

struct Sp5Link {
    T5CommServer* owner;  // null: free
    T5SP5Tls stack;
    T5SP5FtState files;
    uint8_t awaiting;     // a question was delivered and the stack waits for its answer
};

Sp5Link g_link;

Sp5Link* Link(const T5CommServer* server)
{
    return server && server->sp5 == T5CS_SP5_HANDLE && g_link.owner == server ? &g_link : nullptr;
}

}  // namespace

int T5CSSP5_Open(T5CommServer* server, uint16_t address, const char* settings)
{
    if (!settings || address == 0 || (g_link.owner && g_link.owner != server))
        return 0;
    std::memset(static_cast<void*>(&g_link), 0, sizeof g_link);
    // The file transfer's password starts empty (T5CS_SetSP5Password sets one).
    T5SP5Ftls_Open(&g_link.stack, &g_link.files, "", 0, address, settings);
    if (!T5Serial_IsValid(&g_link.stack.dl.frm.port))
        return 0;
    g_link.owner = server;
    server->sp5 = T5CS_SP5_HANDLE;
    T5CS_TakePlaceOne(server, T5CSF_SP5);
    return 1;
}

void T5CSSP5_Close(T5CommServer* server)
{
    if (Sp5Link* l = Link(server)) {
        T5SP5Ftls_Close(&l->stack, &l->files);
        l->owner = nullptr;
    }
    server->sp5 = 0;
    T5CommSlot& s = server->place[0];
    if (s.flags & T5CSF_SP5) {
        T5CSFT_Drop(s);
        s.flags = 0;
    }
}

void T5CSSP5_Activate(T5CommServer* server)
{
    Sp5Link* l = Link(server);
    T5CommSlot& s = server->place[0];
    if (!l || !(s.flags & T5CSF_SP5))
        return;
    if (s.flags & (T5CSF_PENDING | T5CSF_PARTSENT)) {
        T5SP5Ftls_Send(&l->stack, s.answerLength, s.answer);
        l->awaiting = 0;
        s.answerLength = s.toSend = 0;
        s.flags &= ~(T5CSF_PENDING | T5CSF_PARTSENT);
    }
    if (s.flags & T5CSF_COMPLETE)
        return;
    // A question released without an answer (a Modbus frame nobody answers): the stack stops
    // waiting for one, or it would take no further request.
    if (l->awaiting) {
        T5SP5Ftls_DontSend(&l->stack);
        l->awaiting = 0;
    }
    uint16_t address = 0;
    const int n = T5SP5Ftls_Listen(&l->stack, &l->files, T5CS_FRAME_MAX, s.question, &address);
    if (n <= 0)
        return;
    s.received = s.expected = static_cast<uint16_t>(n);
    s.flags = static_cast<uint16_t>((s.flags & ~T5CSF_RECEIVING) | T5CSF_COMPLETE);
    l->awaiting = 1;
}

void T5CS_SetSP5Password(T5CommServer* server, const char* text)
{
    if (Sp5Link* l = Link(server))
        T5SP5Ftls_SetPassword(&l->files, text);
}
