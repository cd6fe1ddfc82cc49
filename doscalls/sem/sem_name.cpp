// sem_name.cpp - semaphore names to object paths.

#include "sem_name.h"
#include "text.h"

#include <cstring>

namespace {

constexpr char NAME_PREFIX[] = "\\SEM32\\";
constexpr size_t PREFIX_LEN = sizeof NAME_PREFIX - 1;
constexpr char PATH_PREFIX[] = "/dev/shm/sem32.";
constexpr size_t PATH_LIMIT = sizeof SEM_DIR + SEM_NAME_MAX;

} // namespace

// Case folded, '%' and '/' escaped: injective, and no '/' can leave the
// directory.
APIRET semPathOf(PCSZ name, SemPath& path)
{
    if (name == nullptr)
        return ERROR_INVALID_NAME;
    size_t len = strnlen(name, SEM_NAME_MAX + 1);
    if (len > SEM_NAME_MAX || len <= PREFIX_LEN)
        return ERROR_INVALID_NAME;
    for (size_t i = 0; i < PREFIX_LEN; i++)
        if (asciiLower(name[i]) != asciiLower(NAME_PREFIX[i]))
            return ERROR_INVALID_NAME;

    char* out = path.text;
    size_t n = sizeof PATH_PREFIX - 1;
    memcpy(out, PATH_PREFIX, n);
    for (const char* p = name + PREFIX_LEN; *p != '\0'; p++) {
        const char* esc = *p == '%' ? "%25" : *p == '/' ? "%2f" : nullptr;
        size_t add = esc != nullptr ? 3 : 1;
        if (n + add > PATH_LIMIT)
            return ERROR_FILENAME_EXCED_RANGE;
        if (esc != nullptr)
            memcpy(out + n, esc, 3);
        else
            out[n] = asciiLower(*p);
        n += add;
    }
    out[n] = '\0';
    return NO_ERROR;
}
