// user.h - running as another user, for tests of access between users.
#ifndef SUPPORT_USER_H
#define SUPPORT_USER_H

#include <sys/types.h>

namespace support {

constexpr uid_t NOBODY = 65534;

// Only root can switch; tests that need it skip elsewhere.
bool canSwitchUser();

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

#endif
