// The two program-wide slots that carry the argument of the next error message. Only the script
// thread writes them, so they need no lock.
#include "errarg.h"

#include <cstring>

namespace {
char error_text[ERRARG_TEXT_SIZE];
int error_number;
} // namespace

void set_error_string(const char *text) {
    if (!text) text = "";
    const size_t n = strnlen(text, ERRARG_TEXT_SIZE - 1);
    // the text may come from the slot itself (a message re-reported), so the copy may overlap
    std::memmove(error_text, text, n);
    error_text[n] = 0;
}

void set_error_number(int n) {
    error_number = n;
}

const char *get_error_string() {
    return error_text;
}

int get_error_number() {
    return error_number;
}
