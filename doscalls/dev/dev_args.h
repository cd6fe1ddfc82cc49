// dev_args.h - the arguments the device calls accept, checked before any
// device is touched.  Internal: the simulated layer of the tests checks
// with these too, so that both refuse the same calls.
#ifndef DOSCALLS_DEV_ARGS_H
#define DOSCALLS_DEV_ARGS_H

#include "doscalls.h"

constexpr ULONG OPEN_ACCESS_MASK = 0x0007;
constexpr ULONG OPEN_SHARE_MASK = 0x0070;

// Only what a port opened beside other users needs: open an existing
// file, any access, deny nobody, no size, attributes or extended ones.
inline APIRET openArgsCheck(PCSZ pszFileName, PHFILE pHf, ULONG cbFile,
                            ULONG ulAttribute, ULONG fsOpenFlags,
                            ULONG fsOpenMode, PEAOP2 peaop2)
{
    ULONG access = fsOpenMode & OPEN_ACCESS_MASK;
    ULONG unknown = fsOpenMode & ~(OPEN_ACCESS_MASK | OPEN_SHARE_MASK);
    bool supported = cbFile == 0 && ulAttribute == FILE_NORMAL &&
                     fsOpenFlags == OPEN_ACTION_OPEN_IF_EXISTS &&
                     access <= OPEN_ACCESS_READWRITE &&
                     (fsOpenMode & OPEN_SHARE_MASK) == OPEN_SHARE_DENYNONE &&
                     unknown == 0 && peaop2 == nullptr;
    if (pszFileName == nullptr || pHf == nullptr || !supported)
        return ERROR_INVALID_PARAMETER;
    return NO_ERROR;
}

// handleOpen: the handle is one this layer gave out (or 1 or 2).
inline APIRET writeArgsCheck(bool handleOpen, const VOID* pBuffer,
                             ULONG cbWrite)
{
    if (pBuffer == nullptr && cbWrite != 0)
        return ERROR_INVALID_PARAMETER;
    return handleOpen ? NO_ERROR : ERROR_INVALID_HANDLE;
}

// The modem input byte is the one request there is.
inline APIRET ioctlArgsCheck(bool handleOpen, ULONG category, ULONG function,
                             PVOID pData, ULONG cbDataLenMax)
{
    if (!handleOpen)
        return ERROR_INVALID_HANDLE;
    if (category != IOCTL_ASYNC)
        return ERROR_INVALID_CATEGORY;
    if (function != ASYNC_GETMODEMINPUT)
        return ERROR_INVALID_FUNCTION;
    if (pData == nullptr || cbDataLenMax < 1)
        return ERROR_INVALID_PARAMETER;
    return NO_ERROR;
}

#endif
