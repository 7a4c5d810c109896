// The geometry of moves, apart from drawing: the direction code, the path or wave set-up of a request
// whose four coordinates and speed are resolved, and the position after one step.
#pragma once
#include <cstdint>

struct qmMoveRequest;

int move_direction(int64_t dx, int64_t dy);
// Horizontal sine and curve moves have no path.
bool move_uses_path(const qmMoveRequest *request);
// Direction, path (or wave table), smoothout zone; the speed turns negative for a backward path.
void move_prepare(qmMoveRequest *request);
// The path's minor coordinate at an index along the major axis (clamped to the path).
int64_t move_path_entry(const qmMoveRequest *request, int64_t index);
// The next position with the effects' phases; *done when the move ends there.
void move_advance(qmMoveRequest *request, int *done);
