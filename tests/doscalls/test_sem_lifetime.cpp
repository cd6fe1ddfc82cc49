// test_sem_lifetime.cpp - when a semaphore and its name exist, and who
// owns it while it lives (takeover: test_sem_takeover.cpp).

#include "sem_test.h"

#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(EvsemLifetime, LastCloseRemovesNameModeIs0644)
{
    support::ShmName name("life");
    std::string path = name.object();
    Hev first, second, third;
    mode_t old = umask(077);
    APIRET rc = DosCreateEventSem(name.c_str(), first.out(), 0, FALSE);
    umask(old);
    ASSERT_EQ(rc, NO_ERROR);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    ASSERT_EQ(DosOpenEventSem(name.c_str(), second.out()), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(first), NO_ERROR);
    EXPECT_TRUE(access(path.c_str(), F_OK) == 0);
    ASSERT_EQ(DosOpenEventSem(name.c_str(), third.out()), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(second), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(third), NO_ERROR);
    EXPECT_FALSE(access(path.c_str(), F_OK) == 0);

    Hev hev;
    EXPECT_EQ(DosOpenEventSem(name.c_str(), hev.out()), ERROR_SEM_NOT_FOUND);
    EXPECT_EQ(hev, 0u);
    EXPECT_EQ(DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

TEST(EvsemLifetime, ExitClosesWhatIsStillOpen)
{
    support::ShmName a("exit_a"), b("exit_b");
    support::Child child([&](support::Child& self) {
        Hev h1, h2, h3;
        APIRET rc = DosCreateEventSem(a.c_str(), h1.out(), 0, TRUE);
        if (rc != NO_ERROR)
            return self.fail("DosCreateEventSem of a", rc, NO_ERROR);
        if ((rc = DosOpenEventSem(a.c_str(), h2.out())) != NO_ERROR)
            return self.fail("DosOpenEventSem of a", rc, NO_ERROR);
        if ((rc = DosCreateEventSem(b.c_str(), h3.out(), 0, FALSE)) != NO_ERROR)
            return self.fail("DosCreateEventSem of b", rc, NO_ERROR);
        self.ready();
        self.awaitGo();
        exit(0);
    });
    ASSERT_TRUE(child.awaitReady());
    EXPECT_TRUE(a.objectExists());
    EXPECT_TRUE(b.objectExists());
    Hev mine;
    ASSERT_EQ(DosOpenEventSem(a.c_str(), mine.out()), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(mine), NO_ERROR); // not the last holder
    EXPECT_TRUE(a.objectExists());
    child.go();
    EXPECT_EQ(child.finish(), EXIT_OK);
    EXPECT_FALSE(a.objectExists());
    EXPECT_FALSE(b.objectExists());
}

TEST(EvsemLifetime, TerminateHandlerCallingExitCloses)
{
    support::ShmName name("terminate");
    support::Child child([&](support::Child& self) {
        Hev hev;
        APIRET rc = DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE);
        if (rc != NO_ERROR)
            return self.fail("DosCreateEventSem", rc, NO_ERROR);
        std::set_terminate([] { std::exit(7); });
        // Nothing catches an exception thrown on a thread of its own.
        std::thread([] { throw std::runtime_error("port failure"); }).join();
        return self.fail("the thread's throw did not terminate");
    });
    EXPECT_EQ(child.finish(), support::Outcome::exited(7));
    EXPECT_FALSE(name.objectExists());
}

// A child's close of its copy of the owner's handle, or its exit, leaves
// the parent's name and ownership alone, whether fork() or _Fork() made it
// (the descriptions it shares with the parent carry the parent's locks).
TEST(EvsemLifetime, ForkChildUsesInheritedHandleWithoutFreeingName)
{
    using support::Forking;
    for (Forking how : {Forking::WITH_HANDLERS, Forking::WITHOUT_HANDLERS})
        for (bool closeFirst : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << (how == Forking::WITH_HANDLERS ? "fork" : "_Fork")
                         << ", close first: " << closeFirst);
            support::ShmName name("fork");
            Hev hev;
            ASSERT_EQ(DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE),
                      NO_ERROR);
            support::Child child(
                [&](support::Child& self) {
                    APIRET rc = DosPostEventSem(hev);
                    if (rc != NO_ERROR)
                        return self.fail("DosPostEventSem", rc, NO_ERROR);
                    if (closeFirst && (rc = DosCloseEventSem(hev)) != NO_ERROR)
                        return self.fail("DosCloseEventSem", rc, NO_ERROR);
                    Hev own;
                    if ((rc = DosOpenEventSem(name.c_str(), own.out())) !=
                        NO_ERROR)
                        return self.fail("DosOpenEventSem", rc, NO_ERROR);
                    exit(0); // closes its own handles, not the parent's
                },
                how);
            EXPECT_EQ(child.finish(), EXIT_OK);
            EXPECT_TRUE(name.objectExists());
            EXPECT_EQ(query(hev), 1u);
            EXPECT_TRUE(ownerLives(hev));
            support::Child creator([&](support::Child& self) {
                HEV other = 0;
                APIRET rc = DosCreateEventSem(name.c_str(), &other, 0, FALSE);
                return rc == ERROR_DUPLICATE_NAME
                           ? 0
                           : self.fail("DosCreateEventSem", rc,
                                       ERROR_DUPLICATE_NAME);
            });
            EXPECT_EQ(creator.finish(), EXIT_OK) << "two owners";
            Hev other;
            EXPECT_EQ(DosOpenEventSem(name.c_str(), other.out()), NO_ERROR);
            EXPECT_EQ(DosCloseEventSem(other), NO_ERROR);
            EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
            EXPECT_FALSE(name.objectExists());
        }
}

// ---- Liveness ------------------------------------------------------------

TEST(EvsemLiveness, DuplicateWhileHolderLivesLeavesItUntouched)
{
    support::ShmName name("dup");
    support::Child holder([&](support::Child& self) {
        Hev hev;
        APIRET rc = DosCreateEventSem(name.c_str(), hev.out(), 0, TRUE);
        if (rc != NO_ERROR)
            return self.fail("DosCreateEventSem", rc, NO_ERROR);
        if ((rc = DosPostEventSem(hev)) != ERROR_ALREADY_POSTED)
            return self.fail("DosPostEventSem", rc, ERROR_ALREADY_POSTED);
        self.ready();
        self.awaitGo();
        ULONG ct = 0;
        if ((rc = DosQueryEventSem(hev, &ct)) != NO_ERROR)
            return self.fail("DosQueryEventSem", rc, NO_ERROR);
        if (ct != 2)
            return self.fail("post count " + std::to_string(ct) + ", not 2");
        rc = DosCloseEventSem(hev);
        return rc == NO_ERROR ? 0 : self.fail("DosCloseEventSem", rc, NO_ERROR);
    });
    ASSERT_TRUE(holder.awaitReady());
    Hev hev;
    EXPECT_EQ(DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE),
              ERROR_DUPLICATE_NAME);
    EXPECT_EQ(hev, 0u);
    ASSERT_EQ(DosOpenEventSem(name.c_str(), hev.out()), NO_ERROR);
    EXPECT_EQ(query(hev), 2u);
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    holder.go();
    EXPECT_EQ(holder.finish(), EXIT_OK);
    EXPECT_FALSE(name.objectExists());
}

TEST(EvsemLiveness, ObjectsNotOursAreLeftAlone)
{
    support::ShmName real("real");
    Hev live;
    ASSERT_EQ(DosCreateEventSem(real.c_str(), live.out(), 0, FALSE), NO_ERROR);
    std::string image = readFile(real.object());
    ASSERT_FALSE(image.empty());

    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"empty", [](auto& p) { writeFile(p, ""); }},
        {"3 bytes", [](auto& p) { writeFile(p, "abc"); }},
        {"zeros",
         [&](auto& p) { writeFile(p, std::string(image.size(), '\0')); }},
        {"page", [](auto& p) { writeFile(p, std::string(4096, '\0')); }},
        {"truncated",
         [&](auto& p) { writeFile(p, image.substr(0, image.size() - 1)); }},
        {"grown", [&](auto& p) { writeFile(p, image + "x"); }},
        {"directory", [](auto& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }},
        {"fifo", [](auto& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
        {"symlink",
         [&](auto& p) {
             ASSERT_EQ(symlink(real.object().c_str(), p.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        support::ShmName name("foreign");
        std::string path = name.object();
        c.make(path);
        std::string before = readFile(path);
        Hev hev{0x5a5a};
        EXPECT_EQ(DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE),
                  ERROR_DUPLICATE_NAME)
            << c.what;
        EXPECT_EQ(hev, 0x5a5au) << c.what;
        hev = 0;
        EXPECT_EQ(DosOpenEventSem(name.c_str(), hev.out()), ERROR_SEM_NOT_FOUND)
            << c.what;
        EXPECT_EQ(hev, 0u) << c.what;
        EXPECT_TRUE(access(path.c_str(), F_OK) == 0) << c.what;
        EXPECT_EQ(readFile(path), before) << c.what;
        EXPECT_EQ(remove(path.c_str()), 0) << c.what;
    }
    EXPECT_EQ(query(live), 0u);
    EXPECT_EQ(DosCloseEventSem(live), NO_ERROR);
}

} // namespace

// ---- Owner ----------------------------------------------------------------

namespace {

TEST(EvsemOwner, CreatorOwnsUntilItCloses)
{
    support::ShmName name("owner");
    Hev owner, holder, again;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), owner.out(), 0, FALSE), NO_ERROR);
    ASSERT_EQ(DosOpenEventSem(name.c_str(), holder.out()), NO_ERROR);
    EXPECT_TRUE(ownerLives(owner));
    EXPECT_TRUE(ownerLives(holder));
    EXPECT_EQ(DosCreateEventSem(name.c_str(), again.out(), 0, FALSE),
              ERROR_DUPLICATE_NAME);

    EXPECT_EQ(DosPostEventSem(owner), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(owner), NO_ERROR);
    EXPECT_FALSE(ownerLives(holder));
    EXPECT_EQ(query(holder), 1u); // what the ended owner left

    // Taken over with the state asked for; the holder's handle follows.
    ASSERT_EQ(DosCreateEventSem(name.c_str(), again.out(), 0, FALSE), NO_ERROR);
    EXPECT_TRUE(ownerLives(holder));
    EXPECT_EQ(query(holder), 0u);
    EXPECT_EQ(DosPostEventSem(again), NO_ERROR);
    EXPECT_EQ(query(holder), 1u);
    EXPECT_EQ(DosCloseEventSem(again), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(holder), NO_ERROR);
    EXPECT_FALSE(name.objectExists());
}

} // namespace
