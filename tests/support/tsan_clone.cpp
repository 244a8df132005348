// Under ThreadSanitizer only: Qt starts child processes with clone(CLONE_VM | CLONE_VFORK),
// a child sharing the parent's memory, which the sanitizer's runtime does not follow: the
// child's bookkeeping leaks into the parent's (its locks are no longer seen, so every later
// handover between threads is reported as a race). Here such a clone is a plain fork, which
// the runtime follows. Linked into every program of that build only.
#ifdef __linux__
#include <dlfcn.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    va_list rest;
    va_start(rest, arg);
    pid_t* parentTid = va_arg(rest, pid_t*);
    void* tls = va_arg(rest, void*);
    pid_t* childTid = va_arg(rest, pid_t*);
    va_end(rest);
    if (!(flags & CLONE_VM)) {
        using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
        static const auto real = reinterpret_cast<Clone>(::dlsym(RTLD_NEXT, "clone"));
        return real(fn, stack, flags, arg, parentTid, tls, childTid);
    }
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn(arg));
    if (pid < 0) return -1;
    if (flags & CLONE_PIDFD) {
        const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) return -1;
        *reinterpret_cast<int*>(parentTid) = fd;
    }
    return pid;
}

#endif
