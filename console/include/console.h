/*
 * console.h - the program's standard output and standard error.
 *
 * Both streams are in OS/2 text mode: every '\n' goes out as "\r\n".
 * conOut (handle 1) is buffered in 1024 bytes and written when flushed,
 * when full, before anything goes to conErr and at normal process end.
 * conErr (handle 2) is written at the end of every insertion.  Write
 * errors are dropped: the program goes on.
 *
 * A stream connected to the journal (its device and inode are the ones
 * systemd puts in JOURNAL_STREAM) is written as journal lines instead:
 * "\r" and "\n" both end a line with a bare "\n", and the spaces before
 * the end, a status text's padding, are left out.  The stream decides at
 * its first insertion.
 *
 * Before anything else runs, a standard descriptor that the program was
 * started without is opened on /dev/null: what is written to a closed
 * stream goes nowhere, never into a file or port opened later.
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
    enum class Mode : unsigned char { UNKNOWN, TEXT, JOURNAL };

    void put(char c);
    void putText(char c);
    void putJournal(char c);
    void endInsertion();

    HFILE handle;
    char* buf;
    size_t size;
    size_t used = 0;
    bool unitBuf;
    Console* tie; // flushed before this stream writes anything
    Mode mode = Mode::UNKNOWN;
    size_t heldSpaces = 0; // journal mode: dropped if the line ends next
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
