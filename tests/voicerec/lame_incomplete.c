/* A libmp3lame.so.0 that offers only part of the functions the recorder
   needs, to show that such a library is refused and unloaded. */
__attribute__((visibility("default"))) void* lame_init(void) { return 0; }
__attribute__((visibility("default"))) int lame_close(void* flags) { return 0; }
