// The engine's data model: tagged values and the collectable objects they point to (strings, tables,
// closures, upvalue cells, prototypes, userdata). Every collectable object starts with qmGCObject.
#pragma once
#include <cstddef>
#include <cstdint>

struct qmVmState;
struct qmVmShared;
struct qmTable;
struct qmPrototype;

enum qmValueType : int {
    QM_TDEADKEY = -1, // a key cleared from a weak table: never matches, traversal steps over it
    QM_TNIL = 0,
    QM_TBOOLEAN = 1,
    QM_TLIGHTUSERDATA = 2,
    QM_TNUMBER = 3,
    QM_TSTRING = 4,
    QM_TTABLE = 5,
    QM_TFUNCTION = 6,
    QM_TUSERDATA = 7,
    QM_TTHREAD = 8,
    QM_TPROTO = 9, // GC headers only
    QM_TUPVAL = 10 // GC headers only
};

// Mark-byte bits (owned by the collector).
enum : uint8_t {
    QM_MARK_REACHED = 1 << 0,
    QM_MARK_UD_UNFINALISED = 1 << 1, // userdata: finaliser has not run yet
    QM_MARK_WEAK_KEYS = 1 << 1,      // tables
    QM_MARK_WEAK_VALUES = 1 << 2,    // tables
    QM_MARK_FIXED = 1 << 4
};

struct qmGCObject {
    qmGCObject *gc_next;
    uint8_t gc_type;
    uint8_t gc_mark;
};

struct qmValue {
    int type;
    union {
        qmGCObject *gc;
        void *p;
        double n;
        int b;
    } u;
};

using qmCommandFunc = int (*)(qmVmState *);

struct qmString : qmGCObject {
    uint8_t reserved;
    uint32_t hash;
    uint32_t len;
    // followed by len bytes and a terminating 0
};
inline char *str_data(qmString *s) { return reinterpret_cast<char *>(s + 1); }
inline const char *str_data(const qmString *s) { return reinterpret_cast<const char *>(s + 1); }

struct qmUserdata : qmGCObject {
    qmTable *metatable;
    uint32_t len;
    // followed by len data bytes, aligned for any scalar
};
inline void *ud_data(qmUserdata *u) { return reinterpret_cast<char *>(u) + sizeof(qmUserdata); }
static_assert(sizeof(qmUserdata) % 16 == 0, "userdata blocks stay 16-byte aligned");

struct qmNode {
    qmValue key;
    qmValue val;
    qmNode *next;
};

struct qmTable : qmGCObject {
    uint8_t absent_flags; // bit e: metamethod event e (0..4) known absent
    uint8_t log2_nodes;
    qmTable *metatable; // never null
    qmValue *array;
    qmNode *node;
    qmNode *free_node; // starts at the last node, only moves down
    qmGCObject *gray_next;
    int array_size;
};
inline int table_node_count(const qmTable *t) { return 1 << t->log2_nodes; }

struct qmUpvalue : qmGCObject {
    qmValue *v; // into a stack while open, to `value` once closed
    qmValue value;
};

struct qmClosure : qmGCObject {
    uint8_t is_command;
    uint8_t nupvalues;
    qmGCObject *gray_next;
    qmCommandFunc func;   // command closures
    qmPrototype *proto;   // script closures
    qmValue globals;      // script closures: the table global reads and writes use
    // followed by nupvalues qmValue (command) or qmUpvalue* (script)
};
inline qmValue *closure_values(qmClosure *c) { return reinterpret_cast<qmValue *>(c + 1); }
inline qmUpvalue **closure_cells(qmClosure *c) { return reinterpret_cast<qmUpvalue **>(c + 1); }
static_assert(sizeof(qmClosure) % 8 == 0);

struct qmLocalVar {
    qmString *name;
    int start_pc; // first instruction where it is active
    int end_pc;   // index after the last one
};

struct qmPrototype : qmGCObject {
    qmValue *constants;
    uint32_t *code;
    qmPrototype **protos;
    int *lineinfo;
    qmLocalVar *locals;
    qmString **upvalue_names;
    qmString *source;
    int n_upvalue_names;
    int n_constants;
    int n_code;
    int n_lineinfo;
    int n_protos;
    int n_locals;
    int line_defined;
    qmGCObject *gray_next;
    uint8_t n_upvalues;
    uint8_t n_params;
    uint8_t is_vararg;
    uint8_t max_stack;
    // Set when the prototype is loaded (frame_plan.cpp): the registers its code can touch, which make
    // up its frame.
    uint8_t frame_size;
};

// Metamethod events, in the order of their interned names.
enum qmVmEvent : int {
    VM_EV_INDEX, VM_EV_NEWINDEX, VM_EV_GC, VM_EV_MODE, VM_EV_EQ, VM_EV_ADD, VM_EV_SUB, VM_EV_MUL,
    VM_EV_DIV, VM_EV_DIVINT, VM_EV_MOD, VM_EV_LSH, VM_EV_RSH, VM_EV_OR, VM_EV_AND, VM_EV_XOR,
    VM_EV_POW, VM_EV_UNM, VM_EV_NOT, VM_EV_LT, VM_EV_LE, VM_EV_CONCAT, VM_EV_CALL,
    VM_EV_COUNT
};
constexpr int VM_EV_CACHED = 5; // events 0..4 have an absence bit

// Value helpers.
inline bool val_is_nil(const qmValue *v) { return v->type == QM_TNIL; }
inline void set_nil(qmValue *v) { v->type = QM_TNIL; v->u.p = nullptr; }
inline void set_number(qmValue *v, double n) { v->type = QM_TNUMBER; v->u.n = n; }
inline void set_boolean(qmValue *v, int b) { v->type = QM_TBOOLEAN; v->u.p = nullptr; v->u.b = b != 0; }
inline void set_pointer(qmValue *v, void *p) { v->type = QM_TLIGHTUSERDATA; v->u.p = p; }
inline void set_gc(qmValue *v, int type, qmGCObject *o) { v->type = type; v->u.gc = o; }
inline void set_string(qmValue *v, qmString *s) { set_gc(v, QM_TSTRING, s); }
inline void set_table(qmValue *v, qmTable *t) { set_gc(v, QM_TTABLE, t); }
inline void set_closure(qmValue *v, qmClosure *c) { set_gc(v, QM_TFUNCTION, c); }
inline qmString *val_string(const qmValue *v) { return static_cast<qmString *>(v->u.gc); }
inline qmTable *val_table(const qmValue *v) { return static_cast<qmTable *>(v->u.gc); }
inline qmClosure *val_closure(const qmValue *v) { return static_cast<qmClosure *>(v->u.gc); }
inline qmUserdata *val_userdata(const qmValue *v) { return static_cast<qmUserdata *>(v->u.gc); }
inline bool val_is_collectable(const qmValue *v) { return v->type >= QM_TSTRING; }

// Raw equality: same tag and, for numbers, equal doubles; otherwise the same payload word.
inline bool vm_raw_equal(const qmValue *a, const qmValue *b) {
    if (a->type != b->type) return false;
    switch (a->type) {
    case QM_TNIL: return true;
    case QM_TNUMBER: return a->u.n == b->u.n;
    case QM_TBOOLEAN: return a->u.b == b->u.b;
    default: return a->u.p == b->u.p;
    }
}

// The interpreter's truth rule: nil, false, 0 (and -0) and the empty string are false.
inline bool vm_is_false(const qmValue *v) {
    switch (v->type) {
    case QM_TNIL: return true;
    case QM_TBOOLEAN: return v->u.b == 0;
    case QM_TNUMBER: return v->u.n == 0;
    case QM_TSTRING: return str_data(val_string(v))[0] == 0;
    default: return false;
    }
}
