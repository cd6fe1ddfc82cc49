// fd.h - a descriptor owned by one object, and opens that never land on
// the process's standard descriptors.
//
// A process owns its descriptors 0-2: were one of them closed, a file of
// ours opened in its place would receive whatever the program writes to
// that stream.  Every descriptor of the layer is therefore 3 or above.
#ifndef DOSCALLS_FD_H
#define DOSCALLS_FD_H

#include <utility>

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// fd itself, or, when it is 0, 1 or 2, a close-on-exec copy above them
// (fd closed); -1 with errno set when no copy can be had.
int aboveStandard(int fd);

// open(2) whose result is never a standard descriptor.
Fd openFd(const char* path, int flags, int mode = 0);

#endif
