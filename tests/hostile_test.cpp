// SPDX-License-Identifier: MIT
// Randomized hostile plug-in directories. Each is filled by a seeded
// generator with random names (with and without ".so", upper case, dots,
// very long, not UTF-8, control characters) and random entries (modules good
// and bad, files, directories, links of every kind, truncated and corrupted
// objects, objects for another machine, files others may write to or that
// another user owns), and the daemon must load exactly the qualifying good
// modules in enumeration order, say one warning of the right kind per failing
// qualifying entry and nothing else, send "READY=1" and stop cleanly on
// SIGTERM.
//
// The seed is printed; DURUDUR_HOSTILE_SEED=<seed> replays a run and
// DURUDUR_HOSTILE_DIRS=<n> sets how many directories it tries.
#include "harness.h"

#include <glib.h>

#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <random>
#include <set>

namespace {

struct bytes_of_module {
    std::string recorder, no_symbol, null_symbol;
    size_t headers_end = 0;  // end of the recorder's program headers
    size_t segments_end = 0; // end of its last loadable segment in the file
};

const bytes_of_module &modules()
{
    static const bytes_of_module m = [] {
        bytes_of_module b;
        b.recorder = file_contents(RECORDER_SO);
        b.no_symbol = file_contents(NOSYMBOL_SO);
        b.null_symbol = file_contents(NULLSYMBOL_SO);
        const auto *header = reinterpret_cast<const ElfW(Ehdr) *>(b.recorder.data());
        b.headers_end = header->e_phoff + header->e_phnum * sizeof(ElfW(Phdr));
        for (unsigned i = 0; i < header->e_phnum; i++) {
            const auto *segment = reinterpret_cast<const ElfW(Phdr) *>(
                b.recorder.data() + header->e_phoff + i * sizeof(ElfW(Phdr)));
            if (segment->p_type == PT_LOAD)
                b.segments_end =
                    std::max<size_t>(b.segments_end, segment->p_offset + segment->p_filesz);
        }
        return b;
    }();
    return m;
}

class Generator {
  public:
    explicit Generator(unsigned long long seed) : random_(seed) {}

    // Fills dir with 1 to 20 random entries; gives what each name resolves to.
    std::map<std::string, Content> fill(const PluginDir &dir)
    {
        std::map<std::string, Content> made;
        int count = pick(1, 20);
        for (int i = 0; i < count; i++) {
            std::string name = fresh_name(made);
            made[name] = make(dir, name, made);
        }
        return made;
    }

  private:
    int pick(int low, int high)
    {
        return std::uniform_int_distribution<int>(low, high)(random_);
    }

    std::string fresh_name(const std::map<std::string, Content> &made)
    {
        for (;;) {
            std::string name = random_name();
            if (!name.empty() && !made.count(name) && name != "." && name != "..")
                return name;
        }
    }

    std::string random_name()
    {
        static const std::string plain = "abcxyzABCXYZ019._- ";
        int length = pick(0, 100) < 10 ? pick(200, 250) : pick(0, 12);
        std::string base;
        for (int i = 0; i < length; i++) {
            static const char control[] = {'\n', '\t', '\r', '\x1b', '\x7f', '\x01'};
            if (pick(0, 20) == 0)
                base += static_cast<char>(pick(0x80, 0xff)); // not UTF-8
            else if (pick(0, 30) == 0)
                base += control[pick(0, int(sizeof control) - 1)];
            else
                base += plain[static_cast<size_t>(pick(0, int(plain.size()) - 1))];
        }
        static const char *const endings[] = {".so",  ".so", ".so", ".so",  ".SO",  ".so.1",
                                              ".so~", ".So", "",    ".sox", "..so", ".so."};
        return base + endings[pick(0, 11)];
    }

    // Makes one entry; gives what its path resolves to. One regular file in
    // eight is then made writable by others or (as root) given to another user, which
    // the daemon refuses whatever the file holds.
    Content make(const PluginDir &dir, const std::string &name,
                 const std::map<std::string, Content> &made)
    {
        Content c = make_entry(dir, name, made);
        std::string path = PluginDir::path(name);
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && pick(0, 7) == 0) {
            static const mode_t modes[] = {0666, 0664, 0646, 0757};
            if (pick(0, 2) == 0 && as_root())
                EXPECT_EQ(chown(path.c_str(), static_cast<uid_t>(pick(1, 65533)), 0), 0);
            else
                EXPECT_EQ(chmod(path.c_str(), modes[pick(0, 3)]), 0);
        }
        return c;
    }

    Content make_entry(const PluginDir &dir, const std::string &name,
                       const std::map<std::string, Content> &made)
    {
        const bytes_of_module &m = modules();
        switch (pick(0, 13)) {
        case 0:
        case 1:
        case 2:
            dir.write(name, m.recorder);
            return Content::Recorder;
        case 3:
            dir.write(name, m.no_symbol);
            return Content::NoSymbol;
        case 4:
            dir.write(name, m.null_symbol);
            return Content::NullSymbol;
        case 5:
            dir.write(name, pick(0, 1) ? "" : "#!/bin/sh\necho not a module\n");
            return Content::LoadFails;
        case 6:
            dir.write(name,
                      m.recorder.substr(0, static_cast<size_t>(pick(0, int(m.headers_end) - 1))));
            return Content::LoadFails;
        case 7:
            dir.write(name,
                      m.recorder.substr(0, static_cast<size_t>(
                                               pick(int(m.headers_end), int(m.segments_end) - 1))));
            return Content::CutShort;
        case 8:
            if (pick(0, 3) == 0) {
                std::string arm = m.recorder;
                reinterpret_cast<ElfW(Ehdr) *>(arm.data())->e_machine = EM_ARM;
                dir.write(name, arm);
                return Content::Arm;
            }
            dir.write(name, corrupted_header(m.recorder));
            return Content::LoadFails;
        case 9:
            dir.mkdir(name);
            return Content::NotRegular;
        case 10:
        case 11: { // a link to an entry made before, or to a missing one
            if (made.empty() || pick(0, 3) == 0) {
                dir.symlink("missing-" + std::to_string(pick(0, 999)), name);
                return Content::NotRegular;
            }
            auto target = made.begin();
            std::advance(target, pick(0, int(made.size()) - 1));
            dir.symlink(target->first, name);
            return target->second;
        }
        case 12: // a link to itself
            dir.symlink(name, name);
            return Content::NotRegular;
        default: // an absolute link to a directory outside
            dir.symlink("/", name);
            return Content::NotRegular;
        }
    }

    // A copy of a good module with one header field broken so that the
    // loader rejects it before mapping anything.
    std::string corrupted_header(std::string module)
    {
        auto *header = reinterpret_cast<ElfW(Ehdr) *>(module.data());
        switch (pick(0, 2)) {
        case 0:
            header->e_ident[pick(0, 3)] ^= static_cast<unsigned char>(pick(1, 255));
            break;
        case 1:
            header->e_ident[EI_CLASS] = ELFCLASS32;
            break;
        default:
            header->e_type = ET_REL;
            break;
        }
        return module;
    }

    std::mt19937_64 random_;
};

// The daemon's output for a directory the generator made.
lines expected_output(const PluginDir &dir, const std::map<std::string, Content> &made)
{
    ExpectedRun run;
    for (const auto &name : dir.order())
        run.add(name, made.at(name));
    return run.until_sigterm();
}

unsigned long long env_number(const char *name, unsigned long long fallback)
{
    const char *value = g_getenv(name);
    return value != nullptr ? g_ascii_strtoull(value, nullptr, 10) : fallback;
}

TEST(Hostile, RandomDirectoriesLoadExactlyTheGoodModules)
{
    auto now = std::chrono::system_clock::now().time_since_epoch();
    unsigned long long seed =
        env_number("DURUDUR_HOSTILE_SEED", static_cast<unsigned long long>(now.count()));
    unsigned long long directories = env_number("DURUDUR_HOSTILE_DIRS", 300);
    std::printf("hostile directories: seed %llu, %llu directories "
                "(replay with DURUDUR_HOSTILE_SEED=%llu)\n",
                seed, directories, seed);
    RecordProperty("seed", std::to_string(seed));
    Generator generate(seed);

    size_t entries = 0, warnings = 0, loaded = 0;
    for (unsigned long long n = 0; n < directories && !HasFailure(); n++) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", directory " + std::to_string(n));
        PluginDir dir;
        std::map<std::string, Content> made = generate.fill(dir);
        lines expected = expected_output(dir, made);

        Daemon d;
        ASSERT_TRUE(d.wait_for_notify("READY=1"));
        terminate_cleanly(d);
        EXPECT_EQ(d.lines(), expected);

        entries += made.size();
        warnings += size_t(std::count_if(expected.begin(), expected.end(), [](const auto &l) {
            return g_str_has_prefix(l.c_str(), "Failed to ");
        }));
        loaded += size_t(std::count_if(expected.begin(), expected.end(), [](const auto &l) {
            return g_str_has_suffix(l.c_str(), ": create");
        }));
    }
    std::printf("%zu entries: %zu plug-ins loaded, %zu warnings\n", entries, loaded, warnings);
}

} // namespace
