/*
 * onpty - run a terminal program on a pseudo-terminal of its own, typed
 * at from a FIFO.
 *
 *   onpty KEYS SCREEN COMMAND [ARG...]
 *
 * COMMAND runs in a new session whose controlling terminal is the slave
 * of a new pty, its standard input, output and error.  What is written to
 * the FIFO KEYS (opened read-write, so that writers may come and go) is
 * typed on the terminal as it comes; what the program writes to the
 * terminal is appended to SCREEN.  onpty ends when COMMAND has ended and
 * its output is read, with COMMAND's exit status (128 + the signal's
 * number when a signal ended it).  It keeps the slave open itself, so
 * that the terminal stays up until then.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

_Noreturn static void die(const char* what)
{
    fprintf(stderr, "onpty: %s: %s\n", what, strerror(errno));
    exit(125);
}

// Copies what there is; returns 0 when there was nothing.
static ssize_t copy(int from, int to, const char* what)
{
    char buf[4096];
    ssize_t n = read(from, buf, sizeof buf);

    if (n < 0 && errno != EINTR && errno != EAGAIN)
        die(what);
    for (ssize_t done = 0; n > 0 && done < n;) {
        ssize_t w = write(to, buf + done, (size_t)(n - done));
        if (w < 0 && errno != EINTR)
            die(what);
        if (w > 0)
            done += w;
    }
    return n > 0 ? n : 0;
}

int main(int argc, char* argv[])
{
    int keys, screen, master, slaveFd, status;
    pid_t child;

    if (argc < 4) {
        fputs("usage: onpty KEYS SCREEN COMMAND [ARG...]\n", stderr);
        return 2;
    }
    if ((keys = open(argv[1], O_RDWR | O_CLOEXEC)) == -1)
        die(argv[1]);
    if ((screen = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                       0644)) == -1)
        die(argv[2]);
    if ((master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) ==
            -1 ||
        grantpt(master) == -1 || unlockpt(master) == -1)
        die("posix_openpt");
    // The size of a terminal, for full-screen programs.
    struct winsize ws = {.ws_row = 24, .ws_col = 80};
    if (ioctl(master, TIOCSWINSZ, &ws) == -1)
        die("TIOCSWINSZ");
    const char* slave = ptsname(master);
    if (slave == NULL)
        die("ptsname");
    if ((slaveFd = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC)) == -1)
        die(slave);
    if ((child = fork()) == -1)
        die("fork");
    if (child == 0) {
        int fd;
        if (setsid() == -1 || (fd = open(slave, O_RDWR)) == -1 ||
            ioctl(fd, TIOCSCTTY, 0) == -1 || dup2(fd, 0) == -1 ||
            dup2(fd, 1) == -1 || dup2(fd, 2) == -1)
            die(slave);
        if (fd > 2)
            close(fd);
        execvp(argv[3], argv + 3);
        die(argv[3]);
    }
    for (;;) {
        struct pollfd p[2] = {{master, POLLIN, 0}, {keys, POLLIN, 0}};
        if (poll(p, 2, 50) == -1 && errno != EINTR)
            die("poll");
        if (p[0].revents & POLLIN)
            copy(master, screen, "pty");
        if (p[1].revents & POLLIN)
            copy(keys, master, argv[1]);
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == -1)
            die("waitpid");
        if (done == child)
            break;
    }
    while (copy(master, screen, "pty") > 0)
        ;
    close(slaveFd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
