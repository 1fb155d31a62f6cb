// Symbol definition helpers for assembly sources.
#pragma once
#ifdef __ASSEMBLER__
#define ENTRY(name) .globl name; .type name, @function; .p2align 4; name:
#define GLOBAL(name) .globl name; name:
#define END(name) .size name, .-name
#define ENDPROC(name) .type name, @function; END(name)
#endif
