// with_hosts.cpp - runs a program with a hosts file of the test's own in
// place of /etc/hosts, so that a name of the test's has the addresses it
// wants, in its order: in a mount namespace of its own (and a user
// namespace, when not root), which ends with the program.
//
// usage: with_hosts HOSTS PROGRAM [ARG...]; exit 77 and a line saying
// why when this machine cannot give it.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

constexpr int CANNOT = 77;

int cannot(const char* what)
{
    fprintf(stderr, "with_hosts: %s: %s\n", what, strerror(errno));
    return CANNOT;
}

bool writeFile(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) ==
              static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Root in a user namespace of its own, as this user outside it.
bool ownUserNamespace()
{
    uid_t uid = getuid();
    gid_t gid = getgid();
    return unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
           writeFile("/proc/self/setgroups", "deny") &&
           writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3) {
        fputs("usage: with_hosts HOSTS PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    bool root = geteuid() == 0;
    if (root ? unshare(CLONE_NEWNS) != 0 : !ownUserNamespace())
        return cannot(root ? "unshare(CLONE_NEWNS)"
                           : "unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return cannot("mount --make-rprivate /");
    if (mount(argv[1], "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return cannot("mount --bind over /etc/hosts");
    execv(argv[2], argv + 2);
    fprintf(stderr, "with_hosts: %s: %s\n", argv[2], strerror(errno));
    return 127;
}
