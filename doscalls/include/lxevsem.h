/*
 * lxevsem.h - the owner and publisher of a named event semaphore: Linux
 * extensions of doscalls, not OS/2 services.
 *
 * The owner is the process that made the semaphore with DosCreateEventSem,
 * through the handle that call returned.  The owner has ended once that
 * handle is closed, by any thread, or once the process has ended in
 * whatever way (SIGKILL and exec included).  The layer learns it from the
 * kernel, not from a process id that could be reused, and every waiter,
 * of any user, learns it within milliseconds.  While the owner has ended,
 * the semaphore's state is only what the ended owner left: a client
 * should not take it for the truth.  Another DosCreateEventSem of the name
 * by a process of the same user then makes a new owner of the same
 * semaphore; every handle keeps working.
 *
 * A process that owns a semaphore must not open its object in /dev/shm
 * by other means than this layer: closing that descriptor would end the
 * ownership (the owner's lock is a process lock).
 *
 * Whom to believe: an open believes an object only when its file belongs
 * to root, to the caller's own user or to the semaphore's publisher, the
 * user named for it in a file of /etc/doscalls/publishers.d,
 * /run/doscalls/publishers.d, /usr/local/lib/doscalls/publishers.d or
 * /usr/lib/doscalls/publishers.d (see doscalls.h).
 *
 * When a creator finds the name's object blocked by a third party, it
 * puts a new object under the name; waits on the old one then end with
 * ERROR_SEM_OWNER_DIED whatever flWait says: open the name again.
 */
#ifndef LXEVSEM_H
#define LXEVSEM_H

#include <doscalls.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef BOOL32* PBOOL32;

#ifndef ERROR_SEM_OWNER_DIED
#define ERROR_SEM_OWNER_DIED 105
#endif

/* Values of flWait. */
#define LXSEM_OWNER_ENDS 0x0000    /* an ended owner ends the wait */
#define LXSEM_OWNER_RETURNS 0x0001 /* wait on for a new owner */

/* What LxQueryEventSemState tells and LxWaitEventSemChange compares. */
typedef struct _LXSEMSTATE {
    ULONG ulPostCt;     /* posts since the last reset; 0 while reset */
    BOOL32 fOwnerLives; /* TRUE while the owner lives */
    ULONG ulPosts;      /* posts that found it reset, modulo 2^23 */
    ULONG ulOwners;     /* owners it has had, modulo 128 */
} LXSEMSTATE;
typedef LXSEMSTATE* PLXSEMSTATE;

/* No user: a name that has no publisher. */
#define LXSEM_NO_USER 0xFFFFFFFFUL

/*
 * LxQueryEventSemOwner stores TRUE in *pfLives while the owner lives,
 * FALSE once it has ended.  Returns NO_ERROR, ERROR_INVALID_HANDLE or
 * ERROR_INVALID_PARAMETER (null pfLives).
 */
APIRET LxQueryEventSemOwner(HEV hev, PBOOL32 pfLives);

/*
 * LxWaitEventSemOwned waits like DosWaitEventSem, but believes only the
 * posts made while an owner lived, and only while one lives.  It returns
 * NO_ERROR once the semaphore is posted while its owner lives (at once
 * when it is, or when such a post came during the wait even if a reset
 * followed).  While no owner lives it returns ERROR_SEM_OWNER_DIED
 * (LXSEM_OWNER_ENDS), at once or within milliseconds of the owner's end,
 * or waits on until a new owner has posted it (LXSEM_OWNER_RETURNS); a
 * post by another writer meanwhile releases neither.  ERROR_TIMEOUT after
 * ulTimeout ms; SEM_IMMEDIATE_RETURN only tests, SEM_INDEFINITE_WAIT
 * waits for ever.  Also ERROR_INVALID_HANDLE and ERROR_INVALID_PARAMETER
 * (flWait).
 */
APIRET LxWaitEventSemOwned(HEV hev, ULONG ulTimeout, ULONG flWait);

/*
 * LxQueryEventSemState stores the semaphore's state and its owner's in
 * *pState.  Returns NO_ERROR, ERROR_INVALID_HANDLE or
 * ERROR_INVALID_PARAMETER (null pState).
 */
APIRET LxQueryEventSemState(HEV hev, PLXSEMSTATE pState);

/*
 * LxWaitEventSemChange waits for any change from *pState, as the caller
 * last saw it (from LxQueryEventSemState or the last wait): posted or
 * reset, the owner's end or a new owner, and posts that came and went
 * (ulPosts) or owners that came and went (ulOwners) between two looks.
 * Returns NO_ERROR with the state now in *pState, at once when it already
 * differs; like the other waits it sleeps until then, woken by the change
 * itself or, for an owner's end, within milliseconds of it.
 * ERROR_TIMEOUT after ulTimeout ms (*pState unchanged); SEM_IMMEDIATE_RETURN
 * only tests, SEM_INDEFINITE_WAIT waits for ever.  ERROR_SEM_OWNER_DIED
 * when a new object was put under the name (open it again),
 * ERROR_INVALID_HANDLE, or ERROR_INVALID_PARAMETER (null pState).
 */
APIRET LxWaitEventSemChange(HEV hev, ULONG ulTimeout, PLXSEMSTATE pState);

/*
 * LxQueryEventSemHolder tells who holds a name, without opening it:
 * *pulHolder receives the uid of the user whose file is at the name, and
 * *pulPublisher the uid of the semaphore's publisher, or LXSEM_NO_USER
 * when none is named.  Returns NO_ERROR, ERROR_SEM_NOT_FOUND (nothing at
 * the name), ERROR_INVALID_NAME, ERROR_FILENAME_EXCED_RANGE or
 * ERROR_INVALID_PARAMETER (a null pointer).
 */
APIRET LxQueryEventSemHolder(PCSZ pszName, PULONG pulHolder,
                             PULONG pulPublisher);

/*
 * LxRemoveForeignEventSem removes whatever is at the name unless it is a
 * semaphore's file of user ulKeep that nobody else may write; its holders
 * are told as when the object is replaced.  For a service's start, as
 * root: a squatter's object must not keep the publisher out.  Returns
 * NO_ERROR (removed, or nothing to remove), ERROR_ACCESS_DENIED,
 * ERROR_INVALID_NAME, ERROR_FILENAME_EXCED_RANGE or ERROR_GEN_FAILURE.
 */
APIRET LxRemoveForeignEventSem(PCSZ pszName, ULONG ulKeep);

#ifdef __cplusplus
}
#endif

#endif
