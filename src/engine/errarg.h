// The argument of the next error message: a text for "%s" and a number for "%d". One pair for the whole
// program, written by argument checks and commands just before they report a code, read when the
// message is formatted.
#pragma once

constexpr int ERRARG_TEXT_SIZE = 1024; // at most 1023 bytes and a NUL

// Copies at most 1023 bytes of the text (null counts as the empty text).
void set_error_string(const char *text);
void set_error_number(int n);
const char *get_error_string();
int get_error_number();
