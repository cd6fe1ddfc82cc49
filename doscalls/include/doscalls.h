/*
 * doscalls.h - OS/2 Control Program services on Linux.
 *
 * A small subset of DOSCALLS with OS/2 semantics: device open, IOCtl and
 * close, writes to file handles, DosSleep, and named event semaphores that
 * any Linux process linking this library can open by name and wait on.
 *
 * Every function returns an APIRET: NO_ERROR (0) on success, otherwise one
 * of the ERROR_* codes below, with its OS/2 value.  Out-parameters are left
 * untouched on failure (DosWrite's byte count excepted).
 */
#ifndef DOSCALLS_H
#define DOSCALLS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef unsigned char UCHAR;
typedef void VOID;
typedef void* PVOID;
typedef char CHAR;
typedef CHAR* PSZ;
typedef const CHAR* PCSZ;
typedef ULONG BOOL;
typedef ULONG BOOL32;
typedef ULONG APIRET;
typedef ULONG HFILE;
typedef HFILE* PHFILE;
typedef ULONG HEV;
typedef HEV* PHEV;
typedef struct _EAOP2 EAOP2; /* extended attributes: never used */
typedef EAOP2* PEAOP2;

#define FALSE 0
#define TRUE 1

#define NO_ERROR 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_BAD_COMMAND 22
#define ERROR_GEN_FAILURE 31
#define ERROR_SHARING_VIOLATION 32
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BROKEN_PIPE 109
#define ERROR_OPEN_FAILED 110
#define ERROR_INVALID_CATEGORY 117
#define ERROR_INVALID_NAME 123
#define ERROR_SEM_NOT_FOUND 187
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_DUPLICATE_NAME 285
#define ERROR_TOO_MANY_HANDLES 290
#define ERROR_TOO_MANY_POSTS 298
#define ERROR_ALREADY_POSTED 299
#define ERROR_ALREADY_RESET 300
#define ERROR_TIMEOUT 640

/* ---- Devices and files ------------------------------------------------ */

#define FILE_NORMAL 0x0000

#define OPEN_ACTION_FAIL_IF_NEW 0x0000
#define OPEN_ACTION_OPEN_IF_EXISTS 0x0001

#define OPEN_ACCESS_READONLY 0x0000
#define OPEN_ACCESS_WRITEONLY 0x0001
#define OPEN_ACCESS_READWRITE 0x0002
#define OPEN_SHARE_DENYREADWRITE 0x0010
#define OPEN_SHARE_DENYWRITE 0x0020
#define OPEN_SHARE_DENYREAD 0x0030
#define OPEN_SHARE_DENYNONE 0x0040

/* Values of *pulAction after DosOpen. */
#define FILE_EXISTED 0x0001

/*
 * DosOpen opens an existing file or device; it never creates one.
 *
 * A name without '/' of the form COMn (n >= 1, any letter case, optional
 * trailing ':') opens /dev/ttyS<n-1>; any other name is a path used as
 * given.  The descriptor is opened O_NOCTTY|O_NONBLOCK|O_CLOEXEC, with no
 * lock and no change to the line settings.
 *
 * Only cbFile 0, ulAttribute FILE_NORMAL, fsOpenFlags
 * OPEN_ACTION_OPEN_IF_EXISTS, an access mode with OPEN_SHARE_DENYNONE and a
 * null peaop2 are implemented; anything else is ERROR_INVALID_PARAMETER, as
 * are null pszFileName or pHf.
 *
 * Returns NO_ERROR (*pHf set, *pulAction = FILE_EXISTED when given),
 * ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED,
 * ERROR_TOO_MANY_OPEN_FILES, ERROR_FILENAME_EXCED_RANGE,
 * ERROR_SHARING_VIOLATION (device busy), ERROR_NOT_ENOUGH_MEMORY,
 * ERROR_INVALID_PARAMETER or ERROR_OPEN_FAILED.
 */
APIRET DosOpen(PCSZ pszFileName, PHFILE pHf, PULONG pulAction, ULONG cbFile,
               ULONG ulAttribute, ULONG fsOpenFlags, ULONG fsOpenMode,
               PEAOP2 peaop2);

/*
 * DosClose closes a handle returned by DosOpen.
 * Returns NO_ERROR or ERROR_INVALID_HANDLE.
 */
APIRET DosClose(HFILE hFile);

/*
 * DosWrite writes cbWrite bytes to hFile, continuing after EINTR and short
 * writes; *pcbActual (when given) receives the bytes written, also on
 * failure.  Handles 0, 1 and 2 are the standard streams.  A write to a pipe
 * without reader gives ERROR_BROKEN_PIPE: the process must ignore SIGPIPE
 * for that (the console runtime does).
 * Returns NO_ERROR, ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER,
 * ERROR_BROKEN_PIPE, ERROR_ACCESS_DENIED or ERROR_GEN_FAILURE.
 */
APIRET DosWrite(HFILE hFile, const VOID* pBuffer, ULONG cbWrite,
                PULONG pcbActual);

#define IOCTL_ASYNC 0x0001
#define ASYNC_GETMODEMINPUT 0x0067

/* Modem input signals returned by ASYNC_GETMODEMINPUT. */
#define CTS_ON 0x10
#define DSR_ON 0x20
#define RI_ON 0x40
#define DCD_ON 0x80

/*
 * DosDevIOCtl: only IOCTL_ASYNC / ASYNC_GETMODEMINPUT.  Stores the modem
 * input byte (CTS_ON|DSR_ON|RI_ON|DCD_ON) in the first byte of pData and 1
 * in *pcbDataLen when given; the parameter packet is not used.
 *
 * When the tty was hung up under us (EIO, for instance after a carrier loss
 * on a port another program opened without CLOCAL), the path is reopened
 * once, under the same handle, and the query retried.  An EIO of a port
 * that is not hung up (an adapter that does not answer) is a failure.
 *
 * Returns NO_ERROR, ERROR_INVALID_HANDLE, ERROR_INVALID_CATEGORY,
 * ERROR_INVALID_FUNCTION, ERROR_INVALID_PARAMETER (pData null or
 * cbDataLenMax < 1), ERROR_BAD_COMMAND (not a serial port) or
 * ERROR_GEN_FAILURE (I/O error, device gone).
 */
APIRET DosDevIOCtl(HFILE hDevice, ULONG category, ULONG function, PVOID pParams,
                   ULONG cbParmLenMax, PULONG pcbParmLen, PVOID pData,
                   ULONG cbDataLenMax, PULONG pcbDataLen);

/* ---- Timing ----------------------------------------------------------- */

/*
 * DosSleep pauses msec milliseconds on the monotonic clock, resuming after
 * signals; DosSleep(0) yields the processor.  Always returns NO_ERROR.
 */
APIRET DosSleep(ULONG msec);

/* ---- Event semaphores ------------------------------------------------- */

#define DC_SEM_SHARED 0x01
#define SEM_IMMEDIATE_RETURN 0UL
#define SEM_INDEFINITE_WAIT 0xFFFFFFFFUL

/*
 * Names are "\SEM32\" (any case) and at least one more byte, 255 bytes at
 * most, compared without regard to ASCII case.  A semaphore is named: a null
 * or otherwise malformed name is ERROR_INVALID_NAME (no private semaphores).
 * The object is a file named "sem32." followed by the rest of the name in
 * lower case, '%' and '/' written as "%25" and "%2f"; a name that does not
 * fit in 255 bytes that way is ERROR_FILENAME_EXCED_RANGE.  It lives in
 * /run/doscalls/USER/ when the name has a publisher USER, else in /dev/shm
 * (lxevsem.h).
 *
 * Objects are created with mode 0644: other users may open, wait and query,
 * but get ERROR_ACCESS_DENIED from post and reset.  An open believes an
 * object only as lxevsem.h says, and only when no group or other user may
 * write it; anything else under a name is taken for no semaphore
 * (ERROR_SEM_NOT_FOUND) and never mapped.
 *
 * The handle made by DosCreateEventSem is the semaphore's owner (see
 * lxevsem.h).  The semaphore exists while some process holds a handle to
 * it.  When the last handle is closed, the name is removed; when its last
 * holders end without closing (a signal), the object stays behind.  The
 * next DosCreateEventSem of the name takes over an object of its own user
 * (root: also the publisher's) whose owner has ended, and replaces one of
 * an older layout; another user's object is never touched.  Every post
 * that releases waiters wakes them at once, also other users' and even
 * when the poster dies right after; a waiting thread makes no system call
 * until something changes.

 * Handles are never 0 and never issued twice in a process.  Every call
 * below returns ERROR_INVALID_HANDLE for a handle that is 0, was never
 * issued or was closed; a call racing a close of its handle in another
 * thread acts on that handle's semaphore or returns ERROR_INVALID_HANDLE,
 * never on another semaphore.  A close from a signal handler returns at
 * once, of any handle and whatever call of the layer it interrupted; a
 * wait of that thread on the same handle then ends.
 *
 * Handles still open when the process calls exit() are closed then.  A
 * child made by fork() gets handles of its own to the same semaphores,
 * with the same values; none of them is an owner.  A child made without
 * fork handlers (_Fork, a raw clone) gets them at its first create, open
 * or close, or at its exit(): until then it should only post, reset or
 * query through them.
 *
 * A process that waits gets one thread of the layer's own, asleep on an
 * inotify watch, which turns the end of a writer (a poster killed between
 * its change and its wake, or the owner) into a wake of the waiters; it
 * is named "doscalls-watch" and ends when the process's last watched
 * handle is closed.  The layer never
 * uses descriptors 0, 1 or 2 for its own files, devices or watches.
 * Where it cannot be had (no /proc, no inotify instance or descriptor
 * left), waits look again every 100 ms instead; so do, where futex_waitv
 * is missing (Linux before 5.16) or filtered, the threads of a process
 * beyond 32 waiting at once.
 */

/*
 * DosCreateEventSem creates a manual-reset event, posted when fState is
 * TRUE (post count 1), reset otherwise.  flAttr is 0 or DC_SEM_SHARED.
 * On a name of the caller's own user whose owner has ended, the process
 * becomes the owner of the same semaphore, with the state it asks for;
 * other holders' handles keep working.
 * Returns NO_ERROR, ERROR_INVALID_NAME, ERROR_FILENAME_EXCED_RANGE,
 * ERROR_INVALID_PARAMETER (bad flAttr, null phev),
 * ERROR_DUPLICATE_NAME (the semaphore's owner lives, or another user's
 * object or one that is not ours is at the name), ERROR_PATH_NOT_FOUND
 * (the publisher's directory is missing), ERROR_ACCESS_DENIED (the caller
 * may not create there: not the publisher, or a directory that somebody
 * else may change),
 * ERROR_TOO_MANY_HANDLES, ERROR_NOT_ENOUGH_MEMORY or ERROR_GEN_FAILURE
 * (unexpected system error).
 */
APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG flAttr, BOOL32 fState);

/*
 * DosOpenEventSem opens an existing semaphore by name; *phev must be 0.
 * Each call gives a new handle, never an owner.  Returns NO_ERROR,
 * ERROR_INVALID_NAME, ERROR_FILENAME_EXCED_RANGE, ERROR_INVALID_PARAMETER
 * (null phev or *phev not 0), ERROR_SEM_NOT_FOUND (nobody holds it, or an
 * object under the name that is not one of ours), ERROR_ACCESS_DENIED,
 * ERROR_TOO_MANY_HANDLES, ERROR_NOT_ENOUGH_MEMORY or ERROR_GEN_FAILURE.
 */
APIRET DosOpenEventSem(PCSZ pszName, PHEV phev);

/*
 * DosCloseEventSem releases the handle; threads of this process still
 * waiting on it return ERROR_INVALID_HANDLE.  Returns NO_ERROR or
 * ERROR_INVALID_HANDLE.
 */
APIRET DosCloseEventSem(HEV hev);

/*
 * DosPostEventSem: reset -> posted releases every waiter (NO_ERROR);
 * already posted counts the post (ERROR_ALREADY_POSTED); at 65535 posts
 * ERROR_TOO_MANY_POSTS.  ERROR_ACCESS_DENIED on a read-only handle.
 */
APIRET DosPostEventSem(HEV hev);

/*
 * DosResetEventSem: posted -> reset, *pulPostCt (when given) receives the
 * posts since the last reset (NO_ERROR); already reset:
 * ERROR_ALREADY_RESET.  ERROR_ACCESS_DENIED on a read-only handle.
 */
APIRET DosResetEventSem(HEV hev, PULONG pulPostCt);

/*
 * DosWaitEventSem returns NO_ERROR once the semaphore is posted (at once
 * when it is, or when a post happened during the wait even if a reset
 * followed, however many), ERROR_TIMEOUT after ulTimeout ms on the
 * monotonic clock.  SEM_IMMEDIATE_RETURN tests only; SEM_INDEFINITE_WAIT
 * waits for ever.  The owner's end does not end the wait (see
 * LxWaitEventSemOwned); the object's replacement under the name does,
 * with ERROR_SEM_OWNER_DIED (105).
 */
APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout);

/*
 * DosQueryEventSem stores the post count, 0 when reset.  Returns NO_ERROR,
 * ERROR_INVALID_HANDLE or ERROR_INVALID_PARAMETER (null pulPostCt).
 */
APIRET DosQueryEventSem(HEV hev, PULONG pulPostCt);

#ifdef __cplusplus
}
#endif

#endif
