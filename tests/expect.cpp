// SPDX-License-Identifier: MIT
#include "expect.h"

#include "reasons.h"

#include "harness.h"

#include <glib.h>
#include <gmodule.h>

#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Builds the exact text that the daemon's output is compared with. Most one-line builders join a
// path and a reason and pass the result through escaped(). Builders for whole phases append
// records() for one event after another, so their order of calls is the order the tests demand.
// ExpectedRun decides entry by entry: add() turns stat() results and a content tag into scan
// lines, and until_sigterm() appends the later phases. Some builders read the file system or call
// the loader when they run, so the files must be in place by then.
const std::string SIGTERM_LINE = "Received sigterm, exiting..";
const std::string SIGHUP_LINE = "Received sighup, reloading..";

const std::string RELOADING = "RELOADING=1\nMONOTONIC_USEC=<usec>";
const std::string STOPPING = "STOPPING=1\nSTATUS=Stopping";
const char MONOTONIC_PREFIX[] = "RELOADING=1\nMONOTONIC_USEC=";

std::string running_status(int plugins)
{
    return "STATUS=Running with " + std::to_string(plugins) +
           (plugins == 1 ? " plug-in" : " plug-ins");
}

std::string waiting_status(const std::string &entry_name)
{
    return "STATUS=Waiting for " + escaped(PluginDir::path(entry_name)) + " to become ready";
}

std::string normalized(const std::string &message)
{
    // The value runs to the end of the message, so "123" is normalized, while an empty value,
    // "12a" or digits followed by another line leave the message unchanged.
    if (!g_str_has_prefix(message.c_str(), MONOTONIC_PREFIX))
        return message;
    // sizeof counts the array's terminating NUL, hence the - 1.
    std::string value = message.substr(sizeof MONOTONIC_PREFIX - 1);
    bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
    return digits ? RELOADING : message;
}

// Loads the file into the test process itself, so a module that opens runs its constructors here.
// In that case the placeholder lands in the expected line and shows up in the mismatch.
std::string module_open_error(const std::string &path)
{
    GModule *module = g_module_open(path.c_str(), static_cast<GModuleFlags>(0));
    if (module != nullptr) {
        g_module_close(module);
        return "(module opened)";
    }
    return g_module_error();
}

std::string module_symbol_error(const std::string &path)
{
    GModule *module = g_module_open(path.c_str(), static_cast<GModuleFlags>(0));
    if (module == nullptr)
        return "(module did not open)";
    gpointer symbol = nullptr;
    // The message is copied into a std::string before the close, because g_module_error() returns
    // GLib's own text for the last error, which a later GModule call may replace.
    std::string error = g_module_symbol(module, DURUDUR_CREATE_PLUGIN_NAME, &symbol)
                            ? "(symbol found)"
                            : g_module_error();
    g_module_close(module);
    return error;
}

namespace {

// Every "Failed to load plugin <path>: <reason>" (of the directory, with
// `directory`), escaped as the daemon shows it.
std::string refused_line(const std::string &path, const std::string &reason, bool directory)
{
    // Escaping covers the whole line, since a loader's reason can quote the file name too. Callers
    // pass raw paths: a second pass would turn "\x0a" into "\x5cx0a".
    return escaped((directory ? "Failed to load plugins from " : "Failed to load plugin ") + path +
                   ": " + reason);
}

} // namespace

std::string load_failed_line(const std::string &path)
{
    return refused_line(path, module_open_error(path), false);
}

// The reason itself begins with the path, so the path appears twice in the line.
std::string cut_short_line(const std::string &path)
{
    return refused_line(path, path + ": file is shorter than its loadable segments", false);
}

namespace {

// The machine this test program was built for, from its own ELF header.
unsigned native_machine()
{
    std::string self = file_contents("/proc/self/exe");
    ElfW(Ehdr) header{};
    // The copy is bounded by what was read, and the header starts zeroed, so a short read gives
    // machine 0 instead of reading past the string.
    memcpy(&header, self.data(), std::min(self.size(), sizeof header));
    return header.e_machine;
}

} // namespace

// Both machines are printed as decimal ELF numbers: for a 64-bit Arm module on x86-64, "(ELF
// machine 183, this one is 62)".
std::string other_machine_line(const std::string &path, unsigned machine)
{
    return refused_line(path,
                        path + ": built for another machine (ELF machine " +
                            std::to_string(machine) + ", this one is " +
                            std::to_string(native_machine()) + ")",
                        false);
}

std::string no_create_plugin_line(const std::string &path)
{
    return escaped("Failed to find create_plugin() in plugin " + path + ": " +
                   module_symbol_error(path));
}

std::string null_create_plugin_line(const std::string &path)
{
    return escaped("Failed to find create_plugin() in plugin " + path + ": Symbol was NULL");
}

std::string not_root_owned_line(const std::string &path, unsigned uid, bool directory)
{
    return refused_line(path, owner_reason(path, uid), directory);
}

std::string writable_line(const std::string &path, unsigned mode, bool directory)
{
    return refused_line(path, writable_reason(path, mode), directory);
}

std::string reached_through_writable_line(const std::string &path, const std::string &dir,
                                          unsigned mode, bool directory)
{
    return refused_line(path, reached_through_writable_reason(path, dir, mode), directory);
}

std::string reached_through_owned_line(const std::string &path, const std::string &dir,
                                       unsigned uid, bool directory)
{
    return refused_line(path, reached_through_owned_reason(path, dir, uid), directory);
}

std::string unopenable_line(const std::string &path, int error)
{
    return refused_line(path, unopenable_reason(path, error), false);
}

std::string refusal_line(const std::string &path, const std::string &reason)
{
    return refused_line(path, reason, false);
}

std::string link_loop_line(const std::string &path)
{
    // The kernel follows 40 links in one lookup; the walk refuses at the
    // 41st, naming it.
    std::string at = path;
    // links counts the links already followed, so at 40 `at` names the 41st. With a.so and b.so
    // pointing at each other and path naming a.so, even counts stand at a.so, which is therefore
    // the one named.
    for (int links = 0;; links++) {
        gchar *target = g_file_read_link(at.c_str(), nullptr);
        // Reaching something that is not a link means the chain ends, so the test fails here and
        // gets an empty line.
        EXPECT_NE(target, nullptr) << at << " ends a chain the model takes for a loop";
        if (target == nullptr)
            return "";
        if (links == 40) {
            g_free(target);
            return refused_line(path, step_failed_reason(path, at, ELOOP), false);
        }
        // A relative target is resolved against the directory of the link that holds it. The text
        // is only joined, so any ".." stays in the name.
        at = g_path_is_absolute(target) ? target : parent_directory(at) + "/" + target;
        g_free(target);
    }
}

// Keeps a module at its last position only: {a, b, a} gives b, then a.
lines unload_records(const lines &module_of_record)
{
    lines out;
    for (auto m = module_of_record.begin(); m != module_of_record.end(); ++m)
        if (std::find(m + 1, module_of_record.end(), *m) == module_of_record.end())
            out.push_back(*m + ": unloaded");
    return out;
}

std::vector<std::string> records(const std::vector<std::string> &names, const std::string &event)
{
    lines result;
    for (const auto &name : names)
        result.push_back(name + ": " + event);
    return result;
}

lines without_repeated_polls(const lines &input)
{
    lines result;
    // Points into input, which stays unchanged throughout. A status line is kept but not
    // remembered, so a poll repeated across it is still dropped; "is_ready 0" from a, b and a
    // again all stay.
    const std::string *last_event = nullptr; // status notifications aside
    for (const auto &line : input) {
        bool repeated = last_event != nullptr && line == *last_event &&
                        g_str_has_suffix(line.c_str(), ": is_ready 0");
        if (!repeated)
            result.push_back(line);
        if (!g_str_has_prefix(line.c_str(), "STATUS="))
            last_event = &line;
    }
    return result;
}

// a and b must be different vectors, because insert() may not take iterators into the vector it
// grows.
std::vector<std::string> &operator+=(std::vector<std::string> &a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

namespace {

// The stop pass, then the cleanup pass.
lines stopped_and_cleaned(const lines &order)
{
    lines out = records(order, "stop");
    out += records(order, "cleanup");
    return out;
}

} // namespace

// Writes one "unloaded" per name, which fits only when each record has a module of its own; for
// shared modules unload_records() is used.
lines shutdown_records(const lines &order)
{
    lines out = stopped_and_cleaned(order);
    out += records(order, "unloaded");
    return out;
}

lines created_and_initialized(const lines &order)
{
    lines out = records(order, "create");
    out += records(order, "init");
    return out;
}

// Each pass covers the whole list before the next begins: for {a, b}, both init, then both
// is_ready 1, then both start.
lines after_the_scan(const lines &order, const lines &before_ready)
{
    lines out = records(order, "init");
    out += before_ready;
    out += records(order, "is_ready 1");
    out += records(order, "start");
    return out;
}

lines start_up_records(const lines &order, const lines &before_ready)
{
    lines out = records(order, "create");
    out += after_the_scan(order, before_ready);
    return out;
}

lines start_up_timeline(const lines &order, const lines &before_ready)
{
    lines out = created_and_initialized(order);
    out += before_ready;
    out += records(order, "is_ready 1");
    out.emplace_back("READY=1");
    out += records(order, "start");
    // The count is the length of order, so order must name every plug-in the status is to count.
    out.push_back(running_status(static_cast<int>(order.size())));
    return out;
}

std::string stopped_waiting_line(const std::string &entry_name)
{
    return "Stopped while waiting for " + escaped(PluginDir::path(entry_name)) + " to become ready";
}

lines after_sigterm(const lines &order)
{
    lines out = {SIGTERM_LINE};
    out += shutdown_records(order);
    return out;
}

// The parts are joined as given; nothing is escaped here.
std::string crashed_line(const std::string &path, const std::string &where,
                         const std::string &signal)
{
    return "Plugin " + path + " crashed " + where + ": " + signal;
}

std::string stopped_line(const std::string &path, const std::string &where,
                         const std::string &signal, const std::string &from)
{
    return "Plugin " + path + " was stopped " + where + " by " + signal + from;
}

lines whole_run(const lines &order)
{
    lines out = start_up_records(order);
    out += after_sigterm(order);
    return out;
}

// The first check that applies decides, and content counts only for a regular file that passes the
// owner and mode checks. The file must already exist, since stat() follows links and describes
// what lies behind the name.
void ExpectedRun::add(const std::string &name, Content content)
{
    std::string path = PluginDir::path(name);
    struct stat st;
    if (!g_str_has_suffix(name.c_str(), ".so"))
        return; // passed over in silence
    // Tested before the general failure below, which would otherwise swallow it: a loop earns a
    // refusal line, a dangling link none.
    if (stat(path.c_str(), &st) != 0 && errno == ELOOP) {
        scan_.push_back(link_loop_line(path)); // a walk that cannot end is refused
        return;
    }
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return; // passed over in silence
    // The trust rule, modelled apart from the daemon's code: the daemon runs
    // as this test's user, and trusts root and that user.
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        scan_.push_back(not_root_owned_line(path, st.st_uid));
        return;
    }
    // 022 is the write bits of group and others. The mask 07777 drops the file type, so 0100664 is
    // reported as 0664.
    if ((st.st_mode & 022) != 0) {
        scan_.push_back(writable_line(path, st.st_mode & 07777));
        return;
    }
    switch (content) {
    case Content::Recorder: {
        // The module is opened once per file; its name is the entry it was
        // first opened under, and further blocks are #2, #3...
        auto &module = loaded_.try_emplace(st.st_ino, escaped(name), 0).first->second;
        int block = ++module.second;
        std::string record = block == 1 ? module.first : module.first + "#" + std::to_string(block);
        scan_.push_back(record + ": create");
        names_.push_back(record);
        modules_.push_back(module.first);
        break;
    }
    // Adds nothing to names_ or modules_, so no later phase expects a line from it; the failing
    // contents below do the same.
    case Content::EmptyBlock:
        scan_.push_back("empty: create");
        break;
    case Content::NoSymbol:
        scan_.push_back(no_create_plugin_line(path));
        break;
    case Content::NullSymbol:
        scan_.push_back(null_create_plugin_line(path));
        break;
    case Content::LoadFails:
        scan_.push_back(load_failed_line(path));
        break;
    case Content::CutShort:
        scan_.push_back(cut_short_line(path));
        break;
    case Content::Arm:
        scan_.push_back(other_machine_line(path, EM_ARM));
        break;
    case Content::AArch64:
        scan_.push_back(other_machine_line(path, EM_AARCH64));
        break;
    // Only regular files get this far, so this tag contradicts what stat() found.
    case Content::NotRegular:
        ADD_FAILURE() << "a regular file was not expected at " << path;
        break;
    }
}

lines ExpectedRun::until_sigterm() const
{
    // A module behind two entries is one module: unloaded once.
    lines out = scan_;
    // scan_ already holds the create lines, mixed with the failures in enumeration order, so the
    // phases added here start at init.
    out += after_the_scan(names_);
    out.push_back(SIGTERM_LINE);
    out += stopped_and_cleaned(names_);
    out += unload_records(modules_);
    return out;
}
