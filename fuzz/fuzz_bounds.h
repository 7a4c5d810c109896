// The memory and time that one input of a media reader's fuzz target may cost. Included by one file of
// each such target. A reader must never allocate for what its file only announces (a header's picture
// size, a chunk's length), so no input of at most 1 MB may need a block of more than 256 MB: one that
// asks for more is a finding that AddressSanitizer reports. The targets skip inputs that legitimately
// describe pictures that large (huge flat pictures compress well), where they can tell.
#pragma once
#include <unistd.h>

#include <cstdint>

extern "C" const char *__asan_default_options() {
    return "max_allocation_size_mb=256";
}

// Present when libFuzzer runs the target: its -timeout bounds each input then.
extern "C" int LLVMFuzzerRunDriver(int *argc, char ***argv, int (*cb)(const uint8_t *, size_t))
    __attribute__((weak));

namespace fuzz {

// Under the seed replay, an input that runs longer than the seconds given ends the run (SIGALRM).
struct InputDeadline {
    explicit InputDeadline(unsigned seconds) {
        if (!LLVMFuzzerRunDriver) alarm(seconds);
    }
    ~InputDeadline() {
        if (!LLVMFuzzerRunDriver) alarm(0);
    }
    InputDeadline(const InputDeadline &) = delete;
    InputDeadline &operator=(const InputDeadline &) = delete;
};

// What a media target's input may take: seconds of work.
constexpr unsigned INPUT_SECONDS = 10;

} // namespace fuzz
