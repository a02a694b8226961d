/* Preloaded into the patcher by bench/patch_bench.sh: notes when the process
 * starts, when it first opens a file below BENCH_MARK_DIR (the version file,
 * read just before the job), when it first creates one there (the performing
 * pass's first target, named or O_TMPFILE; the measuring pass creates nothing
 * there) and when it ends, as CLOCK_MONOTONIC nanoseconds written to
 * BENCH_MARK_OUT. A string compare per opened file until both are seen,
 * nothing else. With BENCH_KILL_AFTER=N (bench/journal_bench.sh) it also
 * counts the files created there (written to BENCH_COUNT_OUT at the
 * end) and kills the process at the N-th, as a power cut would stop it: no
 * destructor runs and no mark is written. BENCH_KILL_SIGNAL=2 sends SIGINT
 * instead (scripts/demo.sh: the terminal's Cancel). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long started, first_open, first_create;
static long kill_after = -1, created;
static int kill_signal = SIGKILL;

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void note(const char* path, int flags)
{
    const char* dir;
    if ((first_create && kill_after < 0) || !(dir = getenv("BENCH_MARK_DIR")) || strncmp(path, dir, strlen(dir)) != 0)
        return;
    if (kill_after >= 0 && ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) &&
        __atomic_add_fetch(&created, 1, __ATOMIC_RELAXED) == kill_after) {
        kill(getpid(), kill_signal);
        /* Another signal (SIGINT, the terminal's Cancel) holds this thread
         * a moment, so that the question it raises is answered before the
         * pass goes on. */
        if (kill_signal != SIGKILL)
            sleep(1);
    }
    if (first_create)
        return;
    if (!first_open)
        __atomic_store_n(&first_open, now_ns(), __ATOMIC_RELAXED);
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        __atomic_store_n(&first_create, now_ns(), __ATOMIC_RELAXED);
}

__attribute__((constructor)) static void on_start(void)
{
    const char* k = getenv("BENCH_KILL_AFTER");
    started = now_ns();
    if (k && *k)
        kill_after = atol(k);
    k = getenv("BENCH_KILL_SIGNAL");
    if (k && *k)
        kill_signal = atoi(k);
}

__attribute__((destructor)) static void on_end(void)
{
    const char* out = getenv("BENCH_MARK_OUT");
    FILE* f = out ? fopen(out, "w") : NULL;
    if (f) {
        fprintf(f, "%lld %lld %lld %lld\n", started, first_open, first_create, now_ns());
        fclose(f);
    }
    out = getenv("BENCH_COUNT_OUT");
    if (out && (f = fopen(out, "w"))) {
        fprintf(f, "%ld\n", created);
        fclose(f);
    }
}

#define FORWARD(name)                                                      \
    int name(const char* path, int flags, ...)                             \
    {                                                                      \
        static int (*real)(const char*, int, ...);                         \
        va_list ap;                                                        \
        va_start(ap, flags);                                               \
        int mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, int) : 0;  \
        va_end(ap);                                                        \
        if (!real)                                                         \
            real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
        note(path, flags);                                                 \
        return real(path, flags, mode);                                    \
    }
FORWARD(open)
FORWARD(open64)

#define FORWARD_AT(name)                                                        \
    int name(int dir, const char* path, int flags, ...)                         \
    {                                                                           \
        static int (*real)(int, const char*, int, ...);                         \
        va_list ap;                                                             \
        va_start(ap, flags);                                                    \
        int mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, int) : 0;       \
        va_end(ap);                                                             \
        if (!real)                                                              \
            real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name); \
        if (path[0] == '/')                                                     \
            note(path, flags);                                                  \
        return real(dir, path, flags, mode);                                    \
    }
FORWARD_AT(openat)
FORWARD_AT(openat64)
