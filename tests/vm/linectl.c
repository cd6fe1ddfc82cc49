/*
 * linectl - drive the carrier detect of a 16550 UART through its loopback.
 *
 * In loopback the UART mirrors its modem control outputs on its status
 * inputs (OUT2 -> DCD, OUT1 -> RI, RTS -> CTS, DTR -> DSR), so every other
 * process that reads the port with TIOCMGET sees the DCD set here, through
 * the real serial driver.
 *
 *   linectl get PORT
 *       print the modem status lines of PORT as "dcd=N dsr=N cts=N ri=N"
 *   linectl hold PORT FIFO on|off
 *       put PORT in loopback with DCD on or off, then go on in the
 *       background, keeping the port open (OUT2 drops at its last close),
 *       and obey the lines written to FIFO: "on", "off", "pulse MS" (DCD
 *       off for MS milliseconds, then on) and "quit".  Every change is
 *       logged on standard output with its wall-clock time, so that it can
 *       be set beside an strace -ttt of the reader.
 *
 * Nothing is ever written to the port: in loopback it would come back as
 * input to whoever reads it.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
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

static const char* port;

_Noreturn static void usage(void)
{
    fprintf(stderr, "usage: linectl get PORT\n"
                    "       linectl hold PORT FIFO on|off\n");
    exit(2);
}

static int openPort(void)
{
    int fd = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);

    if (fd == -1) {
        fprintf(stderr, "linectl: %s: %s\n", port, strerror(errno));
        exit(1);
    }
    return fd;
}

static void setBits(int fd, unsigned long req, int bits)
{
    if (ioctl(fd, req, &bits) == -1) {
        fprintf(stderr, "linectl: %s: %s: %s\n", port,
                req == TIOCMBIS ? "TIOCMBIS" : "TIOCMBIC", strerror(errno));
        exit(1);
    }
}

static void logChange(const char* what)
{
    struct timespec now;

    clock_gettime(CLOCK_REALTIME, &now);
    printf("%lld.%06ld %s\n", (long long)now.tv_sec, now.tv_nsec / 1000, what);
    fflush(stdout);
}

static void setDcd(int fd, int on)
{
    // Only OUT2 is touched: a TIOCMSET would also drop TIOCM_LOOP.
    setBits(fd, on ? TIOCMBIS : TIOCMBIC, TIOCM_OUT2);
    logChange(on ? "on" : "off");
}

static void sleepMs(long ms)
{
    struct timespec end;

    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += ms / 1000;
    end.tv_nsec += ms % 1000 * 1000000;
    if (end.tv_nsec >= 1000000000) {
        end.tv_sec++;
        end.tv_nsec -= 1000000000;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, NULL) == EINTR)
        ;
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

static int obey(int fd, FILE* cmds)
{
    char line[64];
    long ms;

    while (fgets(line, sizeof line, cmds) != NULL) {
        if (strcmp(line, "on\n") == 0)
            setDcd(fd, 1);
        else if (strcmp(line, "off\n") == 0)
            setDcd(fd, 0);
        else if (sscanf(line, "pulse %ld", &ms) == 1 && ms >= 0) {
            setDcd(fd, 0);
            sleepMs(ms);
            setDcd(fd, 1);
        } else if (strcmp(line, "quit\n") == 0)
            return 0;
        else
            fprintf(stderr, "linectl: unknown command: %s", line);
    }
    fprintf(stderr, "linectl: reading commands: %s\n", strerror(errno));
    return 1;
}

static int hold(const char* fifo, const char* state)
{
    int on = strcmp(state, "on") == 0;
    int fd, cfd;
    FILE* cmds;

    if (!on && strcmp(state, "off") != 0)
        usage();
    fd = openPort();
    setBits(fd, TIOCMBIS, TIOCM_LOOP);
    setDcd(fd, on);
    // Read-write, so that the last writer closing is no end of input.
    if ((cfd = open(fifo, O_RDWR | O_CLOEXEC)) == -1 ||
        (cmds = fdopen(cfd, "r")) == NULL) {
        fprintf(stderr, "linectl: %s: %s\n", fifo, strerror(errno));
        return 1;
    }
    switch (fork()) {
    case -1:
        fprintf(stderr, "linectl: fork: %s\n", strerror(errno));
        return 1;
    case 0:
        return obey(fd, cmds);
    default:
        // The caller goes on once the line is in its first state.
        _exit(0);
    }
}

int main(int argc, char* argv[])
{
    if (argc == 3 && strcmp(argv[1], "get") == 0) {
        port = argv[2];
        return get();
    }
    if (argc == 5 && strcmp(argv[1], "hold") == 0) {
        port = argv[2];
        return hold(argv[3], argv[4]);
    }
    usage();
}
