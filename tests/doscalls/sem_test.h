// sem_test.h - what the semaphore tests share: a handle that is closed on
// scope exit, and short ways to look at one.
#ifndef SEM_TEST_H
#define SEM_TEST_H

#include "doscalls.h"
#include "lxevsem.h"
#include "support/child.h"
#include "support/sem_children.h"
#include "support/shm_name.h"
#include "support/user.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A handle closed on scope exit, so that a failed assertion leaks
// nothing; closing it again after the test closed it is harmless.
class Hev {
public:
    Hev() = default;
    explicit Hev(HEV value) : hev(value) {}
    ~Hev()
    {
        if (hev != 0)
            (void)DosCloseEventSem(hev);
    }
    Hev(const Hev&) = delete;
    Hev& operator=(const Hev&) = delete;
    Hev& operator=(HEV value)
    {
        hev = value;
        return *this;
    }

    HEV* out() { return &hev; }
    operator HEV() const { return hev; }

private:
    HEV hev = 0;
};

inline const support::Outcome EXIT_OK = support::Outcome::exited(0);

ULONG query(HEV hev);
bool ownerLives(HEV hev);
// What a child says when call gave rc, neither NO_ERROR nor other.
std::string neither(const char* call, APIRET rc, APIRET other);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

// Another process's create is the test of ownership: ERROR_DUPLICATE_NAME
// while an owner lives.  How it ended: exit 0 when it gave want.
support::Outcome createElsewhere(const support::ShmName& name, APIRET want);

// A holder created the semaphore and was killed with SIGKILL: its object
// stays, with no holder left.
// In dir when given (a publisher's), else in /dev/shm.
void leaveStale(const support::ShmName& name, bool posted,
                const std::string& dir = "");

#endif
