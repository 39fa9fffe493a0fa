// SPDX-License-Identifier: MIT
// libFuzzer target: printable() on any text, with its promises checked: the
// result is valid UTF-8 without control characters (C0, DEL or C1), it is
// its own printable form, and text that had none of those comes back as it
// was.
#include "printable.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool is_control(gunichar c)
{
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f);
}

bool clean(const gchar *text)
{
    if (!g_utf8_validate(text, -1, nullptr))
        return false;
    for (const gchar *p = text; *p != '\0'; p = g_utf8_next_char(p))
        if (is_control(g_utf8_get_char(p)))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0')); // the text ends at its first NUL
    gchar *shown = durudur::printable(text.c_str());
    gchar *again = durudur::printable(shown);
    if (!clean(shown) || strcmp(shown, again) != 0 || (clean(text.c_str()) && text != shown))
        abort();
    g_free(again);
    g_free(shown);
    return 0;
}
