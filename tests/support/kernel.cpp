#include "support/kernel.h"

#include <cerrno>

#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace support {

bool haveFutexWaitv()
{
    // No futexes at all is EINVAL where the call exists.
    return syscall(SYS_futex_waitv, nullptr, 0, 0, nullptr, 0) == -1 &&
           errno != ENOSYS;
}

} // namespace support
