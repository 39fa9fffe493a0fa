// SPDX-License-Identifier: MIT
#include "own_thread.h"

#include <pthread.h>

#include <csignal>

namespace durudur {

GThread *own_thread_new(const gchar *name, GThreadFunc func, gpointer data)
{
    // The new thread starts with the mask of the one that makes it.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    GThread *thread = g_thread_new(name, func, data);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread;
}

} // namespace durudur
