// std_fds.h - what the console and every tool do first.
#ifndef CONSOLE_STD_FDS_H
#define CONSOLE_STD_FDS_H

// A standard descriptor that came closed gets /dev/null, so that nothing
// the program says lands in a file or semaphore opened later.
void fillStandardDescriptors();

#endif
