// What start-up needs of the display library, without the display code's own headers: the opener,
// the shutdown, and the two start-up steps (the displays opened before the script runs and the run of
// the main chunk).
#pragma once

struct qmVmState;

int open_display_library(qmVmState *L);
void display_library_shutdown(qmVmState *L);
int display_startup_open(qmVmState *L);
int display_startup_run_main(qmVmState *L);
