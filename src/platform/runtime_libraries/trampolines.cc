// The functions of the libraries loaded at run time, defined by the binary
// itself. Each is a jump through its own slot; a slot holds the lazy entry
// until its library's load fills it with the address dlsym found. A jump
// leaves every argument register and the stack as the caller set them, so
// that variadic functions (wl_proxy_marshal_flags, g_variant_new, ...) pass
// through unchanged, with no list of argument types to keep. The symbols are
// hidden: the libraries, once loaded, never see the binary's copies.
//
// Per library, all in one assembler block so that its slots are contiguous:
// vesk_rt_slots_<tag> .. vesk_rt_slots_<tag>_end (one pointer per function,
// in the order of its list), then the functions.

#include "platform/runtime_libraries/gio_functions.h"
#include "platform/runtime_libraries/pipewire_functions.h"
#include "platform/runtime_libraries/wayland_client_functions.h"

#define VESK_RT_SLOT(name) "vesk_rt_slot_" #name ":\n .quad vesk_rt_lazy_entry\n"

#if defined(__x86_64__)

// %r11 is neither an argument nor preserved across calls: it carries the
// slot's address to the lazy entry.
#define VESK_RT_FUNCTION(name) \
  ".globl " #name              \
  "\n"                         \
  ".hidden " #name             \
  "\n"                         \
  ".type " #name               \
  ", %function\n"              \
  ".balign 16\n" #name         \
  ":\n"                        \
  " endbr64\n"                 \
  " lea vesk_rt_slot_" #name   \
  "(%rip), %r11\n"             \
  " jmp *(%r11)\n"             \
  ".size " #name ", .-" #name "\n"

// Keeps the argument registers (integers, vector registers, %al's count of
// vector arguments) across the load, then jumps through the filled slot.
// Entered with %rsp 8 past a 16-byte boundary, as any function.
asm(".pushsection .text\n"
    ".globl vesk_rt_lazy_entry\n"
    ".hidden vesk_rt_lazy_entry\n"
    ".type vesk_rt_lazy_entry, %function\n"
    ".balign 16\n"
    "vesk_rt_lazy_entry:\n"
    " endbr64\n"
    " push %rbp\n"
    " mov %rsp, %rbp\n"
    " push %rdi\n push %rsi\n push %rdx\n push %rcx\n push %r8\n push %r9\n push %rax\n push %r11\n"
    " sub $128, %rsp\n"
    " movdqu %xmm0, 0(%rsp)\n movdqu %xmm1, 16(%rsp)\n movdqu %xmm2, 32(%rsp)\n movdqu %xmm3, 48(%rsp)\n"
    " movdqu %xmm4, 64(%rsp)\n movdqu %xmm5, 80(%rsp)\n movdqu %xmm6, 96(%rsp)\n movdqu %xmm7, 112(%rsp)\n"
    " mov %r11, %rdi\n"
    " call vesk_rt_resolve\n"
    " movdqu 0(%rsp), %xmm0\n movdqu 16(%rsp), %xmm1\n movdqu 32(%rsp), %xmm2\n movdqu 48(%rsp), %xmm3\n"
    " movdqu 64(%rsp), %xmm4\n movdqu 80(%rsp), %xmm5\n movdqu 96(%rsp), %xmm6\n movdqu 112(%rsp), %xmm7\n"
    " add $128, %rsp\n"
    " pop %r11\n pop %rax\n pop %r9\n pop %r8\n pop %rcx\n pop %rdx\n pop %rsi\n pop %rdi\n"
    " pop %rbp\n"
    " jmp *(%r11)\n"
    ".size vesk_rt_lazy_entry, .-vesk_rt_lazy_entry\n"
    ".popsection\n");

#elif defined(__aarch64__)

// x16 (IP0) carries the slot's address to the lazy entry; "hint #34" is
// BTI C, a no-op where branch protection is off.
#define VESK_RT_FUNCTION(name)               \
  ".globl " #name                            \
  "\n"                                       \
  ".hidden " #name                           \
  "\n"                                       \
  ".type " #name                             \
  ", %function\n"                            \
  ".balign 16\n" #name                       \
  ":\n"                                      \
  " hint #34\n"                              \
  " adrp x16, vesk_rt_slot_" #name           \
  "\n"                                       \
  " add x16, x16, :lo12:vesk_rt_slot_" #name \
  "\n"                                       \
  " ldr x17, [x16]\n"                        \
  " br x17\n"                                \
  ".size " #name ", .-" #name "\n"

// Keeps x0-x8 and q0-q7 (the argument registers) across the load.
asm(".pushsection .text\n"
    ".globl vesk_rt_lazy_entry\n"
    ".hidden vesk_rt_lazy_entry\n"
    ".type vesk_rt_lazy_entry, %function\n"
    ".balign 16\n"
    "vesk_rt_lazy_entry:\n"
    " hint #34\n"
    " stp x29, x30, [sp, #-16]!\n"
    " mov x29, sp\n"
    " sub sp, sp, #208\n"
    " stp x0, x1, [sp, #0]\n stp x2, x3, [sp, #16]\n stp x4, x5, [sp, #32]\n stp x6, x7, [sp, #48]\n"
    " stp x8, x16, [sp, #64]\n"
    " stp q0, q1, [sp, #80]\n stp q2, q3, [sp, #112]\n stp q4, q5, [sp, #144]\n stp q6, q7, [sp, #176]\n"
    " mov x0, x16\n"
    " bl vesk_rt_resolve\n"
    " ldp x0, x1, [sp, #0]\n ldp x2, x3, [sp, #16]\n ldp x4, x5, [sp, #32]\n ldp x6, x7, [sp, #48]\n"
    " ldp x8, x16, [sp, #64]\n"
    " ldp q0, q1, [sp, #80]\n ldp q2, q3, [sp, #112]\n ldp q4, q5, [sp, #144]\n ldp q6, q7, [sp, #176]\n"
    " add sp, sp, #208\n"
    " ldp x29, x30, [sp], #16\n"
    " ldr x17, [x16]\n"
    " br x17\n"
    ".size vesk_rt_lazy_entry, .-vesk_rt_lazy_entry\n"
    ".popsection\n");

#else
#error "the run-time loaded libraries have trampolines for x86-64 and AArch64 only"
#endif

#define VESK_RT_LIBRARY(tag, slots, functions)                     \
  asm(".pushsection .data\n"                                       \
      ".balign 8\n"                                                \
      ".globl vesk_rt_slots_" tag                                  \
      "\n"                                                         \
      ".hidden vesk_rt_slots_" tag                                 \
      "\n"                                                         \
      "vesk_rt_slots_" tag ":\n" slots ".globl vesk_rt_slots_" tag \
      "_end\n"                                                     \
      ".hidden vesk_rt_slots_" tag                                 \
      "_end\n"                                                     \
      "vesk_rt_slots_" tag                                         \
      "_end:\n"                                                    \
      ".popsection\n"                                              \
      ".pushsection .text\n" functions ".popsection\n")

VESK_RT_LIBRARY("wayland", VESK_WAYLAND_CLIENT_FUNCTIONS(VESK_RT_SLOT),
                VESK_WAYLAND_CLIENT_FUNCTIONS(VESK_RT_FUNCTION));
VESK_RT_LIBRARY("pipewire", VESK_PIPEWIRE_FUNCTIONS(VESK_RT_SLOT), VESK_PIPEWIRE_FUNCTIONS(VESK_RT_FUNCTION));
VESK_RT_LIBRARY("gio", VESK_GIO_FUNCTIONS(VESK_RT_SLOT), VESK_GIO_FUNCTIONS(VESK_RT_FUNCTION));
