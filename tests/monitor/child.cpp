#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

static void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string(what) + ": " +
                                 std::strerror(errno));
}

static std::vector<char*> cStrings(std::vector<std::string>& v)
{
    std::vector<char*> p;
    for (auto& s : v)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

static pid_t spawn(const std::string& path, std::vector<std::string> argv,
                   std::vector<std::string> env, int outFd, int errFd)
{
    posix_spawn_file_actions_t fa;
    check(posix_spawn_file_actions_init(&fa) == 0, "file actions");
    check(posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY,
                                           0) == 0 &&
              posix_spawn_file_actions_adddup2(&fa, outFd, 1) == 0 &&
              posix_spawn_file_actions_adddup2(&fa, errFd, 2) == 0,
          "file actions");
    // Ours first: getenv takes the first entry of a name.
    for (char** e = environ; *e != nullptr; e++)
        env.push_back(*e);
    auto cArgv = cStrings(argv);
    auto cEnv = cStrings(env);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, cArgv.data(),
                         cEnv.data());
    posix_spawn_file_actions_destroy(&fa);
    errno = rc;
    check(rc == 0, "posix_spawn");
    return pid;
}

// Reads both pipes to their end, or until the time limit.
static bool drain(int outFd, int errFd, ChildResult& r, int limitSec)
{
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::seconds(limitSec);
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        int n = poll(fds, 2, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        check(n >= 0, "poll");
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t k = read(fds[i].fd, buf, sizeof buf);
            if (k > 0) {
                sinks[i]->append(buf, static_cast<size_t>(k));
            } else if (k == 0 || errno != EINTR) {
                fds[i].fd = -1;
                open--;
            }
        }
    }
    return true;
}

ChildResult runChild(const std::string& path,
                     const std::vector<std::string>& args,
                     const std::vector<std::string>& env, int limitSec)
{
    int outPipe[2], errPipe[2];
    check(pipe2(outPipe, O_CLOEXEC) == 0, "pipe");
    check(pipe2(errPipe, O_CLOEXEC) == 0, "pipe");
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildResult r;
    pid_t pid = spawn(path, argv, env, outPipe[1], errPipe[1]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (!drain(outPipe[0], errPipe[0], r, limitSec)) {
        r.timedOut = true;
        kill(pid, SIGKILL);
    }
    close(outPipe[0]);
    close(errPipe[0]);
    while (waitpid(pid, &r.status, 0) < 0)
        check(errno == EINTR, "waitpid");
    return r;
}

std::string describeStatus(const ChildResult& r)
{
    if (r.timedOut)
        return "timeout";
    if (WIFEXITED(r.status))
        return "exit " + std::to_string(WEXITSTATUS(r.status));
    if (WIFSIGNALED(r.status))
        return "signal " + std::to_string(WTERMSIG(r.status));
    return "status " + std::to_string(r.status);
}
