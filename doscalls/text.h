// text.h - the little text work of the layer, without stdio or the
// locale: the tracker maps no more of the C library than it calls.
#ifndef DOSCALLS_TEXT_H
#define DOSCALLS_TEXT_H

#include <cstddef>

inline char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// s begins with prefix, in any ASCII case.
inline bool startsWithNoCase(const char* s, const char* prefix)
{
    for (; *prefix != '\0'; s++, prefix++)
        if (asciiLower(*s) != asciiLower(*prefix))
            return false;
    return true;
}

// Writes v in decimal at out and a terminating NUL; the end of the digits.
inline char* putDecimal(char* out, unsigned long v)
{
    char digits[24];
    size_t n = 0;
    do
        digits[n++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0);
    while (n > 0)
        *out++ = digits[--n];
    *out = '\0';
    return out;
}

#endif
