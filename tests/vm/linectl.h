/* linectl.h - what linectl's kinds of line share. */
#ifndef LINECTL_H
#define LINECTL_H

_Noreturn void die(const char* fmt, ...);

// A line of the log on standard output, after the wall-clock time.
void logEvent(const char* fmt, ...);

// The FTDI function on the FunctionFS mounted at dir: its descriptors
// are written, so that the gadget can be bound once this returns.
void ftdiStart(const char* dir);
void ftdiSetDcd(int on);
// From now on no request is answered: each times out on the host.
void ftdiWedge(void);
// The descriptor to poll for the function's events, or -1 for now; may
// shorten *timeout (milliseconds, -1 for none) to when it will be one.
int ftdiPollFd(int* timeout);
// Handles the events that are there when ready, after a poll.
void ftdiServe(int ready);

#endif
