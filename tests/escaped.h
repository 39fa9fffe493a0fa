// SPDX-License-Identifier: MIT
// How the daemon shows file names and loader messages: every control byte
// (below 0x20, and 0x7f), the backslash, every byte of invalid UTF-8 and the
// bytes of a C1 control (U+0080 to U+009F), of a format character and of a
// line or paragraph separator as "\xNN"; the rest as it is. (The Unicode
// categories come from GLib's tables; the decoding is this file's own.) Shared by the
// harness's expectations and the recorder fixture, which names itself the
// same way. Written apart from the daemon's code, with a decoder of its own,
// so that the two check each other.
#pragma once

#include <glib.h>

#include <cstdio>
#include <string>

// The length of the well-formed UTF-8 sequence of two or more bytes at
// text[i] (the shortest form of a code point of U+0080 to U+10FFFF, no
// surrogate), with its code point in *code; 0 when there is none.
inline size_t utf8_sequence(const std::string &text, size_t i, unsigned *code)
{
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned lead = byte(i);
    size_t n = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
    if (n == 0 || lead >= 0xf8 || i + n > text.size())
        return 0;
    unsigned c = lead & (0x7f >> n);
    for (size_t k = 1; k < n; k++) {
        if ((byte(i + k) & 0xc0) != 0x80)
            return 0;
        c = (c << 6) | (byte(i + k) & 0x3f);
    }
    const unsigned shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < shortest[n] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return 0;
    *code = c;
    return n;
}

inline std::string escaped(const std::string &text)
{
    std::string out;
    auto escape = [&](unsigned char byte) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", byte);
        out += hex;
    };
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        unsigned code = 0;
        size_t n = byte >= 0x80 ? utf8_sequence(text, i, &code) : 0;
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            out += text[i++];
        } else if (n == 0) {
            escape(byte);
            i++;
        } else {
            for (size_t k = 0; k < n; k++) {
                GUnicodeType type = g_unichar_type(code);
                if (code < 0xa0 || type == G_UNICODE_FORMAT || type == G_UNICODE_LINE_SEPARATOR ||
                    type == G_UNICODE_PARAGRAPH_SEPARATOR)
                    escape(static_cast<unsigned char>(text[i + k]));
                else
                    out += text[i + k];
            }
            i += n;
        }
    }
    return out;
}
