/*
 * Callers format each line with a date, time, milliseconds and kind tag, then queue it under a
 * mutex into a fixed set of slots. A background thread started by T5LOG_Open drains the filled
 * slots every 500 ms. It writes them to the log file, rotating the file once it reaches the size
 * limit, and/or to syslog, then resets the queue. T5LOG_Open must run before any line is queued,
 * and a line arriving while every slot is full is dropped. T5LOG_Close asks the thread to stop
 * through the atomic state and waits for it before releasing the mutex, syslog and file.
 */
#include "iec/comm/t5log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <syslog.h>

#include "iec/comm/t5file.h"
#include "iec/vm/t5vm.h"

namespace {

// One queued line; an empty text marks the slot as free for the writer thread.
struct T5RuntimeLogLine {
    uint16_t kind;  // 1 error, 2 warning, 3 trace
    char text[T5LOG_LINE];
};

// The single shared queue; the mutex guards lines and count, which both callers and the writer
// thread change.
struct T5RuntimeLog {
    uint8_t open;
    uint32_t flags;
    uint16_t count;
    T5RuntimeLogLine lines[T5LOG_LINES];
    pthread_mutex_t mutex;
    pthread_t thread;
    T5FileHandle file;
};

T5RuntimeLog m_log;
std::atomic<uint16_t> m_state{0};  // writer: 1 run, 2 stop requested, 0 stopped
char m_szLogFile[256];
char m_szOldLogFile[256];

// Indexed by the kind passed to _T5LOG_Log, so entry 0 is never used.
constexpr const char* KIND[4] = {"", "T5ERROR", "T5WARNING", "T5TRACE"};

void Pause(long ms)
{
    // The runtime's own sleep hook returns at once; the writer must really wait.
    const timespec t{ms / 1000, ms % 1000 * 1000000};
    // Splits milliseconds into seconds and nanoseconds, e.g. 1500 ms becomes {1, 500000000}.
    nanosleep(&t, nullptr);
}

// Runs on the writer thread with the mutex held. It drops the previous old file, renames the
// current one to it and opens a fresh current file.
void Rotate()
{
    T5File_Close(m_log.file);
    m_log.file = nullptr;
    if (T5File_Exist(m_szOldLogFile))
        T5File_Delete(m_szOldLogFile);
    T5File_Rename(m_szLogFile, m_szOldLogFile);
    m_log.file = T5File_Open(m_szLogFile, 1);
}

void* T5LOG_Thread(void*)
{
    while (m_state == 1) {
        pthread_mutex_lock(&m_log.mutex);
        for (T5RuntimeLogLine& line : m_log.lines) {
            if (!line.text[0])
                continue;
            if ((m_log.flags & T5LOG_FILE) && m_log.file) {
                // The size is checked before each line, so the file may pass the limit by up to
                // one line before it rotates.
                if (T5File_GetSize(m_szLogFile) >= T5LOG_ROTATE_SIZE)
                    Rotate();
                T5File_WriteLine(m_log.file, line.text);
                T5File_Fflush(m_log.file);
            }
            if (m_log.flags & T5LOG_SYSLOG)
                syslog(LOG_INFO, "%s", line.text);
            line.text[0] = 0;
        }
        // Slots are emptied in the same pass under the same lock, so resetting the count makes new
        // lines fill from slot 0 again.
        m_log.count = 0;
        pthread_mutex_unlock(&m_log.mutex);
        Pause(500);
    }
    // Tells T5LOG_Close, which spins on this value, that the thread has left its loop.
    m_state = 0;
    return nullptr;
}

void _T5LOG_Log(uint16_t kind, const char* text)
{
    char date[16], time[16], line[T5LOG_LINE];
    T5RtClk_GetString(0, date);
    T5RtClk_GetString(1, time);
    int head = std::snprintf(line, sizeof line, "%s %s,%ld : [%s] ", date, time,
                             static_cast<long>(T5RtClk_GetCurTimeStamp() % 1000), KIND[kind]);
    // snprintf returns the length it wanted to write; clamping to 79 leaves the text no room but
    // keeps the offset inside the buffer.
    if (head < 0 || head >= static_cast<int>(sizeof line))
        head = static_cast<int>(sizeof line) - 1;
    std::snprintf(line + head, sizeof line - head, "%s", text ? text : "");
    pthread_mutex_lock(&m_log.mutex);
    // With all slots filled the line is silently discarded until the writer's next pass.
    if (m_log.count < T5LOG_LINES) {
        T5RuntimeLogLine& slot = m_log.lines[m_log.count++];
        std::memcpy(slot.text, line, sizeof line);
        slot.kind = kind;
    }
    pthread_mutex_unlock(&m_log.mutex);
}

}  // namespace

int T5LOG_Open(uint32_t flags)
{
    if (m_log.open)
        return 0;
    // Clears any earlier state, including the mutex, before it is initialised again.
    std::memset(&m_log, 0, sizeof m_log);
    m_log.flags = flags;
    if (flags & T5LOG_FILE) {
        if (!T5_GetFullPath("t5.log", m_szLogFile))
            m_szLogFile[0] = 0;
        if (!T5_GetFullPath("t5.old.log", m_szOldLogFile))
            m_szOldLogFile[0] = 0;
        m_log.file = T5File_OpenAppend(m_szLogFile);
    }
    if (flags & T5LOG_SYSLOG)
        openlog("T5LOG", LOG_NDELAY | LOG_CONS | LOG_PID, LOG_LOCAL7);
    pthread_mutex_init(&m_log.mutex, nullptr);
    m_state = 1;
    // If the thread cannot start, the state goes back to 0 and the log still counts as open: lines
    // queue up and are never written.
    if (pthread_create(&m_log.thread, nullptr, T5LOG_Thread, nullptr) != 0)
        m_state = 0;
    m_log.open = 1;
    return 1;
}

void T5LOG_Close()
{
    if (!m_log.open)
        return;
    // Only a running writer is stopped; 2 ends its loop after the current pass.
    if (m_state == 1) {
        m_state = 2;
        while (m_state != 0)
            Pause(10);
        pthread_join(m_log.thread, nullptr);
    }
    pthread_mutex_destroy(&m_log.mutex);
    if (m_log.flags & T5LOG_SYSLOG)
        closelog();
    if ((m_log.flags & T5LOG_FILE) && m_log.file)
        T5File_Close(m_log.file);
    m_log.file = nullptr;
    m_log.open = 0;
}

void T5LOG_Trace(const char* text)
{
    if (m_log.open && (m_log.flags & T5LOG_TRACES))
        _T5LOG_Log(3, text);
}

void T5LOG_Warn(const char* text)
{
    if (m_log.open && (m_log.flags & T5LOG_TRACES))
        _T5LOG_Log(2, text);
}

void T5LOG_Err(const char* text)
{
    if (m_log.open && (m_log.flags & T5LOG_ERRORS))
        _T5LOG_Log(1, text);
}

uint16_t T5LOG_Queued()
{
    if (!m_log.open)
        return 0;
    pthread_mutex_lock(&m_log.mutex);
    const uint16_t n = m_log.count;
    pthread_mutex_unlock(&m_log.mutex);
    return n;
}
