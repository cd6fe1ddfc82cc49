// kernel.h - what the running kernel offers that some tests need.
#ifndef SUPPORT_KERNEL_H
#define SUPPORT_KERNEL_H

#include <string>

namespace support {

// futex_waitv, Linux 5.16 and later; qemu-user does not emulate it.
// Without it the threads of a process beyond 32 waiting at once look
// again every 100 ms.
bool haveFutexWaitv();

// Makes the children this process forks from now on the first processes
// of a pid namespace of their own, in which the rest of the machine's
// processes have no pid: "" when done, else why not.  Root needs nothing
// more; a user gets a user namespace too, with its uid and gid mapped to
// themselves.  For a forked child: the change is for good.
std::string childrenInNewPidNamespace();

} // namespace support

#endif
