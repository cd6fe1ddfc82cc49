// sem_test.cpp - helpers of the semaphore tests.

#include "sem_test.h"

#include <csignal>
#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

ULONG query(HEV hev)
{
    ULONG ct = 0xdead;
    EXPECT_EQ(DosQueryEventSem(hev, &ct), NO_ERROR);
    return ct;
}

bool ownerLives(HEV hev)
{
    BOOL32 lives = 7;
    EXPECT_EQ(LxQueryEventSemOwner(hev, &lives), NO_ERROR);
    EXPECT_TRUE(lives == TRUE || lives == FALSE);
    return lives == TRUE;
}

std::string neither(const char* call, APIRET rc, APIRET other)
{
    return std::string(call) + " gave " + std::to_string(rc) + ", not 0 or " +
           std::to_string(other);
}

// Regular files only: a FIFO would block the open.
std::string readFile(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "";
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

void leaveStale(const support::ShmName& name, bool posted,
                const std::string& dir)
{
    support::Child holder = support::semOwner(name.name(), posted);
    ASSERT_TRUE(holder.awaitReady());
    holder.stop();
    std::string object = dir.empty() ? name.object()
                                     : dir + name.object().substr(
                                                 name.object().rfind('/'));
    struct stat st;
    ASSERT_EQ(lstat(object.c_str(), &st), 0) << object;
}

support::Outcome createElsewhere(const support::ShmName& name, APIRET want)
{
    return support::Child([&](support::Child& self) {
               HEV hev = 0;
               APIRET rc = DosCreateEventSem(name.c_str(), &hev, 0, FALSE);
               return rc == want ? 0 : self.fail("DosCreateEventSem", rc, want);
           })
        .finish();
}
