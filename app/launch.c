/* The `tandril` command: starts the program beside it (tandril-main) with
 * the C library's heap on transparent huge pages.
 *
 * A large history is decoded into tens of megabytes of fresh heap at every
 * start; in 4 KB pages that is thousands of page faults before the window
 * can map. glibc backs its heap with huge pages only when the
 * glibc.malloc.hugetlb tunable is in the environment as the process starts,
 * so it has to be set here, one exec earlier. The program puts the
 * caller's own value back before it starts anything (TANDRIL_PRIOR_TUNABLES).
 *
 * Linked statically, so the extra exec costs next to nothing. */

#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char program[] = "tandril-main";
static const char tunable[] = "glibc.malloc.hugetlb=1";

int main(int argc, char** argv) {
    (void)argc;
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    char* slash = length > 0 && (size_t)length < sizeof path ? memrchr(path, '/', (size_t)length) : NULL;
    if (!slash || (size_t)(slash + 1 - path) + sizeof program > sizeof path) {
        fputs("Tandril 无法启动：找不到自身所在的文件夹。\n", stderr);
        return 127;
    }
    memcpy(slash + 1, program, sizeof program);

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
    execv(path, argv);
    fprintf(stderr, "Tandril 无法启动 %s：%s\n", path, strerror(errno));
    return 127;
}
