// The program's entry: everything happens in player_main, whose result is the exit status.
#include "startup/startup.h"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only: fontconfig, opened for the system's font names, keeps a block of its parsed
// configuration without a pointer to it past the exit; the leak checker would take it for the player's.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
// and says nothing of it on standard error, which tests compare
extern "C" const char *__lsan_default_options() {
    return "print_suppressions=0";
}
#endif

int main(int argc, char **argv) {
    return player_main(argc, argv);
}
