// Assertions: warnings that let the kernel go on (WARN*) and fatal checks (BUG*), and the bug
// table that maps a trapping ud2 to its source place.
//
// A bug_entry is emitted into the "__bug_table" section next to each trapping check; the layout is
// shared with modules' tables, hence fixed at 12 bytes.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>

struct pt_regs;

struct bug_entry {
	u32 bug_addr; // the ud2 instruction
	u32 file;     // source file name
	u16 line;
	u16 flags;    // BUGFLAG_WARNING; bits 8-15: the taint a warning sets
};
static_assert(sizeof(struct bug_entry) == 12);
static_assert(__builtin_offsetof(struct bug_entry, file) == 4);
static_assert(__builtin_offsetof(struct bug_entry, line) == 8);
static_assert(__builtin_offsetof(struct bug_entry, flags) == 10);

#define BUGFLAG_WARNING (1 << 0)
#define BUGFLAG_TAINT(taint) (BUGFLAG_WARNING | ((taint) << 8))
#define BUG_GET_TAINT(bug) ((bug)->flags >> 8)

enum bug_trap_type {
	BUG_TRAP_TYPE_NONE = 0,
	BUG_TRAP_TYPE_WARN = 1,
	BUG_TRAP_TYPE_BUG = 2,
};

extern "C" {
extern const struct bug_entry __start___bug_table[], __stop___bug_table[];

enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs);
const struct bug_entry *find_bug(unsigned long bugaddr);
// The architecture's test that bugaddr holds a bug-trap instruction.
int is_valid_bugaddr(unsigned long addr);
// The loader's calls, under module_mutex: a module's own table joins the search while it lives.
struct module;
struct elf32_hdr;
struct elf32_shdr;
void module_bug_finalize(const struct elf32_hdr *hdr, const struct elf32_shdr *sechdrs,
			 struct module *mod);
void module_bug_cleanup(struct module *mod);

// Fatal check reached without a trap handler behind ud2: reports the place and panics.

void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...) __printf(3, 4) __cold;
void warn_slowpath_fmt_taint(const char *file, const int line, unsigned taint, const char *fmt, ...)
	__printf(4, 5) __cold;
void warn_slowpath_null(const char *file, const int line) __cold;
}

// The trapping form: ud2 followed by its bug_entry. The exception handler finds the entry through
// report_bug().
#define _BUG_FLAGS(ins, flags)                                                     \
	asm volatile("1:\t" ins "\n"                                                 \
		     ".pushsection __bug_table,\"aw\"\n"                                 \
		     "2:\t.long 1b, %c0\n"                                               \
		     "\t.word %c1, %c2\n"                                                \
		     "\t.org 2b + %c3\n"                                                 \
		     ".popsection"                                                       \
		     : : "i"(__FILE__), "i"(__LINE__), "i"(flags), "i"(sizeof(struct bug_entry)))

#define BUG()                           \
	do {                            \
		_BUG_FLAGS("ud2", 0);   \
		__builtin_unreachable(); \
	} while (0)
#define BUG_ON(condition)                \
	do {                             \
		if (unlikely(condition)) \
			BUG();           \
	} while (0)
#define BUILD_BUG_ON(condition) static_assert(!(condition), "BUILD_BUG_ON(" #condition ")")

#define __WARN() warn_slowpath_null(__FILE__, __LINE__)
#define __WARN_printf(...) warn_slowpath_fmt(__FILE__, __LINE__, __VA_ARGS__)
#define __WARN_printf_taint(taint, ...) warn_slowpath_fmt_taint(__FILE__, __LINE__, taint, __VA_ARGS__)

#define WARN_ON(condition)                        \
	({                                        \
		int __ret_warn_on = !!(condition); \
		if (unlikely(__ret_warn_on))      \
			__WARN();                 \
		unlikely(__ret_warn_on);          \
	})

#define WARN(condition, ...)                        \
	({                                          \
		int __ret_warn_on = !!(condition);   \
		if (unlikely(__ret_warn_on))        \
			__WARN_printf(__VA_ARGS__); \
		unlikely(__ret_warn_on);            \
	})

#define WARN_TAINT(condition, taint, ...)                        \
	({                                                       \
		int __ret_warn_on = !!(condition);                \
		if (unlikely(__ret_warn_on))                     \
			__WARN_printf_taint(taint, __VA_ARGS__); \
		unlikely(__ret_warn_on);                         \
	})

// The _ONCE forms remember per call site, so one misbehaving path cannot flood the log.
#define WARN_ON_ONCE(condition)                          \
	({                                               \
		static bool __warned;                    \
		int __ret_warn_once = !!(condition);     \
		if (unlikely(__ret_warn_once && !__warned)) { \
			__warned = true;                 \
			__WARN();                        \
		}                                        \
		unlikely(__ret_warn_once);               \
	})

#define WARN_ONCE(condition, ...)                        \
	({                                               \
		static bool __warned;                    \
		int __ret_warn_once = !!(condition);     \
		if (unlikely(__ret_warn_once && !__warned)) { \
			__warned = true;                 \
			__WARN_printf(__VA_ARGS__);      \
		}                                        \
		unlikely(__ret_warn_once);               \
	})

#define WARN_TAINT_ONCE(condition, taint, ...)                   \
	({                                                       \
		static bool __warned;                            \
		int __ret_warn_once = !!(condition);             \
		if (unlikely(__ret_warn_once && !__warned)) {    \
			__warned = true;                         \
			__WARN_printf_taint(taint, __VA_ARGS__); \
		}                                                \
		unlikely(__ret_warn_once);                       \
	})
