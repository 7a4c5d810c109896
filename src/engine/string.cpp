// Interned strings (one object per distinct byte sequence), the string-building buffer, full userdata,
// and the conversions between numbers and text that every part of the engine shares.
#include <sys/mman.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vm.h"

// The string hash reads every byte: a hash that samples lets texts that differ only where it does not
// look share one chain, and interning them turns quadratic. It is a fixed function (no seed per run),
// so that tables iterate in the same order on every run. Each 16 bytes go through one 64 x 64 -> 128
// bit multiplication folded to 64 bits, and long texts run in four independent lanes, so that hashing
// keeps up with copying the text.
namespace {

constexpr uint64_t K0 = 0x9E3779B97F4A7C15ull, K1 = 0xBF58476D1CE4E5B9ull, K2 = 0x94D049BB133111EBull,
                   K3 = 0xD6E8FEB86659FD93ull;

inline uint64_t read64(const unsigned char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint64_t read32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t fold_mul(uint64_t x, uint64_t y) {
    const unsigned __int128 r = static_cast<unsigned __int128>(x) * y;
    return uint64_t(r) ^ uint64_t(r >> 64);
}

uint32_t hash_bytes(const char *text, size_t len) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *const end = p + len;
    uint64_t h = K0 ^ fold_mul(uint64_t(len) ^ K1, K2);
    uint64_t a, b;
    if (len <= 16) {
        // overlapping reads, or three single bytes, cover every byte; the length tells them apart
        if (len >= 8) {
            a = read64(p);
            b = read64(end - 8);
        } else if (len >= 4) {
            a = read32(p);
            b = read32(end - 4);
        } else if (len > 0) {
            a = uint64_t(p[0]) | uint64_t(p[len / 2]) << 8 | uint64_t(end[-1]) << 16;
            b = 0;
        } else {
            a = b = 0;
        }
    } else {
        if (len > 64) {
            uint64_t l0 = h, l1 = h ^ K1, l2 = h ^ K2, l3 = h ^ K3;
            do {
                l0 = fold_mul(read64(p) ^ K1, read64(p + 8) ^ l0);
                l1 = fold_mul(read64(p + 16) ^ K2, read64(p + 24) ^ l1);
                l2 = fold_mul(read64(p + 32) ^ K3, read64(p + 40) ^ l2);
                l3 = fold_mul(read64(p + 48) ^ K0, read64(p + 56) ^ l3);
                p += 64;
            } while (end - p > 64);
            h = l0 ^ l1 ^ l2 ^ l3;
        }
        for (; end - p > 16; p += 16)
            h = fold_mul(read64(p) ^ K1, read64(p + 8) ^ h);
        // the last 16 bytes, some of them read before when the length is no multiple of 16
        a = read64(end - 16);
        b = read64(end - 8);
    }
    // two more multiplications spread every bit over the low bits that pick a bucket
    h = fold_mul(a ^ K1, b ^ h);
    h = fold_mul(h ^ K2, uint64_t(len) ^ K3);
    return uint32_t(h ^ (h >> 32));
}

} // namespace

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

// Lengths from this one up are refused: the byte count of a block must fit the allocator's limit.
static constexpr size_t VM_MAX_STRING_LEN = 4294967293u - sizeof(qmString) - 1;

static qmString *find_string(qmVmShared *G, const char *bytes, size_t len, uint32_t h) {
    for (qmString *s = G->str_buckets[h & (G->str_bucket_count - 1)]; s;
         s = static_cast<qmString *>(s->gc_next)) {
        if (s->len == len && std::memcmp(str_data(s), bytes, len) == 0) return s;
    }
    return nullptr;
}

// Fills in the header of a block that holds len bytes and links it into the table.
static void link_string(qmVmState *L, qmString *s, uint32_t h, size_t len) {
    qmVmShared *G = L->shared;
    s->gc_type = QM_TSTRING;
    s->gc_mark = 0;
    s->reserved = 0;
    s->hash = h;
    s->len = uint32_t(len);
    str_data(s)[len] = 0;
    qmString **bucket = &G->str_buckets[h & (G->str_bucket_count - 1)];
    s->gc_next = *bucket;
    *bucket = s;
    if (G->str_count++ >= G->str_bucket_count && G->str_bucket_count <= 1073741822u)
        vm_resize_string_table(L, G->str_bucket_count * 2);
}

qmString *vm_intern_string(qmVmState *L, const char *bytes, size_t len) {
    if (len >= VM_MAX_STRING_LEN) vm_raise(L, ERR_MEM);
    const uint32_t h = hash_bytes(bytes, len);
    if (qmString *s = find_string(L->shared, bytes, len, h)) return s;
    auto *s = static_cast<qmString *>(vm_alloc(L, nullptr, 0, sizeof(qmString) + len + 1));
    if (len) std::memcpy(str_data(s), bytes, len);
    link_string(L, s, h, len);
    return s;
}

bool vm_string_build_reserve(qmVmState *L, qmStringBuild *b, size_t capacity) {
    if (b->block && capacity <= b->capacity) return true;
    if (capacity >= VM_MAX_STRING_LEN) return false;
    const size_t old_size = b->block ? sizeof(qmString) + b->capacity + 1 : 0;
    const size_t new_size = sizeof(qmString) + capacity + 1;
    // without a state vm_alloc returns null rather than throwing; the count is kept here
    void *block = vm_alloc(nullptr, b->block, old_size, new_size);
    if (!block) return false;
    L->shared->bytes_in_use += new_size - old_size;
    b->block = static_cast<qmString *>(block);
    b->capacity = capacity;
    // Huge pages: a page fault per 2 MB instead of per 4 KB is most of the cost of filling fresh
    // memory. The whole mapping is marked (a partial mark would split it, and a split mapping cannot
    // be remapped, so the next growth would copy).
    constexpr size_t kHuge = size_t(2) << 20, kPage = 4096;
    if (new_size >= kHuge) {
        const uintptr_t from = reinterpret_cast<uintptr_t>(block) & ~(kPage - 1);
        const uintptr_t to = (reinterpret_cast<uintptr_t>(block) + new_size + kPage - 1) & ~(kPage - 1);
        madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
    }
    return true;
}

void vm_string_build_push(qmVmState *L, qmStringBuild *b, size_t len) {
    if (L->top >= L->frame->top) vm_raise(L, ERR_STACK);
    vm_gc_check(L);
    qmValue v;
    if (!b->block) {
        set_string(&v, vm_intern_string(L, "", 0));
        vm_push_value(L, &v);
        return;
    }
    qmString *s = b->block;
    const size_t capacity = b->capacity;
    b->block = nullptr;
    b->capacity = 0;
    if (len > capacity) len = capacity;
    const uint32_t h = hash_bytes(str_data(s), len);
    if (qmString *same = find_string(L->shared, str_data(s), len, h)) {
        vm_alloc(L, s, sizeof(qmString) + capacity + 1, 0);
        s = same;
    } else {
        // The block shrinks to the string's size, which is what freeing it will count. Should the
        // shrink fail, the larger block stays and only the count follows.
        const size_t old_size = sizeof(qmString) + capacity + 1, new_size = sizeof(qmString) + len + 1;
        if (void *smaller = vm_alloc(nullptr, s, old_size, new_size)) s = static_cast<qmString *>(smaller);
        L->shared->bytes_in_use -= old_size - new_size;
        link_string(L, s, h, len);
    }
    set_string(&v, s);
    vm_push_value(L, &v);
}

void vm_string_build_free(qmVmState *L, qmStringBuild *b) {
    if (b->block) vm_alloc(L, b->block, sizeof(qmString) + b->capacity + 1, 0);
    b->block = nullptr;
    b->capacity = 0;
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
