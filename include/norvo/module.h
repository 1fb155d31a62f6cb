// Loadable modules: the `module` record that every module object carries as its
// ".gnu.linkonce.this_module" section, the loader's interfaces, the export tables and the symbol
// versions that guard every import.
//
// The record's layout is shared with the module build (which fills `name`, `init` and `exit` and
// leaves the rest zero): a change here changes the `module_layout` version that the loader checks
// before it reads anything else from a module's copy of the record.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/kobject.h>
#include <norvo/sysfs.h>
#include <norvo/elf.h>
#include <norvo/moduleparam.h>

struct notifier_block;
struct completion;
struct bug_entry;
struct exception_table_entry;

#define MODULE_NAME_LEN (64 - sizeof(unsigned long))

// finit_module's flags.
#define MODULE_LOAD_NO_SYMBOL_CRCS 1
#define MODULE_LOAD_NO_VERSION_MAGIC 2

#define VERMAGIC_STRING "4.1.0-zel153-686-pae SMP mod_unload modversions 686 "

enum module_state {
	MODULE_STATE_LIVE = 0,
	MODULE_STATE_COMING = 1,
	MODULE_STATE_GOING = 2,
	MODULE_STATE_UNFORMED = 3,
};

#include <norvo/export.h>

struct modversion_info {
	unsigned long crc;
	char name[MODULE_NAME_LEN];
};
static_assert(sizeof(struct modversion_info) == 64);

struct module;
struct module_kobject;

// A file of /sys/module/<name>. `setup` takes the .modinfo value of the same name at load; `test`
// says whether the module has the file at all; `free` drops what `setup` kept.
struct module_attribute {
	struct attribute attr;
	ssize_t (*show)(struct module_attribute *, struct module_kobject *mk, char *buf);
	ssize_t (*store)(struct module_attribute *, struct module_kobject *mk, const char *buf,
			 size_t count);
	void (*setup)(struct module *, const char *);
	int (*test)(struct module *);
	void (*free)(struct module *);
};

// A built-in component's version, the file "version" of its /sys/module directory. The name is
// the component's parameter prefix: the text before its first '.', or "kernel" without one.
struct module_version_attribute {
	struct module_attribute mattr;
	const char *module_name;
	const char *version;
};
extern "C" {
ssize_t __modver_version_show(struct module_attribute *, struct module_kobject *, char *);
extern const struct module_version_attribute *const __start___modver[], *const __stop___modver[];
}

#define __MODULE_VERSION_ID2(a, b) a##b
#define __MODULE_VERSION_ID(a, b) __MODULE_VERSION_ID2(a, b)
#define __MODULE_VERSION_BUILTIN(prefix, _text)                                                  \
	static struct module_version_attribute __MODULE_VERSION_ID(__modver_attr_, __LINE__) = { \
		{ { "version", 0444 }, __modver_version_show, nullptr, nullptr, nullptr, nullptr },  \
		prefix, _text                                                                     \
	};                                                                                        \
	static const struct module_version_attribute *const __MODULE_VERSION_ID(__modver_, __LINE__) \
		__used __section("__modver") __aligned(sizeof(void *)) =                          \
			&__MODULE_VERSION_ID(__modver_attr_, __LINE__)

struct module_kobject {
	struct kobject kobj;
	struct module *mod;
	struct kobject *drivers_dir;
	struct module_param_attrs *mp;
	struct completion *kobj_completion;
};

// One dependency: `source` uses `target`. Linked on the target's source_list and the source's
// target_list; protected by module_mutex.
struct module_use {
	struct list_head source_list;
	struct list_head target_list;
	struct module *source, *target;
};

struct module {
	enum module_state state;
	struct list_head list; // (m) module_mutex for changes, RCU-sched for readers
	char name[MODULE_NAME_LEN];
	struct module_kobject mkobj;
	struct module_attribute *modinfo_attrs;
	const char *version;
	const char *srcversion;
	struct kobject *holders_dir;
	const struct kernel_symbol *syms;
	const unsigned long *crcs;
	unsigned int num_syms;
	struct kernel_param *kp;
	unsigned int num_kp;
	const struct kernel_symbol *unused_syms;
	const unsigned long *unused_crcs;
	unsigned int num_unused_syms;
	bool sig_ok;
	unsigned int num_exentries;
	struct exception_table_entry *extable;
	int (*init)(void);
	void *module_init;
	void *module_core;
	unsigned int init_size, core_size;
	unsigned int init_text_size, core_text_size;
	unsigned int init_ro_size, core_ro_size;
	unsigned int taints;
	unsigned int num_bugs;
	struct list_head bug_list;
	struct bug_entry *bug_table;
	Elf32_Sym *symtab, *core_symtab;
	unsigned int num_symtab, core_num_syms;
	char *strtab, *core_strtab;
	struct module_sect_attrs *sect_attrs;
	struct module_notes_attrs *notes_attrs;
	char *args;
	void *percpu;
	unsigned int percpu_size;
	unsigned int num_tracepoints;
	void *const *tracepoints_ptrs;
	struct jump_entry *jump_entries;
	unsigned int num_jump_entries;
	unsigned int num_trace_bprintk_fmt;
	const char **trace_bprintk_fmt_start;
	struct ftrace_event_call **trace_events;
	unsigned int num_trace_events;
	struct trace_enum_map **trace_enums;
	unsigned int num_trace_enums;
	unsigned int num_ftrace_callsites;
	unsigned long *ftrace_callsites;
	struct list_head source_list; // (m)
	struct list_head target_list; // (m)
	void (*exit)(void);
	atomic_t refcnt;
};
// The module build emits this record from its own compile of this header; these fix the fields
// that the loader reads from a module's copy before anything else is checked.
static_assert(__builtin_offsetof(struct module, state) == 0);
static_assert(__builtin_offsetof(struct module, name) == 12);

// The loader's working state for one load.
struct load_info {
	Elf32_Ehdr *hdr;
	unsigned long len;
	Elf32_Shdr *sechdrs;
	char *secstrings, *strtab;
	unsigned long symoffs, stroffs;
	struct _ddebug *debug;
	unsigned int num_debug;
	bool sig_ok;
	struct {
		unsigned int sym, str, mod, vers, info, pcpu;
	} index;
};

// One table that find_symbol searches.
struct symsearch {
	const struct kernel_symbol *start, *stop;
	const unsigned long *crcs;
	bool unused;
};

struct find_symbol_arg {
	const char *name;
	bool warn;
	struct module *owner;
	const unsigned long *crc;
	const struct kernel_symbol *sym;
};

extern "C" {
extern struct list_head modules;
extern struct mutex module_mutex;
// /sys/module: one object per loaded module.
extern struct kset *module_kset;
extern int modules_disabled;
extern unsigned long module_addr_min, module_addr_max;

int load_module_image(void *image, unsigned long len, const char __user *uargs, int flags);
int register_module_notifier(struct notifier_block *nb);
int unregister_module_notifier(struct notifier_block *nb);
struct module *find_module(const char *name);

const struct kernel_symbol *find_symbol(const char *name, struct module **owner,
					const unsigned long **crc, bool warn);
bool each_symbol_section(bool (*fn)(const struct symsearch *arr, struct module *owner,
				    void *data),
			 void *data);
int ref_module(struct module *a, struct module *b);
struct module *__module_address(unsigned long addr);
struct module *__module_text_address(unsigned long addr);
bool is_module_address(unsigned long addr);
bool is_module_text_address(unsigned long addr);
const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset,
				  char **modname, char *namebuf);
int lookup_module_symbol_name(unsigned long addr, char *symname);
int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name,
		       char *module_name, int *exported);
unsigned long module_kallsyms_lookup_name(const char *name);
int module_kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long),
				   void *data);
void set_all_modules_text_rw(void);
void set_all_modules_text_ro(void);
int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset,
			       char *modname, char *name);

bool try_module_get(struct module *module);
void module_put(struct module *module);
void __module_get(struct module *module);
unsigned long module_refcount(struct module *mod);

void module_layout(void);
void print_modules(void);
const char *module_last_unloaded(void);

// Architecture hooks.
void *module_alloc(unsigned long size);
void module_memfree(void *area);
int apply_relocate(Elf32_Shdr *sechdrs, const char *strtab, unsigned int symindex,
		   unsigned int relsec, struct module *me);
int module_finalize(const Elf32_Ehdr *hdr, const Elf32_Shdr *sechdrs, struct module *me);
void module_arch_cleanup(struct module *mod);
}

static inline bool module_is_live(struct module *mod)
{
	return mod->state != MODULE_STATE_GOING;
}
