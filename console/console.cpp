// console.cpp - text-mode standard streams written through DosWrite.

#include "console.h"

#include <csignal>

namespace {

constexpr size_t OUT_BUFFER_SIZE = 1024;
// Large enough that an error text with a long device name is one write.
constexpr size_t ERR_BUFFER_SIZE = 8192;

char outBuffer[OUT_BUFFER_SIZE];
char errBuffer[ERR_BUFFER_SIZE];

int initCount;

} // namespace

constinit Console conOut(1, outBuffer, OUT_BUFFER_SIZE, false, nullptr);
constinit Console conErr(2, errBuffer, ERR_BUFFER_SIZE, true, &conOut);

ConsoleInit::ConsoleInit()
{
    // A reader that went away must not kill the program: the write fails
    // with ERROR_BROKEN_PIPE instead, and that is dropped like any other.
    if (initCount++ == 0)
        std::signal(SIGPIPE, SIG_IGN);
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
    while (*s != '\0') {
        if (*s == '\n')
            put('\r');
        put(*s++);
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

void Console::endInsertion()
{
    if (unitBuf)
        flush();
}
