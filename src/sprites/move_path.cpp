// The geometry of moves: the Bresenham path along the major axis with the overshoot that bounce and
// damped moves need, the sine table and curve factor of horizontal wave moves, and the position of
// each step with the effects' phases. Nothing here draws.
#include <algorithm>
#include <cmath>

#include "sprites/move.h"
#include "sprites/move_path.h"

namespace {

int64_t abs64(int64_t v) {
    return v < 0 ? -v : v;
}

bool is_wave(int fx) {
    return fx >= SINE && fx <= UPPERCURVE;
}

// The minor steps Bresenham's algorithm makes up to the position (0 at the build's first point): with
// the first error 2 x minor - major, raised by 2 x minor at each position and lowered by 2 x major at each
// step, that is floor((2 x minor x position + major - 1) / (2 x major)). Distances and positions reach
// 2^37, so the product is taken in 128 bits.
int64_t minor_steps(const qmMoveRequest *r, int64_t position) {
    if (position <= 0 || r->path_major <= 0) return 0;
    const __int128 major = r->path_major;
    return int64_t((2 * __int128(r->path_minor) * position + major - 1) / (2 * major));
}

} // namespace

int move_direction(int64_t dx, int64_t dy) {
    if (dx == 0) return dy < 0 ? 0 : 4;
    if (dy == 0) return dx > 0 ? 2 : 6;
    if (dx > 0) return dy < 0 ? 1 : 3;
    return dy > 0 ? 5 : 7;
}

int64_t move_path_entry(const qmMoveRequest *r, int64_t index) {
    index = std::clamp<int64_t>(index, 0, r->path_length - 1);
    return r->path_from + r->path_step * minor_steps(r, index) + r->path_shift;
}

bool move_uses_path(const qmMoveRequest *r) {
    return !((r->direction == 2 || r->direction == 6) && is_wave(r->fx));
}

void move_prepare(qmMoveRequest *r) {
    r->direction = move_direction(r->end_x - r->x, r->end_y - r->y);
    const int64_t speed = r->speed;
    if (!move_uses_path(r)) {
        const int64_t dx = abs64(r->end_x - r->x);
        if (r->fx == LOWERCURVE || r->fx == UPPERCURVE) {
            r->table[0] = M_PI / double(dx);
        } else {
            const double amplitude = r->fx == SINE ? 50.0 : 200.0;
            for (int k = 0; k < MOVE_SINE_ENTRIES; k++)
                r->table[k] = double(r->y) + amplitude * std::sin(0.08 * (k + 1));
            const int64_t steps = (dx + speed - 1) / speed;
            r->sine_step = speed < 4 ? 1 : speed / 4;
            // taken modulo the table at the start and at every step, so that no speed or distance
            // reads past its end
            const int64_t used =
                int64_t((unsigned __int128)(steps)*uint64_t(r->sine_step) % MOVE_SINE_ENTRIES);
            r->index = (MOVE_SINE_ENTRIES - used) % MOVE_SINE_ENTRIES;
        }
    } else {
        const int64_t dx = r->end_x - r->x, dy = r->end_y - r->y;
        r->has_path = 1;
        r->y_major = abs64(dy) > abs64(dx);
        const int64_t major_start = r->y_major ? r->y : r->x, major_end = r->y_major ? r->end_y : r->end_x;
        const int64_t minor_start = r->y_major ? r->x : r->y, minor_end = r->y_major ? r->end_x : r->end_y;
        r->reverse = major_end < major_start;
        r->path_major = abs64(major_end - major_start);
        r->path_minor = abs64(minor_end - minor_start);
        const int64_t extension = r->fx == BOUNCE ? 24 * speed : r->fx == DAMPED ? 8 * speed : 0;
        const int64_t length = r->path_major + extension + 1;
        r->path_length = length;
        // built from the start towards the end, or from the end when the path runs backwards
        const int64_t from = r->reverse ? minor_end : minor_start, to = r->reverse ? minor_start : minor_end;
        r->path_from = from;
        r->path_step = to > from ? 1 : to < from ? -1 : 0;
        r->path_shift = 0;
        // the minor steps made at the far end of the build, within k steps of it, shift the whole path
        // so that it covers the overshoot on the other side of the end point
        const int64_t k = r->fx == BOUNCE   ? (r->reverse ? 16 : 8)
                          : r->fx == DAMPED ? (r->reverse ? 8 : 0)
                                            : 0;
        const int64_t shift_from = std::max<int64_t>((length - 1) - k * speed, 1);
        if (shift_from <= length - 1) {
            const int64_t shift = minor_steps(r, length - 1) - minor_steps(r, shift_from - 1);
            r->path_shift = r->path_step > 0 ? -shift : shift;
        }
        if (r->reverse) {
            r->path_index = r->fx == BOUNCE ? length - 8 * speed - 1 : length - 1;
            r->speed = -speed;
        } else {
            r->path_index = r->fx == BOUNCE ? 8 * speed : 0;
        }
        if (r->path_index < 0) r->path_index = 0;
    }
    r->zone = 6 * speed;
    r->decrement = (speed + 5) / 10;
    if (r->decrement < 1) r->decrement = 1;
}

namespace {

// The speed's magnitude changed keeping its sign, never below 1.
void set_magnitude(qmMoveRequest *r, int64_t magnitude) {
    if (magnitude < 1) magnitude = 1;
    r->speed = r->speed < 0 ? -magnitude : magnitude;
}

void wave_step(qmMoveRequest *r, int *done) {
    if (r->state == 9) {
        r->y = r->end_y;
        *done = 1;
        return;
    }
    const bool right = r->direction == 2;
    r->x += right ? r->speed : -r->speed;
    if (right ? r->x > r->end_x : r->x < r->end_x) r->x = r->end_x;
    if (r->fx == LOWERCURVE || r->fx == UPPERCURVE) {
        r->index += r->speed;
        const double wave = std::trunc(150.0 * std::sin(double(r->index + 1) * r->table[0]));
        r->y = r->end_y + int64_t(r->fx == LOWERCURVE ? wave : -wave);
    } else {
        r->y = int64_t(std::trunc(r->table[r->index % MOVE_SINE_ENTRIES]));
        r->index = (r->index + r->sine_step) % MOVE_SINE_ENTRIES;
    }
    if (r->x == r->end_x) {
        if (r->fx == SINE || r->fx == BIGSINE) {
            r->state = 9;
        } else {
            r->y = r->end_y;
            *done = 1;
        }
    }
}

// One bounce or damped phase: past the turning point (d = signed distance beyond the end along the
// direction of the move) the major coordinate snaps there and the speed turns.
bool turn_at(qmMoveRequest *r, int64_t *major, int64_t end, int sign, int64_t offset, bool beyond) {
    const int64_t d = (*major - end) * sign;
    if (beyond ? d < offset : d > offset) return false;
    *major = end + offset * sign;
    r->speed = -r->speed;
    return true;
}

} // namespace

void move_advance(qmMoveRequest *r, int *done) {
    *done = 0;
    if (!r->has_path) {
        wave_step(r, done);
        return;
    }
    int64_t &major = r->y_major ? r->y : r->x;
    const int64_t end = r->y_major ? r->end_y : r->end_x;
    const int sign = r->reverse ? -1 : 1;
    const int64_t u = r->unit;
    major += r->speed;
    r->path_index += r->speed;
    if (r->path_index < 0) r->path_index = 0;
    if (r->path_index > r->path_length - 1) r->path_index = r->path_length - 1;
    if (r->fx == SMOOTHOUT && (major - end) * sign > -r->zone && r->state == 0)
        set_magnitude(r, abs64(r->speed) - r->decrement);
    if (r->state == 0 && (major - end) * sign >= 0) {
        if (r->fx == BOUNCE) {
            r->state = 1;
        } else if (r->fx == DAMPED) {
            set_magnitude(r, abs64(r->speed) - abs64(r->speed) / 4);
            r->state = 7;
        } else {
            major = end;
            *done = 1;
        }
    }
    switch (r->state) {
    case 1:
        if (turn_at(r, &major, end, sign, 16 * u, true)) r->state = 2;
        break;
    case 2:
        if (turn_at(r, &major, end, sign, -8 * u, false)) r->state = 3;
        break;
    case 3:
        if (turn_at(r, &major, end, sign, 4 * u, true)) r->state = 4;
        break;
    case 4:
        if (turn_at(r, &major, end, sign, -2 * u, false)) r->state = 5;
        break;
    case 5:
        if (turn_at(r, &major, end, sign, u, true)) r->state = 6;
        break;
    case 6:
    case 8:
        if ((major - end) * sign <= 0) {
            major = end;
            *done = 1;
        }
        break;
    case 7:
        if (turn_at(r, &major, end, sign, 8 * u, true)) {
            set_magnitude(r, abs64(r->speed) - abs64(r->speed) / 2);
            r->state = 8;
        }
        break;
    default: break;
    }
    int64_t &minor = r->y_major ? r->x : r->y;
    minor = *done ? (r->y_major ? r->end_x : r->end_y) : move_path_entry(r, r->path_index);
}
