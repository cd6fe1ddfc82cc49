// pty.h - a pseudo-terminal pair: a terminal that is no serial port.
#ifndef SUPPORT_PTY_H
#define SUPPORT_PTY_H

#include <string>

namespace support {

class Pty {
public:
    // Throws std::runtime_error when no pair can be made.
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return master_; }
    const std::string& slavePath() const { return slavePath_; }
    // Hangs the slave up for every holder; closing twice is harmless.
    void closeMaster();

private:
    int master_ = -1;
    std::string slavePath_;
};

// Why no pair can be made and its slave opened here, or "": a chroot's
// own devpts may give an ordinary user none.
std::string ptyUnavailable();

} // namespace support

// In a test body: skips the test unless a pseudo-terminal can be had.
#define SKIP_UNLESS_PTY()                                                      \
    if (std::string why_ = ::support::ptyUnavailable(); !why_.empty())         \
    GTEST_SKIP() << why_

#endif
