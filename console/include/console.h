/*
 * console.h - the program's standard output and standard error.
 *
 * Both streams are in OS/2 text mode: every '\n' goes out as "\r\n".
 * conOut (handle 1) is buffered in 1024 bytes and written when flushed,
 * when full, before anything goes to conErr and at normal process end.
 * conErr (handle 2) is written at the end of every insertion.  Write
 * errors are dropped: the program goes on.
 */
#ifndef CONSOLE_H
#define CONSOLE_H

#include <doscalls.h>

#include <cstddef>

class Console {
public:
    constexpr Console(HFILE handle, char* buf, size_t size, bool unitBuf,
                      Console* tie)
        : handle(handle), buf(buf), size(size), unitBuf(unitBuf), tie(tie)
    {
    }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    Console& operator<<(const char* s);
    Console& operator<<(unsigned int n);
    void flush();

private:
    void put(char c);
    void endInsertion();

    HFILE handle;
    char* buf;
    size_t size;
    size_t used = 0;
    bool unitBuf;
    Console* tie; // flushed before this stream writes anything
};

extern Console conOut;
extern Console conErr;

// Flushes conOut at normal process end after every object constructed
// after it has been destroyed: one of these lives in each file that
// includes this header, as with <iostream>.
class ConsoleInit {
public:
    ConsoleInit();
    ~ConsoleInit();
    ConsoleInit(const ConsoleInit&) = delete;
    ConsoleInit& operator=(const ConsoleInit&) = delete;
};

static ConsoleInit consoleInit;

#endif
