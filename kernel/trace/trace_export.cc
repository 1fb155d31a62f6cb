// The tracing core's own records published as events of the system "ftrace": each has a format
// file with its fields and print format, so that a reader of the raw pipes (trace-cmd) can decode
// them, but no enable file, since only their tracers write them. Their ids are the fixed record
// types; their text output is the core's built-in one.
#include "trace_entries.h"
#include "trace_internal.h"
#include <norvo/trace_events.h>
#include <norvo/kernel.h>
#include <norvo/init.h>

namespace {

// Describes the layout of the core's own records as tables and publishes each record as an event.
// Every table row gives one field's type text, name, place, size, sign and filter kind.
// FTRACE_EXPORT ties a table to a record type and a print format, and puts a pointer to the
// resulting call into the "_ftrace_events" section. When the fields are to be defined, the class's
// define_fields callback passes its table to define_export_fields. The tables must agree byte for
// byte with the records as written, since readers decode raw data by them.
struct export_field {
	const char *type;
	const char *name;
	// Counted in bytes from the start of the record. The tables begin at 8, so the first 8 bytes
	// are not described by them.
	int offset;
	// In bytes. 0 marks a trailing array whose length differs from record to record.
	int size;
	int is_signed;
	int filter_type;
};

// The fields of one record, in its layout's order; defined when the event's directory is made.
int define_export_fields(struct ftrace_event_call *call, const struct export_field *f, int n)
{
	// Stops at the first field that is refused and returns its error; 0 means that the whole table
	// was defined.
	for (int i = 0; i < n; i++) {
		int ret = trace_define_field(call, f[i].type, f[i].name, f[i].offset, f[i].size,
					     f[i].is_signed, f[i].filter_type);
		if (ret)
			return ret;
	}
	return 0;
}

// Shorthand for a field with no special filter handling. The function table spells its rows out
// instead, because its addresses use FILTER_TRACE_FN.
#define FIELD(type, name, offset, size, sign) { type, name, offset, size, sign, FILTER_OTHER }

// An unsigned long takes 4 bytes in all these tables: ip covers 8 to 11 and parent_ip starts at
// 12.
const struct export_field function_fields[] = {
	{ "unsigned long", "ip", 8, 4, 0, FILTER_TRACE_FN },
	{ "unsigned long", "parent_ip", 12, 4, 0, FILTER_TRACE_FN },
};
// Serves both context_switch and wakeup, whose records have the same layout and differ only in
// type and in the arrow of the print format. The four single-byte fields fill 20 to 23 without
// gaps.
const struct export_field ctx_fields[] = {
	FIELD("unsigned int", "prev_pid", 8, 4, 0),    FIELD("unsigned int", "next_pid", 12, 4, 0),
	FIELD("unsigned int", "next_cpu", 16, 4, 0),   FIELD("unsigned char", "prev_prio", 20, 1, 0),
	FIELD("unsigned char", "prev_state", 21, 1, 0), FIELD("unsigned char", "next_prio", 22, 1, 0),
	FIELD("unsigned char", "next_state", 23, 1, 0),
};
// caller has size 0 because the depth varies; the size field in front of it belongs to the same
// record. The print format still names slots 0 to 7.
const struct export_field kernel_stack_fields[] = {
	FIELD("int", "size", 8, 4, 1),
	FIELD("unsigned long", "caller", 12, 0, 0),
};
// Unlike the kernel stack this array is fixed: 8 slots of 4 bytes make the 32 given here.
const struct export_field user_stack_fields[] = {
	FIELD("unsigned int", "tgid", 8, 4, 0),
	FIELD("unsigned long[8]", "caller", 12, 32, 0),
};
// Holds a pointer to the format and the raw arguments in buf, not finished text. The arguments
// vary in length, hence size 0.
const struct export_field bprint_fields[] = {
	FIELD("unsigned long", "ip", 8, 4, 0),
	FIELD("const char *", "fmt", 12, 4, 0),
	FIELD("u32", "buf", 16, 0, 0),
};
// Here buf is the finished text itself, running from byte 12 to the end of the record.
const struct export_field print_fields[] = {
	FIELD("unsigned long", "ip", 8, 4, 0),
	FIELD("char", "buf", 12, 0, 1),
};
// Only the address of the string is recorded, so str has the fixed size of a pointer, 4 bytes.
const struct export_field bputs_fields[] = {
	FIELD("unsigned long", "ip", 8, 4, 0),
	FIELD("const char *", "str", 12, 4, 0),
};
const struct export_field funcgraph_entry_fields[] = {
	FIELD("unsigned long", "func", 8, 4, 0),
	FIELD("int", "depth", 12, 4, 1),
};
// The 8-byte times lie at 12 and 20, which are not multiples of 8, so the layout has no padding:
// 12 + 8 = 20, 20 + 8 = 28, 28 + 4 = 32. Aligning the fields here would make readers decode the
// wrong bytes.
const struct export_field funcgraph_exit_fields[] = {
	FIELD("unsigned long", "func", 8, 4, 0),
	FIELD("unsigned long long", "calltime", 12, 8, 0),
	FIELD("unsigned long long", "rettime", 20, 8, 0),
	FIELD("unsigned long", "overrun", 28, 4, 0),
	FIELD("int", "depth", 32, 4, 1),
};
// phys is 8 bytes wide although unsigned long is 4, so value starts at 16. The print format casts
// phys to unsigned long.
const struct export_field mmiotrace_rw_fields[] = {
	FIELD("resource_size_t", "phys", 8, 8, 0),  FIELD("unsigned long", "value", 16, 4, 0),
	FIELD("unsigned long", "pc", 20, 4, 0),     FIELD("int", "map_id", 24, 4, 1),
	FIELD("unsigned char", "opcode", 28, 1, 0), FIELD("unsigned char", "width", 29, 1, 0),
};
// Follows the read/write record up to map_id, with virt and len in place of value and pc, and has
// no width after opcode.
const struct export_field mmiotrace_map_fields[] = {
	FIELD("resource_size_t", "phys", 8, 8, 0), FIELD("unsigned long", "virt", 16, 4, 0),
	FIELD("unsigned long", "len", 20, 4, 0),   FIELD("int", "map_id", 24, 4, 1),
	FIELD("unsigned char", "opcode", 28, 1, 0),
};
// The sizes include the terminating NUL: func takes 31 bytes from 12, so file starts at 43, and
// its 21 bytes end where correct begins, at 64. Changing either length moves all that follows.
const struct export_field branch_fields[] = {
	FIELD("unsigned int", "line", 8, 4, 0),
	FIELD("char[30+1]", "func", 12, 31, 1),
	FIELD("char[20+1]", "file", 43, 21, 1),
	FIELD("char", "correct", 64, 1, 1),
};

} // namespace

// The stack records' print format: their first eight slots.
#define STACK_PRINT_FMT                                                                              \
	"\"\\t=> (\" \"%08lx\" \")\\n\\t=> (\" \"%08lx\" \")\\n\\t=> (\" \"%08lx\" \")\\n\" "             \
	"\"\\t=> (\" \"%08lx\" \")\\n\\t=> (\" \"%08lx\" \")\\n\\t=> (\" \"%08lx\" \")\\n\" "             \
	"\"\\t=> (\" \"%08lx\" \")\\n\\t=> (\" \"%08lx\" \")\\n\", REC->caller[0], REC->caller[1], "      \
	"REC->caller[2], REC->caller[3], REC->caller[4], REC->caller[5], REC->caller[6], "       \
	"REC->caller[7]"

// One published record: its class (system "ftrace" and the field definition) and its call, whose
// id is the record type and which has no enable file.
#define FTRACE_EXPORT(ev, rtype, flist, fmt)                                                     \
	static int ftrace_define_fields_##ev(struct ftrace_event_call *call)                     \
	{                                                                                         \
		return define_export_fields(call, flist, (int)ARRAY_SIZE(flist));                \
	}                                                                                         \
	static char print_fmt_##ev[] = fmt;                                                     \
	static struct ftrace_event_class __used event_class_ftrace_##ev = {                     \
		.system = "ftrace",                                                               \
		.probe = nullptr,                                                                 \
		.perf_probe = nullptr,                                                            \
		.reg = nullptr,                                                                   \
		.define_fields = ftrace_define_fields_##ev,                                     \
		.get_fields = nullptr,                                                            \
		.fields = LIST_HEAD_INIT(event_class_ftrace_##ev.fields),                       \
		.raw_init = nullptr,                                                              \
	};                                                                                        \
	struct ftrace_event_call __used __aligned(4) event_##ev = {                             \
		.list = {},                                                                       \
		.class_ = &event_class_ftrace_##ev,                                             \
		.name = (char *)#ev,                                                            \
		.event = { .node = {}, .list = {}, .type = rtype, .funcs = nullptr },             \
		.print_fmt = print_fmt_##ev,                                                    \
		.flags = TRACE_EVENT_FL_IGNORE_ENABLE,                                            \
	};                                                                                        \
	static struct ftrace_event_call *const __event_##ev __used __aligned(4)                \
		__section("_ftrace_events") = &event_##ev;

extern "C" {
// Each use defines an event_ object, here event_function, with external linkage, while its class,
// print format and section pointer are static. The last argument is text for readers of the format
// file: the inner quotes and the REC-> expressions are part of the string and are not evaluated
// here. funcs stays null, as the core prints these records itself.
FTRACE_EXPORT(function, TRACE_FN, function_fields, "\" %lx <-- %lx\", REC->ip, REC->parent_ip")
FTRACE_EXPORT(funcgraph_entry, TRACE_GRAPH_ENT, funcgraph_entry_fields,
	      "\"--> %lx (%d)\", REC->func, REC->depth")
FTRACE_EXPORT(funcgraph_exit, TRACE_GRAPH_RET, funcgraph_exit_fields,
	      "\"<-- %lx (%d) (start: %llx  end: %llx) over: %d\", REC->func, REC->depth, "
	      "REC->calltime, REC->rettime, REC->overrun")
FTRACE_EXPORT(context_switch, TRACE_CTX, ctx_fields,
	      "\"%u:%u:%u  ==> %u:%u:%u [%03u]\", REC->prev_pid, REC->prev_prio, REC->prev_state, "
	      "REC->next_pid, REC->next_prio, REC->next_state, REC->next_cpu")
FTRACE_EXPORT(wakeup, TRACE_WAKE, ctx_fields,
	      "\"%u:%u:%u  ==+ %u:%u:%u [%03u]\", REC->prev_pid, REC->prev_prio, REC->prev_state, "
	      "REC->next_pid, REC->next_prio, REC->next_state, REC->next_cpu")
FTRACE_EXPORT(kernel_stack, TRACE_STACK, kernel_stack_fields, STACK_PRINT_FMT)
FTRACE_EXPORT(user_stack, TRACE_USER_STACK, user_stack_fields, STACK_PRINT_FMT)
FTRACE_EXPORT(bprint, TRACE_BPRINT, bprint_fields, "\"%ps: %s\", (void *)REC->ip, REC->fmt")
FTRACE_EXPORT(print, TRACE_PRINT, print_fields, "\"%ps: %s\", (void *)REC->ip, REC->buf")
FTRACE_EXPORT(bputs, TRACE_BPUTS, bputs_fields, "\"%ps: %s\", (void *)REC->ip, REC->str")
FTRACE_EXPORT(mmiotrace_rw, TRACE_MMIO_RW, mmiotrace_rw_fields,
	      "\"%lx %lx %lx %d %x %x\", (unsigned long)REC->phys, REC->value, REC->pc, "
	      "REC->map_id, REC->opcode, REC->width")
FTRACE_EXPORT(mmiotrace_map, TRACE_MMIO_MAP, mmiotrace_map_fields,
	      "\"%lx %lx %lx %d %x\", (unsigned long)REC->phys, REC->virt, REC->len, REC->map_id, "
	      "REC->opcode")
FTRACE_EXPORT(branch, TRACE_BRANCH, branch_fields,
	      "\"%u:%s:%s (%u)\", REC->line, REC->func, REC->file, REC->correct")

int ftrace_event_is_function(struct ftrace_event_call *call)
{
	// Compares the address and not the name, so another event that happens to be called "function"
	// is not taken for this one.
	return call == &event_function;
}
}
