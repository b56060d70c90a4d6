// Test tools take their commands from standard input without ever waiting for it: whole lines,
// as they arrive.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

class StdinLines {
public:
    StdinLines() { fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK); }
    // Takes what has arrived; false once standard input has ended.
    bool Poll()
    {
        char buf[512];
        const ssize_t n = read(0, buf, sizeof buf);
        if (n == 0)
            return false;
        if (n > 0)
            input_.append(buf, static_cast<size_t>(n));
        return true;
    }
    // The next whole line, when one is there.
    bool Next(std::string* line)
    {
        const size_t eol = input_.find('\n');
        if (eol == std::string::npos)
            return false;
        *line = input_.substr(0, eol);
        input_.erase(0, eol + 1);
        return true;
    }

private:
    std::string input_;
};
