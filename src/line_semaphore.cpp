// line_semaphore.cpp - the line-state semaphore.

#include "line_semaphore.h"

void createLineSem(HEV& hevLine)
{
    // A failure leaves the handle 0, so the first publication reports it.
    (void)DosCreateEventSem(LINE_SEM_NAME, &hevLine, 0, FALSE);
}

APIRET publishOccupied(HEV hevLine)
{
    ULONG postCount;
    APIRET rc = DosResetEventSem(hevLine, &postCount);
    return rc == ERROR_ALREADY_RESET ? NO_ERROR : rc;
}

APIRET publishFree(HEV hevLine)
{
    APIRET rc = DosPostEventSem(hevLine);
    if (rc == ERROR_ALREADY_POSTED || rc == ERROR_TOO_MANY_POSTS)
        return NO_ERROR;
    return rc;
}

void closeLineSem(HEV hevLine)
{
    (void)DosCloseEventSem(hevLine);
}
