// evsem.cpp - wait on or query a named event semaphore of the layer, by
// default the line semaphore of dcd_tracker.
//
// It only opens semaphores, never creates, posts or resets one, so it works
// for users who may read the line state but not change it.

#include "evsem.h"
#include "port_lock.h"

#include "std_fds.h"

#include <doscalls.h>
#include <lxevsem.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* DEFAULT_NAME = "\\sem32\\dcd_tracker";
constexpr const char* PUBLISHED_DIR = "/run/doscalls/";

void usage(FILE* fp)
{
    fputs(
        "usage: evsem wait [-t ms] [name]\n"
        "       evsem query [-p port] [name]\n"
        "       evsem watch [-j] [-p port] [name]\n"
        "       evsem run [-t ms] port [name] -- command [arg ...]\n"
        "       evsem -h | --help | --version\n"
        "\n"
        "Wait on or query a named event semaphore, by default\n"
        "\\sem32\\dcd_tracker, which dcd_tracker keeps posted while its line\n"
        "is free.\n"
        "\n"
        "  wait    exit 0 once the semaphore is posted, 1 when -t ran out;\n"
        "          while its owner has ended, wait for a new owner's post\n"
        "  query   print \"posted N\" or \"reset\"; exit 0 if posted, 1 if "
        "reset\n"
        "  watch   print the line's state, then each change, with the time:\n"
        "          free, occupied or unknown (-j: a JSON object a line)\n"
        "  run     once the line is free and nobody holds the port's UUCP\n"
        "          lock, take the lock and exec the command; waiters run one\n"
        "          at a time, in the order they came; 124 when -t ran out,\n"
        "          125 on an error\n"
        "  -p port also say whether a free line's port is locked, and by whom\n"
        "  -t ms   give up after ms milliseconds (0 only tests)\n"
        "\n"
        "Errors are reported on standard error with exit status 2.\n",
        fp);
}

int usageError(const char* what, const char* arg)
{
    if (arg == nullptr)
        fprintf(stderr, "evsem: %s (see evsem --help)\n", what);
    else
        fprintf(stderr, "evsem: %s '%s' (see evsem --help)\n", what, arg);
    return EXIT_ERROR;
}

const char* cause(APIRET rc)
{
    switch (rc) {
    case ERROR_SEM_NOT_FOUND:
        return "no such semaphore";
    case ERROR_INVALID_NAME:
        return "invalid semaphore name";
    case ERROR_FILENAME_EXCED_RANGE:
        return "semaphore name too long";
    case ERROR_ACCESS_DENIED:
        return "permission denied";
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_TOO_MANY_HANDLES:
        return "too many open files";
    case ERROR_NOT_ENOUGH_MEMORY:
        return "out of memory";
    }
    return nullptr;
}

} // namespace

std::string userName(ULONG uid)
{
    passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) ==
            0 &&
        found != nullptr)
        return pw.pw_name;
    return std::to_string(uid);
}

// Why an open found nothing: what is at the name, and who may make it.
// False when there is nothing more to say.
static bool explainMissing(const char* name)
{
    ULONG holder = 0, publisher = LXSEM_NO_USER;
    APIRET rc = LxQueryEventSemHolder(name, &holder, &publisher);
    std::string who = publisher != LXSEM_NO_USER ? userName(publisher)
                                                 : std::string();
    std::string dir = PUBLISHED_DIR + who;
    if (rc == ERROR_PATH_NOT_FOUND)
        fprintf(stderr,
                "evsem: %s: no such semaphore: %s, where its publisher %s "
                "keeps it, is missing (systemd-tmpfiles --create makes it)\n",
                name, dir.c_str(), who.c_str());
    else if (rc == ERROR_ACCESS_DENIED)
        fprintf(stderr,
                "evsem: %s: not believed: others than %s and root may "
                "change %s\n",
                name, who.c_str(), dir.c_str());
    else if (rc == ERROR_SEM_NOT_FOUND && publisher != LXSEM_NO_USER)
        fprintf(stderr,
                "evsem: %s: no such semaphore: only %s or root can create "
                "it (run its publisher as %s, or name another publisher "
                "in /etc/doscalls/publishers.d)\n",
                name, who.c_str(), who.c_str());
    else if (rc == NO_ERROR && publisher == LXSEM_NO_USER && holder != 0 &&
             holder != static_cast<ULONG>(geteuid()))
        fprintf(stderr,
                "evsem: %s: not believed: the object is %s's, not yours or "
                "root's\n",
                name, userName(holder).c_str());
    else
        return false;
    return true;
}

int semError(const char* name, const char* call, APIRET rc)
{
    const char* text = cause(rc);

    if (rc == ERROR_SEM_NOT_FOUND && explainMissing(name))
        return EXIT_ERROR;
    if (text == nullptr)
        fprintf(stderr, "evsem: %s: %s error %lu\n", name, call,
                static_cast<unsigned long>(rc));
    else if (rc == ERROR_SEM_NOT_FOUND && strcasecmp(name, DEFAULT_NAME) == 0)
        fprintf(stderr, "evsem: %s: %s (is dcd_tracker running?)\n", name,
                text);
    else
        fprintf(stderr, "evsem: %s: %s\n", name, text);
    return EXIT_ERROR;
}

namespace {

int flushOutput()
{
    if (fflush(stdout) == 0)
        return 0;
    fprintf(stderr, "evsem: standard output: %s\n", strerror(errno));
    return EXIT_ERROR;
}

int ownerEnded(const char* name)
{
    fprintf(stderr, "evsem: %s: its owner has ended\n", name);
    return EXIT_ERROR;
}

int runQuery(const char* name, const char* port)
{
    HEV hev = 0;
    ULONG count = 0;
    BOOL32 lives = FALSE;
    APIRET rc = DosOpenEventSem(name, &hev);

    if (rc != NO_ERROR)
        return semError(name, "DosOpenEventSem", rc);
    rc = LxQueryEventSemOwner(hev, &lives);
    APIRET qrc = DosQueryEventSem(hev, &count);
    DosCloseEventSem(hev);
    if (rc != NO_ERROR)
        return semError(name, "LxQueryEventSemOwner", rc);
    if (qrc != NO_ERROR)
        return semError(name, "DosQueryEventSem", qrc);
    // What an ended owner left is no news about the line.
    if (!lives)
        return ownerEnded(name);

    // A free line whose port someone holds is not free to take.
    std::optional<LockHolder> holder;
    if (port != nullptr && count != 0)
        holder = PortLock(port).holder();
    if (count == 0)
        fputs("reset\n", stdout);
    else if (holder)
        printf("posted %lu, locked by %s\n", static_cast<unsigned long>(count),
               describe(*holder).c_str());
    else
        printf("posted %lu\n", static_cast<unsigned long>(count));
    if (flushOutput() != 0)
        return EXIT_ERROR;
    return count != 0 && !holder ? EXIT_POSTED : EXIT_NOT_POSTED;
}

// Milliseconds left until deadline, rounded up so we never give up early.
ULONG msLeft(Deadline deadline)
{
    if (!deadline)
        return SEM_INDEFINITE_WAIT;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                             Clock::now())
                    .count();

    return left > 0 ? static_cast<ULONG>(left) : 0;
}

} // namespace

// Through a restart of the owner: said once, then a new owner's post
// ends the wait.  An object replaced under the name ends a wait of either
// kind: the name is opened again.
int waitPosted(HEV& hev, const char* name, Deadline deadline)
{
    APIRET rc = LxWaitEventSemOwned(hev, msLeft(deadline), LXSEM_OWNER_ENDS);
    if (rc == ERROR_SEM_OWNER_DIED) {
        fprintf(stderr,
                "evsem: %s: its owner has ended; "
                "waiting for a new one\n",
                name);
        while ((rc = LxWaitEventSemOwned(hev, msLeft(deadline),
                                         LXSEM_OWNER_RETURNS)) ==
               ERROR_SEM_OWNER_DIED) {
            DosCloseEventSem(hev);
            hev = 0;
            if ((rc = DosOpenEventSem(name, &hev)) != NO_ERROR)
                return semError(name, "DosOpenEventSem", rc);
        }
    }
    if (rc == NO_ERROR)
        return EXIT_POSTED;
    if (rc == ERROR_TIMEOUT)
        return EXIT_NOT_POSTED;
    return semError(name, "LxWaitEventSemOwned", rc);
}

namespace {

int runWait(const char* name, Deadline deadline)
{
    HEV hev = 0;
    APIRET rc = DosOpenEventSem(name, &hev);
    if (rc != NO_ERROR)
        return semError(name, "DosOpenEventSem", rc);
    int status = waitPosted(hev, name, deadline);
    DosCloseEventSem(hev);
    return status;
}

bool isHelp(const char* arg)
{
    return strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0;
}

// "-t 500" or "-t500": the value, or nullptr after saying what is wrong.
const char* optionValue(int argc, char* argv[], int& i)
{
    const char* arg = argv[i];
    if (arg[2] != '\0')
        return arg + 2;
    if (i + 1 < argc)
        return argv[++i];
    usageError("missing value for", std::string(arg, 2).c_str());
    return nullptr;
}

bool parseTimeout(const char* arg, Deadline& deadline)
{
    ULONG ms = 0;
    const char* end = arg + strlen(arg);
    auto [ptr, ec] = std::from_chars(arg, end, ms);
    if (*arg == '\0' || ec != std::errc{} || ptr != end) {
        usageError("invalid timeout", arg);
        return false;
    }
    deadline = Clock::now() + std::chrono::milliseconds(ms);
    return true;
}

// The command's arguments; run's stop at "--", after which its command
// follows.
int command(const char* cmd, int argc, char* argv[])
{
    bool isWait = strcmp(cmd, "wait") == 0;
    bool isRun = strcmp(cmd, "run") == 0;
    bool isWatch = strcmp(cmd, "watch") == 0;
    // Usage errors of run are its own error status too.
    int error = isRun ? EXIT_RUN_ERROR : EXIT_ERROR;
    bool json = false;
    const char* name = nullptr;
    const char* port = nullptr;
    Deadline deadline;
    bool options = true;
    char** run = nullptr;

    for (int i = 0; i < argc; i++) {
        const char* arg = argv[i];
        if (isRun && strcmp(arg, "--") == 0) {
            run = argv + i + 1;
            break;
        }
        if (options && arg[0] == '-' && arg[1] != '\0') {
            if (strcmp(arg, "--") == 0) {
                options = false;
            } else if (isHelp(arg)) {
                usage(stdout);
                return flushOutput();
            } else if (isWatch && strcmp(arg, "-j") == 0) {
                json = true;
            } else if ((isWait || isRun) && strncmp(arg, "-t", 2) == 0) {
                const char* value = optionValue(argc, argv, i);
                if (value == nullptr || !parseTimeout(value, deadline))
                    return error;
            } else if (!isWait && !isRun && strncmp(arg, "-p", 2) == 0) {
                if ((port = optionValue(argc, argv, i)) == nullptr)
                    return error;
            } else {
                usageError("unknown option", arg);
                return error;
            }
        } else if (isRun && port == nullptr) {
            port = arg;
        } else if (name == nullptr) {
            name = arg;
        } else {
            usageError("unexpected argument", arg);
            return error;
        }
    }
    if (name == nullptr)
        name = DEFAULT_NAME;
    if (isRun) {
        if (port == nullptr)
            usageError("no port given", nullptr);
        else if (run == nullptr || run[0] == nullptr)
            usageError("no command given after '--'", nullptr);
        else
            return runCommand(name, port, deadline, run);
        return error;
    }
    if (isWait)
        return runWait(name, deadline);
    if (isWatch)
        return runWatch(name, port, json);
    return runQuery(name, port);
}

} // namespace

int main(int argc, char* argv[])
{
    fillStandardDescriptors();
    if (argc < 2) {
        fputs("evsem: no command given (see evsem --help)\n", stderr);
        return EXIT_ERROR;
    }

    const char* cmd = argv[1];
    if (isHelp(cmd)) {
        usage(stdout);
        return flushOutput();
    }
    if (strcmp(cmd, "--version") == 0) {
        printf("evsem %s\n", EVSEM_VERSION);
        return flushOutput();
    }
    for (const char* known : {"wait", "query", "watch", "run"})
        if (strcmp(cmd, known) == 0)
            return command(cmd, argc - 2, argv + 2);
    if (cmd[0] == '-')
        return usageError("unknown option", cmd);
    return usageError("unknown command", cmd);
}
