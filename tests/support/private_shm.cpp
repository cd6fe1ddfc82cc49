#include "support/private_shm.h"

#include "sem_name.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace support {

namespace {

std::string failed(const char* what)
{
    return std::string("no /dev/shm of its own: ") + what + ": " +
           std::strerror(errno);
}

bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// This user as itself, the only one the namespace knows.
bool mapSelf(uid_t uid, gid_t gid)
{
    return writeFile("/proc/self/uid_map", std::to_string(uid) + " " +
                                               std::to_string(uid) + " 1\n") &&
           writeFile("/proc/self/setgroups", "deny") &&
           writeFile("/proc/self/gid_map",
                     std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}

std::string enter()
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    int flags = uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
    if (unshare(flags) != 0)
        return failed(uid == 0 ? "unshare(CLONE_NEWNS)"
                               : "unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    if (uid != 0 && !mapSelf(uid, gid))
        return failed("mapping the user");
    // Nothing mounted here may reach the machine's namespace.  In a chroot
    // "/" is no mount point, but /dev/shm usually is.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
        mount(nullptr, "/dev/shm", nullptr, MS_PRIVATE, nullptr) != 0)
        return failed("making / or /dev/shm private");
    if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV,
              "mode=1777") != 0)
        return failed("mounting a tmpfs on /dev/shm");
    // The machine's publisher files would move its published names out of
    // /dev/shm: empty directories in their place.
    std::vector<std::string> hidden(std::begin(SEM_PUBLISHER_DIRS),
                                    std::end(SEM_PUBLISHER_DIRS));
    hidden.push_back(SEM_PUBLISHED_DIR);
    for (const std::string& dir : hidden) {
        struct stat st;
        if (stat(dir.c_str(), &st) == 0 &&
            mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                  "mode=0755") != 0)
            return failed(("mounting a tmpfs on " + dir).c_str());
    }
    return "";
}

} // namespace

const std::string& enterPrivateShm()
{
    static const std::string why = enter();
    return why;
}

} // namespace support
