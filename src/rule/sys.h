/* SPDX-License-Identifier: MIT */
/* The few system calls the audit module makes, without libc: in the audit
 * namespace a libc of its own would be mapped and started in every run. */
#ifndef DURUDUR_AUDIT_SYS_H
#define DURUDUR_AUDIT_SYS_H

#include <asm/unistd.h>

#if defined(__x86_64__)
// One routine serves every call: the macros pass zeros for arguments a call does not take. No
// errno is set; a failure comes back as the value itself, so -2 is ENOENT and callers negate it.
static inline long sys6(long n, long a, long b, long c, long d, long e, long f)
{
    long r;
    // No constraint letter names r10, r8 or r9, so register variables bind them. The fourth
    // argument goes in r10 because the syscall instruction overwrites rcx.
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    // "memory" is needed because the kernel writes through pointers passed as plain longs: without
    // it a struct stat zeroed before sys_fstat could still be read as zeros.
    __asm__ volatile("syscall"
                     : "=a"(r)
                     : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return r;
}
#elif defined(__aarch64__)
static inline long sys6(long n, long a, long b, long c, long d, long e, long f)
{
    register long x8 __asm__("x8") = n;
    // x0 carries the first argument in and the result out, hence "+r" below.
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    register long x5 __asm__("x5") = f;
    __asm__ volatile("svc 0"
                     : "+r"(x0)
                     : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                     : "memory");
    return x0;
}
#else
// cppcheck-suppress preprocessorErrorDirective
#error "the audit module's system calls are written for x86_64 and aarch64 only"
#endif

/* Each gives the kernel's result: a negative errno on failure. */
#define sys_openat(dir, path, flags) sys6(__NR_openat, (dir), (long)(path), (flags), 0, 0, 0)
#define sys_close(fd) sys6(__NR_close, (fd), 0, 0, 0, 0, 0)
#define sys_fstat(fd, st) sys6(__NR_fstat, (fd), (long)(st), 0, 0, 0, 0)
// The text gets no terminating NUL, and a result equal to size may have been cut.
#define sys_readlinkat(fd, path, buf, size)                                                        \
    sys6(__NR_readlinkat, (fd), (long)(path), (long)(buf), (long)(size), 0, 0)
#define sys_pread(fd, buf, size, offset)                                                           \
    sys6(__NR_pread64, (fd), (long)(buf), (long)(size), (long)(offset), 0, 0)
// arg may be a number or a pointer: both fit a long.
#define sys_fcntl(fd, cmd, arg) sys6(__NR_fcntl, (fd), (cmd), (long)(arg), 0, 0, 0)
#define sys_geteuid() sys6(__NR_geteuid, 0, 0, 0, 0, 0, 0)
#define sys_getpid() sys6(__NR_getpid, 0, 0, 0, 0, 0, 0)
#define sys_gettid() sys6(__NR_gettid, 0, 0, 0, 0, 0, 0)
#define sys_tgkill(pid, tid, signo) sys6(__NR_tgkill, (pid), (tid), (signo), 0, 0, 0)

#endif
