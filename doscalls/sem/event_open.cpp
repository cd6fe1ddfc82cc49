// event_open.cpp - DosOpenEventSem, and the extension that looks at a
// name rather than a handle.

#include "doscalls.h"
#include "lxevsem.h"
#include "sem_calls.h"
#include "sem_handles.h"

APIRET DosOpenEventSem(PCSZ pszName, PHEV phev)
{
    if (phev == nullptr || *phev != 0)
        return ERROR_INVALID_PARAMETER;
    SemPath path;
    APIRET rc = semPathOf(pszName, path);
    if (rc != NO_ERROR)
        return rc;
    auto open = [](const SemPath& at, bool, SemLink& link) {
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
    *pulPublisher = path.published ? path.publisher : LXSEM_NO_USER;
    uid_t holder;
    rc = semHolder(path, holder);
    if (rc == NO_ERROR)
        *pulHolder = holder;
    return rc;
}
