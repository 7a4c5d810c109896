// Reads compiled chunks: the header, then the main function record with its nested records, each one
// checked by the verifier. Input arrives in blocks of unknown total size, so no count read from the
// chunk sizes an allocation ahead of the bytes it announces: arrays grow as their elements arrive.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "vm.h"

namespace {

// Nested function records are read recursively; a crafted chunk must not exhaust the C stack.
constexpr int MAX_NESTING = 200;

// An array read element by element, allocated through the engine and freed unless handed over. It
// grows geometrically up to the announced count, so once complete it is exactly that long, which is
// what the prototype's count (and so its eventual release) assumes.
template <class T> class LoadArray {
  public:
    LoadArray(qmVmState *L, uint32_t count) : L_(L), want_(count) {}
    LoadArray(const LoadArray &) = delete;
    LoadArray &operator=(const LoadArray &) = delete;
    ~LoadArray() { vm_free_array(L_, p_, cap_); }
    void push(const T &v) {
        if (n_ == cap_) grow();
        p_[n_++] = v;
    }
    T *release() {
        T *p = p_;
        p_ = nullptr;
        cap_ = 0;
        return p;
    }

  private:
    void grow() {
        size_t nc = std::min<size_t>(cap_ ? cap_ * 2 : 16, want_);
        p_ = static_cast<T *>(vm_alloc(L_, p_, cap_ * sizeof(T), nc * sizeof(T)));
        cap_ = nc;
    }
    qmVmState *L_;
    size_t want_;
    T *p_ = nullptr;
    size_t cap_ = 0, n_ = 0;
};

struct Loader {
    qmVmState *L;
    qmChunkReader reader;
    void *data;
    const char *name;
    const char *pos = nullptr;
    size_t left = 0;
    bool swap = false;
    int length_size = 4;
    // strings that straddle blocks are assembled here; the buffer belongs to this load only
    char *buf = nullptr;
    size_t buf_size = 0;

    Loader(qmVmState *L_, qmChunkReader r, void *d, const char *n) : L(L_), reader(r), data(d), name(n) {}
    Loader(const Loader &) = delete;
    Loader &operator=(const Loader &) = delete;
    ~Loader() { vm_free_array(L, buf, buf_size); }

    [[noreturn]] void fail(int code) { vm_raise(L, code); }

    void fill() {
        size_t size = 0;
        const char *b = reader(nullptr, data, &size);
        if (!b || size == 0) fail(ERR_UNEXPECTEDEOF);
        pos = b;
        left = size;
    }

    void read(void *out, size_t n) {
        char *o = static_cast<char *>(out);
        while (n) {
            if (!left) fill();
            size_t k = std::min(n, left);
            std::memcpy(o, pos, k);
            pos += k;
            left -= k;
            o += k;
            n -= k;
        }
    }

    uint8_t byte() {
        if (!left) fill();
        left--;
        return uint8_t(*pos++);
    }

    // A multi-byte field in the chunk's byte order.
    template <class T> T scalar() {
        unsigned char b[sizeof(T)];
        read(b, sizeof b);
        if (swap) std::reverse(b, b + sizeof b);
        T v;
        std::memcpy(&v, b, sizeof v);
        return v;
    }

    uint32_t integer() {
        int32_t v = scalar<int32_t>();
        if (v < 0) fail(ERR_BADINTEGER);
        return uint32_t(v);
    }

    // Of an 8-byte length only the low half counts; reading is incremental, so a huge one costs
    // nothing until its bytes really arrive.
    uint32_t length() {
        if (length_size == 8) return uint32_t(scalar<uint64_t>());
        return scalar<uint32_t>();
    }

    void reserve(size_t need, size_t total) {
        if (need <= buf_size) return;
        size_t ns = std::max<size_t>(buf_size * 2, 32);
        if (ns > total) ns = std::max<size_t>(total, 32);
        if (ns < need) ns = need;
        buf = static_cast<char *>(vm_alloc(L, buf, buf_size, ns));
        buf_size = ns;
    }

    // L = 0 is no string; otherwise L bytes of which the last (a 0 written by the writer) is dropped.
    qmString *string() {
        uint32_t len = length();
        if (len == 0) return nullptr;
        if (!left) fill();
        if (left >= len) {
            qmString *s = vm_intern_string(L, pos, len - 1);
            pos += len;
            left -= len;
            return s;
        }
        size_t got = 0;
        while (got < len) {
            if (!left) fill();
            size_t k = std::min<size_t>(len - got, left);
            reserve(got + k, len);
            std::memcpy(buf + got, pos, k);
            pos += k;
            left -= k;
            got += k;
        }
        return vm_intern_string(L, buf, len - 1);
    }

    void header();
    qmPrototype *function(qmString *parent_source, int depth);
};

void Loader::header() {
    static const char signature[] = "\33QMB";
    for (int i = 0; i < 4; i++)
        if (byte() != uint8_t(signature[i])) fail(ERR_BADSIGNATURE);
    bool little = byte() == 1;
    swap = little != (std::endian::native == std::endian::little);
    auto expect = [&](uint8_t want) {
        if (byte() != want) fail(ERR_VMMISMATCH);
    };
    expect(4); // int
    length_size = byte();
    if (length_size != 4 && length_size != 8) fail(ERR_VMMISMATCH);
    expect(4); // instruction
    expect(6); // opcode bits
    expect(8); // A bits
    expect(9); // B bits
    expect(9); // C bits
    expect(8); // number
    double test = scalar<double>();
    if (!(std::trunc(test) == 31415926.0)) fail(ERR_UNKNUMFMT);
}

qmPrototype *Loader::function(qmString *parent_source, int depth) {
    if (depth > MAX_NESTING) fail(ERR_BADBYTECODE);
    // The prototype is in the object list from here on; each array is attached only once complete, so
    // a failed load leaves the collector a consistent prototype.
    qmPrototype *p = vm_new_prototype(L);
    qmString *source = string();
    p->source = source ? source : parent_source;
    p->line_defined = int(integer());
    p->n_upvalues = byte();
    p->n_params = byte();
    p->is_vararg = byte();
    p->max_stack = byte();

    uint32_t n = integer();
    {
        LoadArray<int> lines(L, n);
        for (uint32_t i = 0; i < n; i++)
            lines.push(int(integer()));
        p->lineinfo = lines.release();
        p->n_lineinfo = int(n);
    }

    n = integer();
    {
        LoadArray<qmLocalVar> locals(L, n);
        for (uint32_t i = 0; i < n; i++) {
            qmLocalVar v;
            v.name = string();
            v.start_pc = int(integer());
            v.end_pc = int(integer());
            locals.push(v);
        }
        p->locals = locals.release();
        p->n_locals = int(n);
    }

    n = integer();
    if (n != 0 && n != p->n_upvalues) fail(ERR_BADUPVALUES);
    {
        LoadArray<qmString *> names(L, n);
        for (uint32_t i = 0; i < n; i++)
            names.push(string());
        p->upvalue_names = names.release();
        p->n_upvalue_names = int(n);
    }

    n = integer();
    {
        LoadArray<qmValue> constants(L, n);
        for (uint32_t i = 0; i < n; i++) {
            qmValue v;
            switch (byte()) {
            case QM_TNIL: set_nil(&v); break;
            case QM_TNUMBER: set_number(&v, scalar<double>()); break;
            case QM_TSTRING: {
                // a string constant must hold a string: "no string" would be a null string value
                qmString *s = string();
                if (!s) fail(ERR_BADCONSTANT);
                set_string(&v, s);
                break;
            }
            default: fail(ERR_BADCONSTANT);
            }
            constants.push(v);
        }
        p->constants = constants.release();
        p->n_constants = int(n);
    }

    n = integer();
    {
        LoadArray<qmPrototype *> protos(L, n);
        for (uint32_t i = 0; i < n; i++)
            protos.push(function(p->source, depth + 1));
        p->protos = protos.release();
        p->n_protos = int(n);
    }

    n = integer();
    {
        LoadArray<uint32_t> code(L, n);
        for (uint32_t i = 0; i < n; i++)
            code.push(scalar<uint32_t>());
        p->code = code.release();
        p->n_code = int(n);
    }

    if (!vm_verify(p)) fail(ERR_BADBYTECODE);
    vm_plan_frame(p);
    return p;
}

void load(qmVmState *L, void *data) {
    auto *ld = static_cast<Loader *>(data);
    vm_gc_check(L);
    ld->header();
    qmPrototype *p = ld->function(nullptr, 1);
    // A main function that declares upvalues gets closed cells holding nil, so that its upvalue
    // instructions find real cells.
    qmClosure *c = vm_new_script_closure(L, p->n_upvalues, &L->globals);
    c->proto = p;
    for (int i = 0; i < p->n_upvalues; i++) {
        auto *uv = static_cast<qmUpvalue *>(vm_alloc(L, nullptr, 0, sizeof(qmUpvalue)));
        set_nil(&uv->value);
        uv->v = &uv->value;
        vm_link_object(L, uv, QM_TUPVAL);
        closure_cells(c)[i] = uv;
    }
    qmValue v;
    set_closure(&v, c);
    vm_push_value(L, &v);
}

} // namespace

int vm_load_chunk(qmVmState *L, qmChunkReader reader, void *data, const char *chunkname) {
    Loader ld(L, reader, data, chunkname ? chunkname : "?");
    return vm_run_protected(L, load, &ld);
}
