// SPDX-License-Identifier: MIT
#include "audit_link.h"

#include "channel.h"
#include "path_walk.h"
#include "wording.h"

#include <unistd.h>

#include <cstring>

#ifndef DURUDUR_AUDIT_MODULE
#define DURUDUR_AUDIT_MODULE "the loader's audit module"
#endif

// The slot the module leaves its channel's address in, found through the
// note below. (Hidden: the executable exports nothing.)
extern "C" {
// It needs its unmangled name because the assembly below refers to it by that name. It stays null
// until something outside this program's own code fills it in.
__attribute__((visibility("hidden"), used)) durudur_audit_channel *durudur_audit_slot;
}

#define DURUDUR_STRING(x) #x
// The extra step makes the preprocessor expand x before DURUDUR_STRING quotes it. With
// DURUDUR_STRING alone, the note would hold the macro's name, not its value.
#define DURUDUR_EXPANDED(x) DURUDUR_STRING(x)
// name size, descriptor size, type, name, and the slot's address relative
// to the descriptor's own, which the linker fills in.
asm(".pushsection .note.durudur.audit,\"a\",%note\n"
    ".balign 4\n"
    ".long 8\n"
    ".long 8\n"
    ".long " DURUDUR_EXPANDED(DURUDUR_AUDIT_NOTE_TYPE) "\n"
                                                       ".asciz \"" DURUDUR_AUDIT_NOTE_NAME "\"\n"
                                                       "1: .quad durudur_audit_slot - 1b\n"
                                                       ".popsection\n");

namespace durudur {

namespace {

durudur_audit_channel *channel()
{
    durudur_audit_channel *c = durudur_audit_slot;
    // The functions below reach the module's memory through this check, so a channel of another
    // layout counts as none and its other fields are never touched.
    if (c == nullptr || c->magic != DURUDUR_AUDIT_MAGIC || c->version != DURUDUR_AUDIT_VERSION ||
        c->size != sizeof(durudur_audit_channel))
        return nullptr;
    return c;
}

// A copy of one record, taken while the module was not writing it.
bool read_refusal(const durudur_audit_refusal &r, durudur_audit_refusal *copy)
{
    // An odd seq means a write is under way. An even one must still be the same after the copy: 4
    // before and 6 after means the record was rewritten meanwhile, and the copy must not be used.
    guint32 before = __atomic_load_n(&r.seq, __ATOMIC_ACQUIRE);
    if ((before & 1) != 0)
        return false;
    memcpy(copy, &r, sizeof *copy);
    // Keeps the second read of seq from moving ahead of the copy, which would let a torn record
    // pass.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return __atomic_load_n(&r.seq, __ATOMIC_RELAXED) == before;
}

} // namespace

gchar *audit_reason()
{
    // The raw slot is tested before channel(), which returns null in both cases: an empty slot
    // means no module, a filled one that channel() rejects means a mismatched build. The caller
    // frees the text.
    if (durudur_audit_slot == nullptr)
        return g_strdup("the loader's audit module " DURUDUR_AUDIT_MODULE
                        " is not active in this process (missing or not loadable: the loader "
                        "says why as the program starts), and without it the loader would open "
                        "the libraries of plug-ins unjudged; install it");
    if (channel() == nullptr)
        return g_strdup("the loader's audit module " DURUDUR_AUDIT_MODULE
                        " is another build's than this program's; install the matching one");
    return nullptr;
}

void audit_arm()
{
    if (durudur_audit_channel *c = channel()) {
        // Set before armed, so that whoever sees armed with an acquiring load also sees that the
        // start is under way.
        __atomic_store_n(&c->starting, 1u, __ATOMIC_RELEASE);
        __atomic_store_n(&c->armed, 1u, __ATOMIC_RELEASE);
    }
}

void audit_start_over()
{
    if (durudur_audit_channel *c = channel())
        __atomic_store_n(&c->starting, 0u, __ATOMIC_RELEASE);
}

void audit_judge_as(uid_t uid)
{
    if (durudur_audit_channel *c = channel())
        c->judge_uid = static_cast<guint32>(uid);
}

guint64 audit_open_begin(const gchar *path)
{
    durudur_audit_channel *c = channel();
    if (c == nullptr)
        return 0;
    // Written before the path is released, so that a reader who acquires judged finds the thread
    // that goes with it.
    c->judged_thread = durudur_audit_thread();
    // Only the pointer is stored: path must stay valid until audit_open_end clears it.
    __atomic_store_n(&c->judged, path, __ATOMIC_RELEASE);
    // Refusals are numbered from 0, so the count so far is the number of the next one, and a scan
    // from this mark skips all earlier ones.
    return __atomic_load_n(&c->refusals, __ATOMIC_ACQUIRE);
}

void audit_open_end()
{
    if (durudur_audit_channel *c = channel())
        __atomic_store_n(&c->judged, nullptr, __ATOMIC_RELEASE);
}

namespace {

// One refusal, worded to follow the loader's own error.
GString *word_refusal(const durudur_audit_refusal &r)
{
    GString *text = g_string_new(AUDIT_KEPT_FROM);
    g_string_append(text, r.candidate);
    // Without this test, a file asked for by its own path would be named twice. An empty needer
    // leaves out the "for" part.
    if (strcmp(r.candidate, r.wanted) != 0) {
        g_string_append_printf(text, ", where it looked for %s", r.wanted);
        if (r.needer[0] != '\0')
            g_string_append_printf(text, " for %s", r.needer);
    }
    g_autofree gchar *reason = refusal_text(r.verdict, r.candidate);
    g_string_append_printf(text, ": %s", reason);
    return text;
}

} // namespace

const char *audit_fatal()
{
    // Worded here, in the crash report's signal handler, by the one
    // wording function, which allocates nothing; a home directory is not
    // looked up (that could not be done safely here).
    static char reason[2 * sizeof(durudur_verdict) + 4096], line[2 * sizeof reason + 1024];
    durudur_audit_channel *c = channel();
    // The acquiring load comes before the verdict and path are read, so that what was written
    // ahead of the flag is seen with it.
    if (c == nullptr || __atomic_load_n(&c->fatal, __ATOMIC_ACQUIRE) == 0)
        return nullptr;
    durudur_word_verdict(&c->fatal_verdict, c->fatal_path, 0, reason, sizeof reason);
    // The buffer is static and still holds the text of an earlier call, which the appends would
    // otherwise continue.
    line[0] = '\0';
    durudur_append(line, sizeof line, c->fatal_path, 1);
    durudur_append(line, sizeof line,
                   ": the loader mapped it without asking the daemon first, and the daemon "
                   "refuses it (",
                   0);
    durudur_append(line, sizeof line, reason, 1);
    durudur_append(line, sizeof line, "): ending the daemon before any of its code runs", 0);
    return line;
}

guint64 audit_refusal_count()
{
    durudur_audit_channel *c = channel();
    return c != nullptr ? __atomic_load_n(&c->refusals, __ATOMIC_ACQUIRE) : 0;
}

gchar *audit_refusal(guint64 n, bool *this_thread)
{
    durudur_audit_channel *c = channel();
    durudur_audit_refusal r;
    // A slot is reused every DURUDUR_AUDIT_REFUSALS refusals, so the record's own number, counted
    // from 1, must confirm that it is still refusal n. On NULL, this_thread is left unset.
    if (c == nullptr || !read_refusal(c->ring[n % DURUDUR_AUDIT_REFUSALS], &r) || r.number != n + 1)
        return nullptr;
    *this_thread = r.thread == durudur_audit_thread();
    return g_string_free(word_refusal(r), FALSE);
}

gchar *audit_refusals_since(guint64 mark)
{
    durudur_audit_channel *c = channel();
    if (c == nullptr)
        return nullptr;
    guint64 end = __atomic_load_n(&c->refusals, __ATOMIC_ACQUIRE);
    // Refusals older than one ring's length are overwritten, so the scan skips them. With a ring
    // of 8, a mark of 5 and an end of 20, it starts at 12.
    guint64 first = MAX(mark, end > DURUDUR_AUDIT_REFUSALS ? end - DURUDUR_AUDIT_REFUSALS : 0);
    guint64 thread = durudur_audit_thread();
    // The last place refused on this thread is told in full; the others
    // by name.
    durudur_audit_refusal last, r;
    g_autoptr(GString) others = g_string_new(nullptr);
    guint more = 0;
    bool any = false;
    for (guint64 n = first; n < end; n++)
        if (read_refusal(c->ring[n % DURUDUR_AUDIT_REFUSALS], &r) && r.number == n + 1 &&
            r.thread == thread) {
            // The former last moves to the others only once a newer one turns up. For refusals of
            // a, b and c, others becomes "a, b", more is 2, and c is told in full.
            if (any)
                g_string_append_printf(others, "%s%s", more++ > 0 ? ", " : "", last.candidate);
            last = r;
            any = true;
        }
    if (!any)
        return nullptr;
    GString *text = word_refusal(last);
    if (more > 0)
        g_string_append_printf(text, " (and from %u more places: %s)", more, others->str);
    return g_string_free(text, FALSE);
}

} // namespace durudur
