// Functions of a library opened on first use, defined under the library's own names: each forwarder is
// a jump through its slot; a slot still empty sends the call through a stub that opens the library and
// fills every slot (keeping the argument registers), then jumps on. Callers include the library's own
// headers and link no library: a start-up that calls none of the functions maps none of it.
// A library's file lists its functions in an X-macro and instantiates, in one translation unit:
//   QM_FORWARD_SLOTS(prefix, list)        the slots, prefix##name, hidden, null until the library opens
//   QM_FORWARD_FIRST_CALL(stub, resolve)  the stub of a first call, which calls `extern "C" void
//                                         resolve()`: it fills the slots or does not return
//   QM_FORWARD_FUNCTION(prefix, stub, name), once per function (through a one-argument macro)
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

// A slot and the name of the function it receives.
struct qmForwardSlot {
    const char *name;
    void **slot;
};

// One library whose functions are forwarded: opened once, by the first caller, on any thread.
struct qmForwardedLibrary {
    const char *what;   // its name in the message of a missing library
    const char *soname; // "<what> (<soname>) cannot be opened"
    const qmForwardSlot *slots;
    size_t count;
    std::once_flag once{};
    bool opened = false;              // every slot filled
    std::atomic<bool> missing{false}; // tests: the checked functions answer as without the library
};

// Opens the library (once) and fills every slot: false when it does not open or one function is
// missing (the slots found are filled all the same), or while tests pretend it is missing.
bool forward_load(qmForwardedLibrary &lib);
// The first call of a forwarder: the library opens, or the program ends as forward_missing.
void forward_resolve(qmForwardedLibrary &lib);
// Ends the program with the message of a missing library.
[[noreturn]] void forward_missing(const qmForwardedLibrary &lib);

#define QM_FORWARD_HIDDEN __attribute__((visibility("hidden")))
#define QM_FORWARD_SLOT_DEF(prefix, name) QM_FORWARD_HIDDEN void *prefix##name = nullptr;
#define QM_FORWARD_SLOT_ENTRY(prefix, name) {#name, &prefix##name},

// Entered by a call from a forwarder (so the stack is 16-byte aligned here), the stub keeps the integer
// and vector argument registers (and %rax, the vector count of a variadic call) around resolve().
#define QM_FORWARD_FIRST_CALL(stub, resolve)                                                                 \
    asm(".pushsection .text\n"                                                                               \
        ".p2align 4\n"                                                                                       \
        ".type " #stub ", @function\n" #stub ":\n"                                                           \
        "    pushq %rdi\n    pushq %rsi\n    pushq %rdx\n    pushq %rcx\n"                                   \
        "    pushq %r8\n    pushq %r9\n    pushq %rax\n"                                                     \
        "    subq $136, %rsp\n"                                                                              \
        "    movdqu %xmm0, 0(%rsp)\n    movdqu %xmm1, 16(%rsp)\n    movdqu %xmm2, 32(%rsp)\n"                \
        "    movdqu %xmm3, 48(%rsp)\n    movdqu %xmm4, 64(%rsp)\n    movdqu %xmm5, 80(%rsp)\n"               \
        "    movdqu %xmm6, 96(%rsp)\n    movdqu %xmm7, 112(%rsp)\n"                                          \
        "    call " #resolve "\n"                                                                            \
        "    movdqu 0(%rsp), %xmm0\n    movdqu 16(%rsp), %xmm1\n    movdqu 32(%rsp), %xmm2\n"                \
        "    movdqu 48(%rsp), %xmm3\n    movdqu 64(%rsp), %xmm4\n    movdqu 80(%rsp), %xmm5\n"               \
        "    movdqu 96(%rsp), %xmm6\n    movdqu 112(%rsp), %xmm7\n"                                          \
        "    addq $136, %rsp\n"                                                                              \
        "    popq %rax\n    popq %r9\n    popq %r8\n    popq %rcx\n"                                         \
        "    popq %rdx\n    popq %rsi\n    popq %rdi\n"                                                      \
        "    ret\n"                                                                                          \
        ".size " #stub ", .-" #stub "\n"                                                                     \
        ".popsection\n")

// One forwarder under the library's own name.
#define QM_FORWARD_FUNCTION(prefix, stub, name)                                                              \
    asm(".pushsection .text\n"                                                                               \
        ".globl " #name "\n"                                                                                 \
        ".type " #name ", @function\n"                                                                       \
        ".p2align 4\n" #name ":\n"                                                                           \
        "    movq " #prefix #name "(%rip), %r11\n"                                                           \
        "    testq %r11, %r11\n"                                                                             \
        "    jz 1f\n"                                                                                        \
        "    jmp *%r11\n"                                                                                    \
        "1:  call " #stub "\n"                                                                               \
        "    jmp *" #prefix #name "(%rip)\n"                                                                 \
        ".size " #name ", .-" #name "\n"                                                                     \
        ".popsection\n");
