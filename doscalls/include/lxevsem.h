/*
 * lxevsem.h - the owner of a named event semaphore: a Linux extension of
 * doscalls, not an OS/2 service.
 *
 * The handle that DosCreateEventSem returns is the semaphore's owner; the
 * owner is the thread that made that call.  The owner has ended once that
 * thread has ended, in whatever way (SIGKILL and exec included), or once
 * it has closed the handle (closed by another thread, the owner lasts
 * until its own thread ends).  The layer learns it from the kernel, not from
 * a process id that could be reused.  While the owner has ended, the
 * semaphore's state is only what the ended owner left: a client should
 * not take it for the truth.  Another DosCreateEventSem of the name by a
 * process that may write the object (its user, or root) then makes a new
 * owner of the same semaphore; every handle keeps working.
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

/*
 * LxQueryEventSemOwner stores TRUE in *pfLives while the owner lives,
 * FALSE once it has ended.  Returns NO_ERROR, ERROR_INVALID_HANDLE or
 * ERROR_INVALID_PARAMETER (null pfLives).
 */
APIRET LxQueryEventSemOwner(HEV hev, PBOOL32 pfLives);

/*
 * LxWaitEventSemOwned waits like DosWaitEventSem, but believes the state
 * only while the owner lives.  It returns NO_ERROR once the semaphore is
 * posted while its owner lives (at once when it is, or when a post came
 * during the wait even if a reset followed).  While no owner lives it
 * returns ERROR_SEM_OWNER_DIED (LXSEM_OWNER_ENDS), at once or within
 * milliseconds of the owner's end, or waits on until a new owner has
 * posted it (LXSEM_OWNER_RETURNS).  ERROR_TIMEOUT after ulTimeout ms;
 * SEM_IMMEDIATE_RETURN only tests, SEM_INDEFINITE_WAIT waits for ever.
 * Also ERROR_INVALID_HANDLE and ERROR_INVALID_PARAMETER (flWait).
 */
APIRET LxWaitEventSemOwned(HEV hev, ULONG ulTimeout, ULONG flWait);

#ifdef __cplusplus
}
#endif

#endif
