/*
 * lxevsem.h - the owner and publisher of a named event semaphore: Linux
 * extensions of doscalls, not OS/2 services.
 *
 * The owner is the process that made the semaphore with DosCreateEventSem,
 * through the handle that call returned.  The owner has ended once that
 * handle is closed, by any thread, or once the process has ended in
 * whatever way (SIGKILL and exec included).  The layer learns it from the
 * kernel, not from a process id that could be reused, and every waiter,
 * of any user, learns it within milliseconds (but see the child below).
 * While the owner has ended,
 * the semaphore's state is only what the ended owner left: a client
 * should not take it for the truth.  Another DosCreateEventSem of the name
 * by a process of the same user then makes a new owner of the same
 * semaphore; every handle keeps working.
 *
 * Nothing else the process does ends it: no other handle's open or close,
 * in any thread, and no state of its standard descriptors.  A process
 * that owns a semaphore must not itself open the object's file by other
 * means than this layer: closing that descriptor would end the ownership
 * (the owner's lock is a process lock).
 *
 * A child made without fork handlers (_Fork, a raw clone) shares the
 * owner's open file and keeps the owner's last close from reaching the
 * waiters, so the layer also watches the owning process itself.  Its end
 * then reaches a waiter at once where the owner has a pid in the waiter's
 * pid namespace, and within 100 ms where it has none (a waiter in another
 * container): such a waiter's owned and change waits look again every
 * 100 ms.  Its exec, while such a child still holds the file, no kernel
 * event tells: waiters learn it only when that child lets go of the file,
 * or at the end of their timeout, when the wait looks again (and
 * LxQueryEventSemOwner tells it at once).  Such a child should exec or end
 * soon, as it should anyway.
 *
 * Where a semaphore lives and whom to believe: a name that has a
 * publisher, the user named for it in a file of
 * /etc/doscalls/publishers.d, /run/doscalls/publishers.d,
 * /usr/local/lib/doscalls/publishers.d or /usr/lib/doscalls/publishers.d
 * (see doscalls.h), lives in /run/doscalls/USER/, a directory that only
 * the publisher and root may write; only the publisher and root can create
 * it, and an open believes it only when that directory and the file
 * belong to the publisher or root and nobody else may write them.  Any
 * other name lives in /dev/shm, and an open believes only an object of
 * root or of the caller's own user.
 *
 * Root's object of a published name belongs to the publisher from the
 * start: after a run by hand, the publisher's next DosCreateEventSem takes
 * it over like its own, and its clients keep their handles.
 *
 * When a creator finds the name's object blocked by a third party's read
 * locks, it puts a new object under the name; waits on the old one then
 * end with ERROR_SEM_OWNER_DIED whatever flWait says: open the name again.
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
    ULONG ulPosts;      /* the owners' posts that found it reset, mod 2^16 */
    ULONG ulOwners;     /* owners it has had, modulo 128 */
    BOOL32 fReported;   /* posted at its start, or posted or reset since */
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
 * owner's posts, and only while an owner lives.  It returns NO_ERROR once
 * the semaphore is posted while its owner lives (at once when it is, or
 * when the owner posted it during the wait even if a reset followed).  While no
 * owner lives it returns ERROR_SEM_OWNER_DIED (LXSEM_OWNER_ENDS), at once or
 * within milliseconds of the owner's end, or waits on until a new owner has
 * posted it (LXSEM_OWNER_RETURNS); a post by another writer meanwhile releases
 * neither.  ERROR_TIMEOUT after ulTimeout ms; SEM_IMMEDIATE_RETURN only tests,
 * SEM_INDEFINITE_WAIT waits for ever.  Also ERROR_INVALID_HANDLE and
 * ERROR_INVALID_PARAMETER (flWait).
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
 * reset, the owner's end or a new owner, its first report, and the
 * owner's posts that came and went (ulPosts) or owners that came and went
 * (ulOwners) between two looks.  A new owner that began reset has
 * published nothing until its first post or reset (fReported).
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
 * when none is named (stored whatever the result).  Returns NO_ERROR,
 * ERROR_SEM_NOT_FOUND (nothing at the name), ERROR_PATH_NOT_FOUND (the
 * publisher's directory is missing), ERROR_ACCESS_DENIED (somebody else
 * than the publisher or root may change it), ERROR_INVALID_NAME,
 * ERROR_FILENAME_EXCED_RANGE, ERROR_INVALID_PARAMETER (a null pointer),
 * or ERROR_TOO_MANY_HANDLES or ERROR_NOT_ENOUGH_MEMORY (the publisher
 * files could not be read for want of descriptors or memory).
 */
APIRET LxQueryEventSemHolder(PCSZ pszName, PULONG pulHolder,
                             PULONG pulPublisher);

#ifdef __cplusplus
}
#endif

#endif
