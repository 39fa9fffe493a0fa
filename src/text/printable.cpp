// SPDX-License-Identifier: MIT
#include "printable.h"

#include <cstring>

namespace durudur {

namespace {

// How much is escaped: everything printable() escapes, or (log text) the
// same but the backslash and the tab, which a message may hold as they are.
enum class escaping { names, log_text };

// Bytes that are shown as they are: printable ASCII but the backslash,
// which starts an escape; in log text also the backslash and the tab.
bool plain_ascii(guchar byte, escaping e)
{
    if (e == escaping::log_text && (byte == '\\' || byte == '\t'))
        return true;
    return byte >= 0x20 && byte < 0x7f && byte != '\\';
}

// Characters that change how the text around them displays, or do not
// display at all: C1 controls, format characters, line and paragraph
// separators.
bool invisible(gunichar c)
{
    if (c < 0xa0)
        return true;
    GUnicodeType type = g_unichar_type(c);
    return type == G_UNICODE_FORMAT || type == G_UNICODE_LINE_SEPARATOR ||
           type == G_UNICODE_PARAGRAPH_SEPARATOR;
}

void append_escaped(GString *out, const guchar *bytes, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        const char escape[] = {'\\', 'x', hex[bytes[i] >> 4], hex[bytes[i] & 0xf]};
        g_string_append_len(out, escape, sizeof escape);
    }
}

// Appends the escaped copy of the `length` bytes at text to out.
void append_shown(GString *out, const gchar *text, size_t length, escaping e)
{
    const auto *p = reinterpret_cast<const guchar *>(text);
    for (size_t i = 0; i < length;) {
        if (plain_ascii(p[i], e)) {
            g_string_append_c(out, static_cast<gchar>(p[i++]));
            continue;
        }
        // A valid UTF-8 sequence is kept unless it encodes a C1 control
        // (a terminal reads U+009B as CSI) or another invisible character;
        // a control byte, the backslash or a byte of invalid UTF-8 is
        // escaped on its own.
        gunichar c = p[i] < 0x80
                         ? static_cast<gunichar>(-1)
                         : g_utf8_get_char_validated(text + i, static_cast<gssize>(length - i));
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            append_escaped(out, p + i, 1);
            i++;
            continue;
        }
        auto n = static_cast<size_t>(static_cast<guchar>(g_utf8_skip[p[i]]));
        if (invisible(c))
            append_escaped(out, p + i, n);
        else
            g_string_append_len(out, text + i, static_cast<gssize>(n));
        i += n;
    }
}

// How many bytes at the start of text are shown as they are.
size_t plain_prefix(const gchar *text, size_t length, escaping e)
{
    const auto *p = reinterpret_cast<const guchar *>(text);
    size_t plain = 0;
    while (plain < length && plain_ascii(p[plain], e))
        plain++;
    return plain;
}

} // namespace

gchar *printable(const gchar *text)
{
    size_t length = strlen(text);
    // Nearly every name is plain ASCII: one pass to see so, one copy.
    size_t plain = plain_prefix(text, length, escaping::names);
    if (plain == length)
        return static_cast<gchar *>(g_memdup2(text, length + 1));
    GString *out = g_string_sized_new(length + 16);
    g_string_append_len(out, text, static_cast<gssize>(plain));
    append_shown(out, text + plain, length - plain, escaping::names);
    return g_string_free(out, FALSE);
}

void append_log_text(GString *out, const gchar *text, gsize length)
{
    size_t plain = plain_prefix(text, length, escaping::log_text);
    g_string_append_len(out, text, static_cast<gssize>(plain));
    if (plain < length)
        append_shown(out, text + plain, length - plain, escaping::log_text);
}

} // namespace durudur
