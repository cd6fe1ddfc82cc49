// event_open.cpp - DosOpenEventSem, and the extensions that look at a
// name rather than a handle.  Apart from creating, so that a program that
// only publishes does not link the publisher files and the user database.

#include "doscalls.h"
#include "lxevsem.h"
#include "sem_handles.h"
#include "sem_join.h"

APIRET DosOpenEventSem(PCSZ pszName, PHEV phev)
{
    if (phev == nullptr || *phev != 0)
        return ERROR_INVALID_PARAMETER;
    SemPath path;
    APIRET rc = semPathOf(pszName, path);
    if (rc != NO_ERROR)
        return rc;
    auto open = [](const char* at, bool, SemLink& link) {
        return semOpen(at, link);
    };
    return semHandleNew(path, open, false, phev);
}

APIRET LxQueryEventSemHolder(PCSZ pszName, PULONG pulHolder,
                             PULONG pulPublisher)
{
    if (pulHolder == nullptr || pulPublisher == nullptr)
        return ERROR_INVALID_PARAMETER;
    SemPath path;
    APIRET rc = semPathOf(pszName, path);
    if (rc != NO_ERROR)
        return rc;
    uid_t holder, publisher;
    bool named;
    rc = semHolder(path.text, holder, publisher, named);
    if (rc == NO_ERROR) {
        *pulHolder = holder;
        *pulPublisher = named ? publisher : LXSEM_NO_USER;
    }
    return rc;
}

APIRET LxRemoveForeignEventSem(PCSZ pszName, ULONG ulKeep)
{
    SemPath path;
    APIRET rc = semPathOf(pszName, path);
    if (rc != NO_ERROR)
        return rc;
    return semRemoveForeign(path.text, static_cast<uid_t>(ulKeep));
}
