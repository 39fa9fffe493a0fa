// SPDX-License-Identifier: MIT
// The daemon's pure helpers, in process: the escaping of control characters,
// the trust rule for plug-in files, the ELF checks and the journal priority
// prefixes.
#include "elf_check.h"
#include "plugin_file.h"
#include "printable.h"
#include "escaped.h"
#include "reasons.h"
#include "qvlog_format.h"

#include <gtest/gtest.h>

#include <link.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

// This program's own ELF header, placed by the linker.
extern "C" const ElfW(Ehdr) __ehdr_start;

namespace {

std::string taken(gchar *text)
{
    std::string s = text != nullptr ? text : "(null)";
    g_free(text);
    return s;
}

TEST(Printable, EscapesControlsAndInvalidUtf8Only)
{
    const std::pair<const char *, const char *> cases[] = {
        {"/usr/lib/ombrel/plain.so", "/usr/lib/ombrel/plain.so"},
        {"w\nREADY=1\n.so", "w\\x0aREADY=1\\x0a.so"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"tab\there", "tab\\x09here"},
        {"del\x7f", "del\\x7f"},
        {"\x01\x1f", "\\x01\\x1f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},             // U+00A0, the first after the C1 block
        {"csi\xc2\x9b[2J", "csi\\xc2\\x9b[2J"},       // U+009B, a terminal's CSI
        {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"}, // the ends of the C1 block
        {"bad \xff\xfe", "bad \\xff\\xfe"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},                   // a sequence cut short
        {"lone \x80x", "lone \\x80x"},                        // a continuation byte on its own
        {"long \xc0\xaf", "long \\xc0\\xaf"},                 // an overlong '/'
        {"half \xed\xa0\x80", "half \\xed\\xa0\\x80"},        // a UTF-16 surrogate
        {"big \xf4\x90\x80\x80", "big \\xf4\\x90\\x80\\x80"}, // past U+10FFFF
        {"back\\slash", "back\\x5cslash"},                    // an escape of its own is not one
        {"rlo\xe2\x80\xae", "rlo\\xe2\\x80\\xae"},            // U+202E, right-to-left override
        {"zw\xe2\x80\x8bsp", "zw\\xe2\\x80\\x8bsp"},          // U+200B, zero-width space
        {"ls\xe2\x80\xa8", "ls\\xe2\\x80\\xa8"},              // U+2028, line separator
        {"bom\xef\xbb\xbf", "bom\\xef\\xbb\\xbf"},            // U+FEFF, zero-width no-break space
        {"", ""},
    };
    // The daemon's escaping, and the tests' own model of it (escaped.h).
    for (const auto &c : cases) {
        EXPECT_EQ(taken(durudur::printable(c.first)), c.second);
        EXPECT_EQ(escaped(c.first), c.second);
    }
}

// The tests' own model of the escaping (tests/escaped.h) and the daemon's
// agree on random bytes, weighted towards the ranges where UTF-8 is decided.
TEST(Printable, AgreesWithTheTestsModelOnRandomBytes)
{
    GRand *rand = g_rand_new_with_seed(20261224);
    const guint32 interesting[] = {0x00, 0x1b, 0x7f, 0x80, 0x9b, 0xbf, 0xc0, 0xc2, 0xe0, 0xed,
                                   0xef, 0xf0, 0xf4, 0xf5, 0xff, 'a',  '\\', 0xe2, 0xa8, 0xae};
    for (int round = 0; round < 20000; round++) {
        std::string text;
        for (int i = g_rand_int_range(rand, 1, 12); i > 0; i--) {
            guint32 byte = g_rand_boolean(rand)
                               ? interesting[g_rand_int_range(rand, 0, G_N_ELEMENTS(interesting))]
                               : g_rand_int_range(rand, 1, 256);
            text += static_cast<char>(byte == 0 ? 1 : byte);
        }
        ASSERT_EQ(taken(durudur::printable(text.c_str())), escaped(text)) << round;
    }
    g_rand_free(rand);
}

struct trust_case {
    uid_t owner;
    mode_t mode;
    uid_t euid;
    std::string problem; // empty: trusted
};

TEST(TrustProblem, OwnerMustBeRootOrTheDaemonAndNoOneElseMayWrite)
{
    const trust_case cases[] = {
        {0, S_IFREG | 0644, 0, ""},
        {0, S_IFREG | 0755, 0, ""},
        {0, S_IFREG | 0600, 0, ""},
        {1000, S_IFREG | 0644, 1000, ""}, // a daemon running as 1000 may load its own
        {0, S_IFDIR | 0755, 1000, ""},
        {1000, S_IFREG | 0644, 0, owner_reason("/p.so", 1000)},
        {1001, S_IFREG | 0644, 1000, owner_reason("/p.so", 1001, 1000)},
        {0, S_IFREG | 0664, 0, writable_reason("/p.so", 0664)},
        {0, S_IFREG | 0646, 0, writable_reason("/p.so", 0646)},
        {0, S_IFDIR | 01777, 0, writable_reason("/p.so", 01777)},
    };
    for (const auto &c : cases) {
        struct stat st = {};
        st.st_uid = c.owner;
        st.st_mode = c.mode;
        EXPECT_EQ(taken(durudur::trust_reason(st, c.euid, "/p.so")),
                  c.problem.empty() ? "(null)" : c.problem)
            << "owner " << c.owner << ", mode " << std::oct << c.mode << ", euid " << std::dec
            << c.euid;
    }
}

// A minimal ELF object of this process's own kind: the header and one
// loadable segment of `filesz` bytes at `offset`.
struct fake_elf {
    ElfW(Ehdr) header;
    ElfW(Phdr) segment;
};

fake_elf native_object(size_t offset, size_t filesz)
{
    fake_elf f = {};
    memcpy(f.header.e_ident, ELFMAG, SELFMAG);
    f.header.e_ident[EI_CLASS] = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
    f.header.e_machine = __ehdr_start.e_machine;
    f.header.e_phoff = offsetof(fake_elf, segment);
    f.header.e_phentsize = sizeof(ElfW(Phdr));
    f.header.e_phnum = 1;
    f.segment.p_type = PT_LOAD;
    f.segment.p_offset = offset;
    f.segment.p_filesz = filesz;
    return f;
}

TEST(ElfProblem, RefusesObjectsCutShortOrForAnotherMachine)
{
    const off_t size = 8192;
    struct elf_case {
        const char *name;
        fake_elf object;
        size_t got; // bytes read
        std::string problem;
    };
    fake_elf other = native_object(0, 100);
    other.header.e_machine = other.header.e_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
    fake_elf not_elf = native_object(0, 100);
    not_elf.header.e_ident[1] = 'X';
    fake_elf other_class = native_object(0, 100);
    other_class.header.e_ident[EI_CLASS] = sizeof(void *) == 8 ? ELFCLASS32 : ELFCLASS64;
    fake_elf far_headers = native_object(0, 100);
    far_headers.header.e_phoff = 100000;
    const std::string machines = "(ELF machine " + std::to_string(other.header.e_machine) +
                                 ", this one is " +
                                 std::to_string(native_object(0, 0).header.e_machine) + ")";
    const elf_case cases[] = {
        {"Whole", native_object(4096, 4096), sizeof(fake_elf), "(null)"},
        {"SegmentPastTheEnd", native_object(4096, 4097), sizeof(fake_elf),
         "/p.so: file is shorter than its loadable segments"},
        {"SegmentStartsPastTheEnd", native_object(9000, 1), sizeof(fake_elf),
         "/p.so: file is shorter than its loadable segments"},
        {"AnotherMachine", other, sizeof(fake_elf), "/p.so: built for another machine " + machines},
        {"NotElf", not_elf, sizeof(fake_elf), "(null)"},
        {"OtherWordSize", other_class, sizeof(fake_elf), "(null)"},
        {"HeaderCutInTheRead", native_object(4096, 4097), sizeof(ElfW(Ehdr)) - 1, "(null)"},
        {"ProgramHeadersOutsideTheRead", far_headers, sizeof(fake_elf), "(null)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(taken(durudur::elf_reason(reinterpret_cast<const char *>(&c.object), c.got, size,
                                            "/p.so")),
                  c.problem)
            << c.name;
}

// A 32-bit object, laid out as one: whatever its machine (this one's, as
// x32 has it, or the 32-bit sibling's), it is not "built for another
// machine": the loader says what it is ("wrong ELF class").
TEST(ElfProblem, LeavesObjectsOfTheOtherWordSizeToTheLoader)
{
    struct elf32 {
        Elf32_Ehdr header;
        Elf32_Phdr segment;
    };
    for (unsigned machine :
         {unsigned{__ehdr_start.e_machine}, unsigned{EM_386}, unsigned{EM_ARM}}) {
        elf32 o = {};
        memcpy(o.header.e_ident, ELFMAG, SELFMAG);
        o.header.e_ident[EI_CLASS] = ELFCLASS32;
        o.header.e_ident[EI_DATA] = ELFDATA2LSB;
        o.header.e_type = ET_DYN;
        o.header.e_machine = static_cast<Elf32_Half>(machine);
        o.header.e_phoff = offsetof(elf32, segment);
        o.header.e_phentsize = sizeof(Elf32_Phdr);
        o.header.e_phnum = 1;
        o.segment.p_type = PT_LOAD;
        o.segment.p_filesz = 100;
        EXPECT_EQ(
            taken(durudur::elf_reason(reinterpret_cast<const char *>(&o), sizeof o, 8192, "/p.so")),
            "(null)")
            << "machine " << machine;
    }
}

// A daemon that is not root cannot lease a file it does not own: it cannot
// tell whether a writer holds it, refuses it, and says what would let it
// tell (an ordinary user's run: root may lease any file).
TEST(WriterProblem, WithoutTheLeaseRightTheRefusalNamesTheFix)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root may lease any file";
    const char *path = "/etc/passwd"; // root's, readable by all
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(taken(durudur::writer_reason(fd, path)),
              std::string(path) +
                  ": cannot tell whether a process holds it open for writing (no read lease: " +
                  g_strerror(EACCES) +
                  "); a daemon that is not root needs the right to lease files it does not own: "
                  "give it AmbientCapabilities=CAP_LEASE in its unit");
    close(fd);
}

TEST(PriorityPrefix, AsGlibGivesLevelsToTheJournal)
{
    const std::pair<int, const char *> cases[] = {
        {G_LOG_LEVEL_ERROR, "<3>"},
        {G_LOG_LEVEL_CRITICAL, "<4>"},
        {G_LOG_LEVEL_WARNING, "<4>"},
        {G_LOG_LEVEL_MESSAGE, "<5>"},
        {G_LOG_LEVEL_INFO, "<6>"},
        {G_LOG_LEVEL_DEBUG, "<7>"},
        {1 << G_LOG_LEVEL_USER_SHIFT, "<3>"},
        {G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL, "<4>"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(qvlog::priority_prefix(static_cast<GLogLevelFlags>(c.first)), c.second)
            << "level " << c.first;
}

} // namespace
