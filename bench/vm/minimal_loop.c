/* The least a DCD watcher can do: one sleep and one TIOCMGET a second. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc < 2) {
        fprintf(stderr, "usage: minimal_loop port\n");
        return 1;
    }
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        perror(argv[1]);
        return 2;
    }
    for (;;) {
        struct timespec second = {1, 0};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &second, NULL);
        int bits;
        if (ioctl(fd, TIOCMGET, &bits) < 0) {
            perror("TIOCMGET");
            return 2;
        }
    }
}
