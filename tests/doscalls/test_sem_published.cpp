// test_sem_published.cpp - a name only its publisher can hold, in the
// publisher's directory.

#include "fd.h"
#include "sem_name.h"
#include "sem_test.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr uid_t PUBLISHER = 33; // www-data
constexpr uid_t STRANGER = 65533;

// A publisher file naming publisher (by number) for the names, and the
// published directory in a temporary place of the caller's, as the package
// makes them.
class Published {
public:
    explicit Published(const support::ShmName& name,
                       uid_t publisher = PUBLISHER)
        : Published({&name}, publisher)
    {
    }
    Published(std::initializer_list<const support::ShmName*> names,
              uid_t publisher)
        : base(fs::temp_directory_path() /
               ("published." + std::to_string(getpid()))),
          user(std::to_string(publisher))
    {
        fs::create_directories(base / "conf");
        fs::create_directories(base / "run" / user);
        gid_t group = publisher == geteuid() ? getegid() : publisher;
        EXPECT_EQ(chown((base / "run" / user).c_str(), publisher, group), 0);
        std::string conf;
        for (const support::ShmName* name : names)
            conf += name->name() + " " + user + "\n";
        writeFile((base / "conf" / "test.conf").string(), conf);
        semSetTestDirs(runDir.c_str(), {confDir.c_str()});
    }
    ~Published()
    {
        semSetTestDirs(nullptr, {});
        fs::remove_all(base);
    }
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    std::string dir() const { return (base / "run" / user).string(); }

    fs::path base;
    std::string user;
    // The layer keeps these pointers until the destructor.
    std::string confDir = (base / "conf").string();
    std::string runDir = (base / "run").string();
};

// A create as uid that must give want.
support::Outcome createAs(const support::ShmName& name, uid_t uid, APIRET want)
{
    return support::Child([&](support::Child& self) {
               if (!support::switchToUser(uid))
                   return self.fail("switch user");
               HEV hev = 0;
               APIRET rc = DosCreateEventSem(name.c_str(), &hev, 0, TRUE);
               return rc == want ? 0 : self.fail("DosCreateEventSem", rc, want);
           })
        .finish();
}

// What a stranger plants at the name's old place and in the published
// directory's parent stays harmless: the publisher creates, every user
// believes it, and the stranger can create nothing there.
TEST(EvsemPublished, OnlyThePublisherHoldsThePublishedName)
{
    SKIP_UNLESS_ROOT();
    support::ShmName name("published");
    Published pub(name);
    // The squatter's directory with a file in it, and a live object of
    // the stranger's in /dev/shm, at the path the name had before.
    fs::create_directory(name.object());
    writeFile(name.object() + "/x", "x");
    ASSERT_EQ(chown(name.object().c_str(), STRANGER, STRANGER), 0);
    EXPECT_EQ(createAs(name, STRANGER, ERROR_ACCESS_DENIED), EXIT_OK);

    support::Child owner = support::semOwner(name.name(), true, PUBLISHER);
    ASSERT_TRUE(owner.awaitReady()) << owner.finish();
    EXPECT_TRUE(fs::exists(pub.dir() + "/" +
                           fs::path(name.object()).filename().string()));
    for (std::optional<uid_t> uid :
         {std::optional<uid_t>(), std::optional<uid_t>(support::NOBODY),
          std::optional<uid_t>(STRANGER)})
        EXPECT_EQ(support::semWaiter(
                      name.name(), support::ownedWait(0, LXSEM_OWNER_ENDS), uid)
                      .finish(),
                  EXIT_OK)
            << "uid " << (uid ? *uid : 0);
    EXPECT_EQ(createAs(name, STRANGER, ERROR_DUPLICATE_NAME), EXIT_OK);
    fs::remove_all(name.object());
}

// Root's tracker, run by hand and ended by a signal, leaves its object in
// the publisher's directory, and the object is the publisher's: the
// service's create takes it over, and the clients of the old owner hear
// the new one through the handles they have.
TEST(EvsemPublished, RootsLeftoverIsTakenOverByThePublisher)
{
    SKIP_UNLESS_ROOT();
    support::ShmName name("leftover");
    Published pub(name);
    support::Child root = support::semOwner(name.name(), false);
    ASSERT_TRUE(root.awaitReady()) << root.finish();
    struct stat st;
    ASSERT_EQ(lstat((pub.dir() + name.object().substr(name.object().rfind('/')))
                        .c_str(),
                    &st),
              0);
    EXPECT_EQ(st.st_uid, PUBLISHER);
    // A watcher of changes, as evsem watch and the bridge are: the owner's
    // end (seen, or told by the owners that came), then the new owner's
    // report.
    support::WaitCall changes = [](HEV hev) {
        LXSEMSTATE st;
        APIRET rc = LxQueryEventSemState(hev, &st);
        ULONG first = st.ulOwners;
        while (rc == NO_ERROR &&
               !(st.ulOwners != first && st.fOwnerLives && st.fReported))
            rc = LxWaitEventSemChange(hev, 4000, &st);
        return rc;
    };
    support::Child client = support::semWaiter(
        name.name(), support::ownedWait(4000, LXSEM_OWNER_RETURNS),
        support::NOBODY);
    support::Child watcher = support::semWaiter(name.name(), changes,
                                                support::NOBODY);
    support::Child plain = support::semWaiter(
        name.name(), support::plainWait(4000), support::NOBODY);
    for (support::Child* c : {&client, &watcher, &plain}) {
        ASSERT_TRUE(c->awaitReady()) << c->finish();
        ASSERT_TRUE(c->awaitSleeping());
    }
    root.stop();

    support::Child owner = support::semOwner(name.name(), true, PUBLISHER);
    ASSERT_TRUE(owner.awaitReady()) << owner.finish();
    EXPECT_EQ(client.finish(), EXIT_OK);
    EXPECT_EQ(watcher.finish(), EXIT_OK);
    EXPECT_EQ(plain.finish(), EXIT_OK);
}

// The service's create and root's by hand, at the same moment, on the
// object an ended owner left in the publisher's directory: one owner.
TEST(EvsemPublished, PublisherAndRootCreatingAtOnceMakeOneOwner)
{
    SKIP_UNLESS_ROOT();
    support::ShmName name("twocreators");
    Published pub(name);
    auto creator = [&](std::optional<uid_t> uid) {
        return support::Child([&name, uid](support::Child& self) {
            if (uid && !support::switchToUser(*uid))
                return self.fail("switch user");
            self.ready();
            self.awaitGo();
            HEV hev = 0;
            APIRET rc = DosCreateEventSem(name.c_str(), &hev, 0, TRUE);
            if (rc == ERROR_DUPLICATE_NAME)
                return 0;
            if (rc != NO_ERROR)
                return self.fail(
                    neither("DosCreateEventSem", rc, ERROR_DUPLICATE_NAME));
            self.ready(); // the owner
            pause();
            return 0;
        });
    };
    std::string object = pub.dir() +
                         name.object().substr(name.object().rfind('/'));
    for (int round = 0; round < 200; round++) {
        (void)unlink(object.c_str());
        leaveStale(name, false, pub.dir());
        support::Child service = creator(PUBLISHER), root = creator({});
        ASSERT_TRUE(service.awaitReady()) << service.finish();
        ASSERT_TRUE(root.awaitReady()) << root.finish();
        service.go();
        root.go();
        int owners = 0;
        for (support::Child* c : {&service, &root})
            owners += c->awaitReady() ? 1 : 0;
        ASSERT_EQ(owners, 1) << "round " << round;
    }
}

// A process left with few descriptors never takes a published name for
// one without a publisher: an open of the live object gets it or
// ERROR_TOO_MANY_HANDLES, never ERROR_SEM_NOT_FOUND, and a create makes
// nothing in /dev/shm.
TEST(EvsemPublished, FewDescriptorsLeftNeverUnpublishAName)
{
    support::ShmName name("fewfds"), unmade("fewfds.new");
    Published pub({&name, &unmade}, geteuid());
    Hev owner;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), owner.out(), 0, TRUE), NO_ERROR);
    for (int spare = 0; spare <= 12; spare++) {
        SCOPED_TRACE(testing::Message() << spare << " descriptors left");
        support::Child client([&](support::Child& self) {
            // Above the standard ones, which may be closed.
            int lowest = aboveStandard(open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (lowest < 0 || close(lowest) != 0)
                return self.fail("the lowest free descriptor");
            rlimit lim;
            getrlimit(RLIMIT_NOFILE, &lim);
            lim.rlim_cur = static_cast<rlim_t>(lowest + spare);
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
                return self.fail("setrlimit");
            HEV hev = 0, made = 0;
            APIRET rc = DosOpenEventSem(name.c_str(), &hev);
            if (rc != NO_ERROR && rc != ERROR_TOO_MANY_HANDLES)
                return self.fail(
                    neither("DosOpenEventSem", rc, ERROR_TOO_MANY_HANDLES));
            bool opened = rc == NO_ERROR;
            rc = DosCreateEventSem(unmade.c_str(), &made, 0, FALSE);
            if (rc != NO_ERROR && rc != ERROR_TOO_MANY_HANDLES)
                return self.fail(
                    neither("DosCreateEventSem", rc, ERROR_TOO_MANY_HANDLES));
            if (unmade.objectExists())
                return self.fail("created in /dev/shm");
            return spare < 12 || (opened && rc == NO_ERROR)
                       ? 0
                       : self.fail("nothing done with 12 descriptors");
        });
        EXPECT_EQ(client.finish(), EXIT_OK);
    }
}

// The publisher's directory missing, or open to others: nothing there is
// believed, and a create says why.
TEST(EvsemPublished, DirectoryMissingOrOpenToOthers)
{
    SKIP_UNLESS_ROOT();
    struct Case {
        const char* what;
        void (*spoil)(const std::string& dir);
        APIRET create;
    };
    const Case cases[] = {
        {"missing", [](const std::string& d) { fs::remove(d); },
         ERROR_PATH_NOT_FOUND},
        {"mode 0777", [](const std::string& d) { chmod(d.c_str(), 0777); },
         ERROR_ACCESS_DENIED},
        {"the stranger's",
         [](const std::string& d) {
             EXPECT_EQ(chown(d.c_str(), STRANGER, STRANGER), 0);
         },
         ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::ShmName name("spoiled");
        Published pub(name);
        c.spoil(pub.dir());
        HEV hev = 0;
        EXPECT_EQ(DosCreateEventSem(name.c_str(), &hev, 0, FALSE), c.create);
        EXPECT_EQ(DosOpenEventSem(name.c_str(), &hev), ERROR_SEM_NOT_FOUND);
        ULONG holder = 0, publisher = 0;
        EXPECT_EQ(LxQueryEventSemHolder(name.c_str(), &holder, &publisher),
                  c.create);
        EXPECT_EQ(publisher, PUBLISHER);
    }
}

} // namespace
