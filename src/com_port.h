// com_port.h - the serial port whose carrier-detect signal is watched.
#ifndef COM_PORT_H
#define COM_PORT_H

#include <doscalls.h>

class ComPort {
public:
    ComPort();
    ~ComPort();
    ComPort(const ComPort&) = delete;
    ComPort& operator=(const ComPort&) = delete;

    // Both throw a constant string after writing the reason to conErr.
    void open(const char* name);
    unsigned char dcdState();

private:
    void close();

    static constexpr HFILE NO_HANDLE = 0xFFFFFFFF;

    HFILE hf;
};

extern ComPort comPort;

#endif
