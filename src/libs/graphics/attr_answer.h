// What the GetAttribute answerers share: the query one call was given, the small pushers, and the
// answerers kept in their own file (fonts, text objects, event handlers, videos, text and video layers).
#pragma once
#include "engine/api.h"
#include "engine/aux.h"
#include "runtime/command.h"
#include "runtime/objects.h"

struct fontkindinfo;
struct qmLayer;

namespace attr {

// What one GetAttribute call was given.
struct Query {
    qmVmState *L;
    int type;
    int attr;
    qmidinfo id;
    int nargs;
};

inline int push_n(qmVmState *L, double v) {
    vm_push_number(L, v);
    return 1;
}
inline int push_s(qmVmState *L, const char *s) {
    vm_push_string(L, s ? s : "");
    return 1;
}
inline int push_id(qmVmState *L, const qmidinfo *id) {
    if (!id) return push_n(L, -1);
    push_object_id(L, id);
    return 1;
}
// Optional number argument n (1 or 2) after the attribute; def when absent or Nil.
inline int param(const Query &q, int n, int def) {
    const int index = 3 + n;
    if (q.nargs < index || vm_type(q.L, index) == QM_TNIL) return def;
    return number_to_int32(arg_check_number(q.L, index));
}
inline int count_answer(const Query &q) {
    return push_n(q.L, count_objects_of_type(q.type));
}

// The font attributes (ATTRFONT*) of a font, null meaning the built-in one; 1080 for other attributes.
int font_answer(const Query &q, const fontkindinfo *font);
bool is_font_attribute(int attr);

int text_object_attr(const Query &q);
int font_object_attr(const Query &q);
int event_handler_attr(const Query &q);
int video_attr(const Query &q);
// The rows of a layer that depend on what it shows: frames, video, text and font. -1 when the
// attribute is none of these.
int layer_content_answer(const Query &q, qmLayer *layer);

} // namespace attr
