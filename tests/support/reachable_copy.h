// reachable_copy.h - a copy of a program where every user may run it, for
// tests that run it as another user: the build tree may lie where that
// user cannot reach it, as under root's home (mode 0700).
#ifndef SUPPORT_REACHABLE_COPY_H
#define SUPPORT_REACHABLE_COPY_H

#include <string>

namespace support {

class ReachableCopy {
public:
    // Copies program into a new directory of mode 0755 in /tmp, or in
    // /var/tmp where /tmp forbids running programs; throws
    // std::runtime_error when that fails.
    explicit ReachableCopy(const std::string& program);
    // Removes the copy and its directory.
    ~ReachableCopy();
    ReachableCopy(const ReachableCopy&) = delete;
    ReachableCopy& operator=(const ReachableCopy&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

} // namespace support

#endif
