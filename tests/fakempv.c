/* Stand-ins for libmpv: one whose client API has another major version, or (without
   FAKE_MPV_MAJOR) a library that is not libmpv at all. */
#ifdef FAKE_MPV_MAJOR
unsigned long mpv_client_api_version(void) { return ((unsigned long)FAKE_MPV_MAJOR << 16) | 7; }
void *mpv_create(void) { return 0; }
#else
int not_mpv(void) { return 0; }
#endif
