// SPDX-License-Identifier: MIT
// The plug-in directory the test build's daemon scans, and the files in it.
#include "harness.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// ---- plug-in directory ----

const std::string PLUGIN_ROOT = parent_directory(TEST_PLUGIN_DIR);

std::string parent_directory(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

namespace {

// Removes name in dir, and all below it, by descriptor: trees may be
// deeper than a path can name, and hold directories without search
// permission.
void remove_at(int dir, const char *name)
{
    if (unlinkat(dir, name, 0) == 0 || errno != EISDIR)
        return;
    if (fchmodat(dir, name, 0700, 0) != 0) {
        // not ours to open up: the removal below says what is left
    }
    int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (DIR *entries = fd >= 0 ? fdopendir(fd) : nullptr) {
        while (const dirent *e = readdir(entries))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                remove_at(dirfd(entries), e->d_name);
        closedir(entries);
    }
    unlinkat(dir, name, AT_REMOVEDIR);
}

} // namespace

void remove_tree(const std::string &path)
{
    remove_at(AT_FDCWD, path.c_str());
}

PluginDir::PluginDir()
{
    remove_all();
    // The daemon refuses a plug-in directory that others could replace: the
    // root that holds it is made safe again whatever a case did to it.
    if (g_mkdir_with_parents(TEST_PLUGIN_DIR, 0755) != 0 ||
        chown(PLUGIN_ROOT.c_str(), geteuid(), getegid()) != 0 ||
        chmod(PLUGIN_ROOT.c_str(), 0755) != 0)
        ADD_FAILURE() << "cannot create " << TEST_PLUGIN_DIR << ": " << g_strerror(errno);
}

void PluginDir::remove_all()
{
    // Everything below the root: the directory and whatever a case put beside it.
    GDir *dir = g_dir_open(PLUGIN_ROOT.c_str(), 0, nullptr);
    if (dir == nullptr)
        return;
    const gchar *name;
    while ((name = g_dir_read_name(dir)) != nullptr)
        remove_tree(PLUGIN_ROOT + "/" + name);
    g_dir_close(dir);
}

std::string PluginDir::path(const std::string &name)
{
    return std::string(TEST_PLUGIN_DIR) + "/" + name;
}

std::string copy_listed(const PluginDir &dir, const std::string &module, const std::string &stem,
                        bool first)
{
    for (int i = 0; i < 100; i++) {
        std::string name = stem + std::to_string(i) + ".so";
        dir.copy(module, name);
        if ((dir.order().front() == name) == first)
            return name;
        g_unlink(PluginDir::path(name).c_str());
    }
    return "";
}

std::string file_contents(const std::string &path)
{
    gchar *contents = nullptr;
    gsize length = 0;
    EXPECT_TRUE(g_file_get_contents(path.c_str(), &contents, &length, nullptr)) << path;
    std::string result(contents != nullptr ? contents : "", length);
    g_free(contents);
    return result;
}

void PluginDir::copy(const std::string &module, const std::string &name) const
{
    write(name, file_contents(module));
}

void PluginDir::symlink(const std::string &target, const std::string &name) const
{
    ASSERT_EQ(::symlink(target.c_str(), path(name).c_str()), 0)
        << name << ": " << g_strerror(errno);
}

// Written in place, not through a temporary file: names may be as long as
// the file system allows.
void PluginDir::write(const std::string &name, const std::string &contents) const
{
    int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << name << ": " << g_strerror(errno);
        return;
    }
    ssize_t written = ::write(fd, contents.data(), contents.size());
    close(fd);
    ASSERT_EQ(written, static_cast<ssize_t>(contents.size())) << name;
}

void PluginDir::mkdir(const std::string &name) const
{
    ASSERT_EQ(::mkdir(path(name).c_str(), 0755), 0) << name;
}

std::vector<std::string> PluginDir::order() const
{
    std::vector<std::string> names;
    GDir *dir = g_dir_open(TEST_PLUGIN_DIR, 0, nullptr);
    if (dir == nullptr)
        return names;
    const gchar *name;
    while ((name = g_dir_read_name(dir)) != nullptr)
        names.emplace_back(name);
    g_dir_close(dir);
    return names;
}

lines recorders(const PluginDir &dir, int n)
{
    for (int i = 1; i <= n; i++)
        dir.copy(RECORDER_SO, "p" + std::to_string(i) + ".so");
    return dir.order();
}
