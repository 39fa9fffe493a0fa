// SPDX-License-Identifier: MIT
// The walk's verdict on each kind of step, on a scratch tree of the test's
// own user: what is missing, what cannot be searched, a name too long, a
// loop, sticky directories with trusted and untrusted entries, chains of
// links.
#include "path_walk.h"
#include "reasons.h"

#include <gtest/gtest.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace {

using durudur::walk_end;
using durudur::walk_result;

// One row of the table: `make` builds the tree, while `end` and `error` are what walk_path must
// then report. There is no field for the reason text, because the test expects a reason exactly
// when `end` is refused.
struct walk_case {
    const char *name;
    // needs_root marks rows that give a file or directory to another owner or group, not_as_root
    // the row that relies on permission bits root passes by. On the wrong user the test is
    // skipped, not failed.
    bool needs_root, not_as_root;
    // Makes the tree below root; gives the path to walk.
    std::function<std::string(const std::string &root)> make;
    walk_end end;
    int error; // refused: errno of the failed step, 0 for a trust problem
};

// A failed ASSERT here returns only from this helper; the `make` that called it carries on and
// still gives its path.
void mkdir_mode(const std::string &path, mode_t mode)
{
    ASSERT_EQ(g_mkdir(path.c_str(), 0755), 0) << path;
    // mkdir's mode is cut by the umask, so a 0777 or 01777 directory gets its exact bits only from
    // this chmod.
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// A uid of 0 means "leave the owner alone", not "give it to root": the file then belongs to
// whoever runs the test.
void touch(const std::string &path, uid_t uid = 0)
{
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "x", 1, nullptr)) << path;
    if (uid != 0) {
        ASSERT_EQ(chown(path.c_str(), uid, uid), 0);
    }
}

// Takes symlink's order, target first. The target is stored as text and need not exist yet, which
// lets Loop point a at b before b is made. Within this namespace the name hides unistd's link(),
// which makes hard links.
void link(const std::string &target, const std::string &path)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

// A chain of n links hop1 -> hop2 ... -> hopn -> target in dir.
std::string chain(const std::string &dir, int n, const std::string &target)
{
    // Built from the far end, so each link's target is already known. With n = 2, hop2 -> target
    // comes first, then hop1 -> hop2, and dir/hop1 is returned; with n = 0 it would be the target
    // itself.
    std::string next = target;
    for (int i = n; i >= 1; i--) {
        std::string hop = dir + "/hop" + std::to_string(i);
        link(next, hop);
        next = hop;
    }
    return next;
}

const walk_case walk_cases[] = {
    {"File", false, false,
     [](const std::string &r) {
         touch(r + "/f");
         return r + "/f";
     },
     walk_end::found, 0},
    {"Directory", false, false,
     [](const std::string &r) {
         mkdir_mode(r + "/d", 0755);
         return r + "/d";
     },
     walk_end::found, 0},
    {"EndingInDotDot", false, false,
     [](const std::string &r) {
         mkdir_mode(r + "/d", 0755);
         return r + "/d/..";
     },
     walk_end::found, 0},
    {"MissingName", false, false, [](const std::string &r) { return r + "/nothing/f"; },
     walk_end::missing, 0},
    {"ThroughAFile", false, false,
     [](const std::string &r) {
         // The kernel would answer ENOTDIR for a name below a regular file; the walk must report
         // it as missing, with error 0.
         touch(r + "/f");
         return r + "/f/g";
     },
     walk_end::missing, 0},
    {"MissingInWritableDirectory", false, false,
     [](const std::string &r) {
         // Refused, though the name is as absent as in MissingName: anyone could create it here at
         // any moment, so its absence proves nothing.
         mkdir_mode(r + "/open", 0777);
         return r + "/open/nothing";
     },
     walk_end::refused, 0},
    {"FileInWritableDirectory", false, false,
     [](const std::string &r) {
         mkdir_mode(r + "/open", 0777);
         touch(r + "/open/f");
         return r + "/open/f";
     },
     walk_end::refused, 0},
    {"TrustedEntryInStickyDirectory", false, false,
     [](const std::string &r) {
         // The sticky bit stops other users from renaming or deleting this file, which belongs to
         // the test's user, so the entry can be accepted in spite of mode 0777.
         mkdir_mode(r + "/sticky", 01777);
         touch(r + "/sticky/f");
         return r + "/sticky/f";
     },
     walk_end::found, 0},
    {"MissingInStickyDirectory", false, false,
     [](const std::string &r) {
         // Sticky protects only entries that exist; a free name can still be taken by anyone,
         // hence refused and not missing.
         mkdir_mode(r + "/sticky", 01777);
         return r + "/sticky/f";
     },
     walk_end::refused, 0},
    {"OthersEntryInStickyDirectory", true, false,
     [](const std::string &r) {
         mkdir_mode(r + "/sticky", 01777);
         touch(r + "/sticky/f", 65534);
         return r + "/sticky/f";
     },
     walk_end::refused, 0},
    // The owner decides, not the group: root's group gives another user's
    // directory nothing, another group takes nothing from root's.
    {"OthersDirectoryInRootsGroup", true, false,
     [](const std::string &r) {
         mkdir_mode(r + "/theirs", 0755);
         touch(r + "/theirs/f");
         EXPECT_EQ(chown((r + "/theirs").c_str(), 65534, 0), 0);
         return r + "/theirs/f";
     },
     walk_end::refused, 0},
    {"RootsDirectoryInAnotherGroup", true, false,
     [](const std::string &r) {
         mkdir_mode(r + "/ours", 0755);
         touch(r + "/ours/f");
         EXPECT_EQ(chown((r + "/ours").c_str(), 0, 65534), 0);
         return r + "/ours/f";
     },
     walk_end::found, 0},
    {"DirectoryNotSearchable", false, true,
     [](const std::string &r) {
         mkdir_mode(r + "/closed", 0755);
         touch(r + "/closed/f");
         // Closed only after the file is in place: 0600 takes away the owner's search bit, and
         // creating f would fail as well.
         EXPECT_EQ(chmod((r + "/closed").c_str(), 0600), 0);
         return r + "/closed/f";
     },
     walk_end::refused, EACCES},
    {"NameTooLong", false, false,
     [](const std::string &r) { return r + "/" + std::string(300, 'n'); }, walk_end::refused,
     ENAMETOOLONG},
    {"Loop", false, false,
     [](const std::string &r) {
         link("b", r + "/a");
         link("a", r + "/b");
         return r + "/a";
     },
     walk_end::refused, ELOOP},
    {"ChainOfForty", false, false,
     [](const std::string &r) {
         touch(r + "/f");
         return chain(r, 40, r + "/f");
     },
     walk_end::found, 0},
    {"ChainOfFortyOne", false, false,
     [](const std::string &r) {
         touch(r + "/f");
         // One link more than the row above, which pins the limit at exactly forty.
         return chain(r, 41, r + "/f");
     },
     walk_end::refused, ELOOP},
    {"ChainIntoWritableDirectory", false, false,
     [](const std::string &r) {
         mkdir_mode(r + "/open", 0777);
         touch(r + "/open/f");
         // Eleven links are well below the limit, so the refusal must come from the 0777 directory
         // at the end: error is 0, not ELOOP.
         return chain(r, 11, r + "/open/f");
     },
     walk_end::refused, 0},
    {"RelativeLinkUpAndDown", false, false,
     [](const std::string &r) {
         mkdir_mode(r + "/a", 0755);
         mkdir_mode(r + "/b", 0755);
         touch(r + "/b/f");
         // A relative target starts from the directory holding the link, so from r/a it goes up to
         // r, down into b, stays there for "." and ends at r/b/f.
         link("../b/./f", r + "/a/l");
         return r + "/a/l";
     },
     walk_end::found, 0},
};

class Walk : public testing::TestWithParam<walk_case> {};

// A scratch tree of the test's own, removed whatever the case asserted.
struct scratch_tree {
    gchar *root = g_dir_make_tmp("walk-XXXXXX", nullptr);
    // Runs on an early return from a failed ASSERT too, so no case has to clean up.
    ~scratch_tree()
    {
        if (root == nullptr)
            return;
        // Without its search bit, DirectoryNotSearchable's directory would keep rm from removing
        // the file inside. Other trees have no such entry, so the result is ignored.
        chmod((std::string(root) + "/closed").c_str(), 0755);
        std::string rm = std::string("rm -rf '") + root + "'";
        EXPECT_EQ(system(rm.c_str()), 0);
        g_free(root);
    }
};

TEST_P(Walk, JudgesEachStepBeforeTakingIt)
{
    const walk_case &c = GetParam();
    if (c.needs_root && geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    if (c.not_as_root && geteuid() == 0)
        GTEST_SKIP() << "root may search every directory";
    scratch_tree tree;
    ASSERT_NE(tree.root, nullptr);
    // From here on the tree must outlive the walk, since the checks below look the path up again.
    std::string path = c.make(tree.root);
    walk_result r = durudur::walk_path(path.c_str(), geteuid());
    EXPECT_EQ(r.end, c.end) << (r.reason != nullptr ? r.reason : "");
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.reason != nullptr, c.end == walk_end::refused);
    // Asks for the actual verdict, not the expected one, so a wrong refusal fails above without
    // comparing a file that was never found.
    if (r.end == walk_end::found) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // stat() follows links by the kernel's own rules, so equal inodes show that the walk's
        // handling of links and ".." ended at the same object.
        EXPECT_EQ(r.st.st_ino, st.st_ino);
        EXPECT_EQ(r.st.st_mode & S_IFMT, st.st_mode & S_IFMT);
        struct stat at_fd;
        ASSERT_EQ(fstat(r.fd, &at_fd), 0);
        // The descriptor must refer to the judged object too, not just the copied stat data.
        EXPECT_EQ(at_fd.st_ino, st.st_ino);
    }
    durudur::walk_result_clear(&r);
}

// A walk from a directory an earlier walk found goes on by the same rule,
// naming the whole way in its reasons.
TEST(WalkFrom, GoesOnFromAFoundDirectoryByTheSameRule)
{
    scratch_tree tree;
    ASSERT_NE(tree.root, nullptr);
    const std::string root = tree.root;
    mkdir_mode(root + "/d", 0755);
    touch(root + "/d/f");
    mkdir_mode(root + "/d/open", 0777);
    touch(root + "/d/open/g");
    walk_result dir = durudur::walk_path((root + "/d").c_str(), geteuid());
    // Both walks below start from dir's descriptor and stat data, so dir is cleared only after
    // them.
    ASSERT_EQ(dir.end, walk_end::found);

    walk_result f = durudur::walk_from(dir.fd, dir.st, (root + "/d").c_str(), "f", geteuid());
    EXPECT_EQ(f.end, walk_end::found);
    EXPECT_STREQ(f.name, "f");
    walk_result g = durudur::walk_from(dir.fd, dir.st, (root + "/d").c_str(), "open/g", geteuid());
    EXPECT_EQ(g.end, walk_end::refused);
    ASSERT_NE(g.reason, nullptr);
    // Only the start of the reason is compared. It must name the full path, although walk_from was
    // given just "open/g" and the directory's path separately.
    EXPECT_TRUE(g_str_has_prefix(g.reason, (root + "/d/open/g is reached through " + root +
                                            "/d/open, which its group or others may write")
                                               .c_str()))
        << g.reason;
    durudur::walk_result_clear(&g);
    durudur::walk_result_clear(&f);
    durudur::walk_result_clear(&dir);
}

INSTANTIATE_TEST_SUITE_P(Steps, Walk, testing::ValuesIn(walk_cases),
                         [](const testing::TestParamInfo<walk_case> &param) {
                             // The row's name ends the test's name, as in
                             // Steps/Walk.JudgesEachStepBeforeTakingIt/Loop. GoogleTest wants
                             // these unique and made of letters, digits and underscores, which
                             // binds each new row.
                             return std::string(param.param.name);
                         });

} // namespace
