// console.cpp - text-mode standard streams written through DosWrite.

#include "console.h"
#include "std_fds.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t OUT_BUFFER_SIZE = 1024;
// Large enough that each insertion, a long device name too, is one write.
constexpr size_t ERR_BUFFER_SIZE = 8192;

char outBuffer[OUT_BUFFER_SIZE];
char errBuffer[ERR_BUFFER_SIZE];

int initCount;

// systemd names the stream it connected to the journal as "DEV:INODE".
bool isJournal(HFILE handle)
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr)
        return false;
    const char* end = stream + std::strlen(stream);
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    auto [p, ec] = std::from_chars(stream, end, dev);
    if (ec != std::errc() || p == end || *p != ':')
        return false;
    auto [q, ec2] = std::from_chars(p + 1, end, ino);
    if (ec2 != std::errc() || q != end)
        return false;

    struct stat st;
    if (fstat(static_cast<int>(handle), &st) != 0)
        return false;
    return st.st_dev == dev && st.st_ino == ino;
}

} // namespace

constinit Console conOut(1, outBuffer, OUT_BUFFER_SIZE, false, nullptr);
constinit Console conErr(2, errBuffer, ERR_BUFFER_SIZE, true, &conOut);

ConsoleInit::ConsoleInit()
{
    // A reader that went away must not kill the program: the write fails
    // with ERROR_BROKEN_PIPE instead, and that is dropped like any other.
    if (initCount++ == 0) {
        fillStandardDescriptors();
        std::signal(SIGPIPE, SIG_IGN);
    }
}

ConsoleInit::~ConsoleInit()
{
    if (--initCount == 0)
        conOut.flush();
}

Console& Console::operator<<(const char* s)
{
    if (tie != nullptr)
        tie->flush();
    if (mode == Mode::UNKNOWN)
        mode = isJournal(handle) ? Mode::JOURNAL : Mode::TEXT;
    if (mode == Mode::JOURNAL) {
        while (*s != '\0')
            putJournal(*s++);
    } else {
        while (*s != '\0')
            putText(*s++);
    }
    endInsertion();
    return *this;
}

Console& Console::operator<<(unsigned int n)
{
    char text[11];
    char* p = text + sizeof text;
    *--p = '\0';
    do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    return *this << p;
}

void Console::flush()
{
    if (used == 0)
        return;
    ULONG written;
    (void)DosWrite(handle, buf, static_cast<ULONG>(used), &written);
    used = 0;
}

void Console::put(char c)
{
    if (used == size)
        flush();
    buf[used++] = c;
}

void Console::putText(char c)
{
    if (c == '\n')
        put('\r');
    put(c);
}

// journald ends a line only at '\n'; a bare '\r' would leave every status
// text of the run in one line that shows up when the program ends.
void Console::putJournal(char c)
{
    if (c == ' ') {
        ++heldSpaces;
        return;
    }
    if (c == '\r' || c == '\n') {
        heldSpaces = 0;
        put('\n');
        return;
    }
    for (; heldSpaces != 0; --heldSpaces)
        put(' ');
    put(c);
}

void Console::endInsertion()
{
    if (unitBuf)
        flush();
}
