// test_sem_calls.cpp - return codes, names and handles of the semaphore calls.

#include "sem_test.h"

#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct Step {
    char op; // P post, R reset, W wait 0 ms, Q query
    APIRET rc;
    ULONG count; // reset's and query's count
};

void runSteps(HEV hev, const std::vector<Step>& steps)
{
    for (size_t i = 0; i < steps.size(); i++) {
        const Step& s = steps[i];
        ULONG ct = 0xdead;
        APIRET rc = 0;
        switch (s.op) {
        case 'P':
            rc = DosPostEventSem(hev);
            break;
        case 'R':
            rc = DosResetEventSem(hev, &ct);
            break;
        case 'W':
            rc = DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN);
            break;
        case 'Q':
            rc = DosQueryEventSem(hev, &ct);
            break;
        }
        EXPECT_EQ(rc, s.rc) << "step " << i << " " << s.op;
        if (s.op == 'Q' || s.op == 'R') {
            EXPECT_EQ(ct, s.rc == NO_ERROR ? s.count : 0xdead) << "step " << i;
        }
    }
}

TEST(EvsemCodes, CreatedResetThenPostResetQuery)
{
    support::ShmName name("codes");
    Hev hev;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE), NO_ERROR);
    EXPECT_NE(hev, 0u);
    const std::vector<Step> steps = {
        {'Q', NO_ERROR, 0},
        {'W', ERROR_TIMEOUT, 0},
        {'R', ERROR_ALREADY_RESET, 0},
        {'P', NO_ERROR, 0},
        {'P', ERROR_ALREADY_POSTED, 0},
        {'P', ERROR_ALREADY_POSTED, 0},
        {'Q', NO_ERROR, 3},
        {'W', NO_ERROR, 0},
        {'R', NO_ERROR, 3},
        {'Q', NO_ERROR, 0},
        {'R', ERROR_ALREADY_RESET, 0},
        {'P', NO_ERROR, 0},
        {'R', NO_ERROR, 1},
    };
    runSteps(hev, steps);
    EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
    EXPECT_EQ(DosResetEventSem(hev, nullptr), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

TEST(EvsemCodes, CreatedPostedWithSharedAttribute)
{
    support::ShmName name("posted");
    Hev hev;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), hev.out(), DC_SEM_SHARED, TRUE),
              NO_ERROR);
    const std::vector<Step> steps = {
        {'Q', NO_ERROR, 1},
        {'W', NO_ERROR, 0},
        {'P', ERROR_ALREADY_POSTED, 0},
        {'R', NO_ERROR, 2},
        {'W', ERROR_TIMEOUT, 0},
    };
    runSteps(hev, steps);
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

TEST(EvsemCodes, PostCountStopsAt65535StillPosted)
{
    support::ShmName name("posts");
    Hev hev;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE), NO_ERROR);
    ASSERT_EQ(DosPostEventSem(hev), NO_ERROR);
    for (int i = 2; i <= 65535; i++)
        ASSERT_EQ(DosPostEventSem(hev), ERROR_ALREADY_POSTED) << i;
    const std::vector<Step> steps = {
        {'P', ERROR_TOO_MANY_POSTS, 0}, {'P', ERROR_TOO_MANY_POSTS, 0},
        {'Q', NO_ERROR, 65535},         {'W', NO_ERROR, 0},
        {'R', NO_ERROR, 65535},         {'P', NO_ERROR, 0},
    };
    runSteps(hev, steps);
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

TEST(EvsemCodes, BadArgumentsLeaveHandleAlone)
{
    support::ShmName name("args");
    Hev hev{0x5a5a};
    EXPECT_EQ(DosCreateEventSem(name.c_str(), nullptr, 0, FALSE),
              ERROR_INVALID_PARAMETER);
    for (ULONG attr : {2u, 3u, 0x100u, 0x80000001u})
        EXPECT_EQ(DosCreateEventSem(name.c_str(), hev.out(), attr, FALSE),
                  ERROR_INVALID_PARAMETER)
            << attr;
    EXPECT_EQ(hev, 0x5a5au);
    EXPECT_FALSE(name.objectExists());

    Hev created;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), created.out(), 0, FALSE),
              NO_ERROR);
    EXPECT_EQ(DosOpenEventSem(name.c_str(), nullptr), ERROR_INVALID_PARAMETER);
    hev = HEV(created); // OS/2 opens by handle when *phev is set: not here
    EXPECT_EQ(DosOpenEventSem(name.c_str(), hev.out()),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(HEV(hev), HEV(created));
    EXPECT_EQ(DosQueryEventSem(created, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosCloseEventSem(created), NO_ERROR);
}

// ---- Names ---------------------------------------------------------------

// "\SEM32\" + a rest of exactly len bytes: tag, then fill.
std::string nameOfLength(size_t len, const std::string& tag, char fill)
{
    std::string rest = tag + std::to_string(getpid()) + ".";
    rest.resize(len, fill);
    return "\\SEM32\\" + rest;
}

TEST(EvsemNames, MalformedNamesRejected)
{
    std::string tooLong = nameOfLength(249, "long", 'c'); // 256 bytes
    std::string escaped = nameOfLength(248, "%", 'e');    // object: 256 bytes
    struct Case {
        const char* name;
        APIRET rc;
    } cases[] = {
        {nullptr, ERROR_INVALID_NAME},
        {"", ERROR_INVALID_NAME},
        {"\\SEM32\\", ERROR_INVALID_NAME},
        {"\\sem32", ERROR_INVALID_NAME},
        {"SEM32\\x", ERROR_INVALID_NAME},
        {"\\SEM32/x", ERROR_INVALID_NAME},
        {"/sem32/x", ERROR_INVALID_NAME},
        {"\\SEM33\\x", ERROR_INVALID_NAME},
        {"\\MUTEX\\x", ERROR_INVALID_NAME},
        {tooLong.c_str(), ERROR_INVALID_NAME},
        {escaped.c_str(), ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Case& c : cases) {
        const char* shown = c.name != nullptr ? c.name : "(null)";
        Hev hev{0x5a5a};
        EXPECT_EQ(DosCreateEventSem(c.name, hev.out(), 0, FALSE), c.rc)
            << shown;
        EXPECT_EQ(hev, 0x5a5au) << shown;
        hev = 0;
        EXPECT_EQ(DosOpenEventSem(c.name, hev.out()), c.rc) << shown;
        EXPECT_EQ(hev, 0u) << shown;
    }
}

TEST(EvsemNames, LongestNamesFit)
{
    std::string longest = nameOfLength(248, "long", 'c'); // 255 bytes
    std::string escaped = nameOfLength(247, "%", 'e');    // object: 255 bytes
    for (const std::string& name : {longest, escaped}) {
        Hev hev;
        ASSERT_EQ(DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE),
                  NO_ERROR)
            << name.size();
        EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    }
}

TEST(EvsemNames, CaseFoldedEscapedAndKeptInShm)
{
    std::string pid = std::to_string(getpid());
    Hev upper, lower, again{0x5a5a};
    ASSERT_EQ(DosCreateEventSem(("\\SeM32\\CaSe." + pid).c_str(), upper.out(),
                                0, FALSE),
              NO_ERROR);
    EXPECT_TRUE(access(("/dev/shm/sem32.case." + pid).c_str(), F_OK) == 0);
    EXPECT_EQ(DosCreateEventSem(("\\sem32\\CASE." + pid).c_str(), again.out(),
                                0, FALSE),
              ERROR_DUPLICATE_NAME);
    EXPECT_EQ(again, 0x5a5au);
    ASSERT_EQ(DosOpenEventSem(("\\SEM32\\case." + pid).c_str(), lower.out()),
              NO_ERROR);
    EXPECT_NE(lower, upper);
    EXPECT_EQ(DosPostEventSem(upper), NO_ERROR);
    EXPECT_EQ(query(lower), 1u);

    // '/' and '%' never alias each other and never leave /dev/shm.
    struct Case {
        std::string rest, object;
    } cases[] = {
        {"a/b." + pid, "sem32.a%2fb." + pid},
        {"a%2fb." + pid, "sem32.a%252fb." + pid},
        {"../x." + pid, "sem32...%2fx." + pid},
    };
    std::vector<HEV> held;
    for (const Case& c : cases) {
        HEV hev = 0;
        ASSERT_EQ(
            DosCreateEventSem(("\\SEM32\\" + c.rest).c_str(), &hev, 0, FALSE),
            NO_ERROR)
            << c.rest;
        EXPECT_TRUE(access(("/dev/shm/" + c.object).c_str(), F_OK) == 0)
            << c.object;
        held.push_back(hev);
    }
    for (HEV hev : held)
        EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(upper), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(lower), NO_ERROR);
}

// ---- Handles -------------------------------------------------------------

void expectInvalidEverywhere(HEV hev)
{
    ULONG ct = 0xdead;
    EXPECT_EQ(DosPostEventSem(hev), ERROR_INVALID_HANDLE) << hev;
    EXPECT_EQ(DosResetEventSem(hev, &ct), ERROR_INVALID_HANDLE) << hev;
    EXPECT_EQ(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN), ERROR_INVALID_HANDLE)
        << hev;
    EXPECT_EQ(DosWaitEventSem(hev, 10), ERROR_INVALID_HANDLE) << hev;
    EXPECT_EQ(DosQueryEventSem(hev, &ct), ERROR_INVALID_HANDLE) << hev;
    EXPECT_EQ(DosQueryEventSem(hev, nullptr), ERROR_INVALID_HANDLE) << hev;
    EXPECT_EQ(DosCloseEventSem(hev), ERROR_INVALID_HANDLE) << hev;
    EXPECT_EQ(ct, 0xdeadu);
}

TEST(EvsemHandles, ZeroClosedAndUnissuedHandlesRejected)
{
    support::ShmName name("handles");
    Hev live;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), live.out(), 0, TRUE), NO_ERROR);
    for (HEV hev :
         {0u, 0xffffffffu, 0xffffu, 0x41u, live + 0x10000u, live ^ 0x8000u})
        expectInvalidEverywhere(hev);

    // Closed handles stay dead while their slots are used again.
    std::vector<HEV> closed;
    for (int i = 0; i < 150; i++) {
        Hev hev;
        ASSERT_EQ(DosOpenEventSem(name.c_str(), hev.out()), NO_ERROR);
        ASSERT_NE(hev, 0u);
        ASSERT_EQ(DosCloseEventSem(hev), NO_ERROR);
        closed.push_back(hev);
    }
    HEV reopened[8] = {};
    for (HEV& hev : reopened)
        ASSERT_EQ(DosOpenEventSem(name.c_str(), &hev), NO_ERROR);
    for (HEV hev : closed)
        expectInvalidEverywhere(hev);
    EXPECT_EQ(query(live), 1u);
    for (HEV hev : reopened)
        EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    EXPECT_EQ(DosCloseEventSem(live), NO_ERROR);
    expectInvalidEverywhere(live);
}

TEST(EvsemHandles, FullTableGivesTooManyHandles)
{
    support::ShmName name("full");
    std::vector<HEV> held;
    Hev hev;
    ASSERT_EQ(DosCreateEventSem(name.c_str(), hev.out(), 0, FALSE), NO_ERROR);
    held.push_back(hev);
    APIRET rc;
    while ((hev = 0, rc = DosOpenEventSem(name.c_str(), hev.out())) ==
               NO_ERROR &&
           held.size() < 10000)
        held.push_back(hev);
    EXPECT_EQ(rc, ERROR_TOO_MANY_HANDLES);
    EXPECT_EQ(hev, 0u);
    Hev other{0x5a5a};
    EXPECT_EQ(DosCreateEventSem(support::ShmName("other").c_str(), other.out(),
                                0, FALSE),
              ERROR_TOO_MANY_HANDLES);
    EXPECT_EQ(other, 0x5a5au);

    // Every handle is its own and works.
    EXPECT_EQ(DosPostEventSem(held.back()), NO_ERROR);
    for (HEV h : held)
        EXPECT_EQ(query(h), 1u);
    EXPECT_EQ(DosCloseEventSem(held.back()), NO_ERROR);
    held.pop_back();
    hev = 0;
    EXPECT_EQ(DosOpenEventSem(name.c_str(), hev.out()), NO_ERROR);
    held.push_back(hev);
    for (HEV h : held)
        EXPECT_EQ(DosCloseEventSem(h), NO_ERROR);
    EXPECT_FALSE(name.objectExists());
}

} // namespace
