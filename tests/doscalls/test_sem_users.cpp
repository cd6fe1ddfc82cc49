// test_sem_users.cpp - semaphores between users, and objects of other users.

#include "sem_test.h"

#include <unistd.h>

namespace {

TEST(EvsemAccess, OtherUserWaitsAndQueriesButCannotPublish)
{
    SKIP_UNLESS_ROOT();
    support::ShmName name("user");
    Hev hev;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE), NO_ERROR);
    support::Child other([&](support::Child& self) {
        if (!support::switchToUser(support::NOBODY))
            return 9;
        Hev mine, dup;
        ULONG ct = 7;
        if (DosOpenEventSem(name.c_str(), mine.out()) != NO_ERROR)
            return 10;
        if (DosQueryEventSem(mine, &ct) != NO_ERROR || ct != 0)
            return 11;
        if (DosPostEventSem(mine) != ERROR_ACCESS_DENIED)
            return 12;
        if (DosResetEventSem(mine, &ct) != ERROR_ACCESS_DENIED)
            return 13;
        if (DosWaitEventSem(mine, 30) != ERROR_TIMEOUT)
            return 14;
        if (DosCreateEventSem(name.c_str(), dup.out(), 0, FALSE) !=
            ERROR_DUPLICATE_NAME)
            return 15;
        self.ready();
        if (DosWaitEventSem(mine, 5000) != NO_ERROR)
            return 16;
        return DosCloseEventSem(mine) == NO_ERROR ? 0 : 17;
    });
    ASSERT_TRUE(other.awaitReady());
    ASSERT_TRUE(other.awaitSleeping());
    // Posted and reset while it is stopped: it must still notice.
    ASSERT_TRUE(other.freeze());
    EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
    EXPECT_EQ(DosResetEventSem(hev, nullptr), NO_ERROR);
    other.thaw();
    EXPECT_EQ(other.finish(), EXIT_OK);
    EXPECT_TRUE(name.objectExists());
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    EXPECT_FALSE(name.objectExists());
}

} // namespace
