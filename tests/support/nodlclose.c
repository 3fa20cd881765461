/* Preloaded into the sanitized tests and every program they start: a library that another one
 * unloads at exit (Qt's plugins, Mesa's drivers) stays mapped, so that LeakSanitizer sees its
 * globals, which still reach what it allocated, and can name its code in a report. Without it
 * such memory shows up as leaks from an unknown module that no suppression can name. */
int dlclose(void *handle)
{
    (void)handle;
    return 0;
}
