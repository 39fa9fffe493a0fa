/* SPDX-License-Identifier: MIT */
#define _GNU_SOURCE
#include "wording.h"

#include "trust_rule.h"

#include <errno.h>
#include <link.h>
#include <string.h>

/* The linker defines this symbol at the ELF header of the object being linked. Hidden visibility
   binds it to the object this code is linked into, so e_machine below is that of the running
   build, read without opening a file. */
extern const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

/* Finds the end of the text already in out on each call, so out must hold a terminated string
   before the first append. With cap 8, out "abcde" and s "xyz", x and y fill bytes 5 and 6, z
   finds no room, and the result is "abcd...". Appending more to a cut text only writes the same
   dots again. */
void durudur_append(char *out, size_t cap, const char *s, int escaped)
{
    static const char hex[] = "0123456789abcdef";
    size_t len = strnlen(out, cap);
    for (; *s != '\0'; s++) {
        /* Unsigned, so that bytes from 0x80 up compare as 128 to 255 and the shift below stays
           within hex: 0xc3 gives "\xc3". */
        unsigned char c = (unsigned char)*s;
        char one[5] = {(char)c, '\0'};
        if (escaped && (c < 0x20 || c >= 0x7f)) {
            one[0] = '\\';
            one[1] = 'x';
            one[2] = hex[c >> 4];
            one[3] = hex[c & 15];
            one[4] = '\0';
        }
        for (const char *o = one; *o != '\0'; o++) {
            /* One byte is kept for the terminator: a text of exactly cap - 1 bytes still fits
               uncut. */
            if (len + 1 >= cap) {
                /* Three dots and the terminator need four bytes; a smaller buffer is only
                   terminated. */
                if (cap >= 4)
                    out[cap - 4] = out[cap - 3] = out[cap - 2] = '.';
                out[cap - 1] = '\0';
                return;
            }
            out[len++] = *o;
        }
    }
    out[len] = '\0';
}

struct words {
    char *out;
    size_t cap;
};

static void say(const struct words *w, const char *s)
{
    durudur_append(w->out, w->cap, s, 0);
}

/* Writes value with at least the given number of digits, padded with zeros; base may be at most
   10, as the digit table ends there. Mode 0775 in base 8 with 4 digits yields 5, 7, 7, then a
   padding 0, stored from the end of b backwards: "0775". */
static void say_number(const struct words *w, unsigned long value, unsigned base, int digits)
{
    /* A 64-bit value takes at most 22 digits in base 8, the smallest base used here, which leaves
       room for the terminator. */
    char b[24];
    int n = 0;
    do {
        b[sizeof b - 2 - n++] = "0123456789"[value % base];
        value /= base;
    } while (value != 0 || n < digits);
    b[sizeof b - 1] = '\0';
    say(w, b + sizeof b - 1 - n);
}

static void say_error(const struct words *w, int error)
{
    /* Gives a fixed, untranslated text, or NULL for an error number the C library does not know;
       that one is shown as its number, such as "error 9999". */
    const char *text = strerrordesc_np(error);
    if (text != NULL) {
        say(w, text);
        return;
    }
    say(w, "error ");
    say_number(w, (unsigned long)error, 10, 1);
}

/* Who may own code: "root", or "root or uid E" for a daemon of user E. */
static void say_allowed(const struct words *w, const struct durudur_verdict *v)
{
    say(w, "root");
    /* For a root daemon both owners are the same, so "or uid 0" is left out. */
    if (v->euid != 0) {
        say(w, " or uid ");
        say_number(w, v->euid, 10, 1);
    }
}

/* Finishes the sentence that the caller began with "is reached through ". */
static void say_dir_owner(const struct words *w, const struct durudur_verdict *v, int home)
{
    say(w, v->at);
    if (home) {
        say(w, ", the home directory of uid ");
        say_number(w, v->uid, 10, 1);
        say(w, ", but only ");
        say_allowed(w, v);
        say(w, " may own the directories on the way to code the daemon runs; move the plug-ins "
               "out of it, to a directory that only ");
        say_allowed(w, v);
        say(w, " can change");
        return;
    }
    say(w, ", which belongs to uid ");
    say_number(w, v->uid, 10, 1);
    if (v->euid == 0) {
        say(w, ", but only root may own the directories on the way to code the daemon runs; "
               "give it to root (chown root ");
    } else {
        say(w, ", but only root or the daemon's own uid ");
        say_number(w, v->euid, 10, 1);
        say(w, " may own the directories on the way to code it runs; give it to one of them "
               "(chown root ");
    }
    /* Both branches above end inside "(chown root ", so the directory and the closing bracket
       complete either one. */
    say(w, v->at);
    say(w, ")");
}

static void say_file_owner(const struct words *w, const struct durudur_verdict *v, const char *path)
{
    /* trust_reason skips the path and two more bytes of the refusal, so exactly ": " must stand
       between path and reason here, and likewise for a writable file. */
    say(w, ": owned by uid ");
    say_number(w, v->uid, 10, 1);
    if (v->euid == 0) {
        say(w, ", but only root may own code the daemon runs; give it to root (chown root ");
    } else {
        say(w, ", but only root or the daemon's own uid ");
        say_number(w, v->euid, 10, 1);
        say(w, " may own code it runs; give it to one of them (chown root ");
    }
    say(w, path);
    say(w, ")");
}

void durudur_word_verdict(const struct durudur_verdict *v, const char *path, int home, char *out,
                          size_t cap)
{
    const struct words w = {out, cap};
    /* Every say appends to what out holds, so it must start as an empty string; cap must be at
       least 1. */
    out[0] = '\0';
    say(&w, path);
    switch ((enum durudur_broken)v->broken) {
    case DURUDUR_BROKEN_NOTHING:
        say(&w, ": nothing to refuse");
        break;
    case DURUDUR_BROKEN_NOT_ABSOLUTE:
        say(&w, ": not an absolute path");
        break;
    case DURUDUR_BROKEN_RELATIVE:
        say(&w, ": a path the loader would take from the daemon's working directory");
        break;
    case DURUDUR_BROKEN_TOKEN:
        say(&w, ": names a token that the loader expands only after it is judged");
        break;
    case DURUDUR_BROKEN_STEP_FAILED:
        say(&w, ": cannot follow the way to it at ");
        say(&w, v->at);
        say(&w, ": ");
        say_error(&w, v->error);
        break;
    case DURUDUR_BROKEN_DIR_OWNER:
        say(&w, " is reached through ");
        say_dir_owner(&w, v, home);
        break;
    case DURUDUR_BROKEN_DIR_WRITABLE:
        say(&w, " is reached through ");
        say(&w, v->at);
        say(&w, ", which its group or others may write to (mode ");
        /* Four octal digits show the set-id and sticky bits too, as in 1777, in the form chmod
           takes. */
        say_number(&w, v->mode, 8, 4);
        say(&w, "), so anyone among them could put other code in its place; take their write "
                "permission away (chmod go-w ");
        say(&w, v->at);
        say(&w, ")");
        break;
    case DURUDUR_BROKEN_FILE_OWNER:
        say_file_owner(&w, v, path);
        break;
    case DURUDUR_BROKEN_FILE_WRITABLE:
        say(&w, ": writable by its group or others (mode ");
        say_number(&w, v->mode, 8, 4);
        say(&w, "), so anyone among them could change the code the daemon runs; take their "
                "write permission away (chmod go-w ");
        say(&w, path);
        say(&w, ")");
        break;
    case DURUDUR_BROKEN_UNOPENABLE:
        say(&w, ": cannot open it to check it: ");
        say_error(&w, v->error);
        break;
    case DURUDUR_BROKEN_CHANGED:
        say(&w, ": changed while it was being checked");
        break;
    case DURUDUR_BROKEN_WRITER:
        say(&w, ": a process holds it open for writing, so the code could still change after "
                "every check; end that process, or install a fresh copy (install -m 0644)");
        break;
    case DURUDUR_BROKEN_NO_LEASE:
        say(&w, ": cannot tell whether a process holds it open for writing (no read lease: ");
        say_error(&w, v->error);
        say(&w, ")");
        /* A daemon that is not root may lease only its own files. */
        if (v->error == EACCES || v->error == EPERM)
            say(&w, LEASE_RIGHT_ADVICE);
        break;
    case DURUDUR_BROKEN_CUT_SHORT:
        say(&w, ": file is shorter than its loadable segments");
        break;
    case DURUDUR_BROKEN_OTHER_MACHINE:
        say(&w, ": built for another machine (ELF machine ");
        say_number(&w, v->machine, 10, 1);
        say(&w, ", this one is ");
        say_number(&w, __ehdr_start.e_machine, 10, 1);
        say(&w, ")");
        break;
    default:
        /* Keeps the text a whole sentence even for a value of broken that has no case above. */
        say(&w, ": refused for a reason this build cannot word");
        break;
    }
}
