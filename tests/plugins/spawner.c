/* SPDX-License-Identifier: MIT */
/*
 * Test fixture: a plug-in that starts a program from each place plug-in
 * code runs in during the scan: its constructor (fork and exec), its
 * create_plugin (g_spawn) and a thread that create_plugin starts (fork and
 * exec there). Each program, grep, writes its own signal mask line
 * ("SigBlk: ...") of /proc/self/status to a file named after the place, in
 * the directory DURUDUR_TEST_SPAWN_DIR names. (No shell between: a shell
 * may set its mask itself.)
 */
#include <durudur/plugin.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

static gchar *out_path(const char *place)
{
    const char *dir = getenv("DURUDUR_TEST_SPAWN_DIR");
    return dir != NULL ? g_build_filename(dir, place, NULL) : NULL;
}

static void fork_and_exec(const char *place)
{
    gchar *out = out_path(place);
    if (out == NULL)
        return;
    pid_t child = fork();
    if (child == 0) {
        int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
            _exit(126);
        execl("/bin/grep", "grep", "^SigBlk:", "/proc/self/status", (char *)NULL);
        _exit(127);
    }
    if (child > 0)
        waitpid(child, NULL, 0);
    g_free(out);
}

static void spawn(const char *place)
{
    gchar *out = out_path(place);
    gchar *text = NULL;
    gchar *argv[] = {"/bin/grep", "^SigBlk:", "/proc/self/status", NULL};
    if (out != NULL &&
        g_spawn_sync(NULL, argv, NULL, G_SPAWN_DEFAULT, NULL, NULL, &text, NULL, NULL, NULL))
        g_file_set_contents(out, text, -1, NULL);
    g_free(text);
    g_free(out);
}

__attribute__((constructor)) static void from_constructor(void)
{
    fork_and_exec("constructor");
}

static gpointer from_thread(gpointer data)
{
    (void)data;
    fork_and_exec("thread");
    return NULL;
}

void create_plugin(plugin_iface *iface)
{
    (void)iface;
    spawn("create_plugin");
    g_thread_join(g_thread_new("spawner", from_thread, NULL));
}
