// Shared by the two halves of the creation of declared objects: the state of one creation run and the
// builders of the arguments that the commands receive.
#pragma once
#include "startup/declared.h"

struct qmDeclaredCreation {
    qmStartupInfo *startup;
    qmAppletInfo *applet;
    int require_flags; // REQUIRE_* bits the plug-in requirements returned
    bool bgpic1;       // a background picture 1 is declared
    int result;
};

enum : int { REQUIRE_HIDDEN = 0x1, REQUIRE_SYSTEMSCALE = 0x2, REQUIRE_SMOOTHSCALE = 0x4 };
// Pushes the arguments of a first-pass object behind its command: their count, or -1 when the object
// is passed over (nothing pushed).
int push_first_pass_args(qmVmState *L, qmDeclaredCreation *c, qmDeclaredObject *o, char *name, int name_size);
// CreateDisplay's arguments for a declared display: the id and the option table; their count.
int push_display_args(qmVmState *L, qmDeclaredCreation *c, const qmDeclaredObject *o);
