// The bounds of the image's sections, as the linker script places them. Declared here once: a
// file that needs one includes this header instead of declaring it. They are addresses, not
// objects; only their addresses may be used.
#pragma once

#ifndef __ASSEMBLER__
extern "C" {
// Text: [_text, _etext), of which [_stext, _etext) is the ordinary code.
extern char _text[], _stext[], _etext[];
// Read-only data, after the text.
extern char __start_rodata[], __end_rodata[];
// The ELF notes of the image (its build ID), within the read-only data.
extern char __start_notes[], __stop_notes[];
// The linked copy of the per-CPU section: the template of every CPU's copy, and the copy that
// fs at base 0 reaches before the per-CPU areas exist.
extern char __per_cpu_load[], __per_cpu_start[], __per_cpu_end[];
// Writable data.
extern char _sdata[], _edata[];
// Start-up code and data, freed as one range; [_sinittext, _einittext) is its code.
extern char __init_begin[], __init_end[];
extern char _sinittext[], _einittext[];
// Zeroed data, then the early allocation area that extend_brk hands out, then the end.
extern char __bss_start[], __bss_stop[];
extern char __brk_base[], __brk_limit[];
extern char _end[];
}
#endif
