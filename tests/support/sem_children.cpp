// sem_children.cpp - a semaphore's owner and waiter in children of their own.

#include "support/sem_children.h"
#include "support/user.h"

#include <lxevsem.h>

#include <string>

#include <unistd.h>

namespace support {

APIRET createReported(const char* name, HEV* hev, bool posted)
{
    APIRET rc = DosCreateEventSem(name, hev, 0, posted);
    if (rc == NO_ERROR && !posted)
        (void)DosResetEventSem(*hev, nullptr);
    return rc;
}

Child semOwner(const std::string& name, bool posted, std::optional<uid_t> uid)
{
    return Child([name, posted, uid](Child& self) {
        if (uid && !switchToUser(*uid))
            return self.fail("switch to uid " + std::to_string(*uid));
        HEV hev = 0;
        APIRET rc = createReported(name.c_str(), &hev, posted);
        if (rc != NO_ERROR)
            return self.fail("DosCreateEventSem", rc, NO_ERROR);
        self.ready();
        pause();
        return self.fail("woke from pause");
    });
}

WaitCall plainWait(ULONG ms)
{
    return [ms](HEV hev) { return DosWaitEventSem(hev, ms); };
}

WaitCall ownedWait(ULONG ms, ULONG flWait)
{
    return
        [ms, flWait](HEV hev) { return LxWaitEventSemOwned(hev, ms, flWait); };
}

Child semWaiter(const std::string& name, const WaitCall& wait,
                std::optional<uid_t> uid, APIRET want)
{
    return Child([name, wait, uid, want](Child& self) {
        if (uid && !switchToUser(*uid))
            return self.fail("switch to uid " + std::to_string(*uid));
        HEV hev = 0;
        APIRET rc = DosOpenEventSem(name.c_str(), &hev);
        if (rc != NO_ERROR)
            return self.fail("DosOpenEventSem", rc, NO_ERROR);
        self.ready();
        rc = wait(hev);
        DosCloseEventSem(hev);
        return rc == want ? 0 : self.fail("the wait", rc, want);
    });
}

} // namespace support
