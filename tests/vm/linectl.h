/* linectl.h - what linectl's kinds of line share. */
#ifndef LINECTL_H
#define LINECTL_H

#include <stddef.h>

_Noreturn void die(const char* fmt, ...);

// A line of the log on standard output, after the wall-clock time.
void logEvent(const char* fmt, ...);
// Bytes as a log shows them: printable ASCII as is, the rest escaped C's
// way, at most 255 characters of it into a buffer of 256.
void logBytes(const char* what, const void* data, size_t len);

long long nowMs(void);

// The FTDI function on the FunctionFS mounted at dir: its descriptors
// are written, so that the gadget can be bound once this returns.
void ftdiStart(const char* dir);
// Serves the bulk endpoints from now on (in the process that goes on),
// the modem's data mode written to dataLog if not NULL.
void ftdiRun(const char* dataLog);
void ftdiSetDcd(int on);
// From now on no request is answered: each times out on the host.
void ftdiWedge(void);
// The descriptor to poll for the function's events, or -1 for now; may
// shorten *timeout (milliseconds, -1 for none) to when it will be one.
int ftdiPollFd(int* timeout);
// Handles the events that are there when ready, after a poll.
void ftdiServe(int ready);

// With the line's lock held (the modem's side of the function):
void ftdiLock(void);
void ftdiUnlock(void);
// Bytes to the host on the bulk-in endpoint, behind the modem status.
void ftdiSend(const void* data, size_t len);
void ftdiSendText(const char* text);
void ftdiDcdLocked(int on);

// The Hayes modem behind the FTDI function (modem.c), called with the
// line's lock held; modemTick every few milliseconds, for its timers.
void modemStart(const char* dataLog);
void modemTick(void);
void modemReceive(const unsigned char* data, size_t len);
void modemDtr(int on);
void modemLinkDown(void);
// A command of the test's for the far end; 0 when it is none.
int modemCommand(const char* line);

#endif
