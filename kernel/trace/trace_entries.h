// The layouts of the records the tracing core and its tracers write. User space reads them in
// binary form, so each is a wire format: little-endian, natural 32-bit alignment (8-byte values on
// 4-byte boundaries, hence the packing of the two that hold 64-bit fields after a 4-byte one).
#pragma once
#include <norvo/trace.h>

// Part of the record format: stack_entry and userstack_entry both size their arrays with it, so
// another value changes their 44 bytes and fails the checks below.
#define FTRACE_STACK_ENTRIES 8

struct ftrace_entry {
	// The header comes first in every record, so its type can be read before the rest of the
	// layout is known. It takes 8 bytes, which puts ip at 8.
	struct trace_entry ent;
	unsigned long ip;
	unsigned long parent_ip;
};

// TRACE_CTX and TRACE_WAKE share it.
struct ctx_switch_entry {
	struct trace_entry ent;
	unsigned int prev_pid;
	unsigned int next_pid;
	unsigned int next_cpu;
	// Four single bytes fill 20 to 23, so the record ends at 24 without padding.
	unsigned char prev_prio;
	unsigned char prev_state;
	unsigned char next_prio;
	unsigned char next_state;
};

// At least FTRACE_STACK_ENTRIES slots; a longer record holds exactly the captured addresses.
struct stack_entry {
	struct trace_entry ent;
	int size;
	// Starts at byte 12, so ten addresses need 12 + 10 * 4 = 52 bytes, more than sizeof gives.
	unsigned long caller[FTRACE_STACK_ENTRIES];
};

struct userstack_entry {
	struct trace_entry ent;
	unsigned int tgid;
	unsigned long caller[FTRACE_STACK_ENTRIES];
};

struct bprint_entry {
	struct trace_entry ent;
	unsigned long ip;
	// Only the address of the format is recorded, not its text; the arguments follow in buf.
	const char *fmt;
	u32 buf[];
};

struct print_entry {
	struct trace_entry ent;
	unsigned long ip;
	// Adds nothing to sizeof: the text starts at byte 12, and its length must be added when
	// reserving space.
	char buf[];
};

struct bputs_entry {
	struct trace_entry ent;
	unsigned long ip;
	const char *str;
};

struct ftrace_graph_ent_entry {
	struct trace_entry ent;
	unsigned long func;
	int depth;
};

struct __attribute__((packed, aligned(4))) ftrace_graph_ret_entry {
	struct trace_entry ent;
	unsigned long func;
	// Packing keeps this at 12; natural 8-byte alignment would move it to 16 and shift all that
	// follows.
	unsigned long long calltime;
	unsigned long long rettime;
	unsigned long overrun;
	int depth;
};

struct __attribute__((packed, aligned(4))) trace_mmiotrace_rw {
	struct trace_entry ent;
	u64 phys;
	unsigned long value;
	unsigned long pc;
	int map_id;
	unsigned char opcode;
	// The fields end at byte 30; aligned(4) pads the record to 32.
	unsigned char width;
};

struct __attribute__((packed, aligned(4))) trace_mmiotrace_map {
	struct trace_entry ent;
	u64 phys;
	unsigned long virt;
	unsigned long len;
	int map_id;
	unsigned char opcode;
};

#define TRACE_FUNC_SIZE 30
#define TRACE_FILE_SIZE 20

struct trace_branch {
	struct trace_entry ent;
	unsigned int line;
	// The extra byte leaves room for a terminator after 30 characters. With 31 bytes here, file
	// starts at 43, unaligned, which char arrays allow.
	char func[TRACE_FUNC_SIZE + 1];
	char file[TRACE_FILE_SIZE + 1];
	char correct;
};

#define TRACE_REC_CHECK(type, size) static_assert(sizeof(struct type) == (size), #type " size")
// Offsets are checked besides sizes because swapping two fields of equal width leaves the size
// unchanged.
#define TRACE_OFF_CHECK(type, field, off)                                                  \
	static_assert(__builtin_offsetof(struct type, field) == (off), #type "." #field)
TRACE_REC_CHECK(ftrace_entry, 16);
TRACE_OFF_CHECK(ftrace_entry, parent_ip, 12);
TRACE_REC_CHECK(ctx_switch_entry, 24);
TRACE_OFF_CHECK(ctx_switch_entry, next_cpu, 16);
TRACE_OFF_CHECK(ctx_switch_entry, prev_prio, 20);
TRACE_OFF_CHECK(ctx_switch_entry, next_state, 23);
TRACE_REC_CHECK(stack_entry, 44);
TRACE_OFF_CHECK(stack_entry, caller, 12);
TRACE_REC_CHECK(userstack_entry, 44);
TRACE_OFF_CHECK(userstack_entry, caller, 12);
TRACE_REC_CHECK(bprint_entry, 16);
TRACE_OFF_CHECK(bprint_entry, buf, 16);
TRACE_REC_CHECK(print_entry, 12);
TRACE_OFF_CHECK(print_entry, buf, 12);
TRACE_REC_CHECK(bputs_entry, 16);
TRACE_REC_CHECK(ftrace_graph_ent_entry, 16);
TRACE_REC_CHECK(ftrace_graph_ret_entry, 36);
TRACE_OFF_CHECK(ftrace_graph_ret_entry, calltime, 12);
TRACE_OFF_CHECK(ftrace_graph_ret_entry, rettime, 20);
TRACE_OFF_CHECK(ftrace_graph_ret_entry, overrun, 28);
TRACE_OFF_CHECK(ftrace_graph_ret_entry, depth, 32);
TRACE_REC_CHECK(trace_mmiotrace_rw, 32);
TRACE_OFF_CHECK(trace_mmiotrace_rw, value, 16);
TRACE_OFF_CHECK(trace_mmiotrace_rw, width, 29);
TRACE_REC_CHECK(trace_mmiotrace_map, 32);
TRACE_OFF_CHECK(trace_mmiotrace_map, opcode, 28);
// correct sits at 64, so 65 bytes are used and three of padding follow.
TRACE_REC_CHECK(trace_branch, 68);
TRACE_OFF_CHECK(trace_branch, func, 12);
TRACE_OFF_CHECK(trace_branch, file, 43);
TRACE_OFF_CHECK(trace_branch, correct, 64);
#undef TRACE_REC_CHECK
#undef TRACE_OFF_CHECK
