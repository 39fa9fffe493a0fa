// SPDX-License-Identifier: MIT
// Other users: who may reach what, and processes that hold files open
// (for writing, or with a lease) as another user would.
#include "harness.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

// ---- other users and leases ----

bool as_root()
{
    return geteuid() == 0;
}

// A directory beside the plug-in directory (below PLUGIN_ROOT), for links
// to point into.
std::string outside_dir(const std::string &name, mode_t mode, uid_t uid)
{
    std::string dir = PLUGIN_ROOT + "/" + name;
    g_mkdir_with_parents(dir.c_str(), 0755);
    if (as_root()) {
        EXPECT_EQ(chown(dir.c_str(), uid, uid), 0) << dir;
    }
    EXPECT_EQ(chmod(dir.c_str(), mode), 0) << dir;
    return dir;
}

// A copy of module at path with this owner and mode.
void place_copy(const std::string &module, const std::string &path, mode_t mode, uid_t uid)
{
    std::string contents = file_contents(module);
    ASSERT_TRUE(g_file_set_contents(path.c_str(), contents.data(),
                                    static_cast<gssize>(contents.size()), nullptr))
        << path;
    if (as_root()) {
        ASSERT_EQ(chown(path.c_str(), uid, uid), 0) << path;
    }
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

uid_t other_user()
{
    return as_root() ? 65534 : geteuid();
}

std::string unreachable_reason(uid_t uid, const std::string &path)
{
    if (uid == geteuid())
        return "";
    pid_t child = fork();
    if (child == 0)
        _exit(setgid(uid) == 0 && setuid(uid) == 0 && access(path.c_str(), F_OK) == 0 ? 0 : 1);
    int status = -1;
    waitpid(child, &status, 0);
    if (ExitedCleanly(status))
        return "";
    return "uid " + std::to_string(uid) + " cannot reach " + path +
           ": a directory on the way lets only its owner in";
}

// Holds a write lease on path from a child process (as `uid` when the test
// is root), so that every non-blocking open of it fails with EWOULDBLOCK
// while a blocking one would wait for the holder; the holder ignores the
// break signal. Gives the child's pid, or -1 when leases are not available.
namespace {

// Runs act in a child process (as uid when the test is root), which then
// keeps what it holds until killed; gives the child's pid and act's answer
// (0 where it could not become uid).
pid_t hold_as(uid_t uid, const std::function<char()> &act, char *answer)
{
    int ready[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        signal(SIGIO, SIG_IGN);
        char said = 0;
        if (geteuid() != 0 || (setgid(uid) == 0 && setuid(uid) == 0))
            said = act();
        if (write(ready[1], &said, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    *answer = 0;
    EXPECT_EQ(read(ready[0], answer, 1), 1);
    close(ready[0]);
    return child;
}

// Opens path in a child process (as uid when the test is root) with
// open_flags, takes a write lease on it when `lease`, and keeps it so until
// killed; gives the child's pid, or -1 when that failed.
pid_t hold_in_child(const std::string &path, uid_t uid, int open_flags, bool lease)
{
    char ok = 0;
    pid_t child = hold_as(
        uid,
        [&]() -> char {
            int fd = open(path.c_str(), open_flags);
            return fd >= 0 && (!lease || fcntl(fd, F_SETLEASE, F_WRLCK) == 0) ? 1 : 0;
        },
        &ok);
    if (ok != 1) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

} // namespace

pid_t hold_lease(const std::string &path, uid_t uid)
{
    return hold_in_child(path, uid, O_RDONLY, true);
}

pid_t hold_for_writing(const std::string &path, uid_t uid)
{
    return hold_in_child(path, uid, O_WRONLY, false);
}

pid_t hold_locks(const std::vector<std::string> &paths, uid_t uid, int *opened)
{
    char count = 0;
    pid_t child = hold_as(
        uid,
        [&]() -> char {
            char n = 0;
            for (const auto &path : paths) {
                int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                    continue;
                n++;
                flock(fd, LOCK_SH | LOCK_NB);
                struct flock whole = {};
                whole.l_type = F_RDLCK;
                whole.l_whence = SEEK_SET;
                fcntl(fd, F_SETLK, &whole);
            }
            return n;
        },
        &count);
    *opened = static_cast<unsigned char>(count);
    return child;
}

pid_t link_to_leased_crasher(const std::string &name)
{
    uid_t attacker = other_user();
    std::string target = outside_dir("out", 0755) + "/leased.so";
    place_copy(CRASH_ON_LOAD_SO, target, 0644, attacker);
    EXPECT_EQ(::symlink(target.c_str(), PluginDir::path(name).c_str()), 0) << g_strerror(errno);
    return hold_lease(target, attacker);
}

void end_lease(pid_t holder)
{
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}
