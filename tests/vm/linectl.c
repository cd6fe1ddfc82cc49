/*
 * linectl - drive the carrier detect that a real serial driver reports.
 *
 * Three kinds of line, each read by every other process through the
 * ordinary TIOCMGET of its own driver:
 *
 * - a 16550 UART in loopback, which mirrors its modem control outputs on
 *   its status inputs (OUT2 -> DCD, OUT1 -> RI, RTS -> CTS, DTR -> DSR):
 *   the 8250 driver's port;
 * - the gadget tty of a CDC ACM function (f_acm), which raises DCD and
 *   DSR in its serial state notification while the tty is open and drops
 *   them at its close: the host's cdc-acm port;
 * - an FTDI function served here on FunctionFS (ftdi_gadget.c), with a
 *   Hayes modem on its UART (modem.c): the host's ftdi_sio port.
 *
 *   linectl get PORT
 *       print the modem status lines of PORT as "dcd=N dsr=N cts=N ri=N"
 *   linectl use PORT
 *       be a program on PORT, as a dialer is: its UUCP lock, then the port
 *       open without waiting for carrier, in the background until SIGTERM
 *       or a hang-up; the lock goes with it
 *   linectl hold PORT FIFO on|off
 *   linectl acm TTY FIFO on|off
 *   linectl ftdi DIR FIFO on|off [DATALOG]
 *       put the line (the UART PORT, the gadget tty TTY, or the FTDI
 *       function whose FunctionFS is mounted at DIR) in its first state,
 *       then go on in the background and obey the lines written to FIFO:
 *       "on", "off", "pulse MS" (DCD off for MS milliseconds, then on),
 *       "wedge" (FTDI: answer no more requests), "mark TEXT" (logged as
 *       it is, to set the test's steps among the events), the modem's
 *       commands (FTDI: see modem.c) and "quit".  Every change is logged on
 *       standard output with its wall-clock time, so that it can be set
 *       beside an strace -ttt of the reader; on the FTDI line also every
 *       request that sets the UART, every byte from the host ("rx") and
 *       every answer of the modem ("tx").  What the host writes while the
 *       modem is online goes to DATALOG.
 *
 * Nothing is ever written to the UART or the ACM line: in loopback it
 * would come back as input to whoever reads it.  "hold" on a UART is a
 * program on the port too, with its lock.
 */
#define _GNU_SOURCE
#include "linectl.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

// glibc leaves these out; the values are the kernel's.
#ifndef TIOCM_OUT2
#define TIOCM_OUT2 0x4000
#endif
#ifndef TIOCM_LOOP
#define TIOCM_LOOP 0x8000
#endif

enum kind { UART, ACM, FTDI };

static enum kind kind;
static const char* port;
static int portFd = -1; // the UART, or the gadget tty while DCD is on

static char lockPath[300];

_Noreturn static void usage(void)
{
    fprintf(stderr, "usage: linectl get|use PORT\n"
                    "       linectl hold|acm PORT|TTY FIFO on|off\n"
                    "       linectl ftdi DIR FIFO on|off [DATALOG]\n");
    exit(2);
}

_Noreturn void die(const char* fmt, ...)
{
    va_list ap;

    fputs("linectl: ", stderr);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    exit(1);
}

static int openPort(void)
{
    int fd = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);

    if (fd == -1)
        die("%s: %s", port, strerror(errno));
    return fd;
}

static void setBits(int fd, unsigned long req, int bits)
{
    if (ioctl(fd, req, &bits) == -1)
        die("%s: %s: %s", port, req == TIOCMBIS ? "TIOCMBIS" : "TIOCMBIC",
            strerror(errno));
}

void logEvent(const char* fmt, ...)
{
    struct timespec now;
    va_list ap;

    clock_gettime(CLOCK_REALTIME, &now);
    flockfile(stdout);
    printf("%lld.%06ld ", (long long)now.tv_sec, now.tv_nsec / 1000);
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
    funlockfile(stdout);
}

void logBytes(const char* what, const void* data, size_t len)
{
    const unsigned char* p = data;
    char text[256];
    size_t used = 0;

    for (size_t i = 0; i < len && used < sizeof text - 5; i++) {
        unsigned char c = p[i];
        if (c == '\r' || c == '\n' || c == '\\')
            used += (size_t)sprintf(text + used, "\\%c",
                                    c == '\r'   ? 'r'
                                    : c == '\n' ? 'n'
                                                : c);
        else if (c < ' ' || c > '~')
            used += (size_t)sprintf(text + used, "\\x%02x", c);
        else
            text[used++] = (char)c;
    }
    text[used] = '\0';
    logEvent("%s %s", what, text);
}

static void setDcd(int on)
{
    switch (kind) {
    case UART:
        // Only OUT2 is touched: a TIOCMSET would also drop TIOCM_LOOP.
        setBits(portFd, on ? TIOCMBIS : TIOCMBIC, TIOCM_OUT2);
        break;
    case ACM:
        if (on && portFd == -1)
            portFd = openPort();
        else if (!on && portFd != -1) {
            if (close(portFd) == -1)
                die("%s: close: %s", port, strerror(errno));
            portFd = -1;
        }
        break;
    case FTDI:
        ftdiSetDcd(on);
        break;
    }
    logEvent(on ? "on" : "off");
}

static void unlock(void)
{
    if (lockPath[0] != '\0')
        unlink(lockPath);
}

static void onTerm(int sig)
{
    (void)sig;
    unlock();
    _exit(0);
}

// The UUCP lock of the port, in HDB form, for this process; removed when
// it ends by SIGTERM or exit.
static void lockPort(void)
{
    const char* base = strrchr(port, '/');
    char tmp[320];
    int fd;

    snprintf(lockPath, sizeof lockPath, "/var/lock/LCK..%s",
             base ? base + 1 : port);
    snprintf(tmp, sizeof tmp, "/var/lock/LTMP.%d", (int)getpid());
    fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd == -1 || dprintf(fd, "%10d\n", (int)getpid()) < 0 || close(fd))
        die("%s: %s", tmp, strerror(errno));
    if (link(tmp, lockPath) == -1)
        die("%s: %s", lockPath, strerror(errno));
    unlink(tmp);
    signal(SIGTERM, onTerm);
    atexit(unlock);
}

// Goes on in a child, and returns there; the parent ends once the child
// says with ready() that it is in place, printing its pid when asked to.
static int readyFd = -1;

static void background(int printPid)
{
    int p[2];
    char buf[16];
    ssize_t n;

    if (pipe(p) == -1)
        die("pipe: %s", strerror(errno));
    switch (fork()) {
    case -1:
        die("fork: %s", strerror(errno));
    case 0:
        close(p[0]);
        readyFd = p[1];
        return;
    default:
        close(p[1]);
        n = read(p[0], buf, sizeof buf - 1);
        if (n <= 0)
            _exit(1);
        if (printPid && write(1, buf, (size_t)n) != n)
            _exit(1);
        _exit(0);
    }
}

static void ready(void)
{
    if (dprintf(readyFd, "%d\n", (int)getpid()) < 0)
        die("ready: %s", strerror(errno));
    close(readyFd);
}

static int use(void)
{
    // POLLIN too: a hang-up wakes only readers and writers.
    struct pollfd p = {-1, POLLIN, 0};
    char buf[256];

    background(1);
    // Our caller reads the pid from a pipe until its end.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null == -1 || dup2(null, 1) == -1)
        die("/dev/null: %s", strerror(errno));
    close(null);
    lockPort();
    p.fd = openPort();
    ready();
    // What comes in is read, as a dialer would; a hung-up port reads as
    // its end.
    for (;;) {
        if (poll(&p, 1, -1) == -1) {
            if (errno == EINTR)
                continue;
            die("poll: %s", strerror(errno));
        }
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
            break;
        ssize_t n = read(p.fd, buf, sizeof buf);
        if (n == 0 || (n == -1 && errno != EAGAIN && errno != EINTR))
            break;
    }
    exit(0);
}

static int get(void)
{
    int fd = openPort();
    int bits;

    if (ioctl(fd, TIOCMGET, &bits) == -1) {
        fprintf(stderr, "linectl: %s: TIOCMGET: %s\n", port, strerror(errno));
        return 1;
    }
    printf("dcd=%d dsr=%d cts=%d ri=%d\n", !!(bits & TIOCM_CAR),
           !!(bits & TIOCM_DSR), !!(bits & TIOCM_CTS), !!(bits & TIOCM_RI));
    close(fd);
    return 0;
}

// Obeys one command; returns 0 after "quit".  A pulse's rise is left to
// the loop, which goes on serving the line meanwhile; the next command
// cancels it.
static int command(const char* line, long long* riseAt)
{
    long ms;

    *riseAt = -1;
    if (strcmp(line, "on") == 0)
        setDcd(1);
    else if (strcmp(line, "off") == 0)
        setDcd(0);
    else if (sscanf(line, "pulse %ld", &ms) == 1 && ms >= 0) {
        setDcd(0);
        *riseAt = nowMs() + ms;
    } else if (strcmp(line, "wedge") == 0 && kind == FTDI) {
        ftdiWedge();
        logEvent("wedge");
    } else if (strncmp(line, "mark ", 5) == 0)
        logEvent("%s", line);
    else if (strcmp(line, "quit") == 0)
        return 0;
    else if (kind != FTDI || !modemCommand(line))
        fprintf(stderr, "linectl: unknown command: %s\n", line);
    return 1;
}

static int obey(int cmds)
{
    char buf[256];
    size_t used = 0;
    long long riseAt = -1;

    for (;;) {
        struct pollfd p[2] = {{cmds, POLLIN, 0}, {-1, POLLIN, 0}};
        int timeout = -1;
        if (kind == FTDI)
            p[1].fd = ftdiPollFd(&timeout);
        if (riseAt >= 0) {
            long long left = riseAt - nowMs();
            if (left < 0)
                left = 0;
            if (timeout < 0 || left < timeout)
                timeout = (int)left;
        }
        if (poll(p, 2, timeout) == -1) {
            if (errno == EINTR)
                continue;
            die("poll: %s", strerror(errno));
        }
        if (riseAt >= 0 && nowMs() >= riseAt) {
            riseAt = -1;
            setDcd(1);
        }
        if (kind == FTDI)
            ftdiServe(p[1].revents != 0);
        if (p[0].revents == 0)
            continue;
        ssize_t n = read(cmds, buf + used, sizeof buf - 1 - used);
        if (n <= 0)
            die("reading commands: %s", n == 0 ? "end" : strerror(errno));
        used += (size_t)n;
        buf[used] = '\0';
        char* nl;
        while ((nl = strchr(buf, '\n')) != NULL) {
            *nl = '\0';
            if (!command(buf, &riseAt))
                return 0;
            used -= (size_t)(nl + 1 - buf);
            memmove(buf, nl + 1, used + 1);
        }
        if (used == sizeof buf - 1)
            die("command too long");
    }
}

static int hold(const char* fifo, const char* state, const char* dataLog)
{
    int on = strcmp(state, "on") == 0;
    int cfd;

    if (!on && strcmp(state, "off") != 0)
        usage();
    switch (kind) {
    case UART:
        portFd = openPort();
        setBits(portFd, TIOCMBIS, TIOCM_LOOP);
        break;
    case ACM:
        break;
    case FTDI:
        ftdiStart(port);
        break;
    }
    setDcd(on);
    // Read-write, so that the last writer closing is no end of input.
    if ((cfd = open(fifo, O_RDWR | O_CLOEXEC)) == -1)
        die("%s: %s", fifo, strerror(errno));
    // The caller goes on once the line is in its first state.
    background(0);
    if (kind == UART)
        lockPort();
    if (kind == FTDI)
        ftdiRun(dataLog);
    ready();
    return obey(cfd);
}

int main(int argc, char* argv[])
{
    static const char* const kinds[] = {"hold", "acm", "ftdi"};

    if (argc == 3 && strcmp(argv[1], "get") == 0) {
        port = argv[2];
        return get();
    }
    if (argc == 3 && strcmp(argv[1], "use") == 0) {
        port = argv[2];
        return use();
    }
    if (argc != 5 && argc != 6)
        usage();
    for (size_t i = 0; i < sizeof kinds / sizeof *kinds; i++)
        if (strcmp(argv[1], kinds[i]) == 0) {
            kind = (enum kind)i;
            if (argc == 6 && kind != FTDI)
                usage();
            port = argv[2];
            return hold(argv[3], argv[4], argc == 6 ? argv[5] : NULL);
        }
    usage();
}
