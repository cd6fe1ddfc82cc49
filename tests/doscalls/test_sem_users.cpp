// test_sem_users.cpp - semaphores between users, and objects of other users.

#include "sem_name.h"
#include "sem_test.h"

#include <optional>
#include <string>
#include <thread>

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
            return self.fail("switch to nobody");
        Hev mine, dup;
        ULONG ct = 7;
        APIRET rc = DosOpenEventSem(name.c_str(), mine.out());
        if (rc != NO_ERROR)
            return self.fail("DosOpenEventSem", rc, NO_ERROR);
        if ((rc = DosQueryEventSem(mine, &ct)) != NO_ERROR)
            return self.fail("DosQueryEventSem", rc, NO_ERROR);
        if (ct != 0)
            return self.fail("post count " + std::to_string(ct) + ", not 0");
        if ((rc = DosPostEventSem(mine)) != ERROR_ACCESS_DENIED)
            return self.fail("DosPostEventSem", rc, ERROR_ACCESS_DENIED);
        if ((rc = DosResetEventSem(mine, &ct)) != ERROR_ACCESS_DENIED)
            return self.fail("DosResetEventSem", rc, ERROR_ACCESS_DENIED);
        if ((rc = DosWaitEventSem(mine, 30)) != ERROR_TIMEOUT)
            return self.fail("DosWaitEventSem", rc, ERROR_TIMEOUT);
        rc = DosCreateEventSem(name.c_str(), dup.out(), 0, FALSE);
        if (rc != ERROR_DUPLICATE_NAME)
            return self.fail("DosCreateEventSem", rc, ERROR_DUPLICATE_NAME);
        self.ready();
        if ((rc = DosWaitEventSem(mine, 5000)) != NO_ERROR)
            return self.fail("DosWaitEventSem after the post", rc, NO_ERROR);
        rc = DosCloseEventSem(mine);
        return rc == NO_ERROR ? 0 : self.fail("DosCloseEventSem", rc, NO_ERROR);
    });
    ASSERT_TRUE(other.awaitReady()) << other.finish();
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

constexpr uid_t WWW_DATA = 33;

// A publisher file naming user for the semaphore, read while it lives.
class PublisherFile {
public:
    PublisherFile(const support::ShmName& name, const std::string& user)
        : dir("/tmp/publishers." + std::to_string(getpid()))
    {
        mkdir(dir.c_str(), 0755);
        writeFile(dir + "/test.conf", name.name() + " " + user + "\n");
        semSetTestDirs(nullptr, {dir.c_str()});
    }
    ~PublisherFile()
    {
        semSetTestDirs(nullptr, {});
        unlink((dir + "/test.conf").c_str());
        rmdir(dir.c_str());
    }
    PublisherFile(const PublisherFile&) = delete;
    PublisherFile& operator=(const PublisherFile&) = delete;

private:
    std::string dir;
};

// Another ordinary user's object: a live semaphore made through the
// layer, or a copy of one under a write lock that it keeps.
support::Child othersSemaphore(const support::ShmName& name,
                               const std::string& lockedImage)
{
    return support::Child([&name, lockedImage](support::Child& self) {
        if (!support::switchToUser(support::NOBODY))
            return self.fail("switch to nobody");
        Hev hev;
        if (lockedImage.empty()) {
            APIRET rc = DosCreateEventSem(name.c_str(), hev.out(), 0, TRUE);
            if (rc != NO_ERROR)
                return self.fail("DosCreateEventSem", rc, NO_ERROR);
        } else {
            writeFile(name.object(), lockedImage);
            int fd = open(name.object().c_str(), O_RDWR);
            struct flock fl = {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            if (fd < 0)
                return self.fail("open of the copy");
            if (fcntl(fd, F_SETLK, &fl) != 0)
                return self.fail("write lock on the copy");
        }
        self.ready();
        pause();
        return self.fail("woke from pause");
    });
}

TEST(EvsemTrust, OrdinaryUsersObjectIsNeverBelieved)
{
    SKIP_UNLESS_ROOT();
    SKIP_UNLESS_SHM_OPEN_TO_ALL();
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
        support::Child client([&](support::Child& self) {
            Hev hev;
            APIRET rc = DosOpenEventSem(name.c_str(), hev.out());
            if (rc != ERROR_SEM_NOT_FOUND)
                return self.fail("DosOpenEventSem", rc, ERROR_SEM_NOT_FOUND);
            rc = DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE);
            if (rc != ERROR_DUPLICATE_NAME)
                return self.fail("DosCreateEventSem", rc, ERROR_DUPLICATE_NAME);
            return 0;
        });
        EXPECT_EQ(client.finish(), EXIT_OK) << "locked: " << lockIt;
        EXPECT_EQ(readFile(name.object()), before);
    }
}

// A system account (www-data) made the semaphore in /dev/shm first:
// believed by its own user only, also once it is named as the publisher,
// whose objects live in a directory of its own.
TEST(EvsemTrust, SystemAccountsObjectInShmIsBelievedByItselfOnly)
{
    SKIP_UNLESS_ROOT();
    SKIP_UNLESS_SHM_OPEN_TO_ALL();
    support::ShmName name("system");
    support::Child squatter = support::semOwner(name.name(), true, WWW_DATA);
    ASSERT_TRUE(squatter.awaitReady());
    auto opens = [&](std::optional<uid_t> uid) {
        return support::semWaiter(name.name(), support::plainWait(0), uid)
            .finish();
    };
    EXPECT_EQ(opens(WWW_DATA), EXIT_OK);
    EXPECT_NE(opens(std::nullopt), EXIT_OK) << "root believed www-data";
    EXPECT_NE(opens(support::NOBODY), EXIT_OK) << "nobody believed www-data";
    Hev root;
    EXPECT_EQ(DosCreateEventSem(name.c_str(), root.out(), 0, FALSE),
              ERROR_DUPLICATE_NAME);

    PublisherFile named(name, std::to_string(WWW_DATA));
    EXPECT_NE(opens(std::nullopt), EXIT_OK) << "the old place was believed";
    EXPECT_NE(opens(support::NOBODY), EXIT_OK) << "the old place was believed";
}

// A writer other than the owner posts while no owner lives: no news for a
// wait that believes only the owner, not even once a new owner comes.
TEST(EvsemOwned, StrangersPostWhileNoOwnerLivesIsNoNews)
{
    support::ShmName name("stranger");
    support::Child first = support::semOwner(name.name(), false);
    ASSERT_TRUE(first.awaitReady());
    support::Child waiter = support::semWaiter(
        name.name(), support::ownedWait(20000, LXSEM_OWNER_RETURNS));
    ASSERT_TRUE(waiter.awaitReady());
    ASSERT_TRUE(waiter.awaitSleeping());
    first.stop();
    Hev stranger, next;
    ASSERT_EQ(DosOpenEventSem(name.c_str(), stranger.out()), NO_ERROR);
    ASSERT_TRUE(waiter.freeze()); // it must not matter what it sees when
    EXPECT_EQ(DosPostEventSem(stranger), NO_ERROR);
    EXPECT_EQ(DosResetEventSem(stranger, nullptr), NO_ERROR);
    EXPECT_EQ(DosPostEventSem(stranger), NO_ERROR);
    waiter.thaw();
    ASSERT_EQ(DosCreateEventSem(name.c_str(), next.out(), 0, FALSE), NO_ERROR);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(waiter.running()) << "released by a stranger's post";
    EXPECT_EQ(DosPostEventSem(next), NO_ERROR);
    EXPECT_EQ(waiter.finish(), EXIT_OK);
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
    support::Child client([&](support::Child& self) {
        Hev hev;
        APIRET rc = DosOpenEventSem(name.c_str(), hev.out());
        if (rc != ERROR_SEM_NOT_FOUND)
            return self.fail("DosOpenEventSem", rc, ERROR_SEM_NOT_FOUND);
        rc = DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE);
        return rc == ERROR_DUPLICATE_NAME
                   ? 0
                   : self.fail("DosCreateEventSem", rc, ERROR_DUPLICATE_NAME);
    });
    EXPECT_EQ(client.finish(), EXIT_OK);
    close(fd);
}

} // namespace
