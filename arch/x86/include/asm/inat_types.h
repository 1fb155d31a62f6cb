// Scalar types of the instruction decoder. Kept apart from <norvo/types.h> so that the host's
// check of the decoder against the disassembler can build the same sources without the rest of
// the kernel's headers.
#pragma once

typedef unsigned int insn_attr_t;
typedef unsigned char insn_byte_t;
typedef signed int insn_value_t;
