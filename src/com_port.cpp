// com_port.cpp - open the port, read its DCD signal, close it at exit.

#include "com_port.h"

#include <console.h>

ComPort comPort;

ComPort::ComPort() : hf(NO_HANDLE) {}

ComPort::~ComPort()
{
    if (hf != NO_HANDLE)
        close();
}

void ComPort::open(const char* name)
{
    ULONG action;
    APIRET rc = DosOpen(name, &hf, &action, 0, FILE_NORMAL,
                        OPEN_ACTION_OPEN_IF_EXISTS,
                        OPEN_SHARE_DENYNONE | OPEN_ACCESS_READWRITE, nullptr);
    if (rc != NO_ERROR) {
        conErr << "Can't open " << name << ", exiting\n";
        throw "Can't open port";
    }
}

unsigned char ComPort::dcdState()
{
    UCHAR signals;
    ULONG dataLen;
    APIRET rc = DosDevIOCtl(hf, IOCTL_ASYNC, ASYNC_GETMODEMINPUT, nullptr, 0,
                            nullptr, &signals, 1, &dataLen);
    if (rc != NO_ERROR) {
        conErr << "Can't get DCD state\n";
        throw "Can't get DCD state";
    }
    return (signals & DCD_ON) != 0 ? 1 : 0;
}

void ComPort::close()
{
    (void)DosClose(hf);
}
