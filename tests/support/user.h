// user.h - running as another user, for tests of access between users.
#ifndef SUPPORT_USER_H
#define SUPPORT_USER_H

#include <sys/types.h>

namespace support {

constexpr uid_t NOBODY = 65534;

// Only root can switch; tests that need it skip elsewhere.
bool canSwitchUser();

// /dev/shm lets every user make objects in it (mode 1777), as a Linux
// system's does; a chroot's bare /dev may not.
bool shmOpenToAll();

// Drops every supplementary group, then takes gid and uid; false when a
// step fails.  For a forked child: the change is for good.
bool switchToUser(uid_t uid, gid_t gid);
// With the group of the same number, as nobody's is on Debian.
bool switchToUser(uid_t uid);

} // namespace support

// In a test body: skips the test unless it may switch users.
#define SKIP_UNLESS_ROOT()                                                     \
    if (!::support::canSwitchUser())                                           \
    GTEST_SKIP() << "needs root to switch users"

// In a test body: skips the test unless other users can make objects in
// /dev/shm.
#define SKIP_UNLESS_SHM_OPEN_TO_ALL()                                          \
    if (!::support::shmOpenToAll())                                            \
    GTEST_SKIP() << "/dev/shm is not mode 1777: other users cannot make "      \
                    "objects there"

#endif
