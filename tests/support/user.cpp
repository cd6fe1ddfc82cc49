#include "support/user.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace support {

bool canSwitchUser()
{
    return geteuid() == 0;
}

bool shmOpenToAll()
{
    struct stat st;
    return stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_mode & 07777) == 01777;
}

bool switchToUser(uid_t uid, gid_t gid)
{
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
           setresuid(uid, uid, uid) == 0;
}

bool switchToUser(uid_t uid)
{
    return switchToUser(uid, static_cast<gid_t>(uid));
}

} // namespace support
