// test_sem_users.cpp - semaphores between users, and objects of other users.

#include "sem_test.h"

#include <string>

#include <fcntl.h>
#include <sys/stat.h>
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

// ---- Objects of other users -------------------------------------------------

namespace {

// Another ordinary user's object: a live semaphore made through the
// layer, or a copy of one under a write lock that it keeps.
support::Child othersSemaphore(const support::ShmName& name,
                               const std::string& lockedImage)
{
    return support::Child([&name, lockedImage](support::Child& self) {
        if (!support::switchToUser(support::NOBODY))
            return 9;
        Hev hev;
        if (lockedImage.empty()) {
            if (DosCreateEventSem(name.c_str(), hev.out(), 0, TRUE) != NO_ERROR)
                return 10;
        } else {
            writeFile(name.object(), lockedImage);
            int fd = open(name.object().c_str(), O_RDWR);
            struct flock fl = {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0)
                return 11;
        }
        self.ready();
        pause();
        return 12;
    });
}

TEST(EvsemTrust, OrdinaryUsersObjectIsNeverBelieved)
{
    SKIP_UNLESS_ROOT();
    support::ShmName real("real");
    Hev live;
    ASSERT_EQ(DosCreateEventSem(real.c_str(), live.out(), 0, TRUE), NO_ERROR);
    std::string image = readFile(real.object());
    for (bool lockIt : {false, true}) {
        support::ShmName name("spoof");
        support::Child other = othersSemaphore(name, lockIt ? image : "");
        ASSERT_TRUE(other.awaitReady()) << other.finish();
        std::string before = readFile(name.object());
        // In a child, so that a hang shows as a failure.
        support::Child client([&](support::Child&) {
            Hev hev;
            if (DosOpenEventSem(name.c_str(), hev.out()) != ERROR_SEM_NOT_FOUND)
                return 10;
            if (DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE) !=
                ERROR_DUPLICATE_NAME)
                return 11;
            return 0;
        });
        EXPECT_EQ(client.finish(), EXIT_OK) << "locked: " << lockIt;
        EXPECT_EQ(readFile(name.object()), before);
    }
}

// As deployed: the tracker runs as a system account (here daemon, uid 1),
// and root and ordinary users believe its semaphore.
TEST(EvsemTrust, SystemAccountsObjectIsBelieved)
{
    SKIP_UNLESS_ROOT();
    support::ShmName name("system");
    support::Child service([&](support::Child& self) {
        if (!support::switchToUser(1))
            return 9;
        Hev hev;
        if (DosCreateEventSem(name.c_str(), hev.out(), 0, TRUE) != NO_ERROR)
            return 10;
        self.ready();
        self.awaitGo();
        return 0;
    });
    ASSERT_TRUE(service.awaitReady());
    Hev root;
    ASSERT_EQ(DosOpenEventSem(name.c_str(), root.out()), NO_ERROR);
    EXPECT_EQ(query(root), 1u);
    EXPECT_TRUE(ownerLives(root));
    support::Child client = support::semWaiter(name.name(), 0, support::NOBODY);
    EXPECT_EQ(client.finish(), EXIT_OK);
    service.go();
    EXPECT_EQ(service.finish(), EXIT_OK);
}

TEST(EvsemTrust, ObjectOthersMayWriteIsNeverBelieved)
{
    support::ShmName name("writable");
    leaveStale(name, true);
    ASSERT_EQ(chmod(name.object().c_str(), 0666), 0);
    Hev hev;
    EXPECT_EQ(DosOpenEventSem(name.c_str(), hev.out()), ERROR_SEM_NOT_FOUND);
    EXPECT_EQ(DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE),
              ERROR_DUPLICATE_NAME);
    EXPECT_TRUE(name.objectExists());
}

// A lock that a holder keeps for ever ends a call, never blocks it.
TEST(EvsemTrust, LockHeldForEverNeverBlocksACall)
{
    support::ShmName name("locked");
    Hev owner;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), owner.out(), 0, FALSE), NO_ERROR);
    ASSERT_EQ(DosCloseEventSem(owner), NO_ERROR);
    leaveStale(name, false);
    int fd = open(name.object().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
    support::Child client([&](support::Child&) {
        Hev hev;
        APIRET rc = DosOpenEventSem(name.c_str(), hev.out());
        if (rc != ERROR_SEM_NOT_FOUND)
            return 10;
        rc = DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE);
        return rc == ERROR_DUPLICATE_NAME ? 0 : 11;
    });
    EXPECT_EQ(client.finish(), EXIT_OK);
    close(fd);
}

// Another user's read-only handle keeps neither the owner's user from
// taking over, nor lets that user take over.
TEST(EvsemTrust, OnlyTheOwnersUserTakesOver)
{
    SKIP_UNLESS_ROOT();
    support::ShmName name("restart");
    leaveStale(name, true);
    Hev owner;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), owner.out(), 0, FALSE), NO_ERROR);
    support::Child other([&](support::Child& self) {
        if (!support::switchToUser(support::NOBODY))
            return 9;
        Hev mine, taken;
        if (DosOpenEventSem(name.c_str(), mine.out()) != NO_ERROR)
            return 10;
        self.ready();
        self.awaitGo(); // the owner has ended
        if (DosCreateEventSem(name.c_str(), taken.out(), 0, TRUE) !=
            ERROR_DUPLICATE_NAME)
            return 11;
        self.ready();
        return LxWaitEventSemOwned(mine, 10000, LXSEM_OWNER_RETURNS) == NO_ERROR
                   ? 0
                   : 12;
    });
    ASSERT_TRUE(other.awaitReady());
    ASSERT_EQ(DosCloseEventSem(owner), NO_ERROR);
    other.go();
    ASSERT_TRUE(other.awaitReady());
    Hev next;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), next.out(), 0, FALSE), NO_ERROR);
    EXPECT_EQ(DosPostEventSem(next), NO_ERROR);
    EXPECT_EQ(other.finish(), EXIT_OK);
}

} // namespace
