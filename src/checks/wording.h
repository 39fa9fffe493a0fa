/* SPDX-License-Identifier: MIT */
/* The one place every refusal of the trust rule is worded (rule/verdict.h):
 * of plug-ins, the plug-in directory and the libraries the loader's audit
 * module kept the loader from. Plain C that calls nothing but strerrordesc_np
 * and writes into the caller's buffer, so that the crash report may word the
 * audit module's last verdict inside a signal handler. */
#ifndef DURUDUR_WORDING_H
#define DURUDUR_WORDING_H

#include "verdict.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes why path is refused by v into out (cap bytes, cut to fit with
 * "..." at its end): the text begins with path and says how to mend it.
 * home: the directory at fault (DIR_OWNER) is its owner's home directory,
 * no place to give to root. */
void durudur_word_verdict(const struct durudur_verdict *v, const char *path, int home, char *out,
                          size_t cap);

/* Appends s to the text in out (cap bytes), cut to fit as above. With
 * escaped, every byte that is a control character or not ASCII is written
 * as "\xNN", so that outside text cannot forge lines. */
void durudur_append(char *out, size_t cap, const char *s, int escaped);

#ifdef __cplusplus
}
#endif

#endif
