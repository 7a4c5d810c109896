// The waiting commands' loops: each blocks on the platform and pumps until its condition changes.
// 0 (also when a quit request set the end flag), 1638 while plug-ins lock modal commands, or the
// first error of the wait or the pump.
#pragma once
#include <functional>

#include "engine/state.h"

int modal_locked();
int wait_while(qmVmState *L, const std::function<bool()> &condition);
// WaitLeftMouse, WaitRightMouse, WaitMidMouse (which: MOUSE_STATE_): click, then drop what came.
int wait_click(qmVmState *L, int which);
// WaitKeyDown: press and release of the key (KEY_ANY: any key), then drop what came.
int wait_key(qmVmState *L, int code, int raw);
int while_button_down(qmVmState *L, int which);
int while_key_down(qmVmState *L);
// WhileMouseOn: 0, an error, or -2 for a label jump.
int while_mouse_on(qmVmState *L);
