/* SPDX-License-Identifier: MIT */
/*
 * Test fixture: a loader audit module that watches nothing, for LD_AUDIT:
 * the loader maps it before the program runs, and says nothing about it.
 */
#define _GNU_SOURCE
#include <link.h>

unsigned int la_version(unsigned int version)
{
    return version < LAV_CURRENT ? version : LAV_CURRENT;
}
