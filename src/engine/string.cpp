// Interned strings (one object per distinct byte sequence), the string-building buffer, full userdata,
// and the conversions between numbers and text that every part of the engine shares.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vm.h"

static uint32_t hash_bytes(const char *s, size_t len) {
    uint32_t h = uint32_t(len);
    size_t step = (len >> 5) + 1; // long strings hash a sample of their bytes
    for (size_t i = len; i >= step; i -= step)
        h ^= (h << 5) + (h >> 2) + uint8_t(s[i - 1]);
    return h;
}

void vm_resize_string_table(qmVmState *L, uint32_t new_count) {
    qmVmShared *G = L->shared;
    qmString **nb = vm_new_array<qmString *>(L, new_count);
    for (uint32_t i = 0; i < new_count; i++) nb[i] = nullptr;
    for (uint32_t i = 0; i < G->str_bucket_count; i++) {
        qmString *s = G->str_buckets[i];
        while (s) {
            qmString *next = static_cast<qmString *>(s->gc_next);
            uint32_t h = s->hash & (new_count - 1);
            s->gc_next = nb[h];
            nb[h] = s;
            s = next;
        }
    }
    vm_free_array(L, G->str_buckets, G->str_bucket_count);
    G->str_buckets = nb;
    G->str_bucket_count = new_count;
}

qmString *vm_intern_string(qmVmState *L, const char *bytes, size_t len) {
    qmVmShared *G = L->shared;
    if (len >= 4294967293u - sizeof(qmString) - 1) vm_raise(L, ERR_MEM);
    uint32_t h = hash_bytes(bytes, len);
    for (qmString *s = G->str_buckets[h & (G->str_bucket_count - 1)]; s;
         s = static_cast<qmString *>(s->gc_next)) {
        if (s->len == len && std::memcmp(str_data(s), bytes, len) == 0) return s;
    }
    auto *s = static_cast<qmString *>(vm_alloc(L, nullptr, 0, sizeof(qmString) + len + 1));
    s->gc_type = QM_TSTRING;
    s->gc_mark = 0;
    s->reserved = 0;
    s->hash = h;
    s->len = uint32_t(len);
    if (len) std::memcpy(str_data(s), bytes, len);
    str_data(s)[len] = 0;
    qmString **bucket = &G->str_buckets[h & (G->str_bucket_count - 1)];
    s->gc_next = *bucket;
    *bucket = s;
    if (G->str_count++ >= G->str_bucket_count && G->str_bucket_count <= 1073741822u)
        vm_resize_string_table(L, G->str_bucket_count * 2);
    return s;
}

qmString *vm_intern_cstr(qmVmState *L, const char *text) { return vm_intern_string(L, text, std::strlen(text)); }

void vm_free_string(qmVmState *L, qmString *s) { vm_alloc(L, s, sizeof(qmString) + s->len + 1, 0); }

char *vm_reserve_buffer(qmVmState *L, size_t n) {
    qmVmShared *G = L->shared;
    if (n > G->buffer_size) {
        if (n < 32) n = 32;
        G->buffer = static_cast<char *>(vm_alloc(L, G->buffer, G->buffer_size, n));
        G->buffer_size = n;
    }
    return G->buffer;
}

qmUserdata *vm_new_userdata_object(qmVmState *L, size_t size) {
    if (size >= 4294967293u - sizeof(qmUserdata)) vm_raise(L, ERR_MEM);
    auto *u = static_cast<qmUserdata *>(vm_alloc(L, nullptr, 0, sizeof(qmUserdata) + size));
    u->gc_type = QM_TUSERDATA;
    u->gc_mark = QM_MARK_UD_UNFINALISED;
    u->metatable = val_table(&L->shared->default_meta);
    u->len = uint32_t(size);
    // userdata live in their own list so that the collector can find the ones needing a finaliser
    u->gc_next = L->shared->userdata;
    L->shared->userdata = u;
    return u;
}

void vm_free_userdata(qmVmState *L, qmUserdata *u) { vm_alloc(L, u, sizeof(qmUserdata) + u->len, 0); }

static bool only_space_left(const char *p) {
    while (std::isspace(uint8_t(*p))) p++;
    return *p == 0;
}

int vm_str_to_number(const char *text, double *out) {
    const char *hex = nullptr;
    if (text[0] == '$')
        hex = text + 1;
    else if (text[0] == '0' && text[1] == 'x' && text[2] != 0)
        hex = text + 2;
    char *end;
    if (hex) {
        // the prefix already counts as consumed, so "$" alone reads as 0
        long long v = std::strtoll(hex, &end, 16);
        if (!only_space_left(end)) return 0;
        *out = double(v);
        return 1;
    }
    double d = std::strtod(text, &end);
    if (end == text || !only_space_left(end)) return 0;
    *out = d;
    return 1;
}

int vm_number_to_text(double n, char *buf) { return std::snprintf(buf, VM_NUMBUF, "%.14g", n); }
