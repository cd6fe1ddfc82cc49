#include "support/reachable_copy.h"

#include "support/reap.h"

#include <string>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace support {

namespace {

std::string baseDir()
{
    struct statvfs fs;
    if (statvfs("/tmp", &fs) == 0 && (fs.f_flag & ST_NOEXEC) == 0)
        return "/tmp";
    return "/var/tmp";
}

void copyFile(const std::string& from, const std::string& to)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    check(in >= 0, "open the program");
    struct stat st;
    bool ok = fstat(in, &st) == 0;
    int out = -1;
    if (ok)
        out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    ok = out >= 0;
    for (off_t left = st.st_size; ok && left > 0;) {
        ssize_t n = sendfile(out, in, nullptr, static_cast<size_t>(left));
        ok = n > 0;
        left -= n;
    }
    // The mode again: the umask took its part of 0755.
    ok = ok && fchmod(out, 0755) == 0;
    if (out >= 0 && close(out) != 0)
        ok = false;
    close(in);
    check(ok, "copy the program");
}

} // namespace

ReachableCopy::ReachableCopy(const std::string& program)
{
    std::string dir = baseDir() + "/dcd-test-copy.XXXXXX";
    check(mkdtemp(dir.data()) != nullptr, "mkdtemp");
    dir_ = dir;
    path_ = dir_ + "/" + program.substr(program.rfind('/') + 1);
    try {
        check(chmod(dir_.c_str(), 0755) == 0, "chmod");
        copyFile(program, path_);
    } catch (...) {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
        throw;
    }
}

ReachableCopy::~ReachableCopy()
{
    unlink(path_.c_str());
    rmdir(dir_.c_str());
}

} // namespace support
