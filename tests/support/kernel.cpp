#include "support/kernel.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <sched.h>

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

namespace {

bool writeTo(const char* file, const std::string& text)
{
    std::ofstream out(file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

} // namespace

std::string childrenInNewPidNamespace()
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    int flags = uid == 0 ? CLONE_NEWPID : CLONE_NEWUSER | CLONE_NEWPID;
    if (unshare(flags) != 0)
        return std::string("no pid namespace here: unshare: ") +
               strerror(errno);
    if (uid != 0 &&
        !(writeTo("/proc/self/setgroups", "deny") &&
          writeTo("/proc/self/uid_map",
                  std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
          writeTo("/proc/self/gid_map",
                  std::to_string(gid) + " " + std::to_string(gid) + " 1")))
        return "no pid namespace here: the user namespace's maps";
    return "";
}

} // namespace support
