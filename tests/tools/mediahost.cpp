// Test tool: the controller as the program runs it (start-up, then main-loop passes), with the
// requesters of the removable-media manager that later parts of the firmware bring played from
// a command pipe, so a system test can save and load programs and move CSV register files
// through the real manager, mailbox and master side.
//
// Commands, one per line, written into the FIFO "PLC_ROOT/mediahost.cmd"; each answer is one line
// "mediahost: <command> <results...>" on standard output:
//   save NAME                        program saved to the card (opcode 20)
//   load NAME                        program information, validation and load (16, 17, 18)
//   csvwrite NAME TYPE MODE PERLINE LINEEND V...   register values written through the mailbox
//   csvread NAME TYPE COUNT SELECTOR read through the mailbox: result, count, values
//   hold / run                       stop and resume the main-loop passes; a request given while
//                                    held is posted and waits in its channel ("held <command>")
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "board/board.h"
#include "core/cfmgr.h"
#include "core/main.h"
#include "core/system.h"
#include "core/util.h"

namespace {

int g_fifo = -1;
std::string g_pending;
bool g_held = false;

// One request in flight at a time, as each requester of the system keeps it.
struct Job {
    enum Kind { NONE, SAVE, LOAD, CSV_WRITE, CSV_READ } kind = NONE;
    int step = 0;
    bool told = false;  // a request posted while held was reported as waiting
    std::vector<int32_t> results;
} g_job;

char g_name[256];
uint8_t g_info[80];
uint8_t g_data[8192];
int32_t g_count;
CfFileRequest g_req;
uint32_t g_values = 0;

uint32_t H(const void* p, uint32_t size) { return CF_Area(p, size); }

void Say(const std::string& text)
{
    std::printf("mediahost: %s\n", text.c_str());
    std::fflush(stdout);
}

void Finish(const char* what, const std::string& extra = "")
{
    std::string line = what;
    for (int32_t r : g_job.results)
        line += " " + std::to_string(r);
    Say(line + extra);
    g_job = Job {};
}

bool LoadBlock(int32_t opcode, uint32_t a1, uint32_t a2)
{
    return CFM_LoadReq(pDirCFCB, 0, opcode, a1, a2) == 1;
}

uint32_t Width(uint32_t type) { return type <= 8 ? CF_TypeWidth[type] : 16; }

void PutValue(uint32_t type, uint32_t i, long v)
{
    if (Width(type) == 32)
        PutLe32(g_data + 4 * i, static_cast<uint32_t>(v));
    else
        PutLe16(g_data + 2 * i, static_cast<uint16_t>(v));
}

long GetValue(uint32_t type, uint32_t i)
{
    if (type == 3)
        return static_cast<int32_t>(GetLe32(g_data + 4 * i));
    if (Width(type) == 32)
        return static_cast<long>(GetLe32(g_data + 4 * i));
    if (type == 5)
        return static_cast<int16_t>(GetLe16(g_data + 2 * i));
    return GetLe16(g_data + 2 * i);
}

void Command(const std::string& line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "hold" || verb == "run") {
        g_held = verb == "hold";
        Say(verb);
        return;
    }
    if (g_job.kind != Job::NONE) {
        Say(verb + " busy");
        return;
    }
    std::string name;
    in >> name;
    std::snprintf(g_name, sizeof g_name, "%s", name.c_str());
    if (verb == "save") {
        g_job.kind = Job::SAVE;
        if (!LoadBlock(CFM_PGM_SAVE, H(g_name, sizeof g_name), 0))
            Finish("save refused");
    } else if (verb == "load") {
        g_job.kind = Job::LOAD;
        if (!LoadBlock(CFM_PGM_INFO, H(g_info, sizeof g_info), 0))
            Finish("load refused");
    } else if (verb == "csvwrite" || verb == "csvread") {
        const bool write = verb == "csvwrite";
        g_req = {};
        g_req.format = 1;
        g_req.name = H(g_name, sizeof g_name);
        g_req.data = H(g_data, sizeof g_data);
        g_req.count_out = H(&g_count, sizeof g_count);
        uint32_t type = 0;
        in >> type;
        g_req.type = type;
        if (write) {
            uint32_t mode = 0, lineend = 0;
            int32_t per_line = 0;
            in >> mode >> per_line >> lineend;
            g_req.mode = mode;
            g_req.selector = per_line;
            g_req.w8 = lineend;
            long v;
            g_values = 0;
            while (in >> v && g_values < 1024)
                PutValue(type, g_values++, v);
            g_req.count = g_values;
        } else {
            in >> g_req.count >> g_req.selector;
            std::memset(g_data, 0, sizeof g_data);
        }
        g_job.kind = write ? Job::CSV_WRITE : Job::CSV_READ;
        const int r = write ? CF_DpramWriteFile(0, &g_req) : CF_DpramReadFile(0, &g_req);
        if (r != CF_PENDING) {
            g_job.results.push_back(r);
            Finish(write ? "csvwrite" : "csvread");
        }
    } else {
        Say("unknown " + verb);
    }
}

void PollJob()
{
    if (g_job.kind != Job::NONE && g_held && g_job.step == 0 && g_job.results.empty() && !g_job.told) {
        g_job.told = true;
        static const char* const kVerb[] = {"", "save", "load", "csvwrite", "csvread"};
        Say(std::string("held ") + kVerb[g_job.kind]);
    }
    switch (g_job.kind) {
    case Job::SAVE:
    case Job::LOAD: {
        int32_t result = 0;
        if (CFM_PollReq(pDirCFCB, &result) != 4)
            return;
        g_job.results.push_back(result);
        if (g_job.kind == Job::SAVE) {
            Finish("save");
            return;
        }
        const int next = ++g_job.step;
        if (result != 0 || next == 3) {
            Finish("load");
            return;
        }
        if (!(next == 1 ? LoadBlock(CFM_PGM_VALIDATE, H(g_name, sizeof g_name), H(g_info, sizeof g_info))
                        : LoadBlock(CFM_PGM_LOAD, 0, 0)))
            Finish("load refused");
        return;
    }
    case Job::CSV_WRITE:
    case Job::CSV_READ: {
        const bool write = g_job.kind == Job::CSV_WRITE;
        const int r = write ? CF_DpramWriteFile(CF_POLL, &g_req) : CF_DpramReadFile(CF_POLL, &g_req);
        if (r == CF_PENDING)
            return;
        g_job.results.push_back(r);
        g_job.results.push_back(g_count);
        std::string values;
        if (!write)
            for (int32_t i = 0; i < g_count && i < 1024 && g_req.type != 0; ++i)
                values += " " + std::to_string(GetValue(g_req.type, static_cast<uint32_t>(i)));
        Finish(write ? "csvwrite" : "csvread", values);
        return;
    }
    default:
        return;
    }
}

void ReadCommands()
{
    char buf[512];
    const ssize_t n = read(g_fifo, buf, sizeof buf);
    if (n <= 0)
        return;
    g_pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = g_pending.find('\n')) != std::string::npos;) {
        const std::string line = g_pending.substr(0, nl);
        g_pending.erase(0, nl + 1);
        Command(line);
    }
}

}  // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    char arg0[] = "mediahost", arg1[] = "hold", arg2[] = "watchdog";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    Board_SetArgs(3, argv);
    const std::string fifo = Board_Path("/mediahost.cmd");
    unlink(fifo.c_str());
    if (mkfifo(fifo.c_str(), 0600) != 0) {
        std::perror("mkfifo");
        return 1;
    }
    // Opened for reading and writing: the pipe never reports an end when a writer closes it.
    g_fifo = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (g_fifo < 0) {
        std::perror("open");
        return 1;
    }
    // Two arguments more than the program's own: a normal start with the watchdog left closed,
    // so a held main loop is not reset.
    PlcStartup(3, argv);
    Say("ready");
    for (;;) {
        if (!g_held)
            MainLoopPass();
        else
            usleep(1000);
        ReadCommands();
        PollJob();
    }
}
