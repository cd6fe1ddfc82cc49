// sem_children.cpp - a semaphore's owner and waiter in children of their own.

#include "support/sem_children.h"
#include "support/user.h"

#include <unistd.h>

namespace support {

Child semOwner(const std::string& name, bool posted)
{
    return Child([name, posted](Child& self) {
        HEV hev = 0;
        if (DosCreateEventSem(name.c_str(), &hev, 0, posted) != NO_ERROR)
            return 10;
        self.ready();
        pause();
        return 11;
    });
}

Child semWaiter(const std::string& name, ULONG ms, std::optional<uid_t> uid)
{
    return Child([name, ms, uid](Child& self) {
        if (uid && !switchToUser(*uid))
            return 9;
        HEV hev = 0;
        if (DosOpenEventSem(name.c_str(), &hev) != NO_ERROR)
            return 10;
        self.ready();
        APIRET rc = DosWaitEventSem(hev, ms);
        DosCloseEventSem(hev);
        return rc == NO_ERROR ? 0 : 11;
    });
}

} // namespace support
