// with_hosts.cpp - runs a program with a hosts file of the test's own in
// place of /etc/hosts, so that a name of the test's has the addresses it
// wants, in its order: in a mount namespace of its own, which ends with
// the program, and whose mounts must never reach the machine's.  That
// is a user namespace's, whose shared mounts are slaves; where none can
// be made (in a chroot), root's own with / made private, which needs /
// to be a mount point.  The program runs as the same user.
//
// usage: with_hosts [-r RESOLV.CONF] HOSTS PROGRAM [ARG...], -r putting
// a resolv.conf in place too; exit 77 and a line saying why when this
// machine cannot give it.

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

// This user's user namespace, with a mount namespace of its own.  In
// it, / need not be a mount point: its mounts are slaves already.
bool ownNamespaces()
{
    std::string uid = std::to_string(getuid());
    std::string gid = std::to_string(getgid());
    return unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
           writeFile("/proc/self/setgroups", "deny") &&
           writeFile("/proc/self/uid_map", uid + " " + uid + " 1") &&
           writeFile("/proc/self/gid_map", gid + " " + gid + " 1");
}

} // namespace

int main(int argc, char* argv[])
{
    const char* resolv = nullptr;
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "-r") == 0) {
        resolv = argv[2];
        first = 3;
    }
    if (argc < first + 2) {
        fputs("usage: with_hosts [-r RESOLV.CONF] HOSTS PROGRAM [ARG...]\n",
              stderr);
        return 2;
    }
    if (!ownNamespaces()) {
        if (geteuid() != 0)
            return cannot("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
        if (unshare(CLONE_NEWNS) != 0)
            return cannot("unshare(CLONE_NEWNS)");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return cannot("no user namespace, and / cannot be made private "
                          "(a chroot?)");
    }
    if (mount(argv[first], "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return cannot("mount --bind over /etc/hosts");
    if (resolv != nullptr &&
        mount(resolv, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return cannot("mount --bind over /etc/resolv.conf");
    execv(argv[first + 1], argv + first + 1);
    fprintf(stderr, "with_hosts: %s: %s\n", argv[first + 1], strerror(errno));
    return 127;
}
