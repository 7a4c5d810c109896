// A path's outline in parts: each sub-path's fill through a stroker at radius 0, and for a stroke that
// fill's contour fed again to a stroker at half the line width, each sub-path on its own (the stroker
// treats sub-paths apart, so one run each draws what one run of them all would). Parts are filled a
// chain at a time and a chain that does not fit goes on in the next part from an on-curve point.
#include "vector/outline_parts.h"

#include <algorithm>
#include <new>

#include "draw/ft_library.h"
#include "vector/stroke_runs.h"

unsigned outline_part_points = FT_OUTLINE_POINTS_MAX;

namespace {

struct Stroker {
    FT_Stroker s = nullptr;
    Stroker() {
        if (FT_Library lib = ft_library(); !lib || FT_Stroker_New(lib, &s)) s = nullptr;
    }
    ~Stroker() {
        if (s) FT_Stroker_Done(s);
    }
    Stroker(const Stroker &) = delete;
    Stroker &operator=(const Stroker &) = delete;
};

} // namespace

template <typename At> bool qmPathOutline::add(size_t count, At at) {
    if (count < 2) return true;
    // room for a first point and a cubic
    const size_t limit = std::max<size_t>(outline_part_points, 4);
    try {
        auto fresh = [&] {
            if (parts_.empty() || parts_.back().points.size() + 4 > limit) parts_.emplace_back();
            return &parts_.back();
        };
        Part *p = fresh();
        size_t first = p->points.size();
        auto push = [&](size_t i) {
            const auto [v, tag] = at(i);
            p->points.push_back(v), p->tags.push_back(tag);
        };
        push(0);
        for (size_t i = 1; i < count;) {
            const size_t len = chain_control(at(i).second) ? 3 : 1;
            if (i + len > count) break; // control points without their on-curve point
            // a segment that stays on its point has no edge (the stroker makes many at radius 0)
            const FT_Vector here = p->points.back();
            bool stays = true;
            for (size_t k = 0; k < len && stays; k++)
                stays = at(i + k).first.x == here.x && at(i + k).first.y == here.y;
            if (stays) {
                i += len;
                continue;
            }
            if (p->points.size() + len > limit && p->points.size() > first + 1) {
                // the chain goes on in a new part from its last point
                p->ends.push_back(uint32_t(p->points.size()));
                parts_.emplace_back();
                p = &parts_.back();
                first = 0;
                push(i - 1);
            }
            for (size_t k = 0; k < len; k++)
                push(i + k);
            i += len;
        }
        if (p->points.size() > first + 1) {
            p->ends.push_back(uint32_t(p->points.size()));
        } else {
            p->points.resize(first), p->tags.resize(first);
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool qmPathOutline::add_chain(const FT_Vector *points, const char *tags, size_t count, bool reversed) {
    return add(count, [&](size_t i) {
        const size_t k = reversed ? count - 1 - i : i;
        return std::pair<FT_Vector, char>(points[k], tags[k]);
    });
}

bool qmPathOutline::add_contour(const FT_Vector *points, const char *tags, size_t count) {
    return add(count ? count + 1 : 0, [&](size_t i) {
        const size_t k = i == count ? 0 : i;
        return std::pair<FT_Vector, char>(points[k], tags[k]);
    });
}

qmPathOutline::Mark qmPathOutline::mark() const {
    if (parts_.empty()) return {0, 0, 0};
    return {parts_.size(), parts_.back().points.size(), parts_.back().ends.size()};
}

void qmPathOutline::rollback(const Mark &m) {
    parts_.resize(m.parts);
    if (parts_.empty()) return;
    Part &p = parts_.back();
    p.points.resize(m.points), p.tags.resize(m.points), p.ends.resize(m.chains);
}

void qmPathOutline::transform(const FT_Matrix &m) {
    for (Part &p : parts_)
        for (FT_Vector &v : p.points)
            FT_Vector_Transform(&v, &m);
}

void qmPathOutline::translate(FT_Pos dx, FT_Pos dy) {
    for (Part &p : parts_)
        for (FT_Vector &v : p.points)
            v.x += dx, v.y += dy;
}

FT_BBox qmPathOutline::cbox() const {
    FT_BBox box = {0, 0, 0, 0};
    bool any = false;
    for (const Part &p : parts_)
        for (const FT_Vector &v : p.points) {
            if (!any) {
                box = {v.x, v.y, v.x, v.y};
                any = true;
                continue;
            }
            box.xMin = std::min(box.xMin, v.x), box.yMin = std::min(box.yMin, v.y);
            box.xMax = std::max(box.xMax, v.x), box.yMax = std::max(box.yMax, v.y);
        }
    return box;
}

std::vector<qmChain> qmPathOutline::chains() const {
    std::vector<qmChain> all;
    for (const Part &p : parts_) {
        uint32_t from = 0;
        for (const uint32_t end : p.ends) {
            all.push_back({p.points.data() + from, p.tags.data() + from, size_t(end - from)});
            from = end;
        }
    }
    return all;
}

bool sub_paths_outline(const std::vector<qmSubPath> &subs, bool even_odd, const qmStrokeStyle *stroke,
                       bool parse_open, qmPathOutline *out) {
    out->clear();
    out->even_odd = !stroke && even_odd;
    Stroker st;
    if (!st.s) return false;
    const size_t window = std::max(outline_part_points / 16, 1u);
    qmContour contour;
    for (const qmSubPath &s : subs) {
        qmSegmentSource src;
        src.start = s.start;
        src.segments = s.segments.data();
        src.count = s.segments.size();
        // a closing line back to the start is the stroker's own
        while (s.closed && src.count && !s.segments[src.count - 1].cubic &&
               s.segments[src.count - 1].p[0].x == s.start.x && s.segments[src.count - 1].p[0].y == s.start.y)
            src.count--;
        if (!stroke) {
            if (!stroke_sub_path(st.s, nullptr, src, !s.closed, window, out)) return false;
            continue;
        }
        if (!stroke_sub_path(st.s, src, !s.closed, window, &contour)) return false;
        // a contour of one point is not stroked
        if (contour.points.size() < 2) continue;
        if (!contour.index()) return false;
        // a closed sub-path is stroked closed; an open one as the path's last sub-path decides
        if (!stroke_sub_path(st.s, stroke, contour.source(), !s.closed && parse_open, window, out))
            return false;
    }
    return true;
}
