// modem.h - Linux modem-line bits to the OS/2 modem input byte.
#ifndef DOSCALLS_MODEM_H
#define DOSCALLS_MODEM_H

#include "doscalls.h"

#include <sys/ioctl.h>

inline UCHAR modemInput(int tiocmBits)
{
    UCHAR signals = 0;
    if (tiocmBits & TIOCM_CTS)
        signals |= CTS_ON;
    if (tiocmBits & TIOCM_DSR)
        signals |= DSR_ON;
    if (tiocmBits & TIOCM_RNG)
        signals |= RI_ON;
    if (tiocmBits & TIOCM_CAR)
        signals |= DCD_ON;
    return signals;
}

#endif
