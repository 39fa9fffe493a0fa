// SPDX-License-Identifier: MIT
#include "protocol.h"

#include "printable.h"
#include "message.h"

#include <glib.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace durudur;

void send_message(const report_channel &channel, const fields &message)
{
    // The pointers are taken only once shown is full: while it grows, its strings may move, and
    // pointers into them would dangle.
    std::vector<std::string> shown;
    std::vector<const char *> pointers;
    for (const auto &field : message) {
        g_autofree gchar *p = printable(field.c_str());
        shown.emplace_back(p);
    }
    for (const auto &field : shown)
        pointers.push_back(field.c_str());
    // A message that could not be written gets no answer, so the wait is skipped.
    if (!message_write(channel.messages, pointers.data(), pointers.size()))
        return;
    char answer;
    // Only an interrupted read is tried again; end of file or another error ends the wait.
    while (read(channel.answers, &answer, 1) < 0 && errno == EINTR) {
    }
}

void message_reader::feed(const char *bytes, size_t n, std::vector<fields> *out)
{
    // A read can cut a message anywhere, even inside its length, so the rest waits here for the
    // next call.
    buffer_.append(bytes, n);
    message_length length;
    size_t at = 0;
    while (buffer_.size() - at >= sizeof length) {
        memcpy(&length, buffer_.data() + at, sizeof length);
        if (buffer_.size() - at - sizeof length < length)
            break;
        std::string payload = buffer_.substr(at + sizeof length, length);
        at += sizeof length + length;
        fields message;
        // "a\t\tb" gives three fields, the middle one empty; an empty payload gives one empty
        // field.
        for (size_t start = 0;;) {
            size_t tab = payload.find('\t', start);
            message.push_back(payload.substr(start, tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        out->push_back(message);
    }
    buffer_.erase(0, at);
}
