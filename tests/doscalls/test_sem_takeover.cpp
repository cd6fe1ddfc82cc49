// test_sem_takeover.cpp - a create over an object whose owner has ended:
// who may take it over, that two creators never both own, and what keeps
// nobody out.

#include "sem_test.h"

#include <atomic>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t WWW_DATA = 33;

TEST(EvsemLiveness, KilledHolderIsReclaimed)
{
    support::ShmName name("stale");
    leaveStale(name, true);
    Hev hev;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE), NO_ERROR);
    EXPECT_EQ(query(hev), 0u); // a new semaphore, not the dead one's
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    EXPECT_FALSE(name.objectExists());

    leaveStale(name, true);
    hev = 0;
    EXPECT_EQ(DosOpenEventSem(name.c_str(), hev.out()), ERROR_SEM_NOT_FOUND);
    EXPECT_EQ(hev, 0u);
    EXPECT_FALSE(name.objectExists());
}

TEST(EvsemOwner, KilledOwnerIsTakenOverWhileHeld)
{
    for (bool posted : {false, true}) {
        support::ShmName name("takeover");
        Hev holder, owner;
        support::Child first = support::semOwner(name.name(), true);
        ASSERT_TRUE(first.awaitReady());
        ASSERT_EQ(DosOpenEventSem(name.c_str(), holder.out()), NO_ERROR);
        EXPECT_TRUE(ownerLives(holder));
        first.stop();
        EXPECT_FALSE(ownerLives(holder));
        // What the ended owner left is there, but not believed.
        EXPECT_EQ(query(holder), 1u);
        EXPECT_EQ(LxWaitEventSemOwned(holder, 0, LXSEM_OWNER_ENDS),
                  ERROR_SEM_OWNER_DIED);
        EXPECT_EQ(LxWaitEventSemOwned(holder, 0, LXSEM_OWNER_RETURNS),
                  ERROR_TIMEOUT);
        EXPECT_EQ(DosWaitEventSem(holder, 0), NO_ERROR);

        ASSERT_EQ(DosCreateEventSem(name.c_str(), owner.out(), 0, posted),
                  NO_ERROR)
            << posted;
        EXPECT_TRUE(ownerLives(holder));
        EXPECT_EQ(query(holder), posted ? 1u : 0u);
        EXPECT_EQ(DosResetEventSem(owner, nullptr),
                  posted ? NO_ERROR : ERROR_ALREADY_RESET);
        EXPECT_EQ(query(holder), 0u);
        EXPECT_EQ(DosCloseEventSem(owner), NO_ERROR);
        EXPECT_EQ(DosCloseEventSem(holder), NO_ERROR);
        EXPECT_FALSE(name.objectExists());
    }
}

// With a stale object in place, a creator and an opener started together:
// the creator always gets the name.
TEST(EvsemOwner, CreatorWinsRaceWithOpenerOverStaleObject)
{
    support::ShmName name("stalerace");
    for (int round = 0; round < 30; round++) {
        leaveStale(name, round % 2 == 0);
        auto contender = [&](bool create) {
            return [&name, create](support::Child& self) {
                self.awaitGo();
                HEV hev = 0;
                APIRET rc = create ? DosCreateEventSem(name.c_str(), &hev, 0,
                                                       FALSE)
                                   : DosOpenEventSem(name.c_str(), &hev);
                if (create && rc != NO_ERROR)
                    return self.fail("DosCreateEventSem", rc, NO_ERROR);
                if (!create && rc != NO_ERROR && rc != ERROR_SEM_NOT_FOUND)
                    return self.fail(
                        neither("DosOpenEventSem", rc, ERROR_SEM_NOT_FOUND));
                self.ready();
                self.awaitGo();
                (void)DosCloseEventSem(hev);
                return 0;
            };
        };
        support::Child creator(contender(true)), opener(contender(false));
        opener.go();
        creator.go();
        ASSERT_TRUE(creator.awaitReady()) << round;
        ASSERT_TRUE(opener.awaitReady()) << round;
        creator.go();
        opener.go();
        ASSERT_EQ(creator.finish(), EXIT_OK) << round;
        ASSERT_EQ(opener.finish(), EXIT_OK) << round;
        ASSERT_FALSE(name.objectExists()) << round;
    }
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
            return self.fail("switch to nobody");
        Hev mine, taken;
        APIRET rc = DosOpenEventSem(name.c_str(), mine.out());
        if (rc != NO_ERROR)
            return self.fail("DosOpenEventSem", rc, NO_ERROR);
        self.ready();
        self.awaitGo(); // the owner has ended
        rc = DosCreateEventSem(name.c_str(), taken.out(), 0, TRUE);
        if (rc != ERROR_DUPLICATE_NAME)
            return self.fail("DosCreateEventSem", rc, ERROR_DUPLICATE_NAME);
        self.ready();
        rc = LxWaitEventSemOwned(mine, 10000, LXSEM_OWNER_RETURNS);
        return rc == NO_ERROR ? 0
                              : self.fail("LxWaitEventSemOwned", rc, NO_ERROR);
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

// Root's create beside another user's stale object: it never takes that
// object over, so the user's truncate and writes harm no other process.
TEST(EvsemTrust, RootNeverTakesOverAnotherUsersObject)
{
    SKIP_UNLESS_ROOT();
    SKIP_UNLESS_SHM_OPEN_TO_ALL();
    for (bool stillHeld : {false, true}) {
        support::ShmName name("rootbeside");
        support::Child other([&](support::Child& self) {
            if (!support::switchToUser(WWW_DATA))
                return self.fail("switch to www-data");
            HEV made = 0, held = 0;
            APIRET rc = DosCreateEventSem(name.c_str(), &made, 0, FALSE);
            if (rc != NO_ERROR)
                return self.fail("DosCreateEventSem", rc, NO_ERROR);
            if (stillHeld &&
                (rc = DosOpenEventSem(name.c_str(), &held)) != NO_ERROR)
                return self.fail("DosOpenEventSem", rc, NO_ERROR);
            if ((rc = DosCloseEventSem(made)) != NO_ERROR)
                return self.fail("DosCloseEventSem", rc, NO_ERROR);
            self.ready();
            self.awaitGo();
            // Whatever it was, ruin it.
            if (truncate(name.object().c_str(), 0) == 0)
                writeFile(name.object(), std::string(64, '\xff'));
            self.ready();
            pause();
            return 0;
        });
        ASSERT_TRUE(other.awaitReady());
        Hev root;
        APIRET rc = DosCreateEventSem(name.c_str(), root.out(), 0, FALSE);
        EXPECT_EQ(rc, stillHeld ? ERROR_DUPLICATE_NAME : NO_ERROR) << stillHeld;
        // Believes root's object; never maps the other user's.
        support::Child client = support::semWaiter(
            name.name(), support::ownedWait(20000, LXSEM_OWNER_ENDS),
            support::NOBODY);
        EXPECT_EQ(client.awaitReady(), !stillHeld);
        other.go();
        ASSERT_TRUE(other.awaitReady());
        if (!stillHeld) {
            EXPECT_EQ(query(root), 0u) << "root's own object changed";
            EXPECT_EQ(DosPostEventSem(root), NO_ERROR);
            EXPECT_EQ(client.finish(), EXIT_OK);
        } else {
            EXPECT_EQ(client.finish().describe(),
                      "exit 1: DosOpenEventSem gave 187, not 0");
        }
    }
}

// Read locks that a reader put on every byte, waiting for the owner's
// end, keep no creator out: the name gets a new object, and the old
// one's waiters are told.  While the owner lives, they cost it nothing.
TEST(EvsemTrust, ReadLocksOnTheOwnersBytesKeepNoOwnerOut)
{
    SKIP_UNLESS_ROOT();
    support::ShmName name("squat");
    support::Child first = support::semOwner(name.name(), false);
    ASSERT_TRUE(first.awaitReady());
    support::Child waiter = support::semWaiter(
        name.name(), support::ownedWait(20000, LXSEM_OWNER_RETURNS),
        support::NOBODY, ERROR_SEM_OWNER_DIED);
    ASSERT_TRUE(waiter.awaitReady());
    support::Child squatter([&](support::Child& self) {
        if (!support::switchToUser(support::NOBODY))
            return self.fail("switch to nobody");
        int fd = open(name.object().c_str(), O_RDONLY);
        struct flock fl = {}; // the whole file, and beyond
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        self.ready();
        if (fd < 0 || fcntl(fd, F_OFD_SETLKW, &fl) != 0)
            return self.fail("read lock");
        self.ready();
        pause();
        return 0;
    });
    ASSERT_TRUE(squatter.awaitReady());
    ASSERT_TRUE(squatter.awaitSleeping());
    Hev second;
    EXPECT_EQ(DosCreateEventSem(name.c_str(), second.out(), 0, FALSE),
              ERROR_DUPLICATE_NAME);
    EXPECT_TRUE(waiter.running());
    first.stop();
    ASSERT_TRUE(squatter.awaitReady()) << squatter.finish(); // granted now
    Hev owner, client;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), owner.out(), 0, FALSE), NO_ERROR);
    EXPECT_EQ(waiter.finish(), EXIT_OK);
    ASSERT_EQ(DosOpenEventSem(name.c_str(), client.out()), NO_ERROR);
    EXPECT_TRUE(ownerLives(client));
    EXPECT_EQ(DosPostEventSem(owner), NO_ERROR);
    EXPECT_EQ(query(client), 1u);
}

// An object of an earlier layout under the name: never read as a
// semaphore, and replaced by the next create.
TEST(EvsemTrust, ObjectOfAnEarlierLayoutIsReplaced)
{
    support::ShmName name("oldlayout");
    std::string old(56, '\0');
    const uint32_t head[2] = {0x4d455332, 2};
    old.replace(0, sizeof head, reinterpret_cast<const char*>(head),
                sizeof head);
    old[8] = 1; // "posted" there
    writeFile(name.object(), old);
    ASSERT_EQ(chmod(name.object().c_str(), 0644), 0);
    Hev hev;
    EXPECT_EQ(DosOpenEventSem(name.c_str(), hev.out()), ERROR_SEM_NOT_FOUND);
    ASSERT_EQ(DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE), NO_ERROR);
    EXPECT_EQ(query(hev), 0u);
    EXPECT_NE(readFile(name.object()), old);
}

// One thread closes the owner handle while another creates the name
// again: one owner or ERROR_DUPLICATE_NAME, never a handle that says it
// owns without the lock.
TEST(EvsemOwnership, CreateRacingCloseInOneProcessNeverLosesTheOwner)
{
    support::ShmName name("racing");
    for (int round = 0; round < 200; round++) {
        HEV first = 0, second = 0;
        ASSERT_EQ(DosCreateEventSem(name.c_str(), &first, 0, FALSE), NO_ERROR);
        std::atomic<bool> closed{false};
        std::thread closer([first, &closed] {
            (void)DosCloseEventSem(first);
            closed = true;
        });
        // Again and again while the close runs, to land inside it.
        APIRET rc;
        do
            rc = DosCreateEventSem(name.c_str(), &second, 0, FALSE);
        while (rc == ERROR_DUPLICATE_NAME && !closed);
        closer.join();
        if (rc == NO_ERROR) {
            ASSERT_TRUE(ownerLives(second)) << "round " << round;
            ASSERT_EQ(createElsewhere(name, ERROR_DUPLICATE_NAME), EXIT_OK)
                << "round " << round << ": two owners";
            ASSERT_EQ(DosCloseEventSem(second), NO_ERROR);
        } else {
            ASSERT_EQ(rc, ERROR_DUPLICATE_NAME) << "round " << round;
        }
    }
}

} // namespace
