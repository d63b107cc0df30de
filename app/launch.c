/* The `tandril` command: starts the program (tandril-main) with the C
 * library's heap on transparent huge pages. The program lies beside the
 * command in a build, and in <prefix>/<libdir>/tandril once installed.
 *
 * A large history is decoded into tens of megabytes of fresh heap at every
 * start; in 4 KB pages that is thousands of page faults before the window
 * can map. glibc backs its heap with huge pages only when the
 * glibc.malloc.hugetlb tunable is in the environment as the process starts,
 * so it has to be set here, one exec earlier. The program puts the
 * caller's own value back before it starts anything (TANDRIL_PRIOR_TUNABLES).
 *
 * It links the system's libc alone and dynamically: the extra exec costs
 * about half a millisecond (a quarter of a millisecond more than linked
 * statically), and the command gets libc's security updates with the rest
 * of the system. */

#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char program[] = "tandril-main";
static const char tunable[] = "glibc.malloc.hugetlb=1";

/* Puts the program's path in `path`, the folder of `self` (its first
 * `folder` bytes) joined with `relative`; false when it does not fit. */
static int programPath(char* path, const char* self, size_t folder, const char* relative) {
    const int n = snprintf(path, PATH_MAX, "%.*s%s%s", (int)folder, self, relative, program);
    return n > 0 && n < PATH_MAX;
}

int main(int argc, char** argv) {
    (void)argc;
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self);
    char* slash = length > 0 && (size_t)length < sizeof self ? memrchr(self, '/', (size_t)length) : NULL;
    char beside[PATH_MAX], installed[PATH_MAX];
    const size_t folder = slash ? (size_t)(slash + 1 - self) : 0;
    if (!slash || !programPath(beside, self, folder, "") ||
        !programPath(installed, self, folder, TANDRIL_PROGRAM_FROM_BINDIR "/")) {
        fputs("Tandril 无法启动：找不到自身所在的文件夹。\n", stderr);
        return 127;
    }

    const char* prior = getenv("GLIBC_TUNABLES");
    if (!prior || !strstr(prior, "glibc.malloc.hugetlb=")) {
        static char before[4096], after[4096];
        const int b = snprintf(before, sizeof before, "%s%s", prior ? "+" : "-", prior ? prior : "");
        const int a = snprintf(after, sizeof after, "%s%s%s", prior ? prior : "", prior && *prior ? ":" : "", tunable);
        /* A caller's tunables too long to carry are left exactly as they are. */
        if (b > 0 && (size_t)b < sizeof before && a > 0 && (size_t)a < sizeof after) {
            setenv("TANDRIL_PRIOR_TUNABLES", before, 1);
            setenv("GLIBC_TUNABLES", after, 1);
        }
    }
    execv(beside, argv);
    /* Only a missing program beside it sends the command on to the installed
     * one; any other failure is that program's and is told as such. */
    const char* tried = beside;
    if (errno == ENOENT) {
        execv(installed, argv);
        tried = installed;
    }
    fprintf(stderr, "Tandril 无法启动 %s：%s\n", tried, strerror(errno));
    return 127;
}
