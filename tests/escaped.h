// How the daemon shows file names and loader messages: every control byte
// (below 0x20, and 0x7f) as "\xNN". Shared by the harness's expectations and
// the recorder fixture, which names itself the same way.
#pragma once

#include <cstdio>
#include <string>

inline std::string escaped(const std::string &text)
{
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}
