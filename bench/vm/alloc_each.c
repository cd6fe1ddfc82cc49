/*
 * alloc_each N - a known number of heap calls, to check the uprobes that
 * count them: N each of malloc, calloc, realloc of a live block,
 * aligned_alloc and posix_memalign, then the 4N frees.  Linked like
 * dcd_tracker, to the same shared C library.  posix_memalign with a small
 * alignment ends in malloc, so a counter that counts nested calls twice
 * shows it.
 */
#include <stdio.h>
#include <stdlib.h>

static void keep(void* p)
{
    // Or the compiler drops an allocation whose block nobody reads.
    __asm__ volatile("" : : "r"(p) : "memory");
}

int main(int argc, char* argv[])
{
    void** blocks;
    int i, n;

    if (argc != 2 || (n = atoi(argv[1])) < 0) {
        fputs("usage: alloc_each count\n", stderr);
        return 2;
    }
    // On the stack: only the counted calls may touch the heap.
    blocks = __builtin_alloca(4 * (size_t)n * sizeof *blocks + 1);
    for (i = 0; i < n; i++) {
        void** b = blocks + 4 * i;

        if ((b[0] = malloc(24 + i)) == NULL || (b[1] = calloc(1, 40)) == NULL ||
            (b[0] = realloc(b[0], 3000 + i)) == NULL ||
            (b[2] = aligned_alloc(64, 64)) == NULL ||
            posix_memalign(&b[3], 16, 56) != 0) {
            perror("alloc_each");
            return 1;
        }
        keep(b[0]);
        keep(b[1]);
        keep(b[2]);
        keep(b[3]);
    }
    for (i = 0; i < 4 * n; i++)
        free(blocks[i]);
    return 0;
}
