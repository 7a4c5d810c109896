// Runs of the stroker over a sub-path. A run begins a stroker sub-path at a point, feeds a range of
// segments and either ends as the sub-path ends (its contours exported as they stand) or is closed off
// mid-way by a second sub-path, which leaves each border's points in order (those after the border's
// first; the last still movable by whatever follows). A long sub-path is fed in windows of such runs.
// A window begins a few segments before its first joint, which may follow any segment the stroker
// draws; its points from that joint on are the whole run's once they match, point for point up to a
// little beyond, those of the window before (else its lead-in doubles, and at worst it starts where
// the window before started). The run that ends the sub-path starts at the sub-path's own start (its
// first drawing segment sets what the end draws), leaps to its lead-in and feeds the rest.
#include "vector/stroke_runs.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "draw/ft_library.h"

unsigned stroke_run_points = FT_OUTLINE_POINTS_MAX;

namespace {

using Segment = qmStrokePath::Segment;

bool same(const FT_Vector &a, const FT_Vector &b) {
    return a.x == b.x && a.y == b.y;
}
bool small(FT_Pos d) {
    return d > -2 && d < 2;
}
FT_Vector end_of(const Segment &s) {
    return s.p[s.cubic ? 2 : 0];
}

struct Points {
    std::vector<FT_Vector> p;
    std::vector<char> t;
    size_t size() const { return p.size(); }
    void clear() { p.clear(), t.clear(); }
    void add(const FT_Vector &v, char tag) { p.push_back(v), t.push_back(tag); }
    // points [from, to) of o
    void append(const Points &o, size_t from, size_t to) {
        p.insert(p.end(), o.p.begin() + ptrdiff_t(from), o.p.begin() + ptrdiff_t(to));
        t.insert(t.end(), o.t.begin() + ptrdiff_t(from), o.t.begin() + ptrdiff_t(to));
    }
    void reverse() { std::reverse(p.begin(), p.end()), std::reverse(t.begin(), t.end()); }
};

// Each border's points of a run closed off mid-way.
struct Borders {
    Points e[2];
};

enum class Result { ok, too_large, failed };

// One border exported as FreeType exports outlines, into buffers that the runs of a sub-path share
// (a fresh outline for each of its many runs costs more than the run).
struct Outline {
    FT_Outline o = {};
    std::vector<FT_Vector> points;
    std::vector<char> tags;
    std::vector<short> contours;
    // points [first, last] of contour k
    int first(int k) const { return k ? o.contours[k - 1] + 1 : 0; }
    int last(int k) const { return o.contours[k]; }
};

// Border b into out; too_large beyond what one outline holds.
Result export_border(FT_Stroker st, int b, Outline *out) {
    FT_UInt points = 0, contours = 0;
    if (FT_Stroker_GetBorderCounts(st, FT_StrokerBorder(b), &points, &contours)) return Result::failed;
    if (points > std::min<FT_UInt>(stroke_run_points, FT_OUTLINE_POINTS_MAX) ||
        contours > FT_OUTLINE_CONTOURS_MAX)
        return Result::too_large;
    out->points.resize(std::max<size_t>(points, 1)), out->tags.resize(std::max<size_t>(points, 1));
    out->contours.resize(std::max<size_t>(contours, 1));
    out->o = {};
    out->o.points = out->points.data(), out->o.tags = out->tags.data(),
    out->o.contours = out->contours.data();
    FT_Stroker_ExportBorder(st, FT_StrokerBorder(b), &out->o);
    return Result::ok;
}

// What a run feeds: a sub-path begun at from(start) with the segments [start, stop); or, with the
// head, begun at the sub-path's start with its segments up to its first drawing one (head), a line
// to from(start) when that lies further on, and then [start, stop).
struct Plan {
    size_t start, stop;
    bool head;
};

struct Runner {
    FT_Stroker st;
    const qmStrokeStyle *style; // null: the fill's, radius 0
    const qmSegmentSource &src;
    bool open;
    size_t head;                 // the first segment the stroker draws
    mutable Outline exported[2]; // what the last run exported

    bool feed(size_t a, size_t b) const {
        for (size_t i = a; i < b; i++) {
            Segment g = src.at(i);
            if (g.cubic ? FT_Stroker_CubicTo(st, &g.p[0], &g.p[1], &g.p[2]) : FT_Stroker_LineTo(st, &g.p[0]))
                return false;
        }
        return true;
    }
    bool begin(const Plan &plan) const {
        // setting the stroker empties it; at radius 0 with round joins no miter limit is read
        if (style)
            FT_Stroker_Set(st, style->radius, style->cap, style->join, style->miter);
        else
            FT_Stroker_Set(st, 0, FT_STROKER_LINECAP_BUTT, FT_STROKER_LINEJOIN_ROUND, 0);
        const bool leap = plan.head && plan.start > head + 1;
        FT_Vector from = src.from(plan.head ? 0 : plan.start);
        if (FT_Stroker_BeginSubPath(st, &from, open)) return false;
        if (!leap) return feed(plan.head ? 0 : plan.start, plan.stop);
        FT_Vector to = src.from(plan.start);
        return feed(0, head + 1) && !FT_Stroker_LineTo(st, &to) && feed(plan.start, plan.stop);
    }
    // The run closed off by a second sub-path, whose first point closes each border's contour as it
    // stands: FreeType moves the contour's last point to its first's place.
    Result closed_off(const Plan &plan, Borders *out) const {
        if (!begin(plan)) return Result::failed;
        FT_Vector a = {0, 0}, z = {64 * 64, 0};
        if (FT_Stroker_BeginSubPath(st, &a, 1) || FT_Stroker_LineTo(st, &z) || FT_Stroker_EndSubPath(st))
            return Result::failed;
        for (int b = 0; b < 2; b++) {
            Outline &o = exported[b];
            if (Result r = export_border(st, b, &o); r != Result::ok) return r;
            out->e[b].clear();
            // the second sub-path is open: its one contour ends border 0
            if ((b == 0 ? o.o.n_contours - 1 : o.o.n_contours) < 1) continue;
            for (int i = 1; i <= o.last(0); i++)
                out->e[b].add(o.o.points[i], o.o.tags[i]);
            out->e[b].add(o.o.points[0], o.o.tags[0]);
        }
        return Result::ok;
    }
    // The run ended as the sub-path ends; its borders in exported.
    Result ended(const Plan &plan) const {
        if (!begin(plan) || FT_Stroker_EndSubPath(st)) return Result::failed;
        for (int b = 0; b < 2; b++)
            if (Result r = export_border(st, b, &exported[b]); r != Result::ok) return r;
        return Result::ok;
    }
};

// The chains of the runs, into the path's outline. Border 1 belongs to a stroke, and to the one
// contour of an open sub-path; its points run backwards in the contour FreeType makes of it. The
// first window's points wait for the contours' first points, which the end gives.
struct ChainSink {
    qmPathOutline *out;
    bool keep1;
    qmPathOutline::Mark mark = {};
    Points held[2];

    void start() { mark = out->mark(); }
    void rollback() { out->rollback(mark), held[0].clear(), held[1].clear(); }
    bool contours(const Outline o[2]) {
        for (int b = 0; b < (keep1 ? 2 : 1); b++)
            for (int k = 0; k < o[b].o.n_contours; k++) {
                const int f = o[b].first(k);
                if (!out->add_contour(o[b].o.points + f, o[b].o.tags + f, size_t(o[b].last(k) - f + 1)))
                    return false;
            }
        return true;
    }
    // Border b's points from one joint to the next (both included); first: of the first window.
    bool piece(int b, const Points &p, bool first) {
        if (first) {
            held[b].append(p, held[b].size() ? 1 : 0, p.size());
            return true;
        }
        return (b == 0 || keep1) ? out->add_chain(p.p.data(), p.t.data(), p.size(), b == 1) : true;
    }
    // A closed sub-path: border 0 runs from its last point through the first window's; border 1 the
    // other way, back to its last point.
    bool finish_closed(const Points &last) {
        for (int b = 0; b < (keep1 ? 2 : 1); b++) {
            Points c;
            c.add(last.p[b], last.t[b]);
            c.append(held[b], 0, held[b].size());
            if (!out->add_chain(c.p.data(), c.t.data(), c.size(), b == 1)) return false;
        }
        return true;
    }
    // An open sub-path: one contour from the cap of its start, along border 0, round the cap of its end
    // and back along border 1.
    bool finish_open(const Points &cap_end, const Points &cap_start) {
        Points c;
        c.add(cap_start.p.back(), cap_start.t.back());
        c.append(held[0], 0, held[0].size());
        if (!out->add_chain(c.p.data(), c.t.data(), c.size()) ||
            !out->add_chain(cap_end.p.data(), cap_end.t.data(), cap_end.size()))
            return false;
        c = std::move(held[1]);
        c.reverse();
        c.append(cap_start, 0, cap_start.size());
        return out->add_chain(c.p.data(), c.t.data(), c.size());
    }
};

// Border 0's contour of the runs, as FreeType exports it: its first point (the last one the stroker
// made) comes at the end, and border 1's points (of an open sub-path) run backwards in it.
struct ContourSink {
    qmContour *out;
    Points e1;

    void start() { rollback(); }
    void rollback() {
        out->points.assign(1, FT_Vector{0, 0}), out->tags.assign(1, FT_CURVE_TAG_ON);
        e1.clear();
    }
    bool contours(const Outline o[2]) {
        out->points.clear(), out->tags.clear();
        if (o[0].o.n_contours < 1) return true;
        out->points.assign(o[0].o.points, o[0].o.points + o[0].last(0) + 1);
        out->tags.assign(o[0].o.tags, o[0].o.tags + o[0].last(0) + 1);
        return true;
    }
    bool piece(int b, const Points &p, bool) {
        if (b == 1) {
            e1.append(p, e1.size() ? 1 : 0, p.size());
            return true;
        }
        const size_t from = out->points.size() > 1 ? 1 : 0;
        out->points.insert(out->points.end(), p.p.begin() + ptrdiff_t(from), p.p.end());
        out->tags.insert(out->tags.end(), p.t.begin() + ptrdiff_t(from), p.t.end());
        return true;
    }
    bool finish_closed(const Points &last) {
        out->points[0] = last.p[0], out->tags[0] = last.t[0];
        out->points.pop_back(), out->tags.pop_back();
        return true;
    }
    bool finish_open(const Points &cap_end, const Points &cap_start) {
        out->points[0] = cap_start.p.back(), out->tags[0] = cap_start.t.back();
        e1.reverse();
        Points &c = e1;
        c.p.insert(c.p.begin(), cap_end.p.begin() + 1, cap_end.p.end() - 1);
        c.t.insert(c.t.begin(), cap_end.t.begin() + 1, cap_end.t.end() - 1);
        c.append(cap_start, 0, cap_start.size() - 1);
        out->points.insert(out->points.end(), c.p.begin(), c.p.end());
        out->tags.insert(out->tags.end(), c.t.begin(), c.t.end());
        return true;
    }
};

// A window: its run (through its region and the tail after it: enough segments that the joint after
// the region has a point after its own, which makes that point final, since the last point moves
// with the joint after it, a cap or a line going on straight), where that run stops, the index of the
// joint after its region in each border's points, and what it hands on: its points from its first
// joint's (the joint's point itself comes from the window before) up to that index, or, for the first
// window, from the border's first point on.
struct Window {
    size_t start = 0, stop = 0;
    Borders run;
    size_t joint[2] = {0, 0}, next[2] = {0, 0};
    bool first = true;
    Points lead; // the first joint's point on each border
};

// Where a lead-in meets the window before: the joint's index in the lead-in's points, or a lead-in
// that has to start where the window before started.
struct Meeting {
    enum { found, merge, failed } how;
    size_t start;
    size_t joint[2];
};

// Whether the stroker draws segment i: it passes over a line that stays on its point and a cubic whose
// points all lie less than 2/64 pixel apart. A window may begin at the joint after any segment it
// draws: the meeting of its lead-in with the window before, point for point, is what makes the joint's
// points the whole run's, whatever the segments around it are (a segment passed over leaves the
// stroker where the one before did, so a joint after it gains nothing).
bool draws(const qmSegmentSource &src, size_t i) {
    const Segment g = src.at(i);
    const FT_Vector at = src.from(i), to = end_of(g);
    if (!g.cubic) return !same(to, at);
    return !(small(at.x - g.p[0].x) && small(at.y - g.p[0].y) && small(g.p[0].x - g.p[1].x) &&
             small(g.p[0].y - g.p[1].y) && small(g.p[1].x - to.x) && small(g.p[1].y - to.y));
}

template <class Sink> struct Windows {
    const Runner &run;
    Sink &sink;
    size_t window;
    Window prev;

    size_t count() const { return run.src.count; }
    // A joint lies before one of segments 1 to count() - 2 (a window's run needs a segment after it),
    // after a segment the stroker draws. The joint in [lo, hi) nearest `want`: the first from want on,
    // else the last before it; count() when there is none.
    size_t pick(size_t lo, size_t hi, size_t want) const {
        lo = std::max<size_t>(lo, 1), hi = std::min(hi, count() - 1);
        if (lo >= hi) return count();
        want = std::clamp(want, lo, hi);
        for (size_t c = want; c < hi; c++)
            if (draws(run.src, c - 1)) return c;
        for (size_t c = want; c-- > lo;)
            if (draws(run.src, c - 1)) return c;
        return count();
    }

    // The search for the joint that ends a window: the joints in [lo, hi) are still open to it. A run
    // that is too large rules out its joint and every one after it, and so does one whose joint's
    // point is not final by the sub-path's end (the rest adds no border points after it, nor after any
    // joint further on): the search goes back, halving the way to lo. Each answer takes the joint just
    // tried out of [lo, hi) and the next one tried lies inside it, so the search ends after at most as
    // many runs as the window had joints to choose from, whatever the runs answer.
    struct Search {
        size_t lo, hi;
    };
    // The next joint to try after the run to joint c failed to make a window; count() when none is left.
    size_t narrow(Search *s, size_t c) const {
        s->hi = c;
        return pick(s->lo, s->hi, s->lo + (c - s->lo) / 2);
    }

    // A window's runs from start: up to the joint before segment `to`, where that joint's point stands
    // in each border's points, and on through the tail that makes the point final; unsettled when the
    // sub-path ends first (or the run has no point on a border, which a joint after a segment the
    // stroker draws never leaves).
    enum class Run { ok, too_large, failed, unsettled };
    Run window_run(size_t start, size_t to, Window *w) const {
        Borders before;
        Result r = run.closed_off({start, to, false}, &before);
        if (r != Result::ok) return r == Result::failed ? Run::failed : Run::too_large;
        for (int b = 0; b < 2; b++) {
            if (before.e[b].size() == 0) return Run::unsettled;
            w->next[b] = before.e[b].size() - 1;
        }
        for (size_t t = 1;; t *= 2) {
            w->stop = std::min(to + t, count());
            r = run.closed_off({start, w->stop, false}, &w->run);
            if (r != Result::ok) return r == Result::failed ? Run::failed : Run::too_large;
            if (w->run.e[0].size() > w->next[0] + 1 && w->run.e[1].size() > w->next[1] + 1) return Run::ok;
            if (w->stop == count()) return Run::unsettled;
        }
    }

    // Whether a run from start meets the window before at the joint before segment c: from that
    // joint's point on, both make the same points up to where the window before stops.
    Meeting meet(size_t c, size_t start, bool head) {
        Borders to, through;
        Result r = run.closed_off({start, c, head}, &to);
        if (r == Result::ok) r = run.closed_off({start, prev.stop, head}, &through);
        if (r == Result::failed) return {Meeting::failed, start, {}};
        if (r == Result::too_large) return {Meeting::merge, start, {}};
        Meeting m = {Meeting::found, start, {}};
        for (int b = 0; b < 2; b++) {
            const Points &x = through.e[b], &y = prev.run.e[b];
            if (to.e[b].size() == 0) return {Meeting::merge, start, {}};
            const size_t j = to.e[b].size() - 1, k = prev.next[b];
            if (x.size() - j != y.size() - k) return {Meeting::merge, start, {}};
            for (size_t i = 0; j + i < x.size(); i++)
                if (!same(x.p[j + i], y.p[k + i]) || x.t[j + i] != y.t[k + i])
                    return {Meeting::merge, start, {}};
            m.joint[b] = j;
        }
        return m;
    }

    // The lead-in of a run reaching the joint before segment c: a few
    // segments, doubled until they meet the window before; a window starts where the window before
    // started when none do, and the end's run from the sub-path's start.
    Meeting lead_in(size_t c, bool head) {
        for (size_t l = 1;; l *= 2) {
            const bool at_start = head ? c <= run.head + 1 + l : c - prev.start <= l;
            if (at_start) return {Meeting::merge, head ? 0 : prev.start, {}};
            const Meeting m = meet(c, c - l, head);
            if (m.how != Meeting::merge) return m;
        }
    }

    // The points a window hands on: its first joint's point, then its own up to index `to` of its
    // run's border points (the first window from its first point).
    static Points span(int b, const Window &w, const Points &e, size_t to) {
        Points p;
        if (!w.first) p.add(w.lead.p[b], w.lead.t[b]);
        p.append(e, w.first ? 0 : w.joint[b] + 1, to + 1);
        return p;
    }
    // A window that begins where the lead-in m meets the window before.
    void begin(Window *w, const Meeting &m) const {
        w->start = m.start;
        w->first = m.how == Meeting::merge && prev.first;
        if (m.how == Meeting::merge) {
            w->joint[0] = prev.joint[0], w->joint[1] = prev.joint[1];
            w->lead = prev.lead;
            return;
        }
        w->joint[0] = m.joint[0], w->joint[1] = m.joint[1];
        w->lead.clear();
        for (int b = 0; b < 2; b++)
            w->lead.add(prev.run.e[b].p[prev.next[b]], prev.run.e[b].t[prev.next[b]]);
    }
    bool hand_on(int b, const Points &p) { return sink.piece(b, p, prev.first); }

    // A window from the joint before segment c to the joint *to (a nearer one when its run is too
    // large or the joint's point is not final by the sub-path's end), or the window before grown so
    // far when no lead-in meets it; unsettled when no joint settles, so that the end's run is to take
    // the rest.
    Run next(size_t c, size_t *to) {
        const Meeting m = lead_in(c, false);
        if (m.how == Meeting::failed) return Run::failed;
        Window w;
        begin(&w, m);
        Search s{c + 1, count() - 1};
        for (Run last = Run::too_large;;) {
            const Run r = window_run(w.start, *to, &w);
            if (r == Run::ok) break;
            if (r == Run::failed) return r;
            // unsettled when some joint's point never settles and no nearer joint will do either
            if (r == Run::unsettled) last = r;
            if ((*to = narrow(&s, *to)) >= count()) return last == Run::unsettled ? last : Run::failed;
        }
        if (m.how == Meeting::found) {
            // the window before hands on its points up to the joint
            for (int b = 0; b < 2; b++)
                if (!hand_on(b, span(b, prev, prev.run.e[b], prev.next[b]))) return Run::failed;
        }
        prev = std::move(w);
        return Run::ok;
    }

    // The run that ends the sub-path, over segments [f, n) after its lead-in; too_large when it
    // cannot be made so.
    Result end(size_t f) {
        const size_t n = count();
        const Meeting m = lead_in(f, true);
        if (m.how == Meeting::failed) return Result::failed;
        if (m.how == Meeting::merge) return Result::too_large;
        const Outline *o = run.exported;
        Points e[2], last, cap_end, cap_start;
        if (!run.open) {
            if (Result r = run.ended({m.start, n, true}); r != Result::ok) return r;
            // border 0's contour holds its last point first; border 1's runs backwards
            for (int b = 0; b < 2; b++) {
                if (o[b].o.n_contours != 1) return Result::too_large;
                const FT_Outline &x = o[b].o;
                for (int i = 1; i <= o[b].last(0); i++)
                    e[b].add(x.points[i], x.tags[i]);
                if (b == 1) e[b].reverse();
                e[b].add(x.points[0], x.tags[0]);
                last.add(x.points[0], x.tags[0]);
            }
        } else {
            Borders mid;
            if (Result r = run.closed_off({m.start, n, true}, &mid); r != Result::ok) return r;
            if (Result r = run.ended({m.start, n, true}); r != Result::ok) return r;
            if (o[0].o.n_contours != 1 || mid.e[1].size() < 1) return Result::too_large;
            // one contour: the last point (of the start's cap, or border 1's first), border 0 (its last
            // point moved by the cap of the end), that cap, border 1 backwards, the start's cap
            const FT_Outline &x = o[0].o;
            const size_t count = size_t(o[0].last(0)) + 1, k = mid.e[1].size(), j = mid.e[0].size();
            size_t cap = 0;
            for (;; cap++) {
                if (1 + j + cap + k > count) return Result::too_large;
                size_t i = 0;
                while (i < k && same(x.points[1 + j + cap + i], mid.e[1].p[k - 1 - i]) &&
                       x.tags[1 + j + cap + i] == mid.e[1].t[k - 1 - i])
                    i++;
                if (i == k) break;
            }
            for (size_t i = 1; i <= j; i++)
                e[0].add(x.points[i], x.tags[i]);
            e[1] = mid.e[1];
            for (size_t i = j; i <= j + 1 + cap; i++)
                cap_end.add(x.points[i], x.tags[i]);
            for (size_t i = 1 + j + cap + k; i < count; i++)
                cap_start.add(x.points[i], x.tags[i]);
            cap_start.add(x.points[0], x.tags[0]);
        }
        for (int b = 0; b < 2; b++)
            if (e[b].size() <= m.joint[b]) return Result::too_large;
        Window w;
        begin(&w, m);
        for (int b = 0; b < 2; b++)
            if (!hand_on(b, span(b, prev, prev.run.e[b], prev.next[b])) ||
                !sink.piece(b, span(b, w, e[b], e[b].size() - 1), prev.first))
                return Result::failed;
        const bool ok = run.open ? sink.finish_open(cap_end, cap_start) : sink.finish_closed(last);
        return ok ? Result::ok : Result::failed;
    }

    // The whole sub-path in one run after all, in place of what the windows gave.
    Result whole() {
        if (Result r = run.ended({0, count(), false}); r != Result::ok) return r;
        sink.rollback();
        return sink.contours(run.exported) ? Result::ok : Result::failed;
    }

    // The windows of the sub-path. This ends: the search for each window's joint ends (Search), each
    // window ends at a joint after the one it begins at, a lead-in doubles until it starts where the
    // window before started, a window's tail doubles until the sub-path ends, and the end's cap is
    // looked for among the points its run made.
    Result all() {
        const size_t n = count();
        sink.start();
        // the first window: up to a joint near `window`, or before it when the sub-path ends sooner
        Search s{1, n - 1};
        bool tried_whole = false;
        size_t c = pick(s.lo, s.hi, window);
        for (;; c = narrow(&s, c)) {
            if (c >= n) return tried_whole ? Result::too_large : whole();
            const Run r = window_run(0, c, &prev);
            if (r == Run::ok) break;
            if (r == Run::failed) return Result::failed;
            if (r == Run::unsettled && !tried_whole) {
                // the run to the sub-path's end fit: one run may take it all
                tried_whole = true;
                if (Result w = whole(); w != Result::too_large) return w;
            }
        }
        for (;;) {
            if (n - c <= window) {
                Result r = end(c);
                if (r != Result::too_large) return r;
            }
            size_t to = pick(c + 1, n - 1, c + window);
            const Run r = to < n ? next(c, &to) : Run::unsettled;
            if (r == Run::failed) return Result::failed;
            if (r == Run::unsettled) {
                // no joint left before the end: the end's run takes the rest
                const Result e = end(c);
                return e == Result::too_large ? whole() : e;
            }
            c = to;
        }
    }
};

// The first segment the stroker draws; count when there is none.
size_t first_drawn(const qmSegmentSource &src) {
    for (size_t i = 0; i < src.count; i++)
        if (draws(src, i)) return i;
    return src.count;
}

template <class Sink>
bool stroke(FT_Stroker st, const qmStrokeStyle *style, const qmSegmentSource &src, bool open, size_t window,
            Sink &sink) {
    try {
        const Runner run{st, style, src, open, first_drawn(src), {}};
        if (run.head == src.count) return true;
        window = std::max<size_t>(window, 1);
        if (src.count <= window) {
            Result r = run.ended({0, src.count, false});
            if (r == Result::ok) return sink.contours(run.exported);
            if (r == Result::failed) return false;
            window = std::max<size_t>(1, src.count / 4);
        }
        if (src.count < 2) return false;
        Windows<Sink> w{run, sink, window, {}};
        return w.all() == Result::ok;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

} // namespace

qmStrokePath::Segment qmSegmentSource::at(size_t i) const {
    if (segments) return segments[i];
    const uint32_t e = ends[i], b = i ? ends[i - 1] : 0;
    if (e - b == 3) return {1, {points[b + 1], points[b + 2], points[e]}};
    return {0, {points[e], points[e], points[e]}};
}

FT_Vector qmSegmentSource::from(size_t i) const {
    if (!i) return start;
    if (segments) return end_of(segments[i - 1]);
    return points[ends[i - 1]];
}

bool qmContour::index() {
    ends.clear();
    const size_t m = points.size();
    if (m < 2 || chain_control(tags[0])) return false;
    for (size_t i = 1; i < m;) {
        if (!chain_control(tags[i])) {
            ends.push_back(uint32_t(i++));
            continue;
        }
        if (i + 1 >= m || !chain_control(tags[i + 1])) return false;
        if (i + 2 == m) {
            // the contour ends with control points: the cubic runs to its first point
            points.push_back(points[0]);
            tags.push_back(tags[0]);
        }
        ends.push_back(uint32_t(i + 2));
        i += 3;
    }
    return true;
}

qmSegmentSource qmContour::source() const {
    qmSegmentSource s;
    s.start = points[0];
    s.count = ends.size();
    s.points = points.data(), s.tags = tags.data(), s.ends = ends.data();
    return s;
}

bool stroke_sub_path(FT_Stroker st, const qmStrokeStyle *style, const qmSegmentSource &src, bool open,
                     size_t window, qmPathOutline *out) {
    ChainSink sink{out, style || open, {}, {}};
    return stroke(st, style, src, open, window, sink);
}

bool stroke_sub_path(FT_Stroker st, const qmSegmentSource &src, bool open, size_t window,
                     qmContour *border0) {
    border0->points.clear(), border0->tags.clear();
    ContourSink sink{border0, {}};
    return stroke(st, nullptr, src, open, window, sink);
}
