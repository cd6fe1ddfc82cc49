/*
 * semhold.c - own a named event semaphore for a shell script: create it
 * reset and report that (as dcd_tracker's first report of an occupied
 * line), say "ready", post it for every line read, end at end of input.
 * The install check builds it, as a C client of the installed library, to
 * give the C++ example something to wait on; it is not installed itself.
 */

#include <doscalls.h>

#include <stdio.h>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        fputs("usage: semhold name\n", stderr);
        return 2;
    }

    HEV hev = 0;
    APIRET rc = DosCreateEventSem(argv[1], &hev, 0, FALSE);
    if (rc != NO_ERROR) {
        fprintf(stderr, "semhold: %s: DosCreateEventSem error %lu\n", argv[1],
                (unsigned long)rc);
        return 1;
    }
    (void)DosResetEventSem(hev, NULL); /* ERROR_ALREADY_RESET: reported */
    puts("ready");
    fflush(stdout);

    char line[64];
    while (fgets(line, sizeof line, stdin) != NULL) {
        rc = DosPostEventSem(hev);
        if (rc != NO_ERROR && rc != ERROR_ALREADY_POSTED) {
            fprintf(stderr, "semhold: %s: DosPostEventSem error %lu\n", argv[1],
                    (unsigned long)rc);
            return 1;
        }
    }
    DosCloseEventSem(hev);
    return 0;
}
