// Stripes and blinds: the new image uncovered in interleaved bands. Stripes wipe their bands in
// alternating directions, d pixels a frame; the slats of the blinds all open the same way at once.
// Both are brought to a frame by replaying, so a run starts over whenever stepno is 0.
#include <cstdlib>

#include "fx/fx_pieces.h"

namespace {

struct Stripes {
    int64_t size; // band height (horizontal) or width (vertical)
    int64_t pos;  // how far the wipe has come
};

struct Blinds {
    int64_t size;  // slat size
    int64_t count; // whole slats; one more covers the rest of the area
    int64_t pos;
};

bool vertical_stripes(int type) {
    return type >= 7 && type <= 13;
}

// The band size: 2 to 64 for the numbered members; HSTRIPES and VSTRIPES take the parameter, -1
// drawing it at random (r1 first, then the divisor k from 2 to 9).
int64_t stripe_size(const qmEffect *e, int first, int64_t run) {
    int64_t size = int64_t(1) << (e->type - first);
    if (e->type == first) {
        size = e->parameter;
        if (size == -1) {
            const int64_t r1 = std::rand();
            const int64_t k = 2 + std::rand() % 8;
            size = run / k == 0 ? 1 : r1 % (run / k);
        }
    }
    return size > 0 ? size : 1;
}

} // namespace

int fx_stripes_step(qmEffect *e, int *finished) {
    const bool columns = vertical_stripes(e->type);
    const int64_t run = columns ? e->height : e->width; // the length of each wipe
    const int64_t across = columns ? e->width : e->height;
    if (!finished) {
        Stripes *s = fx_private_setup<Stripes>(e);
        if (!s) return ERR_MEM;
        s->size = stripe_size(e, columns ? 7 : 0, run);
        int64_t d = fx_step_size(e->speed, int(run), 70, 30, 200);
        if (d >= run) d = run > 1 ? run - 1 : 1;
        e->speed = int(d);
        e->steps = fx_step_count(int(run - d), int(d), 0);
        return 0;
    }
    auto *s = static_cast<Stripes *>(e->priv);
    if (!s) return ERR_WRONGUSAGE;
    const int64_t d = e->speed;
    if (e->stepno == 0) s->pos = 0;
    if (s->pos >= run - d) {
        s->pos = run - d;
        *finished = 1;
    }
    const int64_t p = s->pos, size = s->size;
    int err = 0;
    // odd bands come in from the leading edge, even ones from the far edge
    for (int64_t t = 0; t < across && !err; t += 2 * size) {
        if (columns) {
            err = fx_piece(e, t, p, size, d);
            if (!err) err = fx_piece(e, t + size, run - p - d, size, d);
        } else {
            err = fx_piece(e, p, t, d, size);
            if (!err) err = fx_piece(e, run - p - d, t + size, d, size);
        }
    }
    s->pos += d;
    fx_step_flush(e);
    return err;
}

int fx_blinds_step(qmEffect *e, int *finished) {
    const bool columns = e->type >= 19;
    const int64_t across = columns ? e->width : e->height;
    if (!finished) {
        Blinds *b = fx_private_setup<Blinds>(e);
        if (!b) return ERR_MEM;
        b->size = int64_t(8) << (e->type - (columns ? 19 : 14));
        b->count = across / b->size;
        const int64_t d = std::min<int64_t>(fx_step_size(e->speed, int(b->size), 8, 3, 20), b->size / 2);
        e->speed = int(d);
        e->steps = fx_step_count(int(b->size - d), int(d), 0);
        return 0;
    }
    auto *b = static_cast<Blinds *>(e->priv);
    if (!b) return ERR_WRONGUSAGE;
    const int64_t d = e->speed;
    if (e->stepno == 0) b->pos = d;
    if (b->pos >= b->size) {
        b->pos = b->size;
        *finished = 1;
    }
    int err = 0;
    for (int64_t i = 0; i <= b->count && !err; ++i)
        err = fx_band(e, columns, i * b->size + b->pos - d, d);
    b->pos += d;
    fx_step_flush(e);
    return err;
}
