// FreeType's functions as forwarders into libfreetype.so.6, opened by the first call. Each forwarder is
// a jump through its slot; a slot still empty sends the call through a stub that opens the library and
// fills every slot (keeping the argument registers), then jumps on. FT_Init_FreeType, with which every
// use begins, checks first and answers an error when the library cannot be opened; a forwarder reached
// without it (the pure helpers) ends the program with a message when the library is missing.
#include "native/ftapi.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "native/lazy_lib.h"

#define QM_FT_HIDDEN __attribute__((visibility("hidden")))

extern "C" {
#define QM_FT_SLOT(name) QM_FT_HIDDEN void *qm_ft_slot_##name = nullptr;
QM_FT_FUNCTIONS(QM_FT_SLOT)
#undef QM_FT_SLOT
QM_FT_HIDDEN void qm_ft_resolve();
}

namespace {

void *g_init = nullptr; // FT_Init_FreeType of the library
std::atomic<bool> g_missing{false};

bool load_once() {
    static const bool loaded = [] {
        void *h = lazy_open("libfreetype.so.6");
        if (!h) return false;
        bool ok = lazy_symbol(h, "FT_Init_FreeType", &g_init);
#define QM_FT_FILL(name) ok = lazy_symbol(h, #name, &qm_ft_slot_##name) && ok;
        QM_FT_FUNCTIONS(QM_FT_FILL)
#undef QM_FT_FILL
        return ok;
    }();
    return loaded;
}

} // namespace

bool ft_load() {
    return load_once() && !g_missing.load(std::memory_order_relaxed);
}

void ft_pretend_missing(bool missing) {
    g_missing = missing;
}

extern "C" void qm_ft_resolve() {
    if (load_once()) return;
    std::fputs("FreeType (libfreetype.so.6) cannot be opened\n", stderr);
    std::abort();
}

extern "C" FT_Error FT_Init_FreeType(FT_Library *library) {
    if (!ft_load()) {
        if (library) *library = nullptr;
        return FT_Err_Cannot_Open_Resource;
    }
    return reinterpret_cast<FT_Error (*)(FT_Library *)>(g_init)(library);
}

// The stub of a first call: entered by a call from a forwarder (so the stack is 16-byte aligned here),
// it keeps the integer and vector argument registers (and %rax, the vector count of a variadic call).
asm(".pushsection .text\n"
    ".p2align 4\n"
    ".type qm_ft_first_call, @function\n"
    "qm_ft_first_call:\n"
    "    pushq %rdi\n    pushq %rsi\n    pushq %rdx\n    pushq %rcx\n"
    "    pushq %r8\n    pushq %r9\n    pushq %rax\n"
    "    subq $136, %rsp\n"
    "    movdqu %xmm0, 0(%rsp)\n    movdqu %xmm1, 16(%rsp)\n    movdqu %xmm2, 32(%rsp)\n"
    "    movdqu %xmm3, 48(%rsp)\n    movdqu %xmm4, 64(%rsp)\n    movdqu %xmm5, 80(%rsp)\n"
    "    movdqu %xmm6, 96(%rsp)\n    movdqu %xmm7, 112(%rsp)\n"
    "    call qm_ft_resolve\n"
    "    movdqu 0(%rsp), %xmm0\n    movdqu 16(%rsp), %xmm1\n    movdqu 32(%rsp), %xmm2\n"
    "    movdqu 48(%rsp), %xmm3\n    movdqu 64(%rsp), %xmm4\n    movdqu 80(%rsp), %xmm5\n"
    "    movdqu 96(%rsp), %xmm6\n    movdqu 112(%rsp), %xmm7\n"
    "    addq $136, %rsp\n"
    "    popq %rax\n    popq %r9\n    popq %r8\n    popq %rcx\n"
    "    popq %rdx\n    popq %rsi\n    popq %rdi\n"
    "    ret\n"
    ".size qm_ft_first_call, .-qm_ft_first_call\n"
    ".popsection\n");

// One forwarder per function, under FreeType's own name.
#define QM_FT_FORWARDER(name)                                                                                \
    asm(".pushsection .text\n"                                                                               \
        ".globl " #name "\n"                                                                                 \
        ".type " #name ", @function\n"                                                                       \
        ".p2align 4\n" #name ":\n"                                                                           \
        "    movq qm_ft_slot_" #name "(%rip), %r11\n"                                                        \
        "    testq %r11, %r11\n"                                                                             \
        "    jz 1f\n"                                                                                        \
        "    jmp *%r11\n"                                                                                    \
        "1:  call qm_ft_first_call\n"                                                                        \
        "    jmp *qm_ft_slot_" #name "(%rip)\n"                                                              \
        ".size " #name ", .-" #name "\n"                                                                     \
        ".popsection\n");
QM_FT_FUNCTIONS(QM_FT_FORWARDER)
#undef QM_FT_FORWARDER
