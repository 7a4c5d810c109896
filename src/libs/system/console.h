// Printing script values to the console and reading lines from it: print_values, console_read_line and
// the DebugPrint / ConsolePrint / DebugPrompt family built on them. Output goes through the runtime's
// console functions, so it is converted in the 8-bit text mode like every other console line.
#pragma once
#include <cstdio>
#include <string>

#include "engine/state.h"

// Longest line console_read_line returns (its buffer holds one byte more and a NUL).
constexpr int CONSOLE_LINE_MAX = 16383;

// Where console_read_line reads from; null means the standard input. Tests point it at a stream of
// their own.
extern std::FILE *console_input;

// Prints every argument of the command as the global tostring converts it, separated by single blanks,
// followed by a line break when line_break is set (else standard output is flushed). Until a string
// library provides tostring the values are converted as it would convert them. Returns 0 or an error
// code of the conversion.
int print_values(qmVmState *L, int line_break);
// The text print_values prints (without its line break), appended to out: every argument converted as
// the global tostring converts it, single blanks between. 0 or an error code of a conversion; the stack
// is left as it was. May throw std::bad_alloc.
int join_values_text(qmVmState *L, std::string &out);
// Writes the prompt (argument 1) unless it is empty, reads one line and pushes it without its line
// break; the end of the input gives the empty text. Returns 1, or 1000 / 1303 (8-bit conversion).
int console_read_line(qmVmState *L);

int cmd_debug_print(qmVmState *L);
int cmd_debug_print_nr(qmVmState *L);
int cmd_console_print(qmVmState *L);
int cmd_console_print_nr(qmVmState *L);
int cmd_debug_prompt(qmVmState *L);
int cmd_console_prompt(qmVmState *L);
int cmd_debug_output(qmVmState *L);
