/* SPDX-License-Identifier: MIT */
/*
 * Test fixture: a library that a plug-in (needs_lib.c) brings through its
 * RUNPATH. Its constructor leaves a marker file where DURUDUR_TEST_MARKER
 * says, so a test sees whether the loader ever mapped it.
 */
#include "marker.h"

int durudur_testdep_value(void)
{
    return 42;
}
