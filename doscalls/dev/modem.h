// modem.h - Linux modem-line bits to the OS/2 modem input byte, and
// whether a tty's lines can be read at all.
#ifndef DOSCALLS_MODEM_H
#define DOSCALLS_MODEM_H

#include "doscalls.h"

#include <cerrno>

#include <sys/ioctl.h>
#include <termios.h>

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

// A tty hung up under us (a carrier loss on a port opened without CLOCAL,
// an adapter unplugged) fails every call with EIO, even those that never
// reach the driver.  A driver's own EIO, such as an adapter's that stops
// answering, leaves the file's settings readable.
inline bool hungUp(int fd)
{
    termios t;
    return tcgetattr(fd, &t) < 0 && errno == EIO;
}

#endif
