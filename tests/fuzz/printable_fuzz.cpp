// SPDX-License-Identifier: MIT
// libFuzzer target: printable() on any text, with its promises checked: the
// result is valid UTF-8 without control, format or separator characters (C0,
// DEL, C1, Cf, Zl, Zp), every backslash in it starts a "\xNN" escape, its
// escapes undone give the text back (two texts are never shown alike), and
// text that had none of those comes back as it was.
#include "printable.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool is_invisible(gunichar c)
{
    GUnicodeType type = g_unichar_type(c);
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || type == G_UNICODE_FORMAT ||
           type == G_UNICODE_LINE_SEPARATOR || type == G_UNICODE_PARAGRAPH_SEPARATOR;
}

bool clean(const gchar *text)
{
    if (!g_utf8_validate(text, -1, nullptr))
        return false;
    for (const gchar *p = text; *p != '\0'; p = g_utf8_next_char(p))
        if (is_invisible(g_utf8_get_char(p)))
            return false;
    return true;
}

// The shown text with its escapes undone; false when a backslash starts
// no "\xNN".
bool undone(const gchar *shown, std::string *out)
{
    for (const gchar *p = shown; *p != '\0'; p++) {
        if (*p != '\\') {
            *out += *p;
            continue;
        }
        if (p[1] != 'x' || !g_ascii_isxdigit(p[2]) || !g_ascii_isxdigit(p[3]))
            return false;
        *out += static_cast<char>(g_ascii_xdigit_value(p[2]) * 16 + g_ascii_xdigit_value(p[3]));
        p += 3;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0')); // the text ends at its first NUL
    gchar *shown = durudur::printable(text.c_str());
    std::string back;
    bool plain = clean(text.c_str()) && text.find('\\') == std::string::npos;
    if (!clean(shown) || !undone(shown, &back) || back != text || (plain && text != shown))
        abort();
    g_free(shown);
    return 0;
}
