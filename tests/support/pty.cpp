#include "support/pty.h"

#include "reap.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace support {

Pty::Pty()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    check(master_ >= 0, "posix_openpt");
    const char* slave = nullptr;
    if (grantpt(master_) == 0 && unlockpt(master_) == 0)
        slave = ptsname(master_);
    if (slave == nullptr) {
        int e = errno;
        closeMaster();
        errno = e;
        check(false, "pty slave");
    }
    slavePath_ = slave;
}

Pty::~Pty()
{
    closeMaster();
}

void Pty::closeMaster()
{
    if (master_ >= 0)
        close(master_);
    master_ = -1;
}

std::string ptyUnavailable()
{
    try {
        Pty pty;
        int fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return "no pseudo-terminal here: " + pty.slavePath() + ": " +
                   std::strerror(errno);
        close(fd);
        return "";
    } catch (const std::runtime_error& e) {
        return std::string("no pseudo-terminal here: ") + e.what();
    }
}

} // namespace support
