// Writes a script function as a compiled chunk: the fixed header, then its function record with the
// nested records, field by field through the caller's writer. Always little-endian with 4-byte lengths,
// the machine's own layout, so arrays go out as they lie in memory.
#include <bit>
#include <cstdint>

#include "vm.h"

static_assert(std::endian::native == std::endian::little, "the writer emits the machine's byte order");

namespace {

struct Dumper {
    qmVmState *L;
    qmChunkWriter writer;
    void *data;

    void bytes(const void *b, size_t n) { writer(L, b, n, data); }
    void byte(uint8_t b) { bytes(&b, 1); }
    void integer(int v) {
        int32_t w = v;
        bytes(&w, sizeof w);
    }
    void number(double n) { bytes(&n, sizeof n); }
    // The length counts the terminating 0 that follows the bytes; 0 stands for no string.
    void string(const qmString *s) {
        uint32_t len = s ? s->len + 1 : 0;
        bytes(&len, sizeof len);
        if (s) bytes(str_data(s), len);
    }

    void header() {
        static const unsigned char head[] = {27, 'Q', 'M',  'B',  1,    4,    4,    4,    6,    8,   9,
                                             9,  8,   0xB6, 0x09, 0x93, 0x68, 0xE7, 0xF5, 0x7D, 0x41};
        static_assert(sizeof head == 21);
        bytes(head, sizeof head);
    }

    void function(const qmPrototype *p, const qmString *parent_source) {
        string(p->source != parent_source ? p->source : nullptr);
        integer(p->line_defined);
        byte(p->n_upvalues);
        byte(p->n_params);
        byte(p->is_vararg);
        byte(p->max_stack);

        integer(p->n_lineinfo);
        if (p->n_lineinfo) bytes(p->lineinfo, sizeof(int) * size_t(p->n_lineinfo));

        integer(p->n_locals);
        for (int i = 0; i < p->n_locals; i++) {
            string(p->locals[i].name);
            integer(p->locals[i].start_pc);
            integer(p->locals[i].end_pc);
        }

        integer(p->n_upvalue_names);
        for (int i = 0; i < p->n_upvalue_names; i++)
            string(p->upvalue_names[i]);

        integer(p->n_constants);
        for (int i = 0; i < p->n_constants; i++) {
            const qmValue *k = &p->constants[i];
            // loaded prototypes hold only these three kinds of constant
            switch (k->type) {
            case QM_TNUMBER:
                byte(QM_TNUMBER);
                number(k->u.n);
                break;
            case QM_TSTRING:
                byte(QM_TSTRING);
                string(val_string(k));
                break;
            default: byte(QM_TNIL); break;
            }
        }

        integer(p->n_protos);
        for (int i = 0; i < p->n_protos; i++)
            function(p->protos[i], p->source);

        integer(p->n_code);
        if (p->n_code) bytes(p->code, sizeof(uint32_t) * size_t(p->n_code));
    }
};

} // namespace

int vm_dump_function(qmVmState *L, int idx, qmChunkWriter writer, void *data) {
    const qmValue *v = vm_index_value(L, idx);
    if (!v || v->type != QM_TFUNCTION || val_closure(v)->is_command) return ERR_NOQMFUNC;
    Dumper d{L, writer, data};
    d.header();
    d.function(val_closure(v)->proto, nullptr);
    return 0;
}
