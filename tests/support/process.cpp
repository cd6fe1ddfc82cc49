#include "support/process.h"

#include "support/user.h"

#include <stdexcept>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

extern char** environ;

namespace support {

namespace {

std::vector<char*> cStrings(std::vector<std::string>& v)
{
    std::vector<char*> p;
    for (std::string& s : v)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// After fork: nothing here may allocate.  The streams are moved above
// the standard descriptors first: started with one closed, the test's
// own may be one of them.
[[noreturn]] void execIn(char* const* argv, char* const* envp, Streams to,
                         const std::optional<uid_t>& uid)
{
    int out = fcntl(to.out, F_DUPFD_CLOEXEC, 3);
    int err = fcntl(to.err, F_DUPFD_CLOEXEC, 3);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(err, 2) < 0)
        _exit(126);
    if (uid && !switchToUser(*uid))
        _exit(126);
    signal(SIGPIPE, SIG_DFL); // this process may ignore it; a child does not
    execve(argv[0], argv, envp);
    _exit(127);
}

bool sameName(const std::string& a, const std::string& b)
{
    size_t eq = a.find('=');
    return eq != std::string::npos && b.compare(0, eq + 1, a, 0, eq + 1) == 0;
}

// Ours replace inherited entries of the same name.
std::vector<std::string> withInherited(std::vector<std::string> env)
{
    size_t ours = env.size();
    for (char** e = environ; *e != nullptr; e++) {
        bool shadowed = false;
        for (size_t i = 0; i < ours && !shadowed; i++)
            shadowed = sameName(env[i], *e);
        if (!shadowed)
            env.push_back(*e);
    }
    return env;
}

std::string readBack(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    check(lseek(fd, 0, SEEK_SET) == 0, "lseek");
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    check(n == 0, "read");
    return text;
}

} // namespace

Process::Process(const Command& command)
{
    start(command, std::nullopt);
}

Process::Process(const Command& command, Streams to)
{
    start(command, to);
}

void Process::start(const Command& command, std::optional<Streams> to)
{
    if (command.argv.empty())
        throw std::invalid_argument("Process: no argv[0]");
    std::vector<std::string> argv = command.argv;
    std::vector<std::string> env = withInherited(command.env);
    auto cArgv = cStrings(argv);
    auto cEnv = cStrings(env);
    outFd_ = memfd_create("out", MFD_CLOEXEC);
    errFd_ = memfd_create("err", MFD_CLOEXEC);
    check(outFd_ >= 0 && errFd_ >= 0, "memfd_create");
    Streams fds = to.value_or(Streams{outFd_, errFd_});
    pid_t pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0)
        execIn(cArgv.data(), cEnv.data(), fds, command.uid);
    pid_.set(pid);
}

Process::~Process()
{
    close(outFd_);
    close(errFd_);
}

bool Process::running()
{
    return pid_.running();
}

Result Process::finish(std::chrono::milliseconds limit)
{
    Outcome outcome = pid_.finish(limit);
    return {outcome, readBack(outFd_), readBack(errFd_)};
}

Result run(const Command& command, std::chrono::milliseconds limit)
{
    return Process(command).finish(limit);
}

Result run(const Command& command, Streams to, std::chrono::milliseconds limit)
{
    return Process(command, to).finish(limit);
}

} // namespace support
