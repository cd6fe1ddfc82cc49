// event_sem.cpp - the calls on an event semaphore's state but the waits,
// the owner query, and the extension that looks at a name, not a handle.

#include "lxevsem.h"
#include "sem_handles.h"

namespace {

// Calls that change the state: only a handle that may write the object.
template <typename Change>
APIRET change(HEV hev, Change fn)
{
    HandleUse use(hev);
    if (!use)
        return ERROR_INVALID_HANDLE;
    return use->link.writable ? fn(use->link.file->obj, use->link.owner)
                              : ERROR_ACCESS_DENIED;
}

} // namespace

APIRET LxQueryEventSemHolder(PCSZ pszName, PULONG pulHolder,
                             PULONG pulPublisher)
{
    if (pulHolder == nullptr || pulPublisher == nullptr)
        return ERROR_INVALID_PARAMETER;
    SemPath path;
    if (APIRET rc = semPathOf(pszName, path); rc != NO_ERROR)
        return rc;
    *pulPublisher = path.published ? path.publisher : LXSEM_NO_USER;
    if (path.dirError != NO_ERROR)
        return path.dirError;
    struct stat st;
    if (lstat(path.text, &st) != 0)
        return errno == ENOENT ? ERROR_SEM_NOT_FOUND : semErrno(errno);
    *pulHolder = st.st_uid;
    return NO_ERROR;
}

APIRET DosPostEventSem(HEV hev)
{
    return change(hev, semPost);
}

APIRET DosResetEventSem(HEV hev, PULONG pulPostCt)
{
    ULONG count;
    APIRET rc = change(hev, [&count](SemObject* obj, bool byOwner) {
        return semReset(obj, byOwner, &count);
    });
    if (rc == NO_ERROR && pulPostCt != nullptr)
        *pulPostCt = count;
    return rc;
}

APIRET DosQueryEventSem(HEV hev, PULONG pulPostCt)
{
    return semLookAt(hev, pulPostCt, [](const SemLink& link) {
        return postCount(semState(link));
    });
}

APIRET LxQueryEventSemOwner(HEV hev, PBOOL32 pfLives)
{
    return semLookAt(hev, pfLives, [](const SemLink& link) -> BOOL32 {
        bool lives;
        (void)semStateWithOwner(link, lives);
        return lives ? TRUE : FALSE;
    });
}
