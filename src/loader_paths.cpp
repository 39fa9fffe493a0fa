// SPDX-License-Identifier: MIT
#include "loader_paths.h"

#include <dlfcn.h>
#include <sys/auxv.h>

#include <cstring>

namespace durudur {

// The loader's own search list for the daemon (LD_LIBRARY_PATH, then its
// system directories), asked of it once.
GPtrArray *loader_dirs()
{
    static GPtrArray *dirs;
    if (dirs != nullptr)
        return dirs;
    dirs = g_ptr_array_new_with_free_func(g_free);
    void *self = dlopen(nullptr, RTLD_NOW);
    Dl_serinfo size;
    if (self != nullptr && dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0) {
        auto *info = static_cast<Dl_serinfo *>(g_malloc(size.dls_size));
        *info = size;
        if (dlinfo(self, RTLD_DI_SERINFO, info) == 0)
            for (unsigned i = 0; i < info->dls_cnt; i++)
                g_ptr_array_add(dirs, g_strdup(info->dls_serpath[i].dls_name));
        g_free(info);
    }
    if (self != nullptr)
        dlclose(self);
    return dirs;
}

namespace {

// What the loader may put for $LIB: glibc's own choice is built in, so
// every name below the root that one of its system directories has, and
// "lib64", are checked ("lib/x86_64-linux-gnu" and "lib" on Debian).
// Made once, when a search path first holds $LIB.
GPtrArray *lib_values()
{
    static GPtrArray *values;
    if (values != nullptr)
        return values;
    values = g_ptr_array_new_with_free_func(g_free);
    g_ptr_array_add(values, g_strdup("lib64"));
    GPtrArray *dirs = loader_dirs();
    for (guint i = 0; i < dirs->len; i++) {
        const auto *name = static_cast<const char *>(dirs->pdata[i]);
        if (g_str_has_prefix(name, "/usr/"))
            name += strlen("/usr/");
        else if (name[0] == '/')
            name++;
        if (!g_ptr_array_find_with_equal_func(values, name, g_str_equal, nullptr))
            g_ptr_array_add(values, g_strdup(name));
    }
    return values;
}

// The machine's name for $PLATFORM, as the kernel tells the loader
// ("x86_64"); "" when it tells none.
const char *platform_name()
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the auxiliary vector holds the string's address
    const auto *platform = reinterpret_cast<const char *>(getauxval(AT_PLATFORM));
    return platform != nullptr ? platform : "";
}

// The length of the token `name` ($NAME or ${NAME}) at text, or 0.
size_t token_at(const gchar *text, const char *name)
{
    size_t n = strlen(name);
    if (text[0] != '$')
        return 0;
    if (text[1] == '{' && strncmp(text + 2, name, n) == 0 && text[2 + n] == '}')
        return n + 3;
    char after = text[1 + n];
    if (strncmp(text + 1, name, n) == 0 && !(g_ascii_isalnum(after) || after == '_'))
        return n + 1;
    return 0;
}

} // namespace

// Appends to `out` the directories one element of a RUNPATH or RPATH
// stands for, with $ORIGIN, $PLATFORM and $LIB (bare or in braces) put in
// as the loader puts them; other text is kept as it is.
void add_expanded(GPtrArray *out, const gchar *dir, const gchar *origin)
{
    GPtrArray *so_far = g_ptr_array_new_with_free_func(g_free);
    g_ptr_array_add(so_far, g_strdup(""));
    for (const gchar *p = dir; *p != '\0';) {
        GPtrArray *values = nullptr;
        const gchar *value = nullptr;
        size_t length;
        if ((length = token_at(p, "ORIGIN")) != 0)
            value = origin;
        else if ((length = token_at(p, "PLATFORM")) != 0)
            value = platform_name();
        else if ((length = token_at(p, "LIB")) != 0)
            values = lib_values();
        gchar one[2] = {*p, '\0'};
        if (length == 0) {
            value = one;
            length = 1;
        }
        GPtrArray *longer = g_ptr_array_new_with_free_func(g_free);
        for (guint i = 0; i < so_far->len; i++)
            for (guint j = 0; j < (values != nullptr ? values->len : 1); j++)
                g_ptr_array_add(longer, g_strconcat(static_cast<const gchar *>(so_far->pdata[i]),
                                                    values != nullptr ? static_cast<const gchar *>(
                                                                            values->pdata[j])
                                                                      : value,
                                                    nullptr));
        g_ptr_array_unref(so_far);
        so_far = longer;
        p += length;
    }
    g_ptr_array_extend_and_steal(out, so_far);
}

// Where the loader of Debian 12 (glibc 2.36) looks inside each directory of
// a search path besides the directory itself: the hardware capability
// subdirectories, old and new. Made once.
GPtrArray *capability_subdirs()
{
    static GPtrArray *subdirs;
    if (subdirs != nullptr)
        return subdirs;
    subdirs = g_ptr_array_new_with_free_func(g_free);
    const char *p = platform_name();
    if (*p != '\0') {
        g_ptr_array_add(subdirs, g_strconcat("tls/", p, "/", p, nullptr));
        g_ptr_array_add(subdirs, g_strconcat("tls/", p, nullptr));
        g_ptr_array_add(subdirs, g_strconcat(p, "/", p, nullptr));
        g_ptr_array_add(subdirs, g_strdup(p));
    }
    g_ptr_array_add(subdirs, g_strdup("tls"));
#if defined(__x86_64__)
    static const char *const levels[] = {"x86-64-v4", "x86-64-v3", "x86-64-v2"};
    for (const char *level : levels)
        g_ptr_array_add(subdirs, g_strconcat("glibc-hwcaps/", level, nullptr));
#endif
    return subdirs;
}

} // namespace durudur
