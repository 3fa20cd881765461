/* libmpv behind a load that takes SLOW_MPV_SECONDS: the library needs the real libmpv, whose
   client API it so passes on, and relocating it calls an IFUNC resolver that sleeps. The dynamic
   loader holds its locks for the whole of a relocation, as it does while it maps and relocates
   libmpv's own many libraries. The resolver runs before this library is usable, so it sleeps
   through a raw system call and touches nothing else. */
#include <errno.h>
#include <sys/syscall.h>
#include <time.h>

static int loaded(void) { return 1; }

static int (*resolve_loaded(void))(void)
{
    struct timespec pause = {SLOW_MPV_SECONDS, 0};
    long ret;
    do /* the rest of it again, after a signal */
        __asm__ volatile("syscall"
                         : "=a"(ret)
                         : "0"((long)SYS_nanosleep), "D"(&pause), "S"(&pause)
                         : "rcx", "r11", "memory");
    while (ret == -EINTR);
    return loaded;
}

int slow_mpv_loaded(void) __attribute__((ifunc("resolve_loaded")));
/* A reference of the library's own, so that its relocation calls the resolver. */
int (*const slow_mpv_marker)(void) = slow_mpv_loaded;
