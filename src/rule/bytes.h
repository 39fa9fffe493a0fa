/* SPDX-License-Identifier: MIT */
/* The few string functions the freestanding code (the walker and the
 * loader's audit module, which link no libc) needs. */
#ifndef DURUDUR_BYTES_H
#define DURUDUR_BYTES_H

#include <stddef.h>

static inline size_t durudur_length(const char *s)
{
    size_t n = 0;
    while (s[n] != '\0')
        n++;
    return n;
}

static inline int durudur_same(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b)
        a++, b++;
    return *a == *b;
}

/* Appends s to the text of `to` (cap bytes), cut to fit with "..." at its
 * end. */
static inline void durudur_append_cut(char *to, size_t cap, const char *s)
{
    size_t len = durudur_length(to);
    for (; *s != '\0'; s++) {
        if (len + 1 >= cap) {
            if (cap >= 4)
                to[cap - 4] = to[cap - 3] = to[cap - 2] = '.';
            break;
        }
        to[len++] = *s;
    }
    to[len < cap ? len : cap - 1] = '\0';
}

/* Copies s into to (cap bytes), cut to fit likewise. */
static inline void durudur_set_cut(char *to, size_t cap, const char *s)
{
    to[0] = '\0';
    durudur_append_cut(to, cap, s);
}

#endif
