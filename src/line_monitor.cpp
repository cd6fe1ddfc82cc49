// line_monitor.cpp - watch DCD once a second and publish the line state.

#include "com_port.h"
#include "line_semaphore.h"

#include <console.h>
#include <doscalls.h>

#include <cstdlib>
#include <exception>

namespace {

enum LineState : unsigned char {
    LINE_FREE = 0,    // DCD off
    LINE_BUSY = 1,    // DCD on
    LINE_INITIAL = 2, // nothing reported yet
};

constexpr ULONG POLL_INTERVAL_MS = 1000;
constexpr int CONFIRM_READS = 10;
constexpr ULONG CONFIRM_INTERVAL_MS = 50;

constexpr int EXIT_USAGE = 1;
constexpr int EXIT_PORT_FAILURE = 2;
constexpr int EXIT_PUBLISH_FAILURE = 3;

// Padded to cover any earlier status text on the same console line.
constexpr const char* BUSY_TEXT =
    "occupied (DCD ON)                                \r";
constexpr const char* FREE_TEXT =
    "free (dcd off)                                   \r";

// A port failure has been reported on conErr and thrown; nothing catches
// it.  End quietly with our own status rather than abort with a core.
[[noreturn]] void endOnPortFailure()
{
    std::exit(EXIT_PORT_FAILURE);
}

} // namespace

int main(int argc, char* argv[])
{
    std::set_terminate(endOnPortFailure);

    if (argc < 2) {
        conErr << "Com port name must be given at command line\n";
        return EXIT_USAGE;
    }
    comPort.open(argv[1]);

    HEV hevLine = 0;
    createLineSem(hevLine);

    LineState prev = LINE_INITIAL;
    const char* failText;
    APIRET rc;
    for (;;) {
        (void)DosSleep(POLL_INTERVAL_MS);
        LineState cur = static_cast<LineState>(comPort.dcdState());

        // Believe a fall of DCD only once it has stayed off for a while:
        // a dialer toggling the line must not look like a free line.
        if (cur == LINE_FREE && prev != LINE_FREE) {
            conOut << "Checking busy -> free transition...\r";
            conOut.flush();
            int confirmLeft = CONFIRM_READS;
            while (confirmLeft-- != 0) {
                if (comPort.dcdState() == 1) {
                    cur = LINE_BUSY;
                    conOut << "Dialing detected, line still busy.\r";
                    conOut.flush();
                    break;
                }
                (void)DosSleep(CONFIRM_INTERVAL_MS);
            }
        }
        if (cur == prev)
            continue;

        prev = cur;
        conOut << "Line is " << (cur == LINE_BUSY ? BUSY_TEXT : FREE_TEXT);
        conOut.flush();
        if (cur == LINE_BUSY) {
            rc = publishOccupied(hevLine);
            failText = "DosResetEventSem error: ";
        } else {
            rc = publishFree(hevLine);
            failText = "DosPostEventSem error: ";
        }
        if (rc != NO_ERROR)
            break;
    }

    conOut << failText << rc << "\n";
    closeLineSem(hevLine);
    return EXIT_PUBLISH_FAILURE;
}
