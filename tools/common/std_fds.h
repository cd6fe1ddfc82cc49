// std_fds.h - what every tool does first.
#ifndef TOOLS_STD_FDS_H
#define TOOLS_STD_FDS_H

// A standard descriptor that came closed gets /dev/null, so that nothing
// the tool says lands in a file or semaphore opened later.
void fillStandardDescriptors();

#endif
