// The module loader: checks a relocatable object handed over by user space, lays its sections out
// in a core and an init area, links it against the kernel's and other modules' exports, and runs
// its initialisation; and the export-table search and version rule that every import passes.
//
// Trust boundary: the file image is outside input, signed or not. check_image() validates every
// offset, size, index and string end the later steps rely on (section headers and names, the
// symbol and string tables, the record section, the version records, relocation sections), once,
// before any of them is used; later steps index the image only through what it accepted.
//
// Locking: module_mutex protects the `modules` list, module states, use links and the address
// bounds. Readers that only look (find_symbol, the address lookups) walk the list under RCU-sched
// with preemption off and skip UNFORMED modules, so every removal is followed by a grace period.
#include <trace/events/module.h>
#include <norvo/ftrace.h>
#include <norvo/module.h>
#include <norvo/jump_label.h>
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/string.h>
#include <norvo/mutex.h>
#include <norvo/wait.h>
#include <norvo/notifier.h>
#include <norvo/rculist.h>
#include <norvo/rcupdate.h>
#include <norvo/panic.h>
#include <norvo/uaccess.h>
#include <norvo/capability.h>
#include <norvo/sched.h>
#include <norvo/syscalls.h>
#include <norvo/file.h>
#include <norvo/fdtable.h>
#include <norvo/fs.h>
#include <norvo/stat.h>
#include <norvo/init.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <norvo/preempt.h>
#include <norvo/mm.h>
#include <norvo/async.h>
#include <norvo/kallsyms.h>
#include <norvo/dynamic_debug.h>
#include <norvo/bug.h>
#include <asm/pgtable.h>
#include <asm/extable.h>
#include <norvo/extable.h>
#include "module_internal.h"

// The two system calls copy an image into a temporary vmalloc buffer and pass it to
// load_module_image(), which checks it, copies its sections into module memory, links it and ends
// in do_init_module(). Until layout_and_allocate() returns, the struct module pointer refers to
// the record inside the temporary image; afterwards it refers to the copy in the core area. The
// record joins the shared list as UNFORMED, becomes COMING once linked and protected, then LIVE,
// or GOING if its init function fails. Symbol and address lookups walk that same list. Loaders
// waiting on module_wq are woken when a listed load ends either way.
LIST_HEAD(modules);
DEFINE_MUTEX(module_mutex);
// Two kinds of loader sleep here: one whose module name is held by another unfinished load, and
// one importing from a module that is still COMING. Both recheck their condition on waking.
static DECLARE_WAIT_QUEUE_HEAD(module_wq);
static BLOCKING_NOTIFIER_HEAD(module_notify_list);
// The bounds start inverted, so every address fails the range test in __module_address() until the
// first module area is allocated.
unsigned long module_addr_min = -1UL, module_addr_max = 0;
int modules_disabled;

// The record layout's version anchor: modules import it so that a build against another layout
// of `struct module` is refused before its record is read.
void module_layout(void)
{
}
EXPORT_SYMBOL(module_layout);

int register_module_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&module_notify_list, nb);
}

int unregister_module_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&module_notify_list, nb);
}

static void module_notify(struct module *mod, enum module_state state)
{
	blocking_notifier_call_chain(&module_notify_list, state, mod);
}

void module_notify_going(struct module *mod)
{
	module_notify(mod, MODULE_STATE_GOING);
}

// ---- export tables ---------------------------------------------------------------------------

bool each_symbol_section(bool (*fn)(const struct symsearch *arr, struct module *owner, void *data),
			 void *data)
{
	// The kernel's own tables come first and carry a null owner, so a name found there is not
	// attributed to a module. The walk stops as soon as fn returns true.
	const struct symsearch kernel_arr[] = {
		{ __start___ksymtab, __stop___ksymtab, __start___kcrctab, false },
		{ __start___ksymtab_unused, __stop___ksymtab_unused, __start___kcrctab_unused, true },
	};
	struct module *mod;

	for (const struct symsearch &a : kernel_arr)
		if (fn(&a, nullptr, data))
			return true;
	list_for_each_entry_rcu(mod, &modules, list)
	{
		// An UNFORMED record may not have its table pointers yet. The skip also keeps a module
		// that is being loaded out of its own duplicate check in verify_export_symbols().
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		const struct symsearch arr[] = {
			{ mod->syms, mod->syms + mod->num_syms, mod->crcs, false },
			{ mod->unused_syms, mod->unused_syms + mod->num_unused_syms, mod->unused_crcs,
			  true },
		};
		for (const struct symsearch &a : arr)
			if (a.start != a.stop && fn(&a, mod, data))
				return true;
	}
	return false;
}

// Binary search, so the table must be in strcmp() order. The range [lo, hi) excludes hi: with five
// entries the first probe is 2, a greater name leaves [3, 5) and probe 4, and a smaller one then
// leaves [3, 4) and probe 3.
static bool find_symbol_in_section(const struct symsearch *syms, struct module *owner, void *data)
{
	struct find_symbol_arg *fsa = (struct find_symbol_arg *)data;
	size_t lo = 0, hi = syms->stop - syms->start;

	while (lo < hi) {
		size_t mid = lo + (hi - lo) / 2;
		int c = strcmp(fsa->name, syms->start[mid].name);

		if (c < 0) {
			hi = mid;
		} else if (c > 0) {
			lo = mid + 1;
		} else {
			if (syms->unused && fsa->warn) {
				pr_warn("Symbol %s is marked as UNUSED, however this module is using it.\n",
					fsa->name);
				pr_warn("This symbol will go away in the future.\n");
				pr_warn("Please evaluate if this is the right api to use and if it really is, submit a report to the norvo kernel mailing list together with submitting your code for inclusion.\n");
			}
			fsa->owner = owner;
			// CRCs lie in a parallel array with the same index as the symbol. A table without CRCs
			// yields null, which check_version() accepts.
			fsa->crc = syms->crcs ? syms->crcs + mid : nullptr;
			fsa->sym = &syms->start[mid];
			return true;
		}
	}
	return false;
}

// Callers hold module_mutex or have preemption off.
const struct kernel_symbol *find_symbol(const char *name, struct module **owner,
					const unsigned long **crc, bool warn)
{
	// The owner and crc outputs are written on success only, so a caller has to test the result
	// before reading them, as resolve_symbol() does.
	struct find_symbol_arg fsa = { name, warn, nullptr, nullptr, nullptr };

	if (each_symbol_section(find_symbol_in_section, &fsa)) {
		if (owner)
			*owner = fsa.owner;
		if (crc)
			*crc = fsa.crc;
		return fsa.sym;
	}
	pr_debug("Failed to find symbol %s\n", name);
	return nullptr;
}

// The length is compared first, so name need not end at len; module_kallsyms_lookup_name() passes
// just the part before a colon. add_unformed_module() sets even_unformed because a half-loaded
// module already occupies its name.
static struct module *find_module_all(const char *name, size_t len, bool even_unformed)
{
	struct module *mod;

	list_for_each_entry_rcu(mod, &modules, list)
	{
		if (!even_unformed && mod->state == MODULE_STATE_UNFORMED)
			continue;
		if (strlen(mod->name) == len && !memcmp(mod->name, name, len))
			return mod;
	}
	return nullptr;
}

struct module *find_module(const char *name)
{
	return find_module_all(name, strlen(name), false);
}

// ---- versions --------------------------------------------------------------------------------

static void try_to_force_load(struct module *mod, const char *reason)
{
	// Nothing is refused here: callers carry on with the load after the taint. The warning is
	// printed only while the kernel does not yet have this taint, but the module is marked each
	// time.
	if (!test_taint(TAINT_FORCED_MODULE))
		pr_warn("%s: %s: kernel tainted.\n", mod->name, reason);
	add_taint_module(mod, TAINT_FORCED_MODULE, LOCKDEP_NOW_UNRELIABLE);
}

// An export without a CRC passes, as there is nothing to compare. A module without version records
// passes with the forced-load taint. Once records exist, the symbol must be listed with an equal
// CRC, and a missing entry is refused just like a mismatch.
static bool check_version(const Elf32_Shdr *sechdrs, unsigned int versindex, const char *symname,
			  struct module *mod, const unsigned long *crc)
{
	if (!crc)
		return true;
	if (!versindex) {
		try_to_force_load(mod, symname);
		return true;
	}
	// check_image() made the size a whole number of records and every name NUL-terminated.
	const struct modversion_info *versions = (const struct modversion_info *)sechdrs[versindex].sh_addr;
	unsigned int num = sechdrs[versindex].sh_size / sizeof(*versions);

	for (unsigned int i = 0; i < num; i++) {
		if (strcmp(versions[i].name, symname))
			continue;
		if (versions[i].crc == *crc)
			return true;
		pr_debug("Found checksum %lX vs module %lX\n", *crc, versions[i].crc);
		pr_warn("%s: disagrees about version of symbol %s\n", mod->name, symname);
		return false;
	}
	pr_warn("%s: no symbol version for %s\n", mod->name, symname);
	return false;
}

static bool check_modstruct_version(const Elf32_Shdr *sechdrs, unsigned int versindex,
				    struct module *mod)
{
	const unsigned long *crc = nullptr;

	// module_mutex is not held this early in the load, so the list walk inside find_symbol() needs
	// preemption off.
	preempt_disable();
	bool found = find_symbol("module_layout", nullptr, &crc, true);
	preempt_enable();
	if (WARN_ON(!found))
		return false;
	// Without versions the record's layout cannot be vouched for: a forced load.
	if (!versindex) {
		try_to_force_load(mod, "module_layout");
		return true;
	}
	return check_version(sechdrs, versindex, "module_layout", mod, crc);
}

// ---- references ------------------------------------------------------------------------------

static bool already_uses(struct module *a, struct module *b)
{
	// ref_module() uses this to keep one record per pair of modules: twenty symbols imported from
	// b cost one reference on b, not twenty.
	struct module_use *use;

	list_for_each_entry(use, &b->source_list, source_list)
	{
		if (use->source == a) {
			pr_debug("%s uses %s!\n", a->name, b->name);
			return true;
		}
	}
	pr_debug("%s does not use %s!\n", a->name, b->name);
	return false;
}

// Called with module_mutex held.
int ref_module(struct module *a, struct module *b)
{
	// A null b stands for the kernel itself, which needs no reference.
	if (!b || already_uses(a, b))
		return 0;
	// This error alone makes resolve_symbol_wait() sleep and try again, so an importer waits for
	// b's init function to finish instead of failing.
	if (b->state == MODULE_STATE_COMING)
		return -EBUSY;
	if (!try_module_get(b))
		return -ENOENT;
	pr_debug("Allocating new usage for %s.\n", a->name);
	struct module_use *use = (struct module_use *)kmalloc(sizeof(*use), GFP_ATOMIC);
	if (!use) {
		pr_warn("%s: out of memory loading\n", a->name);
		module_put(b);
		return -ENOMEM;
	}
	use->source = a;
	use->target = b;
	// One record sits on two lists, the users of b and the dependencies of a. module_unload_free()
	// finds it through the second and has to unlink it from both.
	list_add(&use->source_list, &b->source_list);
	list_add(&use->target_list, &a->target_list);
	return 0;
}

// Undoes ref_module() for every module that mod imports from. It takes module_mutex itself, so the
// caller must not hold it, and both list heads must be initialised; the load's error path for a
// failed per-CPU allocation therefore enters below this call.
static void module_unload_free(struct module *mod)
{
	struct module_use *use, *tmp;

	mutex_lock(&module_mutex);
	list_for_each_entry_safe(use, tmp, &mod->target_list, target_list)
	{
		struct module *i = use->target;

		pr_debug("%s unusing %s\n", mod->name, i->name);
		module_put(i);
		list_del(&use->source_list);
		list_del(&use->target_list);
		kfree(use);
	}
	mutex_unlock(&module_mutex);
}

// The count has a base of 1 that delete_module drops; a module in GOING takes no new references.
notrace bool try_module_get(struct module *module)
{
	// A null module counts as success. With preemption off, the state test and the increment form
	// one section that synchronize_sched() waits for: when do_init_module() has set GOING and
	// waited, no caller that saw the earlier state is still about to increment.
	bool ret = true;

	if (module) {
		preempt_disable();
		// The increment fails on a count of 0, so a module whose base reference is gone cannot be
		// revived.
		ret = likely(module_is_live(module)) && atomic_inc_not_zero(&module->refcnt);
		if (ret)
			trace_module_get(module, (unsigned long)__builtin_return_address(0));
		preempt_enable();
	}
	return ret;
}

notrace void __module_get(struct module *module)
{
	// Neither the state nor a zero count is tested, so the caller must already be sure of holding
	// a reference.
	if (module) {
		preempt_disable();
		atomic_inc(&module->refcnt);
		trace_module_get(module, (unsigned long)__builtin_return_address(0));
		preempt_enable();
	}
}

notrace void module_put(struct module *module)
{
	if (module) {
		preempt_disable();
		// A count of 0 is left alone and the helper returns -1, so an unbalanced put triggers the
		// warning without driving the count negative.
		int ret = atomic_dec_if_positive(&module->refcnt);
		WARN_ON(ret < 0);
		trace_module_put(module, (unsigned long)__builtin_return_address(0));
		preempt_enable();
	}
}

unsigned long module_refcount(struct module *mod)
{
	// Takes off the base reference. An idle loaded module has refcnt 1 and reports 0; during its
	// init function the extra hold makes that 1. Once the base has been dropped, the cast turns -1
	// into the largest unsigned long.
	return (unsigned long)(atomic_read(&mod->refcnt) - 1);
}

// ---- address lookups -------------------------------------------------------------------------

static bool within(unsigned long addr, void *start, unsigned long size)
{
	// Subtracting instead of adding start and size avoids a wrap for an area ending at the top of
	// the address space. Size 0 matches nothing, which is how a released init area drops out of
	// the lookups.
	return addr >= (unsigned long)start && addr - (unsigned long)start < size;
}

// The caller needs preemption off or module_mutex, both for the walk and for as long as it uses
// the returned record.
struct module *__module_address(unsigned long addr)
{
	struct module *mod;

	// A cheap filter: the bounds also span the gaps between modules, so an address that passes
	// still needs the walk.
	if (addr < module_addr_min || addr > module_addr_max)
		return nullptr;
	list_for_each_entry_rcu(mod, &modules, list)
	{
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		if (within(addr, mod->module_init, mod->init_size) ||
		    within(addr, mod->module_core, mod->core_size))
			return mod;
	}
	return nullptr;
}

// The exception tables of the formed modules, each sorted at load: a faulting access in module
// code resumes at its fix-up as one in the kernel's own text does.
const struct exception_table_entry *search_module_extables(unsigned long addr)
{
	const struct exception_table_entry *e = nullptr;
	struct module *mod;

	preempt_disable();
	list_for_each_entry_rcu(mod, &modules, list)
	{
		if (mod->state == MODULE_STATE_UNFORMED || !mod->num_exentries)
			continue;
		// search_extable() takes the last entry rather than the end, hence the -1, and hence the
		// skip of empty tables above, where it would point before the start.
		e = search_extable(mod->extable, mod->extable + mod->num_exentries - 1, addr);
		if (e)
			break;
	}
	preempt_enable();
	return e;
}

struct module *__module_text_address(unsigned long addr)
{
	// layout_sections() rounds the text sizes up to whole pages, so padding after the last
	// function counts as text here too.
	struct module *mod = __module_address(addr);

	if (mod && !within(addr, mod->module_init, mod->init_text_size) &&
	    !within(addr, mod->module_core, mod->core_text_size))
		mod = nullptr;
	return mod;
}

bool is_module_address(unsigned long addr)
{
	preempt_disable();
	bool ret = __module_address(addr) != nullptr;
	preempt_enable();
	return ret;
}

bool is_module_text_address(unsigned long addr)
{
	preempt_disable();
	bool ret = __module_text_address(addr) != nullptr;
	preempt_enable();
	return ret;
}

// The nearest symbol at or below addr in the area that holds it, or null.
static const char *get_ksymbol(struct module *mod, unsigned long addr, unsigned long *size,
			       unsigned long *offset)
{
	// Index 0 means nothing found, which works because the loop skips the null symbol at 0. With
	// symbols at 0x1000 and 0x1080 and addr 0x1050 in text, best is the first, nextval drops to
	// 0x1080, and the caller gets size 0x80 and offset 0x50. The last function is closed by the
	// end of the text.
	unsigned int best = 0;
	unsigned long nextval = within(addr, mod->module_init, mod->init_size)
					? (unsigned long)mod->module_init + mod->init_text_size
					: (unsigned long)mod->module_core + mod->core_text_size;

	for (unsigned int i = 1; i < mod->num_symtab; i++) {
		const Elf32_Sym *sym = &mod->symtab[i];
		const char *name = mod->strtab + sym->st_name;

		// Undefined symbols hold addresses outside this module, and local labels and mapping
		// symbols would hide the function around them. name[1] is tested by itself because
		// strchr() also finds the terminating NUL, so a symbol named just "$" would otherwise
		// match.
		if (sym->st_shndx == SHN_UNDEF || !*name || (name[0] == '.' && name[1] == 'L') ||
		    (name[0] == '$' && strchr("axtd", name[1]) && name[1] &&
		     (name[2] == '\0' || name[2] == '.')))
			continue;
		if (sym->st_value <= addr && (!best || sym->st_value > mod->symtab[best].st_value))
			best = i;
		if (sym->st_value > addr && sym->st_value < nextval)
			nextval = sym->st_value;
	}
	if (!best)
		return nullptr;
	if (size)
		*size = nextval - mod->symtab[best].st_value;
	if (offset)
		*offset = addr - mod->symtab[best].st_value;
	return mod->strtab + mod->symtab[best].st_name;
}

// Called with preemption off (oops paths included).
const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset,
				  char **modname, char *namebuf)
{
	const char *ret = nullptr;
	struct module *mod = __module_address(addr);

	if (mod) {
		// This pointer leads into the module record and is good only while preemption stays off.
		// The symbol name is copied instead, and namebuf must have room for 128 bytes.
		if (modname)
			*modname = mod->name;
		ret = get_ksymbol(mod, addr, size, offset);
	}
	if (ret) {
		strlcpy(namebuf, ret, 128);
		ret = namebuf;
	}
	return ret;
}

int lookup_module_symbol_name(unsigned long addr, char *symname)
{
	preempt_disable();
	struct module *mod = __module_address(addr);
	const char *sym = mod ? get_ksymbol(mod, addr, nullptr, nullptr) : nullptr;
	// Copied before preemption comes back on, since the string table may be freed after that.
	// Later on sym is only compared with null.
	if (sym)
		strlcpy(symname, sym, 128);
	preempt_enable();
	return sym ? 0 : -ERANGE;
}

int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset,
			       char *modname, char *name)
{
	// Each of the four outputs may be null, and on -ERANGE none of them has been written.
	preempt_disable();
	struct module *mod = __module_address(addr);
	const char *sym = mod ? get_ksymbol(mod, addr, size, offset) : nullptr;
	if (sym) {
		if (modname)
			strlcpy(modname, mod->name, MODULE_NAME_LEN);
		if (name)
			strlcpy(name, sym, 128);
	}
	preempt_enable();
	return sym ? 0 : -ERANGE;
}

// Whether the module's own export table holds name at value: /proc/kallsyms shows such symbols
// with an upper-case letter.
static bool is_exported(const char *name, unsigned long value, const struct module *mod)
{
	// The same search, with the same need for sorted entries, as find_symbol_in_section(), over
	// the ordinary exports only. The value is compared too, because another symbol in the module
	// may bear an exported name.
	size_t lo = 0, hi = mod->num_syms;

	while (lo < hi) {
		size_t mid = lo + (hi - lo) / 2;
		int c = strcmp(name, mod->syms[mid].name);

		if (c < 0)
			hi = mid;
		else if (c > 0)
			lo = mid + 1;
		else
			return mod->syms[mid].value == value;
	}
	return false;
}

// The symbol tables of all formed modules, in list order, read as one sequence.
int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name,
		       char *module_name, int *exported)
{
	struct module *mod;

	preempt_disable();
	list_for_each_entry_rcu(mod, &modules, list)
	{
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		// Each module uses up its own count: with tables of 10 and 5 symbols, symnum 12 becomes
		// entry 2 of the second, while 15 runs off the end and gives -ERANGE.
		if (symnum < mod->num_symtab) {
			// st_info holds the type letter stored by add_kallsyms(), no longer the ELF binding
			// and type.
			const Elf32_Sym *sym = &mod->symtab[symnum];

			*value = sym->st_value;
			*type = (char)sym->st_info;
			strlcpy(name, mod->strtab + sym->st_name, KSYM_NAME_LEN);
			strlcpy(module_name, mod->name, MODULE_NAME_LEN);
			*exported = is_exported(name, *value, mod);
			preempt_enable();
			return 0;
		}
		symnum -= mod->num_symtab;
	}
	preempt_enable();
	return -ERANGE;
}

// Entries marked 'U' are imports whose value belongs to another module or the kernel, so they do
// not count as this module's. A result of 0 means not found.
static unsigned long mod_find_symname(struct module *mod, const char *name)
{
	for (unsigned int i = 0; i < mod->num_symtab; i++)
		if (!strcmp(name, mod->strtab + mod->symtab[i].st_name) &&
		    mod->symtab[i].st_info != 'U')
			return mod->symtab[i].st_value;
	return 0;
}

// "module:symbol" looks in that module alone; a bare name takes the first module that has it.
unsigned long module_kallsyms_lookup_name(const char *name)
{
	struct module *mod;
	unsigned long ret = 0;
	const char *colon = strchr(name, ':');

	preempt_disable();
	if (colon) {
		// For "foo:bar" the length is 3, so only "foo" is compared, and the search goes on with
		// "bar".
		mod = find_module_all(name, colon - name, false);
		if (mod)
			ret = mod_find_symname(mod, colon + 1);
	} else {
		list_for_each_entry_rcu(mod, &modules, list)
		{
			if (mod->state == MODULE_STATE_UNFORMED)
				continue;
			ret = mod_find_symname(mod, name);
			if (ret)
				break;
		}
	}
	preempt_enable();
	return ret;
}

// Under module_mutex, so that no table goes away while fn (which may sleep) looks at it.
int module_kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long),
				   void *data)
{
	struct module *mod;
	int ret = 0;

	mutex_lock(&module_mutex);
	list_for_each_entry(mod, &modules, list)
	{
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		// The first nonzero result from fn ends both loops and is returned. As the mutex is held
		// throughout, fn must not take it.
		for (unsigned int i = 0; i < mod->num_symtab && !ret; i++)
			ret = fn(data, mod->strtab + mod->symtab[i].st_name, mod,
				 mod->symtab[i].st_value);
		if (ret)
			break;
	}
	mutex_unlock(&module_mutex);
	return ret;
}

// ---- image checks ----------------------------------------------------------------------------

static bool str_ends_within(const char *base, unsigned long size, unsigned long off)
{
	// Testing off first keeps size - off from wrapping. In a table of the four bytes a, NUL, b, c,
	// offset 1 is accepted as an empty string and offset 2 is refused, because no NUL follows it
	// inside the table.
	return off < size && memchr(base + off, '\0', size - off);
}

static int elf_header_check(struct load_info *info)
{
	const Elf32_Ehdr *hdr = info->hdr;

	// Has to come first, since a shorter image does not even hold the fields tested next.
	if (info->len < sizeof(*hdr))
		return -ENOEXEC;
	// Dividing the room that is left avoids the overflow that multiplying e_shnum could cause.
	// With 200 bytes after e_shoff and 40-byte headers there is room for 5, so an e_shnum of 6 is
	// refused.
	if (memcmp(hdr->e_ident, ELFMAG, SELFMAG) || hdr->e_type != ET_REL ||
	    (hdr->e_machine != EM_386 && hdr->e_machine != EM_486) ||
	    hdr->e_shentsize != sizeof(Elf32_Shdr) || hdr->e_shoff >= info->len ||
	    (info->len - hdr->e_shoff) / sizeof(Elf32_Shdr) < hdr->e_shnum)
		return -ENOEXEC;
	return 0;
}

// Checks everything later steps take from the image on trust; see the file's opening comment.
static int check_image(struct load_info *info)
{
	const Elf32_Ehdr *hdr = info->hdr;
	Elf32_Shdr *sechdrs = info->sechdrs;
	unsigned int shnum = hdr->e_shnum;

	// Section 0 is the reserved null header, so index 0 means that there is no name table.
	if (shnum == 0 || hdr->e_shstrndx == 0 || hdr->e_shstrndx >= shnum) {
		pr_err("Module has a bad section-name table index\n");
		return -ENOEXEC;
	}
	for (unsigned int i = 1; i < shnum; i++) {
		const Elf32_Shdr *s = &sechdrs[i];

		// NOBITS sections take up no bytes in the file, so their size is not measured against it.
		// For the others, comparing the size with what remains after the offset avoids a sum that
		// could wrap.
		if (s->sh_type != SHT_NOBITS &&
		    (s->sh_offset > info->len || s->sh_size > info->len - s->sh_offset)) {
			pr_err("Module len %lu truncated\n", info->len);
			return -ENOEXEC;
		}
		// Accepts powers of two, which ALIGN() in get_offset() requires: 16 & 15 is 0 and passes,
		// 12 & 11 is 8 and is refused. 0 passes as well and is read as 1 there.
		if (s->sh_addralign & (s->sh_addralign - 1)) {
			pr_err("Module section %u has a bad alignment\n", i);
			return -ENOEXEC;
		}
	}
	const Elf32_Shdr *names = &sechdrs[hdr->e_shstrndx];
	// With a NUL as the last byte, every offset below sh_size starts a string that ends inside the
	// table, so the loop below only has to compare offsets. The test for size 0 protects the size
	// - 1 index.
	if (names->sh_type == SHT_NOBITS || names->sh_size == 0 ||
	    ((const char *)hdr)[names->sh_offset + names->sh_size - 1] != '\0') {
		pr_err("Module section-name table is not terminated\n");
		return -ENOEXEC;
	}
	for (unsigned int i = 0; i < shnum; i++)
		if (sechdrs[i].sh_name >= names->sh_size) {
			pr_err("Module section %u has a bad name\n", i);
			return -ENOEXEC;
		}
	for (unsigned int i = 1; i < shnum; i++) {
		const Elf32_Shdr *s = &sechdrs[i];

		if (s->sh_type == SHT_SYMTAB) {
			if (s->sh_link == 0 || s->sh_link >= shnum ||
			    sechdrs[s->sh_link].sh_type != SHT_STRTAB || s->sh_size % sizeof(Elf32_Sym)) {
				pr_err("Module section %u: bad symbol table\n", i);
				return -ENOEXEC;
			}
			const Elf32_Shdr *str = &sechdrs[s->sh_link];
			const char *strtab = (const char *)hdr + str->sh_offset;
			const Elf32_Sym *sym = (const Elf32_Sym *)((const char *)hdr + s->sh_offset);
			for (unsigned int j = 0; j < s->sh_size / sizeof(*sym); j++) {
				if (!str_ends_within(strtab, str->sh_size, sym[j].st_name)) {
					pr_err("Module symbol %u has a bad name\n", j);
					return -ENOEXEC;
				}
				// Values from SHN_LORESERVE up are special markers, not subscripts, and
				// simplify_symbols() and elf_type() handle them apart. Anything between shnum and
				// that range would index past the section headers.
				if (sym[j].st_shndx >= shnum && sym[j].st_shndx < SHN_LORESERVE) {
					pr_err("Module symbol %u has a bad section index %u\n", j,
					       sym[j].st_shndx);
					return -ENOEXEC;
				}
			}
		}
		if (s->sh_type == SHT_REL || s->sh_type == SHT_RELA) {
			if (s->sh_info >= shnum)
				continue; // names no section: ignored
			if (s->sh_link == 0 || s->sh_link >= shnum ||
			    sechdrs[s->sh_link].sh_type != SHT_SYMTAB || s->sh_size % sizeof(Elf32_Rel)) {
				pr_err("Module section %u: bad relocation section\n", i);
				return -ENOEXEC;
			}
		}
	}
	return 0;
}

static unsigned int find_sec(const struct load_info *info, const char *name)
{
	// Starting at 1 leaves 0 free to mean not found. Only sections with SHF_ALLOC match, so
	// clearing that flag hides a section from later searches; the indexes still needed are saved
	// in info->index beforehand.
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		const Elf32_Shdr *s = &info->sechdrs[i];

		if ((s->sh_flags & SHF_ALLOC) && !strcmp(info->secstrings + s->sh_name, name))
			return i;
	}
	return 0;
}

static void *section_objs(const struct load_info *info, const char *name, size_t object_size,
			  unsigned int *num)
{
	// The division drops an incomplete record at the end of a section. After move_module() has
	// updated sh_addr, the result points into module memory and outlives the temporary image.
	unsigned int sec = find_sec(info, name);

	*num = info->sechdrs[sec].sh_size / object_size;
	return sec ? (void *)info->sechdrs[sec].sh_addr : nullptr;
}

// The value of `tag` in .modinfo, which check_image() bounded and which must end in a NUL.
static const char *get_modinfo(const struct load_info *info, const char *tag)
{
	const Elf32_Shdr *infosec = &info->sechdrs[info->index.info];
	const char *p = (const char *)infosec->sh_addr;
	unsigned long size = infosec->sh_size;
	size_t taglen = strlen(tag);

	// The final NUL keeps each strlen() in the loop inside the section.
	if (!info->index.info || size == 0 || p[size - 1] != '\0')
		return nullptr;
	// Walks strings of the form tag=value laid end to end. Looking for "intree", the string
	// "intree=Y" returns "Y", while "intree2=Y" fails the test for '='. The first match wins.
	for (unsigned long off = 0; off < size; off += strlen(p + off) + 1)
		if (!strncmp(p + off, tag, taglen) && p[off + taglen] == '=')
			return p + off + taglen + 1;
	return nullptr;
}

static const char *get_modinfo_cb(const void *info, const char *tag)
{
	return get_modinfo((const struct load_info *)info, tag);
}

// ---- the load --------------------------------------------------------------------------------

static int setup_load_info(struct load_info *info, int flags, struct module **modp)
{
	info->sechdrs = (Elf32_Shdr *)((char *)info->hdr + info->hdr->e_shoff);
	// So far only the ELF header has been checked; the section headers may not be relied on until
	// this returns 0.
	int err = check_image(info);
	if (err)
		return err;
	info->secstrings = (char *)info->hdr + info->sechdrs[info->hdr->e_shstrndx].sh_offset;
	info->sechdrs[0].sh_addr = 0;
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		Elf32_Shdr *s = &info->sechdrs[i];
		// sh_addr now gives the section's place in the temporary image. move_module() redirects it
		// for the sections it copies, so later code reads the same field in either phase.
		s->sh_addr = (Elf32_Addr)((char *)info->hdr + s->sh_offset);
	}
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++)
		if (info->sechdrs[i].sh_type == SHT_SYMTAB) {
			// The first symbol table is the one used, together with the string table it links to.
			info->index.sym = i;
			info->index.str = info->sechdrs[i].sh_link;
			info->strtab = (char *)info->sechdrs[info->index.str].sh_addr;
			break;
		}
	info->index.mod = find_sec(info, ".gnu.linkonce.this_module");
	if (!info->index.mod) {
		pr_warn("No module found in object\n");
		return -ENOEXEC;
	}
	const Elf32_Shdr *modsec = &info->sechdrs[info->index.mod];
	// The record is read in place as a struct module, so the size has to match exactly, and a
	// NOBITS section would have no bytes in the image to read.
	if (modsec->sh_type == SHT_NOBITS || modsec->sh_size != sizeof(struct module)) {
		pr_warn("Module record has the wrong size\n");
		return -ENOEXEC;
	}
	struct module *mod = (struct module *)modsec->sh_addr;
	if (!memchr(mod->name, '\0', sizeof(mod->name))) {
		pr_warn("Module name is not terminated\n");
		return -ENOEXEC;
	}
	*modp = mod;
	if (!info->index.sym) {
		pr_warn("%s: module has no symbols (stripped?)\n", mod->name);
		return -ENOEXEC;
	}
	// With the flag set the index stays 0, and check_version() then treats the module as having no
	// versions: a tainted load instead of a comparison.
	info->index.vers = (flags & MODULE_LOAD_NO_SYMBOL_CRCS) ? 0 : find_sec(info, "__versions");
	info->index.info = find_sec(info, ".modinfo");
	info->index.pcpu = find_sec(info, ".data..percpu");
	if (info->index.vers) {
		Elf32_Shdr *v = &info->sechdrs[info->index.vers];
		const struct modversion_info *vi = (const struct modversion_info *)v->sh_addr;
		if (v->sh_type == SHT_NOBITS || v->sh_size % sizeof(*vi)) {
			pr_warn("%s: bad __versions section\n", mod->name);
			return -ENOEXEC;
		}
		for (unsigned int i = 0; i < v->sh_size / sizeof(*vi); i++)
			if (!memchr(vi[i].name, '\0', sizeof(vi[i].name))) {
				pr_warn("%s: bad __versions section\n", mod->name);
				return -ENOEXEC;
			}
	}
	if (info->index.info && info->sechdrs[info->index.info].sh_type == SHT_NOBITS)
		info->index.info = 0;
	// Both sections are read from the temporary image during the load and need no room in module
	// memory. This must follow the find_sec() calls above, which would no longer see them. An
	// index of 0 just clears the flags of the null header.
	info->sechdrs[info->index.vers].sh_flags &= ~(unsigned long)SHF_ALLOC;
	info->sechdrs[info->index.info].sh_flags &= ~(unsigned long)SHF_ALLOC;
	return 0;
}

static int check_modinfo(struct module *mod, struct load_info *info, int flags)
{
	const char *modmagic = get_modinfo(info, "vermagic");

	if (flags & MODULE_LOAD_NO_VERSION_MAGIC)
		modmagic = nullptr;
	if (!modmagic) {
		try_to_force_load(mod, "bad vermagic");
	} else {
		const char *a = modmagic, *b = VERMAGIC_STRING;
		// With symbol versions the release word may differ.
		if (info->index.vers) {
			// Both strings are compared from their first space on, so "A SMP" and "B SMP" agree. A
			// module string without a space gives null and is refused by the test below.
			a = strchr(a, ' ');
			b = strchr(b, ' ');
		}
		if (!a || strcmp(a, b)) {
			pr_err("%s: version magic '%s' should be '%s'\n", mod->name, modmagic,
			       VERMAGIC_STRING);
			return -ENOEXEC;
		}
	}
	// Only the presence of the tag counts; its value is not looked at.
	if (!get_modinfo(info, "intree"))
		add_taint_module(mod, TAINT_OOT_MODULE, LOCKDEP_STILL_OK);
	if (get_modinfo(info, "staging")) {
		add_taint_module(mod, TAINT_CRAP, LOCKDEP_STILL_OK);
		pr_warn("%s: module is from the staging directory, the quality is unknown, you have been warned.\n",
			mod->name);
	}
	return 0;
}

// Section placement word: all ones while unplaced, bit 31 for the init area.
#define INIT_OFFSET_MASK (1UL << 31)
// All ones includes bit 31, so is_core_symbol() rejects a symbol in an unplaced section without a
// separate test.
#define UNPLACED (~0UL)

static bool strstarts(const char *s, const char *prefix)
{
	return !strncmp(s, prefix, strlen(prefix));
}

// Sizes come from the image; a sum that would wrap is refused rather than laid out.
static long get_offset(unsigned int *size, const Elf32_Shdr *sechdr)
{
	unsigned long align = sechdr->sh_addralign ? sechdr->sh_addralign : 1;
	// With *size 0x1234, alignment 0x10 and a section of 0x100 bytes, the offset is 0x1240 and the
	// area grows to 0x1340.
	unsigned long ret = ALIGN((unsigned long)*size, align);

	// The upper limit also keeps offsets clear of bit 31, which marks the init area in sh_entsize,
	// and leaves -1 free as the error value.
	if (ret < *size || ret + sechdr->sh_size < ret || ret + sechdr->sh_size > 0x40000000)
		return -1;
	*size = ret + sechdr->sh_size;
	return (long)ret;
}

static int layout_sections(struct module *mod, struct load_info *info)
{
	// Each row gives the flags a section must have and those it must not have. Rows are tried in
	// order and a placed section is not placed again, so the looser last row gets what the others
	// left. Text, read-only data and writable data thus form consecutive runs.
	static const unsigned long masks[][2] = {
		{ SHF_EXECINSTR | SHF_ALLOC, 0 }, // code
		{ SHF_ALLOC, SHF_WRITE },	  // read-only data
		{ SHF_WRITE | SHF_ALLOC, 0 },	  // writable data
		{ SHF_ALLOC, 0 },		  // the rest
	};
	Elf32_Shdr *sechdrs = info->sechdrs;
	unsigned int shnum = info->hdr->e_shnum;

	// The header field is reused as the placement word from here on, and its ELF meaning is lost.
	for (unsigned int i = 0; i < shnum; i++)
		sechdrs[i].sh_entsize = UNPLACED;
	for (int area = 0; area < 2; area++) {
		unsigned int *size = area ? &mod->init_size : &mod->core_size;
		if (area)
			pr_debug("Init section allocation order:\n");
		else
			pr_debug("Core section allocation order:\n");
		for (unsigned int m = 0; m < ARRAY_SIZE(masks); m++) {
			for (unsigned int i = 0; i < shnum; i++) {
				Elf32_Shdr *s = &sechdrs[i];
				const char *sname = info->secstrings + s->sh_name;

				// The name prefix ".init" alone decides the area; the flags decide the position
				// inside it.
				if ((s->sh_flags & masks[m][0]) != masks[m][0] ||
				    (s->sh_flags & masks[m][1]) || s->sh_entsize != UNPLACED ||
				    strstarts(sname, ".init") != (area == 1))
					continue;
				long off = get_offset(size, s);
				if (off < 0)
					return -ENOEXEC;
				s->sh_entsize = (unsigned long)off | (area ? INIT_OFFSET_MASK : 0);
				pr_debug("\t%s\n", sname);
			}
			*size = PAGE_ALIGN(*size);
			// The area has just been rounded to a page, so each group ends on a page edge and can
			// be protected by itself. The sizes are cumulative: the read-only size includes the
			// text.
			if (m == 0)
				*(area ? &mod->init_text_size : &mod->core_text_size) = *size;
			else if (m == 1)
				*(area ? &mod->init_ro_size : &mod->core_ro_size) = *size;
		}
	}
	return 0;
}

// Keeps named symbols from executable sections in the core area; data symbols are dropped once
// init is over. layout_symtab() sizes the core copy with this test and add_kallsyms() fills it
// with the same one, so section flags and placement must not change between them in a way that
// adds symbols.
static bool is_core_symbol(const Elf32_Sym *src, const Elf32_Shdr *sechdrs, unsigned int shnum)
{
	if (src->st_shndx == SHN_UNDEF || src->st_shndx >= shnum || !src->st_name)
		return false;
	const Elf32_Shdr *sec = sechdrs + src->st_shndx;
	return (sec->sh_flags & (SHF_ALLOC | SHF_EXECINSTR)) == (SHF_ALLOC | SHF_EXECINSTR) &&
	       !(sec->sh_entsize & INIT_OFFSET_MASK);
}

static int layout_symtab(struct module *mod, struct load_info *info)
{
	Elf32_Shdr *symsect = info->sechdrs + info->index.sym;
	Elf32_Shdr *strsect = info->sechdrs + info->index.str;
	const Elf32_Sym *src = (const Elf32_Sym *)symsect->sh_addr;
	unsigned int nsrc = symsect->sh_size / sizeof(*src), ndst = 0;
	unsigned long strtab_size = 0;

	// The full symbol and string tables go into the init area and vanish with it after a
	// successful init. The functions that remain get a smaller copy at the end of the core area.
	symsect->sh_flags |= SHF_ALLOC;
	long off = get_offset(&mod->init_size, symsect);
	if (off < 0)
		return -ENOEXEC;
	symsect->sh_entsize = (unsigned long)off | INIT_OFFSET_MASK;
	// Entry 0 is always kept, so that index 0 of the core copy is again the null symbol that
	// get_ksymbol() steps over.
	for (unsigned int i = 0; i < nsrc; i++)
		if (i == 0 || is_core_symbol(src + i, info->sechdrs, info->hdr->e_shnum)) {
			strtab_size += strlen(info->strtab + src[i].st_name) + 1;
			ndst++;
		}
	unsigned long align = symsect->sh_addralign ? symsect->sh_addralign : 1;
	// With a core_size of 0x3000 and ten kept symbols of 16 bytes each, the symbols start at
	// 0x3000 and their names at 0x30a0.
	info->symoffs = ALIGN((unsigned long)mod->core_size, align);
	info->stroffs = info->symoffs + ndst * sizeof(Elf32_Sym);
	if (info->stroffs + strtab_size > 0x40000000)
		return -ENOEXEC;
	mod->core_size = PAGE_ALIGN(info->stroffs + strtab_size);
	strsect->sh_flags |= SHF_ALLOC;
	off = get_offset(&mod->init_size, strsect);
	if (off < 0)
		return -ENOEXEC;
	strsect->sh_entsize = (unsigned long)off | INIT_OFFSET_MASK;
	mod->init_size = PAGE_ALIGN(mod->init_size);
	return 0;
}

static void *module_alloc_update_bounds(unsigned long size)
{
	void *ret = module_alloc(size);

	if (ret) {
		// Each bound is read, compared and written. Without the mutex two loads could lose one of
		// the updates, and address lookups would then miss a module.
		mutex_lock(&module_mutex);
		if ((unsigned long)ret < module_addr_min)
			module_addr_min = (unsigned long)ret;
		if ((unsigned long)ret + size > module_addr_max)
			module_addr_max = (unsigned long)ret + size;
		mutex_unlock(&module_mutex);
	}
	return ret;
}

void module_memfree(void *area)
{
	vfree(area);
}

static int move_module(struct module *mod, struct load_info *info)
{
	void *core = module_alloc_update_bounds(mod->core_size);
	if (!core)
		return -ENOMEM;
	// NOBITS sections are not copied below and get their zero content from this.
	memset(core, 0, mod->core_size);
	// Stored in the temporary record before the sections are copied, so that the copy of the
	// record carries both area addresses along.
	mod->module_core = core;
	if (mod->init_size) {
		void *init = module_alloc_update_bounds(mod->init_size);
		if (!init) {
			// The temporary record still names this area, but the load fails through free_copy,
			// which frees the image and no module memory, so it has to be released here.
			module_memfree(core);
			return -ENOMEM;
		}
		memset(init, 0, mod->init_size);
		mod->module_init = init;
	} else {
		mod->module_init = nullptr;
	}
	pr_debug("final section addresses:\n");
	for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
		Elf32_Shdr *s = &info->sechdrs[i];
		if (!(s->sh_flags & SHF_ALLOC))
			continue;
		void *dest = (s->sh_entsize & INIT_OFFSET_MASK)
				     ? (char *)mod->module_init + (s->sh_entsize & ~INIT_OFFSET_MASK)
				     : (char *)mod->module_core + s->sh_entsize;
		if (s->sh_type != SHT_NOBITS)
			memcpy(dest, (void *)s->sh_addr, s->sh_size);
		s->sh_addr = (unsigned long)dest;
		pr_debug("\t0x%lx %s\n", (unsigned long)dest, info->secstrings + s->sh_name);
	}
	return 0;
}

static struct module *layout_and_allocate(struct load_info *info, struct module *mod)
{
	int err;

	// The per-CPU copy is made separately; it is never placed.
	info->sechdrs[info->index.pcpu].sh_flags &= ~(unsigned long)SHF_ALLOC;
	// Discards whatever sizes the image brought; both areas grow from empty.
	mod->core_size = mod->init_size = 0;
	err = layout_sections(mod, info);
	if (!err)
		err = layout_symtab(mod, info);
	if (!err)
		err = move_module(mod, info);
	if (err)
		return (struct module *)ERR_PTR(err);
	// The record moved with its section, so from here on the loader works on the copy in the core
	// area and the old pointer must no longer be written through.
	mod = (struct module *)info->sechdrs[info->index.mod].sh_addr;
	// Only the name and the two functions come from the image; every other field is the
	// loader's, and a pointer planted there must never be followed or freed.
	struct module clean = {};
	// Fields not copied start as zero. free_module_memory() depends on that for percpu, because a
	// load can fail before percpu_modalloc() has run.
	memcpy(clean.name, mod->name, sizeof(clean.name));
	clean.init = mod->init;
	clean.exit = mod->exit;
	clean.core_size = mod->core_size;
	clean.init_size = mod->init_size;
	clean.core_text_size = mod->core_text_size;
	clean.init_text_size = mod->init_text_size;
	clean.core_ro_size = mod->core_ro_size;
	clean.init_ro_size = mod->init_ro_size;
	clean.module_core = mod->module_core;
	clean.module_init = mod->module_init;
	clean.taints = mod->taints;
	*mod = clean;
	return mod;
}

// ---- protection --------------------------------------------------------------------------------

static void set_section_ro_nx(void *base, unsigned long text_size, unsigned long ro_size,
			      unsigned long total_size)
{
	unsigned long b = (unsigned long)base;

	if (!base || !total_size)
		return;
	// With text 0x2000, read-only 0x3000 and total 0x5000, pages 0 to 2 become read-only and pages
	// 2 to 4 non-executable. Page 2, the read-only data, gets both.
	if (ro_size > 0) {
		unsigned long end = (b + ro_size) & PAGE_MASK;
		set_memory_ro(b & PAGE_MASK, (int)((end - (b & PAGE_MASK)) >> PAGE_SHIFT));
	}
	if (total_size > text_size) {
		unsigned long start = PAGE_ALIGN(b + text_size), end = PAGE_ALIGN(b + total_size);
		if (end > start)
			set_memory_nx(start, (int)((end - start) >> PAGE_SHIFT));
	}
}

static void unset_section_ro_nx(void *base, unsigned long text_size, unsigned long ro_size,
				unsigned long total_size)
{
	// Reverses set_section_ro_nx() and has to see the same base and sizes, so it runs before they
	// are cleared. It must also precede the freeing of the area, or pages would go back to the
	// allocator still protected.
	unsigned long b = (unsigned long)base;

	if (!base || !total_size)
		return;
	unsigned long xs = (b + text_size) & PAGE_MASK, xe = (b + total_size) & PAGE_MASK;
	if (xe > xs)
		set_memory_x(xs, (int)((xe - xs) >> PAGE_SHIFT));
	unsigned long re = (b + ro_size) & PAGE_MASK;
	if (re > (b & PAGE_MASK))
		set_memory_rw(b & PAGE_MASK, (int)((re - (b & PAGE_MASK)) >> PAGE_SHIFT));
}

static void unset_module_core_ro_nx(struct module *mod)
{
	unset_section_ro_nx(mod->module_core, mod->core_text_size, mod->core_ro_size, mod->core_size);
}

static void unset_module_init_ro_nx(struct module *mod)
{
	unset_section_ro_nx(mod->module_init, mod->init_text_size, mod->init_ro_size, mod->init_size);
}

// For code patching: the text of every formed module, both areas, writable or read-only again.
static void set_all_modules_text(int (*set)(unsigned long, int))
{
	struct module *mod;

	mutex_lock(&module_mutex);
	list_for_each_entry_rcu(mod, &modules, list)
	{
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		void *const bases[2] = { mod->module_core, mod->module_init };
		const unsigned long sizes[2] = { mod->core_text_size, mod->init_text_size };
		for (int i = 0; i < 2; i++) {
			unsigned long b = (unsigned long)bases[i] & PAGE_MASK;
			unsigned long e = ((unsigned long)bases[i] + sizes[i]) & PAGE_MASK;
			// Skips an init area that has been released, whose base is null and size 0. A text
			// size of 0x3000 on a page boundary gives a count of 3.
			if (bases[i] && sizes[i] && e > b)
				set(b, (int)((e - b) >> PAGE_SHIFT));
		}
	}
	mutex_unlock(&module_mutex);
}

void set_all_modules_text_rw(void)
{
	set_all_modules_text(set_memory_rw);
}

void set_all_modules_text_ro(void)
{
	set_all_modules_text(set_memory_ro);
}

// ---- symbols ---------------------------------------------------------------------------------

static const struct kernel_symbol *resolve_symbol(struct module *mod, const struct load_info *info,
						  const char *name, char ownername[])
{
	struct module *owner;
	const struct kernel_symbol *sym;
	const unsigned long *crc;
	int err;

	// One hold of the mutex covers the search, the version check and the reference, so the owner
	// cannot go away between being found and being pinned. The result is null for an unknown name
	// and an error pointer for a bad version or a failed reference.
	mutex_lock(&module_mutex);
	sym = find_symbol(name, &owner, &crc, true);
	if (!sym)
		goto unlock;
	if (!check_version(info->sechdrs, info->index.vers, name, mod, crc)) {
		sym = (const struct kernel_symbol *)ERR_PTR(-EINVAL);
		goto getname;
	}
	err = ref_module(mod, owner);
	if (err)
		sym = (const struct kernel_symbol *)ERR_PTR(err);
getname:
	// Reached only when the symbol was found, since owner is not set otherwise. That is enough for
	// resolve_symbol_wait(), which prints the name after -EBUSY, a result that implies a found
	// symbol.
	strlcpy(ownername, owner ? owner->name : "kernel", MODULE_NAME_LEN);
unlock:
	mutex_unlock(&module_mutex);
	return sym;
}

static const struct kernel_symbol *resolve_symbol_wait(struct module *mod,
						       const struct load_info *info,
						       const char *name)
{
	const struct kernel_symbol *ksym;
	char owner[MODULE_NAME_LEN];

	// The condition repeats the whole lookup on each wake-up, and anything other than -EBUSY ends
	// the wait, including null for an unknown symbol. A result of 0 or less means timeout or
	// signal; ksym then still holds -EBUSY from the last try, and the caller reports the symbol as
	// unresolved.
	if (wait_event_interruptible_timeout(
		    module_wq,
		    !IS_ERR(ksym = resolve_symbol(mod, info, name, owner)) || PTR_ERR(ksym) != -EBUSY,
		    7500) <= 0)
		pr_warn("%s: gave up waiting for init of module %s.\n", mod->name, owner);
	return ksym;
}

// Turns section-relative symbol values into final addresses, so it needs the sections moved and
// the per-CPU area allocated, and must come before the relocations. An error does not stop the
// loop: one attempt logs every bad symbol, and the last error is returned.
static int simplify_symbols(struct module *mod, const struct load_info *info)
{
	Elf32_Shdr *symsec = &info->sechdrs[info->index.sym];
	Elf32_Sym *sym = (Elf32_Sym *)symsec->sh_addr;
	unsigned int n = symsec->sh_size / sizeof(Elf32_Sym);
	int ret = 0;

	for (unsigned int i = 1; i < n; i++) {
		const char *name = info->strtab + sym[i].st_name;
		const struct kernel_symbol *ksym;

		switch (sym[i].st_shndx) {
		case SHN_COMMON:
			if (!strncmp(name, "__gnu_lto", 9))
				break;
			pr_debug("Common symbol: %s\n", name);
			pr_warn("%s: please compile with -fno-common\n", mod->name);
			ret = -ENOEXEC;
			break;
		case SHN_ABS:
			pr_debug("Absolute symbol: 0x%08lx\n", (unsigned long)sym[i].st_value);
			break;
		case SHN_UNDEF:
			cond_resched();
			ksym = resolve_symbol_wait(mod, info, name);
			if (ksym && !IS_ERR(ksym)) {
				sym[i].st_value = ksym->value;
				break;
			}
			// A weak import that nobody exports may stay unresolved. A version mismatch or a busy
			// owner arrives as an error pointer instead of null and fails the load even for a weak
			// symbol.
			if (!ksym && ELF32_ST_BIND(sym[i].st_info) == STB_WEAK)
				break;
			pr_warn("%s: Unknown symbol %s (err %li)\n", mod->name, name, PTR_ERR(ksym));
			// Null needs its own code, since PTR_ERR() of null is 0 and would read as success.
			ret = ksym ? (int)PTR_ERR(ksym) : -ENOENT;
			break;
		default:
			if (sym[i].st_shndx >= SHN_LORESERVE)
				break; // other reserved indexes carry no section base
			// The per-CPU section is not placed in either area, so its symbols are based on the
			// per-CPU allocation.
			if (sym[i].st_shndx == info->index.pcpu && info->index.pcpu)
				sym[i].st_value += (unsigned long)mod->percpu;
			else
				sym[i].st_value += info->sechdrs[sym[i].st_shndx].sh_addr;
			break;
		}
	}
	return ret;
}

static int apply_relocations(struct module *mod, const struct load_info *info)
{
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		unsigned int infosec = info->sechdrs[i].sh_info;

		// sh_info of other section types can hold anything, and check_image() lets relocation
		// sections with an out-of-range target pass, so the range is tested before the index is
		// used. Targets without SHF_ALLOC were not loaded and need no relocation.
		if (infosec >= info->hdr->e_shnum || !(info->sechdrs[infosec].sh_flags & SHF_ALLOC))
			continue;
		if (info->sechdrs[i].sh_type == SHT_REL) {
			// check_image() made sh_link a symbol table; relocations use that one.
			int err = apply_relocate(info->sechdrs, info->strtab, info->sechdrs[i].sh_link,
						 i, mod);
			if (err < 0)
				return err;
		} else if (info->sechdrs[i].sh_type == SHT_RELA) {
			pr_err("module %s: REL relocation unsupported\n", mod->name);
			return -ENOEXEC;
		}
	}
	return 0;
}

static int find_module_sections(struct module *mod, struct load_info *info)
{
	// The pointers gathered from here on refer to the moved sections, so this has to follow
	// move_module(). The record is still UNFORMED, which keeps lookups away while it is half
	// filled.
	mod->kp = (struct kernel_param *)section_objs(info, "__param", sizeof(*mod->kp), &mod->num_kp);
	mod->syms = (const struct kernel_symbol *)section_objs(info, "__ksymtab", sizeof(*mod->syms),
							       &mod->num_syms);
	unsigned int n;
	mod->crcs = (const unsigned long *)section_objs(info, "__kcrctab", sizeof(*mod->crcs), &n);
	mod->unused_syms = (const struct kernel_symbol *)section_objs(
		info, "__ksymtab_unused", sizeof(*mod->unused_syms), &mod->num_unused_syms);
	mod->unused_crcs = (const unsigned long *)section_objs(info, "__kcrctab_unused",
							       sizeof(*mod->unused_crcs), &n);
	mod->extable = (struct exception_table_entry *)section_objs(info, "__ex_table", 8,
								    &mod->num_exentries);
	mod->jump_entries = (struct jump_entry *)section_objs(info, "__jump_table", sizeof(*mod->jump_entries),
							     &mod->num_jump_entries);
	mod->tracepoints_ptrs = (void *const *)section_objs(
		info, "__tracepoints_ptrs", sizeof(*mod->tracepoints_ptrs), &mod->num_tracepoints);
	mod->trace_events = (struct ftrace_event_call **)section_objs(
		info, "_ftrace_events", sizeof(*mod->trace_events), &mod->num_trace_events);
	mod->trace_enums = (struct trace_enum_map **)section_objs(
		info, "_ftrace_enum_map", sizeof(*mod->trace_enums), &mod->num_trace_enums);
	mod->trace_bprintk_fmt_start = (const char **)section_objs(
		info, "__trace_printk_fmt", sizeof(*mod->trace_bprintk_fmt_start),
		&mod->num_trace_bprintk_fmt);
	mod->ftrace_callsites = (unsigned long *)section_objs(info, "__mcount_loc",
		sizeof(*mod->ftrace_callsites), &mod->num_ftrace_callsites);
	// Kept in info and not in the record, because only the load's own error path needs it;
	// free_module() removes the entries by module name.
	info->debug = (struct _ddebug *)section_objs(info, "__verbose", sizeof(*info->debug),
						     &info->num_debug);
	if (find_sec(info, "__obsparm"))
		pr_warn("%s: Ignoring obsolete parameters\n", mod->name);
	// A CRC table shorter than its export table would be read past its end.
	if ((mod->num_syms && !mod->crcs) || (mod->num_unused_syms && !mod->unused_crcs))
		try_to_force_load(mod, "no versions for exported symbols");
	unsigned int ncrc = info->sechdrs[find_sec(info, "__kcrctab")].sh_size / sizeof(unsigned long);
	// With 10 exports and 9 CRCs, a lookup of the last symbol would hand out an entry past the end
	// of the table.
	if (mod->crcs && ncrc < mod->num_syms) {
		pr_warn("%s: export CRC table is too short\n", mod->name);
		return -ENOEXEC;
	}
	return 0;
}

// Needs module_mutex held and mod still UNFORMED: in a later state find_symbol() would find the
// module's own exports and report each as a duplicate.
static int verify_export_symbols(struct module *mod)
{
	const struct {
		const struct kernel_symbol *sym;
		unsigned int num;
	} arr[] = { { mod->syms, mod->num_syms }, { mod->unused_syms, mod->num_unused_syms } };

	for (const auto &a : arr)
		for (unsigned int j = 0; j < a.num; j++) {
			struct module *owner;
			if (find_symbol(a.sym[j].name, &owner, nullptr, false)) {
				pr_err("%s: exports duplicate symbol %s (owned by %s)\n", mod->name,
				       a.sym[j].name, owner ? owner->name : "kernel");
				return -ENOEXEC;
			}
		}
	return 0;
}

// A missing or empty per-CPU section is no error. percpu then stays null, which percpu_modcopy()
// and free_module_memory() take as nothing to do.
static int percpu_modalloc(struct module *mod, struct load_info *info)
{
	const Elf32_Shdr *pcpusec = &info->sechdrs[info->index.pcpu];
	unsigned long align = pcpusec->sh_addralign;

	if (!info->index.pcpu || !pcpusec->sh_size)
		return 0;
	if (align > PAGE_SIZE) {
		pr_warn("%s: per-cpu alignment %li > %li\n", mod->name, (long)align, (long)PAGE_SIZE);
		align = PAGE_SIZE;
	}
	mod->percpu = __alloc_reserved_percpu(pcpusec->sh_size, align);
	if (!mod->percpu) {
		pr_warn("%s: Could not allocate %lu bytes percpu data\n", mod->name,
			(unsigned long)pcpusec->sh_size);
		return -ENOMEM;
	}
	mod->percpu_size = pcpusec->sh_size;
	return 0;
}

static void percpu_modcopy(struct module *mod, const struct load_info *info)
{
	const Elf32_Shdr *pcpusec = &info->sechdrs[info->index.pcpu];
	int cpu;

	// The section was not moved, so sh_addr still points into the temporary image and the copy
	// must be made before that is freed. Every possible CPU gets its data, not just those online,
	// so that one brought up later finds it initialised.
	if (!mod->percpu)
		return;
	for_each_possible_cpu(cpu)
		memcpy(per_cpu_ptr(mod->percpu, cpu), (void *)pcpusec->sh_addr, pcpusec->sh_size);
}

// The order of the tests matters. Weak binding comes first, so a weak import shows as 'w' or 'v'
// and not 'U', and the reserved indexes are sorted out before the section headers are indexed.
static char elf_type(const Elf32_Sym *sym, const struct load_info *info)
{
	const Elf32_Shdr *sechdrs = info->sechdrs;

	if (ELF32_ST_BIND(sym->st_info) == STB_WEAK)
		return ELF32_ST_TYPE(sym->st_info) == STT_OBJECT ? 'v' : 'w';
	if (sym->st_shndx == SHN_UNDEF)
		return 'U';
	if (sym->st_shndx == SHN_ABS)
		return 'a';
	if (sym->st_shndx >= SHN_LORESERVE)
		return '?';
	const Elf32_Shdr *sec = &sechdrs[sym->st_shndx];
	if (sec->sh_flags & SHF_EXECINSTR)
		return 't';
	if (sec->sh_flags & SHF_ALLOC) {
		if (sec->sh_type == SHT_NOBITS)
			return 'b';
		return (sec->sh_flags & SHF_WRITE) ? 'd' : 'r';
	}
	if (sec->sh_type == SHT_NOBITS)
		return 'b';
	if (!strncmp(info->secstrings + sec->sh_name, ".debug", 6))
		return 'n';
	return '?';
}

static void add_kallsyms(struct module *mod, const struct load_info *info)
{
	Elf32_Shdr *symsec = &info->sechdrs[info->index.sym];

	mod->symtab = (Elf32_Sym *)symsec->sh_addr;
	mod->num_symtab = symsec->sh_size / sizeof(Elf32_Sym);
	mod->strtab = (char *)info->sechdrs[info->index.str].sh_addr;
	// This overwrites the ELF binding, so simplify_symbols(), which looks for weak symbols there,
	// must already have run.
	for (unsigned int i = 0; i < mod->num_symtab; i++)
		mod->symtab[i].st_info = (unsigned char)elf_type(&mod->symtab[i], info);
	mod->core_symtab = (Elf32_Sym *)((char *)mod->module_core + info->symoffs);
	mod->core_strtab = (char *)mod->module_core + info->stroffs;
	char *s = mod->core_strtab;
	unsigned int ndst = 0;
	for (unsigned int i = 0; i < mod->num_symtab; i++) {
		if (i && !is_core_symbol(mod->symtab + i, info->sechdrs, info->hdr->e_shnum))
			continue;
		// Names are packed into the core string table and st_name is rewritten to match: for the
		// names "", "foo" and "bar" the offsets become 0, 1 and 5.
		mod->core_symtab[ndst] = mod->symtab[i];
		mod->core_symtab[ndst].st_name = s - mod->core_strtab;
		size_t l = strlen(mod->strtab + mod->symtab[i].st_name);
		memcpy(s, mod->strtab + mod->symtab[i].st_name, l + 1);
		s += l + 1;
		ndst++;
	}
	mod->core_num_syms = ndst;
}

static void free_module_memory(struct module *mod)
{
	void *core = mod->module_core;

	if (mod->percpu)
		free_percpu(mod->percpu);
	// Null once do_init_module() has released the init area; vfree() ignores null.
	module_memfree(mod->module_init);
	// The record lives in the core area: nothing of it may be read after this.
	module_memfree(core);
}

void free_module(struct module *mod)
{
	trace_module_free(mod);
	module_sysfs_teardown(mod);
	mutex_lock(&module_mutex);
	// Hides the module from lookups while its parts are taken down. The record stays listed until
	// later, so a new load of the same name still finds it and waits in add_unformed_module().
	mod->state = MODULE_STATE_UNFORMED;
	module_bug_cleanup(mod);
	mutex_unlock(&module_mutex);
	// Harmless when the module registered no table.
	ddebug_remove_module(mod->name);
	module_arch_cleanup(mod);
	destroy_params(mod->kp, mod->num_kp);
	module_free_modinfo(mod);
	// Takes module_mutex itself, which is why the mutex is dropped above and taken again below.
	module_unload_free(mod);
	mutex_lock(&module_mutex);
	list_del_rcu(&mod->list);
	mutex_unlock(&module_mutex);
	// A reader that reached the record before it was unlinked may still be using it, so protection
	// and memory are left alone until such readers are done.
	synchronize_sched();
	unset_module_init_ro_nx(mod);
	unset_module_core_ro_nx(mod);
	kfree(mod->args);
	free_module_memory(mod);
}

// "dyndbg=" is the dynamic-debug handler's; anything else unknown is only worth a warning.
static int unknown_module_param_cb(char *param, char *val, const char *modname)
{
	if (ddebug_dyndbg_module_param_cb(param, val, modname) != 0)
		pr_warn("%s: unknown parameter '%s' ignored\n", modname, param);
	// Returning 0 in every case keeps parse_args() from failing the load over an unknown name.
	return 0;
}

static void dynamic_debug_setup(struct _ddebug *debug, unsigned int num)
{
	if (debug && ddebug_add_module(debug, num, debug->modname))
		pr_err("dynamic debug error adding module: %s\n", debug->modname);
}

static void dynamic_debug_remove(struct _ddebug *debug)
{
	if (debug)
		ddebug_remove_module(debug->modname);
}

static int add_unformed_module(struct module *mod)
{
	int err;

	// Set before the record becomes visible on the list, so that lookups skip it from the start.
	mod->state = MODULE_STATE_UNFORMED;
again:
	mutex_lock(&module_mutex);
	// The search and the insertion below share one hold of the mutex, so two loads of the same
	// name cannot both get in.
	struct module *old = find_module_all(mod->name, strlen(mod->name), true);
	if (old) {
		if (old->state == MODULE_STATE_COMING || old->state == MODULE_STATE_UNFORMED) {
			mutex_unlock(&module_mutex);
			// Sleeps until the other load has succeeded, is going away or has left the list, then
			// starts over. If its module is gone, this load takes the name; if it is LIVE or
			// GOING, the result is -EEXIST. A signal ends the wait with an error.
			err = wait_event_interruptible(module_wq, ({
				mutex_lock(&module_mutex);
				struct module *m = find_module_all(mod->name, strlen(mod->name), true);
				bool done = !m || m->state == MODULE_STATE_LIVE ||
					    m->state == MODULE_STATE_GOING;
				mutex_unlock(&module_mutex);
				done;
			}));
			if (err)
				return err;
			goto again;
		}
		mutex_unlock(&module_mutex);
		return -EEXIST;
	}
	list_add_rcu(&mod->list, &modules);
	mutex_unlock(&module_mutex);
	return 0;
}

static int do_init_module(struct module *mod)
{
	int ret = 0;

	// Cleared first, so that the test further down tells whether this init function scheduled
	// asynchronous work.
	current->flags &= ~PF_USED_ASYNC;
	if (mod->init)
		ret = do_one_initcall(mod->init);
	if (ret < 0)
		goto fail;
	// Only a negative result fails the load; a positive one is logged with a stack trace and the
	// module stays.
	if (ret > 0) {
		pr_warn("%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n%s: loading module anyway...\n",
			"do_init_module", mod->name, ret, "do_init_module");
		dump_stack();
	}
	mod->state = MODULE_STATE_LIVE;
	module_notify(mod, MODULE_STATE_LIVE);
	// What init started in the background (probes, mostly) is done before the loader returns,
	// so that a script's next step finds the devices.
	if (current->flags & PF_USED_ASYNC)
		async_synchronize_full();

	mutex_lock(&module_mutex);
	// Drops the extra reference that load_module_image() took for the duration of init, leaving
	// the base of 1.
	module_put(mod);
	// The full tables lie in the init area, which is about to be freed, so lookups are switched to
	// the core copy.
	mod->symtab = mod->core_symtab;
	mod->num_symtab = mod->core_num_syms;
	mod->strtab = mod->core_strtab;
	// Computes its page ranges from the init sizes, so it has to run before they are zeroed below.
	unset_module_init_ro_nx(mod);
	{
		// The address moves to a local variable so that the record can be cleared first, before
		// the wait and the free.
		void *init = mod->module_init;
		mod->module_init = nullptr;
		mod->init_size = mod->init_ro_size = mod->init_text_size = 0;
		mutex_unlock(&module_mutex);
		// Lock-free address lookups may still be looking at the old bounds.
		synchronize_sched();
		module_memfree(init);
	}
	wake_up_all(&module_wq);
	return 0;

fail:
	// GOING makes try_module_get() fail, and the grace period waits out callers that had already
	// passed the state test.
	mod->state = MODULE_STATE_GOING;
	synchronize_sched();
	module_put(mod);
	module_notify(mod, MODULE_STATE_GOING);
	// Frees the core area, which holds the record, so mod must not be touched after this.
	free_module(mod);
	wake_up_all(&module_wq);
	return ret;
}

static char *copy_module_args(const char __user *uargs)
{
	// With no argument string the caller still gets an allocated empty one, which it can parse and
	// kfree() like any other.
	if (!uargs)
		return kstrdup("", GFP_KERNEL);
	// The length includes the NUL, so "a=1" gives 4, and 0 means that the memory could not be
	// read.
	long len = strnlen_user(uargs, 0x7fffffff);
	if (len <= 0)
		return (char *)ERR_PTR(-EFAULT);
	char *args = (char *)kmalloc(len, GFP_KERNEL);
	if (!args)
		return (char *)ERR_PTR(-ENOMEM);
	// User memory can change between measuring and copying, so the terminating NUL is tested again
	// in the kernel's own copy.
	if (copy_from_user(args, uargs, len) || args[len - 1]) {
		kfree(args);
		return (char *)ERR_PTR(-EFAULT);
	}
	return args;
}

// The image is the caller's: a temporary copy that this function consumes (frees) in every case.
int load_module_image(void *image, unsigned long len, const char __user *uargs, int flags)
{
	struct load_info info = {};
	struct module *mod = nullptr;
	char *after_dashes;
	int err;

	info.hdr = (Elf32_Ehdr *)image;
	info.len = len;
	err = module_sig_check(&info);
	if (err)
		goto free_copy;
	err = elf_header_check(&info);
	if (err)
		goto free_copy;
	err = setup_load_info(&info, flags, &mod);
	if (err)
		goto free_copy;
	// Comes before the layout steps, which write fields of the record and so depend on both sides
	// agreeing on its shape.
	if (!check_modstruct_version(info.sechdrs, info.index.vers, mod)) {
		err = -ENOEXEC;
		goto free_copy;
	}
	err = check_modinfo(mod, &info, flags);
	if (err)
		goto free_copy;
	mod = layout_and_allocate(&info, mod);
	if (IS_ERR(mod)) {
		err = (int)PTR_ERR(mod);
		goto free_copy;
	}
	// Claims the name. On failure the record is not on the list, so the jump goes below the
	// unlinking step.
	err = add_unformed_module(mod);
	if (err)
		goto free_module;
	// Set here and not earlier because layout_and_allocate() rebuilds the record and would lose
	// it.
	mod->sig_ok = info.sig_ok;
	if (!mod->sig_ok) {
		static bool once;
		if (!once) {
			once = true;
			pr_notice("%s: module verification failed: signature and/or required key missing - tainting kernel\n",
				  mod->name);
		}
		add_taint_module(mod, TAINT_UNSIGNED_MODULE, LOCKDEP_STILL_OK);
	}
	err = percpu_modalloc(mod, &info);
	if (err)
		goto unlink_mod;
	// One reference is the base, the second holds the module through its init function and is
	// dropped in do_init_module().
	atomic_set(&mod->refcnt, 1);
	atomic_inc(&mod->refcnt);
	// Needed before the first jump to free_unload, where module_unload_free() walks target_list.
	INIT_LIST_HEAD(&mod->source_list);
	INIT_LIST_HEAD(&mod->target_list);
	err = find_module_sections(mod, &info);
	if (err)
		goto free_unload;
	module_setup_modinfo(mod, get_modinfo_cb, &info);
	err = simplify_symbols(mod, &info);
	if (err < 0)
		goto free_unload;
	err = apply_relocations(mod, &info);
	if (err < 0)
		goto free_unload;
	// Follows the relocations, which settle the addresses that the sort goes by.
	// search_module_extables() relies on the order.
	if (mod->num_exentries)
		sort_extable(mod->extable, mod->extable + mod->num_exentries);
	percpu_modcopy(mod, &info);
	add_kallsyms(mod, &info);
	err = module_finalize(info.hdr, info.sechdrs, mod);
	if (err < 0)
		goto free_unload;
	// This and the ftrace setup come before set_section_ro_nx(), while the module's text is still
	// writable.
	jump_label_apply_nops(mod);
	dynamic_debug_setup(info.debug, info.num_debug);
	ftrace_module_init(mod);
	mod->args = copy_module_args(uargs);
	if (IS_ERR(mod->args)) {
		err = (int)PTR_ERR(mod->args);
		mod->args = nullptr;
		goto free_arch_cleanup;
	}

	mutex_lock(&module_mutex);
	// The duplicate check and the change to COMING share one hold of the mutex. Otherwise two
	// modules exporting the same name could both pass before either was visible.
	err = verify_export_symbols(mod);
	if (err < 0) {
		mutex_unlock(&module_mutex);
		goto free_args;
	}
	module_bug_finalize(info.hdr, info.sechdrs, mod);
	set_section_ro_nx(mod->module_core, mod->core_text_size, mod->core_ro_size, mod->core_size);
	set_section_ro_nx(mod->module_init, mod->init_text_size, mod->init_ro_size, mod->init_size);
	mod->state = MODULE_STATE_COMING;
	mutex_unlock(&module_mutex);
	module_notify(mod, MODULE_STATE_COMING);

	// Parameters are set before the init function runs, so it sees the values that were passed in.
	after_dashes = parse_args(mod->name, mod->args, mod->kp, mod->num_kp, -32768, 32767,
				  unknown_module_param_cb);
	if (IS_ERR(after_dashes)) {
		err = (int)PTR_ERR(after_dashes);
		goto bug_cleanup;
	} else if (after_dashes) {
		pr_warn("%s: parameters '%s' after `--' ignored\n", mod->name, after_dashes);
	}
	err = module_sysfs_setup(mod, &info);
	if (err < 0)
		goto bug_cleanup;

	// What the module needs from here on lives in its own memory. The pointers in info that lead
	// into the image are dead after this, so do_init_module() is given only mod.
	vfree(image);
	trace_module_load(mod);
	return do_init_module(mod);

bug_cleanup:
	// Listeners have already been told of COMING, so they hear GOING here. Failures that enter at
	// a lower label were never announced.
	module_notify(mod, MODULE_STATE_GOING);
	mutex_lock(&module_mutex);
	module_bug_cleanup(mod);
	mutex_unlock(&module_mutex);
	// The areas were made read-only and non-executable before COMING; that has to be lifted before
	// they are freed.
	unset_module_init_ro_nx(mod);
	unset_module_core_ro_nx(mod);
free_args:
	synchronize_sched();
	kfree(mod->args);
	mod->args = nullptr;
free_arch_cleanup:
	ftrace_release_mod(mod);
	// Uses info.debug, which lies in module memory, so it must come before free_module_memory()
	// below.
	dynamic_debug_remove(info.debug);
	module_arch_cleanup(mod);
free_unload:
	module_free_modinfo(mod);
	module_unload_free(mod);
unlink_mod:
	mutex_lock(&module_mutex);
	list_del_rcu(&mod->list);
	// Loaders waiting for this name or its exports recheck under module_mutex, so they go on only
	// after it is released below. By then the record is off the list and the grace period is over.
	wake_up_all(&module_wq);
	synchronize_sched();
	mutex_unlock(&module_mutex);
free_module:
	free_module_memory(mod);
free_copy:
	vfree(image);
	return err;
}

// ---- system calls ----------------------------------------------------------------------------

static int may_init_module(void)
{
	// Guards both system calls. A nonzero modules_disabled refuses even a caller with the
	// capability.
	if (!capable(CAP_SYS_MODULE) || READ_ONCE(modules_disabled))
		return -EPERM;
	return 0;
}

SYSCALL_DEFINE3(init_module, void __user *, umod, unsigned long, len, const char __user *, uargs)
{
	int err = may_init_module();
	if (err)
		return err;
	if (len < sizeof(Elf32_Ehdr))
		return -ENOEXEC;
	char *image = (char *)__vmalloc(len, GFP_KERNEL | __GFP_NOWARN, PAGE_KERNEL);
	if (!image)
		return -ENOMEM;
	// Copying in steps of 65536 bytes with a chance to reschedule keeps a large image from hogging
	// the CPU. An image of 200000 bytes takes four steps, the last of 3392 bytes.
	for (unsigned long done = 0; done < len;) {
		unsigned long n = min(len - done, 65536UL);
		if (copy_from_user(image + done, (const char __user *)umod + done, n)) {
			vfree(image);
			return -EFAULT;
		}
		done += n;
		cond_resched();
	}
	// Ownership of the buffer passes on here, so it is not freed in this function, whatever the
	// result.
	return load_module_image(image, len, uargs, 0);
}

SYSCALL_DEFINE3(finit_module, int, fd, const char __user *, uargs, int, flags)
{
	int err = may_init_module();
	if (err)
		return err;
	// Unknown bits are refused, not ignored.
	if (flags & ~(MODULE_LOAD_NO_SYMBOL_CRCS | MODULE_LOAD_NO_VERSION_MAGIC))
		return -EINVAL;
	struct fd f = fdget(fd);
	if (!f.file)
		return -ENOEXEC;
	struct kstat stat;
	char *image = nullptr;
	unsigned long len = 0;
	err = vfs_getattr(&f.file->f_path, &stat);
	if (err)
		goto out;
	// Keeps the size within what a 32-bit unsigned long can carry in len.
	if (stat.size > 0x7fffffff) {
		err = -EFBIG;
		goto out;
	}
	if (stat.size == 0) {
		err = -EINVAL;
		goto out;
	}
	image = (char *)__vmalloc(stat.size, GFP_KERNEL | __GFP_NOWARN, PAGE_KERNEL);
	if (!image) {
		err = -ENOMEM;
		goto out;
	}
	while (len < stat.size) {
		ssize_t n = kernel_read(f.file, len, image + len, stat.size - len);
		if (n < 0) {
			vfree(image);
			err = (int)n;
			goto out;
		}
		// The file ended before its reported size. The load goes on with what was read, and
		// because len and not stat.size is passed on, the checks see the true length.
		if (n == 0)
			break;
		len += n;
	}
	// The image is in memory now, so the file reference is not held across the load.
	fdput(f);
	return load_module_image(image, len, uargs, flags);
out:
	fdput(f);
	return err;
}
