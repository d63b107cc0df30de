// Linked into the test programs of ThreadSanitizer builds only.
//
// Qt starts a child process with clone(CLONE_VM | CLONE_VFORK): until it
// execs, the child runs in the parent's memory. ThreadSanitizer's clone
// interceptor then does its after-fork bookkeeping in that shared memory, as
// if for a child of its own: the parent's main thread is left ignoring its
// own locks (so every lock it takes afterwards goes unseen, and the next
// thread that takes the same lock is reported racing with it), and the parent
// is marked as having forked while threaded. Such a clone is made a plain
// fork-like one here, with its own copy of the memory, which the interceptor
// follows; Qt's child reports its exec through a pipe either way.

#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    va_list more;
    va_start(more, arg);
    pid_t* parentTid = va_arg(more, pid_t*);
    void* tls = va_arg(more, void*);
    pid_t* childTid = va_arg(more, pid_t*);
    va_end(more);
    using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
    // The sanitizer's interceptor, which calls the C library's.
    static const Clone next = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
    if ((flags & CLONE_VM) && (flags & CLONE_VFORK)) flags &= ~(CLONE_VM | CLONE_VFORK);
    return next(fn, stack, flags, arg, parentTid, tls, childTid);
}
