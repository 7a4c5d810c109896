// Fuzz target for every command of every library (commands_harness.h) on displays whose windows live in
// memory, with the poster test plug-in posting input, user messages and events from a thread of its own
// while the calls make, free and wait (commands_poster.h), and a file adapter that answers wrongly as the
// input tells it (commands_hostile.h). Built under ThreadSanitizer too (preset fuzz-tsan).
#include "commands_harness.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// ThreadSanitizer: libFuzzer's coverage counters are bumped by every thread without synchronisation by
// design (a lost count costs nothing); a race on them is no race of the player's. Called while the
// sanitizer starts, so it must not be instrumented itself.
extern "C" __attribute__((disable_sanitizer_instrumentation)) const char *__tsan_default_suppressions() {
    return "race:__sancov_cntrs\n";
}
#endif
#endif

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    cmdfuzz::harness_initialize(argc, argv, QM_FUZZ_POSTER, QM_FUZZ_HOSTILEFS);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return cmdfuzz::harness_run(data, size, cmdfuzz::Target::poster);
}
