// The family each event definition yields, read once per kind by <trace/define_trace.h>:
//   per class C: struct ftrace_raw_C (the record), struct ftrace_data_offsets_C (the location
//   words of its variable-length fields), ftrace_raw_event_C (the recording probe),
//   ftrace_raw_output_C (the text output), ftrace_define_fields_C (the field declaration),
//   ftrace_event_type_funcs_C, print_fmt_C and event_class_C;
//   per event E: event_E (the call) and __event_E, its slot in the event table.
// The probes run wherever the tracepoint fires: they take no lock and allocate nothing.
//
// Record fields: __field(type, item), __field_ext(type, item, filter_type), __array(type, item,
// len), __dynamic_array(type, item, len) and __string(item, src); a variable-length field is a
// 32-bit word in the record, its data's length in the high half and its offset from the start of
// the record in the low half. In TP_fast_assign and TP_printk the record is __entry; __get_str,
// __get_dynamic_array, __print_flags and __print_symbolic read it.
#include <norvo/trace_events.h>
#include <norvo/trace.h>
#include <norvo/trace_seq.h>
#include <norvo/string.h>
#include <norvo/compiler.h>

#ifndef __TRACE_EVENT_GEN_ONCE
#define __TRACE_EVENT_GEN_ONCE
template <typename T> struct __trace_field_signed {
	static constexpr int value = (T)-1 < (T)1;
};
template <typename T> struct __trace_field_signed<T *> {
	static constexpr int value = 0;
};
#define __trace_stringify_1(...) #__VA_ARGS__
#define __trace_stringify(...) __trace_stringify_1(__VA_ARGS__)
#define __TRACE_SYSTEM_STR1(s) __trace_system_##s
#define __TRACE_SYSTEM_STR(s) __TRACE_SYSTEM_STR1(s)
#endif

#undef TRACE_SYSTEM_STRING
#define TRACE_SYSTEM_STRING __TRACE_SYSTEM_STR(TRACE_SYSTEM)

#undef TRACE_EVENT
#define TRACE_EVENT(name, proto, args, tstruct, assign, print)                              \
	DECLARE_EVENT_CLASS(name, PARAMS(proto), PARAMS(args), PARAMS(tstruct),              \
			    PARAMS(assign), PARAMS(print))                                   \
	DEFINE_EVENT(name, name, PARAMS(proto), PARAMS(args))

// An event of a class with a text output of its own: a DEFINE_EVENT everywhere but in the
// output and in the call.
#undef DEFINE_EVENT_PRINT
#define DEFINE_EVENT_PRINT(template, name, proto, args, print)                              \
	DEFINE_EVENT(template, name, PARAMS(proto), PARAMS(args))

#undef TRACE_EVENT_FN
#define TRACE_EVENT_FN(name, proto, args, tstruct, assign, print, reg, unreg)              \
	TRACE_EVENT(name, PARAMS(proto), PARAMS(args), PARAMS(tstruct), PARAMS(assign),      \
		    PARAMS(print))

#undef TP_STRUCT__entry
#define TP_STRUCT__entry(...) __VA_ARGS__
#undef TP_fast_assign
#define TP_fast_assign(...) __VA_ARGS__

// ---- the system's name and the enum names of its print formats

#undef __field
#define __field(type, item)
#undef __field_ext
#define __field_ext(type, item, filter_type)
#undef __array
#define __array(type, item, len)
#undef __dynamic_array
#define __dynamic_array(type, item, len)
#undef __string
#define __string(item, src)
#undef TP_printk
#define TP_printk(fmt, ...)
#undef DECLARE_EVENT_CLASS
#define DECLARE_EVENT_CLASS(call, proto, args, tstruct, assign, print)
#undef DEFINE_EVENT
#define DEFINE_EVENT(template, name, proto, args)
#undef TRACE_DEFINE_ENUM
#define TRACE_DEFINE_ENUM(a)                                                                 \
	static struct trace_enum_map __trace_enum_map_##a = { TRACE_SYSTEM_STRING, #a,       \
							      (unsigned long)(a) };          \
	static struct trace_enum_map *const __trace_enum_map_ptr_##a __used __aligned(4)     \
		__section("_ftrace_enum_map") = &__trace_enum_map_##a;

static const char TRACE_SYSTEM_STRING[] __used = __stringify(TRACE_SYSTEM);

#include TRACE_INCLUDE(TRACE_INCLUDE_FILE)

#undef TRACE_DEFINE_ENUM
#define TRACE_DEFINE_ENUM(a)

// ---- the record layouts

#undef __field
#define __field(type, item) type item;
#undef __field_ext
#define __field_ext(type, item, filter_type) type item;
#undef __array
#define __array(type, item, len) type item[len];
#undef __dynamic_array
#define __dynamic_array(type, item, len) u32 __data_loc_##item;
#undef __string
#define __string(item, src) __dynamic_array(char, item, -1)
#undef DECLARE_EVENT_CLASS
#define DECLARE_EVENT_CLASS(call, proto, args, tstruct, assign, print)                      \
	struct ftrace_raw_##call {                                                           \
		struct trace_entry ent;                                                      \
		tstruct char __data[0];                                                      \
	};

#include TRACE_INCLUDE(TRACE_INCLUDE_FILE)

// ---- the location words of the variable-length fields

#undef __field
#define __field(type, item)
#undef __field_ext
#define __field_ext(type, item, filter_type)
#undef __array
#define __array(type, item, len)
#undef __dynamic_array
#define __dynamic_array(type, item, len) u32 item;
#undef DECLARE_EVENT_CLASS
#define DECLARE_EVENT_CLASS(call, proto, args, tstruct, assign, print)                      \
	struct ftrace_data_offsets_##call {                                                  \
		tstruct                                                                      \
	};

#include TRACE_INCLUDE(TRACE_INCLUDE_FILE)

// ---- the size of the variable-length area, from the tracepoint's arguments

// Most classes have no variable-length field and use none of the arguments here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

#undef __dynamic_array
#define __dynamic_array(type, item, len)                                                     \
	__item_length = (len) * sizeof(type);                                                \
	__data_offsets->item = __data_size + __builtin_offsetof(__rec_t, __data);            \
	__data_offsets->item |= __item_length << 16;                                         \
	__data_size += __item_length;
#undef __string
#define __string(item, src)                                                                  \
	__dynamic_array(char, item, strlen((src) ? (const char *)(src) : "(null)") + 1)
#undef DECLARE_EVENT_CLASS
#define DECLARE_EVENT_CLASS(call, proto, args, tstruct, assign, print)                      \
	static inline int ftrace_get_offsets_##call(                                         \
		struct ftrace_data_offsets_##call __maybe_unused *__data_offsets, proto)     \
	{                                                                                    \
		typedef struct ftrace_raw_##call __rec_t __maybe_unused;                                    \
		int __data_size = 0;                                                         \
		unsigned int __maybe_unused __item_length;                                   \
		tstruct return __data_size;                                                  \
	}

#include TRACE_INCLUDE(TRACE_INCLUDE_FILE)

#pragma GCC diagnostic pop

// ---- the field declarations

#undef __field_ext
#define __field_ext(type, item, filter_type)                                                 \
	ret = trace_define_field(event_call, #type, #item, __builtin_offsetof(__rec_t, item), \
				 sizeof(((__rec_t *)0)->item), __trace_field_signed<type>::value, \
				 filter_type);                                               \
	if (ret)                                                                             \
		return ret;
#undef __field
#define __field(type, item) __field_ext(type, item, FILTER_OTHER)
#undef __array
#define __array(type, item, len)                                                             \
	ret = trace_define_field(event_call, #type "[" __stringify(len) "]", #item,          \
				 __builtin_offsetof(__rec_t, item),                          \
				 sizeof(((__rec_t *)0)->item), __trace_field_signed<type>::value, \
				 FILTER_OTHER);                                              \
	if (ret)                                                                             \
		return ret;
#undef __dynamic_array
#define __dynamic_array(type, item, len)                                                     \
	ret = trace_define_field(event_call, "__data_loc " #type "[]", #item,                \
				 __builtin_offsetof(__rec_t, __data_loc_##item),             \
				 sizeof(((__rec_t *)0)->__data_loc_##item),                  \
				 __trace_field_signed<type>::value, FILTER_OTHER);          \
	if (ret)                                                                             \
		return ret;
#undef __string
#define __string(item, src) __dynamic_array(char, item, -1)
#undef DECLARE_EVENT_CLASS
#define DECLARE_EVENT_CLASS(call, proto, args, tstruct, assign, print)                      \
	static int ftrace_define_fields_##call(struct ftrace_event_call __maybe_unused *event_call) \
	{                                                                                    \
		typedef struct ftrace_raw_##call __rec_t __maybe_unused;                                    \
		int ret = 0;                                                                 \
		tstruct return ret;                                                          \
	}

#include TRACE_INCLUDE(TRACE_INCLUDE_FILE)

// ---- the text output

#undef __field
#define __field(type, item)
#undef __field_ext
#define __field_ext(type, item, filter_type)
#undef __array
#define __array(type, item, len)
#undef __dynamic_array
#define __dynamic_array(type, item, len)
#undef __string
#define __string(item, src)

#undef __entry
#define __entry field
#undef __get_dynamic_array
#define __get_dynamic_array(field)                                                           \
	((void *)((char *)__entry + (__entry->__data_loc_##field & 0xffff)))
#undef __get_dynamic_array_len
#define __get_dynamic_array_len(field) ((__entry->__data_loc_##field >> 16) & 0xffff)
#undef __get_str
#define __get_str(field) ((char *)__get_dynamic_array(field))
#undef __print_flags
#define __print_flags(flag, delim, ...)                                                      \
	({                                                                                   \
		static const struct trace_print_flags __flags[] = { __VA_ARGS__,             \
								   { 0, nullptr } };         \
		ftrace_print_flags_seq(p, delim, flag, __flags);                             \
	})
#undef __print_symbolic
#define __print_symbolic(value, ...)                                                         \
	({                                                                                   \
		static const struct trace_print_flags __symbols[] = { __VA_ARGS__,           \
								     { 0, nullptr } };       \
		ftrace_print_symbols_seq(p, value, __symbols);                               \
	})
#undef TP_printk
#define TP_printk(fmt, ...) fmt "\n" __VA_OPT__(, ) __VA_ARGS__
// The output of call's records, laid out as template's.
#undef __TRACE_EVENT_OUTPUT
#define __TRACE_EVENT_OUTPUT(call, template, print)                                         \
	static enum print_line_t ftrace_raw_output_##call(                                   \
		struct trace_iterator *iter, int, struct trace_event *trace_event)           \
	{                                                                                    \
		struct trace_seq *s = &iter->seq;                                            \
		struct trace_seq __maybe_unused *p = &iter->tmp_seq;                         \
		struct ftrace_raw_##template __maybe_unused *field =                         \
			(struct ftrace_raw_##template *)iter->ent;                           \
		int ret = ftrace_raw_output_prep(iter, trace_event);                         \
		if (ret != TRACE_TYPE_HANDLED)                                               \
			return (enum print_line_t)ret;                                       \
		trace_seq_printf(s, print);                                                  \
		return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE                 \
						   : TRACE_TYPE_HANDLED;                     \
	}                                                                                    \
	static struct trace_event_functions ftrace_event_type_funcs_##call = {               \
		.trace = ftrace_raw_output_##call,                                           \
	};
#undef DECLARE_EVENT_CLASS
#define DECLARE_EVENT_CLASS(call, proto, args, tstruct, assign, print)                      \
	__TRACE_EVENT_OUTPUT(call, call, PARAMS(print))

#undef DEFINE_EVENT_PRINT
#define DEFINE_EVENT_PRINT(template, call, proto, args, print)                              \
	__TRACE_EVENT_OUTPUT(call, template, PARAMS(print))

#include TRACE_INCLUDE(TRACE_INCLUDE_FILE)

#undef DEFINE_EVENT_PRINT
#define DEFINE_EVENT_PRINT(template, name, proto, args, print)                              \
	DEFINE_EVENT(template, name, PARAMS(proto), PARAMS(args))

// ---- the recording probe

#undef __entry
#define __entry entry
#undef __dynamic_array
#define __dynamic_array(type, item, len) __entry->__data_loc_##item = __data_offsets.item;
#undef __string
#define __string(item, src) __dynamic_array(char, item, -1)
#undef __assign_str
#define __assign_str(dst, src) strcpy(__get_str(dst), (src) ? (const char *)(src) : "(null)");
#undef DECLARE_EVENT_CLASS
#define DECLARE_EVENT_CLASS(call, proto, args, tstruct, assign, print)                      \
	static void ftrace_raw_event_##call(void *__data, proto)                             \
	{                                                                                    \
		auto *ftrace_file = (struct ftrace_event_file *)__data;                      \
		struct ftrace_data_offsets_##call __maybe_unused __data_offsets;             \
		struct ftrace_event_buffer fbuffer;                                          \
		struct ftrace_raw_##call *entry;                                             \
		int __data_size;                                                             \
		if (ftrace_trigger_soft_disabled(ftrace_file))                               \
			return;                                                              \
		__data_size = ftrace_get_offsets_##call(&__data_offsets, args);              \
		entry = (struct ftrace_raw_##call *)ftrace_event_buffer_reserve(             \
			&fbuffer, ftrace_file, sizeof(*entry) + __data_size);                \
		if (!entry)                                                                  \
			return;                                                              \
		tstruct {                                                                    \
			assign;                                                              \
		}                                                                            \
		ftrace_event_buffer_commit(&fbuffer);                                        \
	}

#include TRACE_INCLUDE(TRACE_INCLUDE_FILE)

// ---- the print format text, the class and the calls

#undef __entry
#define __entry REC
#undef __print_flags
#undef __print_symbolic
#undef __get_dynamic_array
#undef __get_dynamic_array_len
#undef __get_str
#undef TP_printk
#define TP_printk(fmt, ...) "\"" fmt "\"" __VA_OPT__(", " __trace_stringify(__VA_ARGS__))
#undef DECLARE_EVENT_CLASS
#define DECLARE_EVENT_CLASS(call, proto, args, tstruct, assign, print)                      \
	static char print_fmt_##call[] = print;                                              \
	static struct ftrace_event_class __used event_class_##call = {                       \
		.system = TRACE_SYSTEM_STRING,                                               \
		.probe = (void *)ftrace_raw_event_##call,                                    \
		.perf_probe = nullptr,                                                       \
		.reg = ftrace_event_reg,                                                     \
		.define_fields = ftrace_define_fields_##call,                                \
		.get_fields = nullptr,                                                       \
		.fields = LIST_HEAD_INIT(event_class_##call.fields),                         \
		.raw_init = trace_event_raw_init,                                            \
	};
// The call of class template, printed by the output and the format of printer.
#undef __TRACE_EVENT_CALL
#define __TRACE_EVENT_CALL(template, call, printer)                                         \
	static struct ftrace_event_call __used __aligned(4) event_##call = {                 \
		.list = {},                                                                  \
		.class_ = &event_class_##template,                                           \
		.tp = &__tracepoint_##call,                                                  \
		.event = { .funcs = &ftrace_event_type_funcs_##printer },                    \
		.print_fmt = print_fmt_##printer,                                            \
		.flags = TRACE_EVENT_FL_TRACEPOINT,                                          \
	};                                                                                   \
	static struct ftrace_event_call *const __event_##call __used __aligned(4)           \
		__section("_ftrace_events") = &event_##call;
#undef DEFINE_EVENT
#define DEFINE_EVENT(template, call, proto, args) __TRACE_EVENT_CALL(template, call, template)
#undef DEFINE_EVENT_PRINT
#define DEFINE_EVENT_PRINT(template, call, proto, args, print)                              \
	static char print_fmt_##call[] = print;                                              \
	__TRACE_EVENT_CALL(template, call, call)

#include TRACE_INCLUDE(TRACE_INCLUDE_FILE)

#undef __field
#undef __field_ext
#undef __array
#undef __dynamic_array
#undef __string
#undef __entry
#undef __assign_str
#undef TP_printk
#undef TP_STRUCT__entry
#undef TP_fast_assign
#undef TRACE_SYSTEM_STRING
#undef __TRACE_EVENT_OUTPUT
#undef __TRACE_EVENT_CALL
