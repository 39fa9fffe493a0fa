// SPDX-License-Identifier: MIT
// The one trust rule, step by step: what a directory on the way and the
// file at the end may be, for a daemon of root and of another user.
#include "trust_rule.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

namespace {

constexpr uid_t ROOT = 0, DAEMON = 1001, OTHER = 1000;

struct dir_case {
    uid_t owner;
    mode_t mode;
    uid_t euid;
    durudur_dir_rule rule;
};

TEST(TrustRule, DirectoryOnTheWay)
{
    const dir_case cases[] = {
        {ROOT, 0755, ROOT, DURUDUR_DIR_TRUSTED},
        {ROOT, 0700, DAEMON, DURUDUR_DIR_TRUSTED},
        {DAEMON, 0755, DAEMON, DURUDUR_DIR_TRUSTED},
        {DAEMON, 0755, ROOT, DURUDUR_DIR_OWNER},
        {OTHER, 0755, DAEMON, DURUDUR_DIR_OWNER},
        {OTHER, 01777, ROOT, DURUDUR_DIR_OWNER}, // sticky does not make another's trusted
        {ROOT, 0775, ROOT, DURUDUR_DIR_WRITABLE},
        {ROOT, 0757, ROOT, DURUDUR_DIR_WRITABLE},
        {ROOT, 01777, ROOT, DURUDUR_DIR_STICKY},
        {ROOT, 01775, DAEMON, DURUDUR_DIR_STICKY},
        {ROOT, 01755, ROOT, DURUDUR_DIR_TRUSTED}, // sticky, but only root writes
    };
    for (const auto &c : cases)
        EXPECT_EQ(durudur_judge_dir(c.owner, S_IFDIR | c.mode, c.euid), c.rule)
            << "owner " << c.owner << ", mode " << std::oct << c.mode << ", euid " << std::dec
            << c.euid;
}

struct file_case {
    uid_t owner;
    mode_t mode;
    uid_t euid;
    durudur_file_rule rule;
};

TEST(TrustRule, FileAtTheEnd)
{
    const file_case cases[] = {
        {ROOT, 0644, ROOT, DURUDUR_FILE_TRUSTED},
        {ROOT, 0444, DAEMON, DURUDUR_FILE_TRUSTED},
        {DAEMON, 0755, DAEMON, DURUDUR_FILE_TRUSTED},
        {DAEMON, 0644, ROOT, DURUDUR_FILE_OWNER},
        {OTHER, 0644, DAEMON, DURUDUR_FILE_OWNER},
        {ROOT, 0664, ROOT, DURUDUR_FILE_WRITABLE},
        {ROOT, 0646, ROOT, DURUDUR_FILE_WRITABLE},
        {ROOT, 01666, ROOT, DURUDUR_FILE_WRITABLE}, // no sticky rule for files
    };
    for (const auto &c : cases)
        EXPECT_EQ(durudur_judge_file(c.owner, S_IFREG | c.mode, c.euid), c.rule)
            << "owner " << c.owner << ", mode " << std::oct << c.mode << ", euid " << std::dec
            << c.euid;
}

extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

using elf_offset = ElfW(Off);
using elf_size = ElfW(Xword);
using elf_machine = ElfW(Half);

// A native header whose one loadable segment is [offset, offset + filesz).
std::string object(elf_offset offset, elf_size filesz, elf_machine machine)
{
    ElfW(Ehdr) h = __ehdr_start;
    h.e_machine = machine;
    h.e_phoff = sizeof h;
    h.e_phnum = 1;
    h.e_phentsize = sizeof(ElfW(Phdr));
    ElfW(Phdr) p = {};
    p.p_type = PT_LOAD;
    p.p_offset = offset;
    p.p_filesz = filesz;
    return std::string(reinterpret_cast<const char *>(&h), sizeof h) +
           std::string(reinterpret_cast<const char *>(&p), sizeof p);
}

TEST(TrustRule, ElfHeaders)
{
    auto judge = [](const std::string &bytes, uint64_t size) {
        return durudur_judge_elf(reinterpret_cast<const unsigned char *>(bytes.data()),
                                 bytes.size(), size, &__ehdr_start);
    };
    const elf_machine self = __ehdr_start.e_machine;
    EXPECT_EQ(judge(object(0, 4096, self), 4096), DURUDUR_ELF_FITS);
    EXPECT_EQ(judge(object(0, 4097, self), 4096), DURUDUR_ELF_CUT_SHORT);
    EXPECT_EQ(judge(object(4000, 100, self), 4096), DURUDUR_ELF_CUT_SHORT);
    // An offset and a size whose sum wraps round past 2^64.
    EXPECT_EQ(judge(object(~elf_offset{0} - 10, 100, self), 4096), DURUDUR_ELF_CUT_SHORT);
    EXPECT_EQ(judge(object(0, 4096, self + 1), 4096), DURUDUR_ELF_OTHER_MACHINE);
    EXPECT_EQ(judge("#!/bin/sh\n", 10), DURUDUR_ELF_LOADER_DECIDES);
    std::string far = object(0, 4096, self);
    ElfW(Ehdr) h;
    memcpy(&h, far.data(), sizeof h);
    h.e_phoff = ~elf_offset{0} - 8; // program headers "past" the end, wrapping
    memcpy(&far[0], &h, sizeof h);
    EXPECT_EQ(judge(far, 4096), DURUDUR_ELF_LOADER_DECIDES);
}

} // namespace
