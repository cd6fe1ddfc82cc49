#include "sim_log.h"

#include "sim_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

std::string simQuote(const char* p, size_t n)
{
    std::string q = "\"";
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        char hex[5];
        switch (c) {
        case '\r':
            q += "\\r";
            break;
        case '\n':
            q += "\\n";
            break;
        case '"':
            q += "\\\"";
            break;
        case '\\':
            q += "\\\\";
            break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                q += static_cast<char>(c);
            } else {
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                q += hex;
            }
        }
    }
    return q + "\"";
}

std::string simQuote(const std::string& s)
{
    return simQuote(s.data(), s.size());
}

std::string simNum(uint64_t v)
{
    return std::to_string(v);
}

static void writeAll(int fd, const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            _exit(120);
        done += static_cast<size_t>(n);
    }
}

void simFatal(const std::string& why)
{
    // Straight to fd 2: the console's bytes are what the tests compare,
    // and they fail on an extra line anyway.
    writeAll(2, "dcd_tracker_sim: " + why + "\n");
    _exit(120);
}

static int logFd()
{
    static int fd = -1;
    if (fd >= 0)
        return fd;
    const char* path = std::getenv("DCD_SIM_LOG");
    if (path == nullptr)
        simFatal("DCD_SIM_LOG not set");
    fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        simFatal(std::string("cannot open log ") + path);
    return fd;
}

void simLog(const std::string& line)
{
    writeAll(logFd(),
             "t=" + std::to_string(simState().now) + " " + line + "\n");
}
