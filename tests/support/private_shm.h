// private_shm.h - a mount namespace of the test process's own with an
// empty /dev/shm and no publisher files (empty directories over the
// machine's), for tests of the names the programs publish: the
// machine's objects at those names (a running tracker's, another user's
// leftover) are never seen, and the tests leave none behind.  A test
// binary links support_private_main, whose main enters it before any
// test, while the process still has one thread.
#ifndef SUPPORT_PRIVATE_SHM_H
#define SUPPORT_PRIVATE_SHM_H

#include <string>

namespace support {

// Enters the namespace; "" when in it, else why not.  Only the first call
// tries.  Root needs no user namespace, so it may still switch users.
const std::string& enterPrivateShm();

} // namespace support

// In a test body: skips the test unless the process is in it.
#define SKIP_UNLESS_PRIVATE_SHM()                                              \
    if (!::support::enterPrivateShm().empty())                                 \
    GTEST_SKIP() << ::support::enterPrivateShm()

#endif
