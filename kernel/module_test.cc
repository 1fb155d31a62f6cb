// Tests of the module loader with real module objects (compiled with the kernel's flags and carried
// by the test image): loading, relocation against the kernel and another module, the page
// protections, dependency links and unloading, and a table of malformed images that must each be
// refused with their error and message and leave no memory behind.
#include <norvo/ktest.h>
#include <norvo/jump_label.h>
#include <norvo/extable.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_file.h>
#include <norvo/module.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/vmalloc.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>
#include <norvo/panic.h>
#include <norvo/preempt.h>
#include <norvo/mm.h>
#include <norvo/fcntl.h>
#include <norvo/kthread.h>
#include <norvo/notifier.h>
#include <norvo/tracepoint.h>
#include <norvo/trace_events.h>
#include <norvo/trace.h>
#include <norvo/ring_buffer.h>
#include <norvo/kallsyms.h>
#include <norvo/bug.h>
#include <norvo/delay.h>
#include <asm/pgtable.h>

extern "C" {
extern const char modtest_a_image[], modtest_a_image_end[];
extern const char modtest_b_image[], modtest_b_image_end[];
extern const char modtest_c_image[], modtest_c_image_end[];
extern const char modtest_d_image[], modtest_d_image_end[];
extern const char modtest_e_image[], modtest_e_image_end[];
extern const char modtest_f_image[], modtest_f_image_end[];
extern const char modtest_g_image[], modtest_g_image_end[];
extern const char modtest_h_image[], modtest_h_image_end[];
}

// ---- fixtures ----------------------------------------------------------------------------------

struct modtest_image {
	char *buf;
	unsigned long len;
};

static Elf32_Shdr *section(const struct modtest_image &img, const char *name);

// The test modules are built without the kernel's version of the record layout; the copy gets
// the running kernel's, as a module built against this kernel would carry it.
static void set_layout_version(const struct modtest_image &img)
{
	const unsigned long *crc = nullptr;

	preempt_disable();
	find_symbol("module_layout", nullptr, &crc, false);
	preempt_enable();
	Elf32_Shdr *v = section(img, "__versions");
	if (!crc || !v)
		return;
	struct modversion_info *vi = (struct modversion_info *)(img.buf + v->sh_offset);
	for (unsigned int i = 0; i < v->sh_size / sizeof(*vi); i++)
		if (!strcmp(vi[i].name, "module_layout"))
			vi[i].crc = *crc;
}

// A private, writable copy that a case may mutate; the loader consumes (frees) it.
static struct modtest_image image_copy(const char *start, const char *end)
{
	unsigned long len = end - start;
	char *buf = (char *)vmalloc(len);

	if (buf) {
		memcpy(buf, start, len);
		set_layout_version({ buf, len });
	}
	return { buf, len };
}

static struct modtest_image image_a(void) { return image_copy(modtest_a_image, modtest_a_image_end); }
static struct modtest_image image_b(void) { return image_copy(modtest_b_image, modtest_b_image_end); }
static struct modtest_image image_c(void) { return image_copy(modtest_c_image, modtest_c_image_end); }
static struct modtest_image image_d(void) { return image_copy(modtest_d_image, modtest_d_image_end); }
static struct modtest_image image_e(void) { return image_copy(modtest_e_image, modtest_e_image_end); }
static struct modtest_image image_f(void) { return image_copy(modtest_f_image, modtest_f_image_end); }
static struct modtest_image image_g(void) { return image_copy(modtest_g_image, modtest_g_image_end); }

static int load(struct modtest_image img)
{
	if (!img.buf)
		return -ENOMEM;
	return load_module_image(img.buf, img.len, nullptr, 0);
}

static long unload(const char *name, unsigned int flags = 0)
{
	mm_segment_t old = get_fs();

	set_fs(KERNEL_DS);
	long ret = sys_delete_module((__force const char __user *)name, flags);
	set_fs(old);
	return ret;
}

static Elf32_Shdr *sections(const struct modtest_image &img)
{
	return (Elf32_Shdr *)(img.buf + ((Elf32_Ehdr *)img.buf)->e_shoff);
}

static Elf32_Shdr *section(const struct modtest_image &img, const char *name)
{
	const Elf32_Ehdr *hdr = (const Elf32_Ehdr *)img.buf;
	Elf32_Shdr *sh = sections(img);
	const char *names = img.buf + sh[hdr->e_shstrndx].sh_offset;

	for (unsigned int i = 1; i < hdr->e_shnum; i++)
		if (!strcmp(names + sh[i].sh_name, name))
			return &sh[i];
	return nullptr;
}

static Elf32_Sym *symbol(const struct modtest_image &img, const char *name)
{
	Elf32_Shdr *symtab = section(img, ".symtab");
	const char *strtab = img.buf + sections(img)[symtab->sh_link].sh_offset;
	Elf32_Sym *sym = (Elf32_Sym *)(img.buf + symtab->sh_offset);

	for (unsigned int i = 1; i < symtab->sh_size / sizeof(*sym); i++)
		if (!strcmp(strtab + sym[i].st_name, name))
			return &sym[i];
	return nullptr;
}

static Elf32_Rel *first_rel(const struct modtest_image &img, const char *relsec)
{
	Elf32_Shdr *s = section(img, relsec);
	return s ? (Elf32_Rel *)(img.buf + s->sh_offset) : nullptr;
}

static int probe_store(void *addr, u8 v)
{
	mm_segment_t old = get_fs();

	set_fs(KERNEL_DS);
	int err = put_user(v, (__force u8 __user *)addr);
	set_fs(old);
	return err;
}

static pte_t *kernel_pte(unsigned long addr)
{
	pmd_t *pmd = pmd_offset(pud_offset(pgd_offset_k(addr), addr), addr);

	if (pmd_none(*pmd) || pmd_large(*pmd))
		return NULL;
	return pte_offset_kernel(pmd, addr);
}

static const struct kernel_symbol *lookup(const char *name, struct module **owner)
{
	preempt_disable();
	const struct kernel_symbol *sym = find_symbol(name, owner, nullptr, false);
	preempt_enable();
	return sym;
}

// Unsigned test modules taint the kernel; the other suites of this boot must not see that.
static unsigned long saved_taints;
static void taints_save(void) { saved_taints = tainted_mask; }
static void taints_restore(void) { tainted_mask = saved_taints; }

static void mem_begin(struct ktest_mem *u)
{
	vm_unmap_aliases();
	ktest_mem_take(u, KTEST_MEM_VMALLOC_TABLES);
}

static void mem_end(struct ktest *t, const struct ktest_mem *u)
{
	vm_unmap_aliases();
	KTEST_EXPECT_MEM_RESTORED(t, u);
}

#define SYSMNT "/kt-module-sys"
#define PROCMNT "/kt-module-proc"

static char __user *U(const char *s)
{
	return ktest_user_ptr((char *)s);
}

// ---- cases -------------------------------------------------------------------------------------

// A module loads, its init ran in the init area (freed afterwards), its exports are found, its
// text and read-only data are read-only, its data not executable; unloading gives everything back.
static void load_protect_unload(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(u);
	struct module *owner = nullptr;

	taints_save();
	mem_begin(&u);
	KTEST_ASSERT(t, load(image_c()) == 0);
	struct module *mod = find_module("modtest_c");
	KTEST_ASSERT(t, mod);
	KTEST_EXPECT_EQ(t, mod->state, MODULE_STATE_LIVE);
	KTEST_EXPECT_EQ(t, module_refcount(mod), 0ul);
	KTEST_EXPECT(t, !mod->module_init);
	KTEST_EXPECT_EQ(t, mod->init_size, 0u);
	KTEST_EXPECT_EQ(t, mod->core_text_size, (unsigned int)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, mod->core_ro_size % PAGE_SIZE, 0u);
	KTEST_EXPECT_GT(t, mod->core_ro_size, mod->core_text_size);
	KTEST_EXPECT_GT(t, mod->core_size, mod->core_ro_size);

	const struct kernel_symbol *text = lookup("modtest_c_text", &owner);
	const struct kernel_symbol *ro = lookup("modtest_c_ro", nullptr);
	const struct kernel_symbol *data = lookup("modtest_c_data", nullptr);
	KTEST_ASSERT(t, text && ro && data);
	KTEST_EXPECT(t, owner == mod);
	KTEST_EXPECT(t, is_module_text_address(text->value));
	KTEST_EXPECT(t, !is_module_text_address(data->value));
	KTEST_EXPECT(t, is_module_address(data->value));
	// Addresses in the module's text name its symbols and the module.
	char sym[KSYM_SYMBOL_LEN], want[KSYM_SYMBOL_LEN];
	unsigned long size = 0, off = 0;
	KTEST_EXPECT_EQ(t, lookup_module_symbol_attrs(text->value + 1, &size, &off, nullptr, nullptr), 0);
	KTEST_EXPECT_EQ(t, off, 1ul);
	sprint_symbol(sym, text->value + 1);
	snprintf(want, sizeof(want), "modtest_c_text+0x1/%#lx [modtest_c]", size);
	KTEST_EXPECT_STREQ(t, sym, want);
	// Only text symbols outlive initialisation: a data address resolves to the nearest of them.
	KTEST_EXPECT_EQ(t, lookup_module_symbol_name(data->value, sym), 0);
	KTEST_EXPECT_NE(t, strcmp(sym, "modtest_c_data"), 0);
	KTEST_EXPECT_EQ(t, lookup_module_symbol_name(0x1000, sym), -ERANGE);

	// The relocated function reads its relocated read-only table.
	KTEST_EXPECT_EQ(t, ((int (*)(void))text->value)(), 1);
	KTEST_EXPECT_EQ(t, ((const int *)ro->value)[2], 3);

	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, probe_store((void *)text->value, 0xcc), -EFAULT);
	KTEST_EXPECT_EQ(t, probe_store((void *)ro->value, 0), -EFAULT);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, probe_store((void *)data->value, 0xc3), 0);
	pte_t *pte = kernel_pte(data->value);
	KTEST_ASSERT(t, pte);
	if (__supported_pte_mask & _PAGE_NX)
		KTEST_EXPECT(t, pte_val(*pte) & _PAGE_NX);
	pte = kernel_pte(text->value);
	KTEST_ASSERT(t, pte);
	KTEST_EXPECT(t, !(pte_val(*pte) & _PAGE_NX));

	// No exit function: only a forced removal would take it out.
	KTEST_EXPECT_EQ(t, unload("modtest_c"), -EBUSY);
	KTEST_EXPECT_EQ(t, unload("modtest_c", O_TRUNC), 0);
	KTEST_EXPECT(t, !find_module("modtest_c"));
	KTEST_EXPECT(t, !lookup("modtest_c_text", nullptr));
	KTEST_EXPECT_STREQ(t, module_last_unloaded(), "modtest_c");
	KTEST_EXPECT_EQ(t, unload("modtest_c"), -ENOENT);
	mem_end(t, &u);
	taints_restore();
}

struct kallsym_seen {
	struct module *mod;
	unsigned int count;
	unsigned long text;
};

static int count_module_symbol(void *data, const char *name, struct module *mod, unsigned long value)
{
	struct kallsym_seen *seen = (struct kallsym_seen *)data;

	if (mod == seen->mod) {
		seen->count++;
		if (!strcmp(name, "modtest_c_text"))
			seen->text = value;
	}
	return 0;
}

// A loaded module's symbols join the kernel's by name (bare or "module:symbol"), in the walk over
// all symbols and in the numbered list behind /proc/kallsyms; a check in its code is reported from
// its own bug table; its text opens for patching and closes again. Unloaded, its names and its
// table are gone.
static void module_symbols_and_warnings(struct ktest *t)
{
	struct ktest_log log;

	taints_save();
	KTEST_ASSERT(t, load(image_c()) == 0);
	struct module *mod = find_module("modtest_c");
	const struct kernel_symbol *text = lookup("modtest_c_text", nullptr);
	const struct kernel_symbol *warn = lookup("modtest_c_warn", nullptr);
	KTEST_ASSERT(t, mod && text && warn);

	const struct {
		const char *name;
		unsigned long want;
	} names[] = {
		{ "modtest_c_text", text->value },
		{ "modtest_c:modtest_c_text", text->value },
		{ "nosuch:modtest_c_text", 0 },
		{ "modtest_c:printk", 0 },
		{ "modtest_c_nosuch", 0 },
	};
	for (const auto &n : names)
		KTEST_EXPECT_EQ(t, kallsyms_lookup_name(n.name), n.want);

	struct kallsym_seen seen = { mod, 0, 0 };
	KTEST_EXPECT_EQ(t, kallsyms_on_each_symbol(count_module_symbol, &seen), 0);
	KTEST_EXPECT_EQ(t, seen.count, mod->num_symtab);
	KTEST_EXPECT_EQ(t, seen.text, text->value);

	// Entry by entry, past the other modules' entries: type, name, module and export mark.
	bool found = false;
	unsigned long value;
	char type, name[KSYM_NAME_LEN], modname[MODULE_NAME_LEN];
	int exported = -1;
	unsigned int i;
	for (i = 0; module_get_kallsym(i, &value, &type, name, modname, &exported) == 0; i++) {
		if (strcmp(name, "modtest_c_text"))
			continue;
		found = true;
		KTEST_EXPECT_EQ(t, value, text->value);
		KTEST_EXPECT_EQ(t, type, 't');
		KTEST_EXPECT_STREQ(t, modname, "modtest_c");
		KTEST_EXPECT_EQ(t, exported, 1);
	}
	KTEST_EXPECT(t, found);
	KTEST_EXPECT_EQ(t, module_get_kallsym(i, &value, &type, name, modname, &exported), -ERANGE);

	// Code patching opens every module's text for writing and closes it again.
	u8 first = *(const u8 *)text->value;
	set_all_modules_text_rw();
	KTEST_EXPECT_EQ(t, probe_store((void *)text->value, first), 0);
	set_all_modules_text_ro();
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, probe_store((void *)text->value, first), -EFAULT);
	KTEST_FAULT_END(t);

	unsigned long site = ((unsigned long (*)(void))warn->value)();
	const struct bug_entry *bug = find_bug(site);
	KTEST_ASSERT(t, bug);
	KTEST_EXPECT(t, strstr((const char *)(unsigned long)bug->file, "modtest_c.cxx"));
	ktest_log_start(&log);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, report_bug(site, NULL), BUG_TRAP_TYPE_WARN);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "modtest_c.cxx"), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "verbose debug info unavailable"), 0);

	KTEST_EXPECT_EQ(t, unload("modtest_c", O_TRUNC), 0);
	KTEST_EXPECT_EQ(t, kallsyms_lookup_name("modtest_c_text"), 0ul);
	KTEST_EXPECT(t, !find_bug(site));
	taints_restore();
}

// B imports A's function and variable (absolute and relative relocations) and a kernel function;
// the link pins A until B is gone. A second load of a loaded name is refused.
// A faulting access in module code finds the module's own exception table.
static void module_fixups_found(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(u);
	static int word = 1234;

	taints_save();
	mem_begin(&u);
	KTEST_ASSERT(t, load(image_a()) == 0);
	const struct kernel_symbol *probe = lookup("modtest_a_probe", nullptr);
	KTEST_EXPECT(t, probe);
	if (probe) {
		int (*fn)(const int *) = (int (*)(const int *))probe->value;
		KTEST_EXPECT_EQ(t, fn(&word), 1234);
		KTEST_EXPECT_EQ(t, fn((const int *)16), -EFAULT);
		KTEST_EXPECT(t, search_exception_tables(probe->value) == NULL);
	}
	KTEST_EXPECT_EQ(t, unload("modtest_a"), 0L);
	mem_end(t, &u);
	taints_restore();
}

static void dependency_pins_exporter(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(u);
	struct ktest_log log;

	taints_save();
	mem_begin(&u);
	KTEST_ASSERT(t, load(image_a()) == 0);
	KTEST_EXPECT_EQ(t, load(image_a()), -EEXIST);
	KTEST_ASSERT(t, load(image_b()) == 0);
	struct module *a = find_module("modtest_a"), *b = find_module("modtest_b");
	KTEST_ASSERT(t, a && b);
	const struct kernel_symbol *seen = lookup("modtest_b_seen", nullptr);
	KTEST_ASSERT(t, seen);
	KTEST_EXPECT_EQ(t, *(int *)seen->value, 42);
	KTEST_EXPECT_EQ(t, module_refcount(a), 1ul);
	KTEST_EXPECT(t, !list_empty(&a->source_list));
	KTEST_EXPECT_EQ(t, unload("modtest_a"), -EWOULDBLOCK);
	KTEST_EXPECT_EQ(t, unload("modtest_a", O_TRUNC), -EWOULDBLOCK);
	KTEST_EXPECT(t, try_module_get(a));
	module_put(a);

	// A module holding a reference stops removal and the count stays.
	KTEST_ASSERT(t, try_module_get(b));
	KTEST_EXPECT_EQ(t, unload("modtest_b"), -EWOULDBLOCK);
	KTEST_EXPECT_EQ(t, module_refcount(b), 1ul);
	module_put(b);
	KTEST_EXPECT_EQ(t, unload("modtest_b"), 0);
	KTEST_EXPECT_EQ(t, module_refcount(a), 0ul);
	KTEST_EXPECT_EQ(t, unload("modtest_a"), 0);

	// Without its exporter, B cannot be linked.
	ktest_log_start(&log);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, load(image_b()), -ENOENT);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "modtest_b: Unknown symbol modtest_a_value (err 0)"), 1);
	KTEST_EXPECT(t, !find_module("modtest_b"));
	mem_end(t, &u);
	taints_restore();
}

// Ways to break an image. Each mutation is applied to a fresh copy.
enum which_image { IMG_A, IMG_B };

struct broken_case {
	const char *name;
	enum which_image img;
	bool needs_a; // modtest_a is loaded first
	void (*mutate)(struct modtest_image *img);
	int err;
	const char *message; // a line the refusal logs, or null
};

static void cut_in_half(struct modtest_image *img) { img->len /= 2; }
static void too_short(struct modtest_image *img) { img->len = 51; }
static void bad_magic(struct modtest_image *img) { img->buf[1] = 'X'; }
static void section_past_end(struct modtest_image *img)
{
	section(*img, ".text")->sh_size = img->len;
}
static void bad_shstrndx(struct modtest_image *img)
{
	((Elf32_Ehdr *)img->buf)->e_shstrndx = ((Elf32_Ehdr *)img->buf)->e_shnum + 2;
}
static void bad_section_name(struct modtest_image *img)
{
	section(*img, ".text")->sh_name = 0x7fffffff;
}
static void symbol_bad_section(struct modtest_image *img)
{
	symbol(*img, "modtest_a_value")->st_shndx = ((Elf32_Ehdr *)img->buf)->e_shnum + 3;
}
static void symbol_bad_name(struct modtest_image *img)
{
	symbol(*img, "modtest_a_value")->st_name = 0x10000000;
}
static void reloc_bad_symbol(struct modtest_image *img)
{
	Elf32_Rel *r = first_rel(*img, ".rel__ksymtab");
	r->r_info = (0xfffffu << 8) | R_386_32;
}
static void reloc_outside_section(struct modtest_image *img)
{
	first_rel(*img, ".rel__ksymtab")->r_offset = section(*img, "__ksymtab")->sh_size - 2;
}
static void reloc_unknown_type(struct modtest_image *img)
{
	Elf32_Rel *r = first_rel(*img, ".rel__ksymtab");
	r->r_info = (r->r_info & ~0xffu) | 10;
}
static void reloc_rela(struct modtest_image *img)
{
	section(*img, ".rel__ksymtab")->sh_type = SHT_RELA;
}
static void no_record(struct modtest_image *img)
{
	section(*img, ".gnu.linkonce.this_module")->sh_flags &= ~SHF_ALLOC;
}
static void record_wrong_size(struct modtest_image *img)
{
	section(*img, ".gnu.linkonce.this_module")->sh_size -= 4;
}
static void version_record_cut(struct modtest_image *img)
{
	section(*img, "__versions")->sh_size -= 1;
}
static void wrong_crc(struct modtest_image *img)
{
	Elf32_Shdr *v = section(*img, "__versions");
	struct modversion_info *vi = (struct modversion_info *)(img->buf + v->sh_offset);
	for (unsigned int i = 0; i < v->sh_size / sizeof(*vi); i++)
		if (!strcmp(vi[i].name, "modtest_a_value"))
			vi[i].crc ^= 1;
}
static void bad_vermagic(struct modtest_image *img)
{
	Elf32_Shdr *s = section(*img, ".modinfo");
	char *p = (char *)memchr(img->buf + s->sh_offset, ' ', s->sh_size);
	p[1] = 'X';
}
static void huge_bss(struct modtest_image *img)
{
	section(*img, ".bss")->sh_size = 0xfffff000;
}

static const struct broken_case broken_cases[] = {
	{ "too short", IMG_A, false, too_short, -ENOEXEC, nullptr },
	{ "cut in half", IMG_A, false, cut_in_half, -ENOEXEC, nullptr },
	{ "bad magic", IMG_A, false, bad_magic, -ENOEXEC, nullptr },
	{ "section past the end", IMG_A, false, section_past_end, -ENOEXEC, "Module len " },
	{ "section-name table index", IMG_A, false, bad_shstrndx, -ENOEXEC,
	  "Module has a bad section-name table index" },
	{ "section name offset", IMG_A, false, bad_section_name, -ENOEXEC, "has a bad name" },
	{ "symbol section index", IMG_A, false, symbol_bad_section, -ENOEXEC, "has a bad section index" },
	{ "symbol name offset", IMG_A, false, symbol_bad_name, -ENOEXEC, "has a bad name" },
	{ "relocation symbol index", IMG_A, false, reloc_bad_symbol, -ENOEXEC,
	  "module modtest_a: relocation 0: symbol 1048575 out of range" },
	{ "relocation outside its section", IMG_A, false, reloc_outside_section, -ENOEXEC,
	  "module modtest_a: relocation 0 outside its section" },
	{ "unknown relocation type", IMG_A, false, reloc_unknown_type, -ENOEXEC,
	  "module: modtest_a: Unknown relocation: 10" },
	{ "RELA relocations", IMG_A, false, reloc_rela, -ENOEXEC,
	  "module modtest_a: REL relocation unsupported" },
	{ "no module record", IMG_A, false, no_record, -ENOEXEC, "No module found in object" },
	{ "record of the wrong size", IMG_A, false, record_wrong_size, -ENOEXEC, nullptr },
	{ "partial version record", IMG_A, false, version_record_cut, -ENOEXEC, nullptr },
	{ "version magic", IMG_A, false, bad_vermagic, -ENOEXEC, "modtest_a: version magic '" },
	{ "bss beyond any area", IMG_A, false, huge_bss, -ENOEXEC, nullptr },
	{ "missing symbol", IMG_B, false, nullptr, -ENOENT,
	  "modtest_b: Unknown symbol modtest_a_calls (err 0)" },
	{ "wrong version CRC", IMG_B, true, wrong_crc, -EINVAL,
	  "modtest_b: disagrees about version of symbol modtest_a_value" },
};

static void broken_images_refused(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(u);
	struct ktest_log log;

	taints_save();
	for (const struct broken_case &c : broken_cases) {
		if (c.needs_a)
			KTEST_ASSERT(t, load(image_a()) == 0);
		struct module *a = find_module("modtest_a");
		mem_begin(&u);
		struct modtest_image img = c.img == IMG_A ? image_a() : image_b();
		KTEST_ASSERT(t, img.buf);
		if (c.mutate)
			c.mutate(&img);
		ktest_log_start(&log);
		KTEST_FAULT_BEGIN(t);
		int err = load(img);
		KTEST_FAULT_END(t);
		KTEST_EXPECT_EQ(t, err, c.err);
		if (!err) // wrongly taken: out again, so that the next cases start clean
			unload(c.img == IMG_A ? "modtest_a" : "modtest_b", O_TRUNC);
		if (c.message)
			KTEST_EXPECT_GE(t, ktest_log_count(&log, c.message), 1);
		KTEST_EXPECT(t, !find_module(c.img == IMG_A ? "modtest_a" : "modtest_b") || c.needs_a);
		if (a)
			KTEST_EXPECT_EQ(t, module_refcount(a), 0ul);
		mem_end(t, &u);
		if (c.needs_a)
			KTEST_EXPECT_EQ(t, unload("modtest_a"), 0);
		if (t->failed) {
			printk("ktest:     failed for %s\n", c.name);
			break;
		}
	}
	taints_restore();
}

// A module exporting a name that a loaded module exports is refused, naming the owner.
static void duplicate_export_refused(struct ktest *t)
{
	struct ktest_log log;

	taints_save();
	KTEST_ASSERT(t, load(image_a()) == 0);
	struct modtest_image img = image_a();
	KTEST_ASSERT(t, img.buf);
	Elf32_Shdr *rec = section(img, ".gnu.linkonce.this_module");
	strcpy(((struct module *)(img.buf + rec->sh_offset))->name, "modtest_x");
	ktest_log_start(&log);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, load(img), -ENOEXEC);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "modtest_x: exports duplicate symbol modtest_a_calls (owned by modtest_a)"), 1);
	KTEST_EXPECT(t, !find_module("modtest_x"));
	KTEST_EXPECT_EQ(t, unload("modtest_a"), 0);
	taints_restore();
}

// While modules are disabled nothing loads or unloads.
static void modules_disabled_refuses(struct ktest *t)
{
	taints_save();
	KTEST_ASSERT(t, load(image_a()) == 0);
	modules_disabled = 1;
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	KTEST_EXPECT_EQ(t, sys_init_module((__force void __user *)modtest_a_image,
					   modtest_a_image_end - modtest_a_image, nullptr),
			-EPERM);
	KTEST_EXPECT_EQ(t, sys_finit_module(0, nullptr, 0), -EPERM);
	set_fs(old);
	KTEST_EXPECT_EQ(t, unload("modtest_a"), -EPERM);
	modules_disabled = 0;
	KTEST_EXPECT_EQ(t, unload("modtest_a"), 0);

	// The sysctl only switches it on.
	sys_mkdir(U(PROCMNT), 0755);
	sys_mount(U("proc"), U(PROCMNT), U("proc"), 0, nullptr);
	KTEST_EXPECT_EQ(t, ktest_write_file(PROCMNT "/sys/kernel/modules_disabled", "0", 1), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, modules_disabled, 0);
	KTEST_EXPECT_EQ(t, ktest_write_file(PROCMNT "/sys/kernel/modules_disabled", "1", 1), 1L);
	KTEST_EXPECT_EQ(t, modules_disabled, 1);
	KTEST_EXPECT_EQ(t, ktest_write_file(PROCMNT "/sys/kernel/modules_disabled", "0", 1), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, modules_disabled, 1);
	modules_disabled = 0; // for the cases after this one
	taints_restore();
}

// What user space sees of loaded modules: /proc/modules lines (newest first, users listed, the
// state) and each module's sysfs directory with its state files, holder links and sections.
static void views_show_modules(struct ktest *t)
{
	static char buf[1024];
	char want[128];

	taints_save();
	sys_mkdir(U(SYSMNT), 0755);
	sys_mkdir(U(PROCMNT), 0755);
	// Either may be mounted by an earlier case already.
	sys_mount(U("sysfs"), U(SYSMNT), U("sysfs"), 0, nullptr);
	sys_mount(U("proc"), U(PROCMNT), U("proc"), 0, nullptr);
	KTEST_ASSERT(t, load(image_a()) == 0);
	KTEST_ASSERT(t, load(image_b()) == 0);
	struct module *a = find_module("modtest_a"), *b = find_module("modtest_b");
	KTEST_ASSERT(t, a && b);

	KTEST_ASSERT(t, ktest_read_file(PROCMNT "/modules", buf, sizeof(buf)) > 0);
	snprintf(want, sizeof(want), "modtest_b %u 0 - Live 0x", b->core_size);
	KTEST_EXPECT(t, !strncmp(buf, want, strlen(want)));
	char *second = strchr(buf, '\n');
	KTEST_ASSERT(t, second);
	snprintf(want, sizeof(want), "modtest_a %u 1 modtest_b, Live 0x", a->core_size);
	KTEST_EXPECT(t, !strncmp(second + 1, want, strlen(want)));

	static const struct {
		const char *file;
		const char *shown; // null: the core size
	} files[] = {
		{ SYSMNT "/module/modtest_a/initstate", "live\n" },
		{ SYSMNT "/module/modtest_a/refcnt", "1\n" },
		{ SYSMNT "/module/modtest_a/initsize", "0\n" },
		{ SYSMNT "/module/modtest_a/taint", "E\n" },
		{ SYSMNT "/module/modtest_a/coresize", nullptr },
		{ SYSMNT "/module/modtest_b/refcnt", "0\n" },
	};
	for (const auto &f : files) {
		snprintf(want, sizeof(want), "%u\n", a->core_size);
		const char *shown = f.shown ? f.shown : want;
		KTEST_EXPECT_EQ(t, ktest_read_file(f.file, buf, sizeof(buf)), (long)strlen(shown));
		KTEST_EXPECT_STREQ(t, buf, shown);
	}
	KTEST_EXPECT_EQ(t, ktest_mode_of(SYSMNT "/module/modtest_a/holders/modtest_b") & S_IFMT,
			(u32)S_IFLNK);
	KTEST_EXPECT_EQ(t, ktest_read_file(SYSMNT "/module/modtest_a/version", buf, sizeof(buf)),
			(long)-ENOENT);
	KTEST_EXPECT_GT(t, ktest_read_file(SYSMNT "/module/modtest_a/sections/.text", buf, sizeof(buf)),
			0L);

	KTEST_EXPECT_EQ(t, unload("modtest_b"), 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of(SYSMNT "/module/modtest_a/holders/modtest_b"), 0u);
	KTEST_EXPECT_EQ(t, ktest_mode_of(SYSMNT "/module/modtest_b"), 0u);
	KTEST_EXPECT_EQ(t, unload("modtest_a"), 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of(SYSMNT "/module/modtest_a"), 0u);
	taints_restore();
}

// Load arguments set the module's parameters before its init runs; unknown ones only warn, a
// value the parameter refuses fails the load. The value shows (and can be set) in sysfs.
static void parameters_from_load_arguments(struct ktest *t)
{
	static char buf[64];
	struct ktest_log log;

	taints_save();
	sys_mkdir(U(SYSMNT), 0755);
	sys_mount(U("sysfs"), U(SYSMNT), U("sysfs"), 0, nullptr);
	struct modtest_image img = image_a();
	KTEST_ASSERT(t, img.buf);
	ktest_log_start(&log);
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	int err = load_module_image(img.buf, img.len, (__force const char __user *)"level=42 bogus=1", 0);
	set_fs(old);
	KTEST_ASSERT(t, err == 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "modtest_a: unknown parameter 'bogus' ignored"), 1);
	const struct kernel_symbol *level = lookup("modtest_a_level", nullptr);
	KTEST_ASSERT(t, level);
	KTEST_EXPECT_EQ(t, *(int *)level->value, 42);
	KTEST_EXPECT_EQ(t, ktest_read_file(SYSMNT "/module/modtest_a/parameters/level", buf, sizeof(buf)), 3L);
	KTEST_EXPECT_STREQ(t, buf, "42\n");
	KTEST_EXPECT_EQ(t, ktest_write_file(SYSMNT "/module/modtest_a/parameters/level", "5", 1), 1L);
	KTEST_EXPECT_EQ(t, *(int *)level->value, 5);
	KTEST_EXPECT_EQ(t, unload("modtest_a"), 0);

	img = image_a();
	KTEST_ASSERT(t, img.buf);
	set_fs(KERNEL_DS);
	err = load_module_image(img.buf, img.len, (__force const char __user *)"level=x", 0);
	set_fs(old);
	KTEST_EXPECT_EQ(t, err, -EINVAL);
	KTEST_EXPECT(t, !find_module("modtest_a"));
	taints_restore();
}

static unsigned long notified[4];
static unsigned int notified_count;
static int record_notify(struct notifier_block *, unsigned long state, void *data)
{
	if (!strcmp(((struct module *)data)->name, "modtest_d") && notified_count < 4)
		notified[notified_count++] = state;
	return NOTIFY_DONE;
}

// An init function's error is the load's result; the notifier chain saw the module come and go,
// and nothing of it stays (sysfs directory, memory).
static void failed_init_leaves_nothing(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(u);
	struct notifier_block nb = { .notifier_call = record_notify };

	taints_save();
	sys_mkdir(U(SYSMNT), 0755);
	sys_mount(U("sysfs"), U(SYSMNT), U("sysfs"), 0, nullptr);
	notified_count = 0;
	KTEST_ASSERT(t, register_module_notifier(&nb) == 0);
	mem_begin(&u);
	KTEST_EXPECT_EQ(t, load(image_d()), -ENODEV);
	mem_end(t, &u);
	unregister_module_notifier(&nb);
	KTEST_EXPECT(t, !find_module("modtest_d"));
	KTEST_EXPECT_EQ(t, ktest_mode_of(SYSMNT "/module/modtest_d"), 0u);
	KTEST_EXPECT_EQ(t, notified_count, 2u);
	KTEST_EXPECT_EQ(t, notified[0], (unsigned long)MODULE_STATE_COMING);
	KTEST_EXPECT_EQ(t, notified[1], (unsigned long)MODULE_STATE_GOING);
	taints_restore();
}

#define KOFILE "/kt-module.ko"

// Loading from a file: the whole file is the image; refused flags and an empty file are caught
// before anything is loaded, and a closed descriptor is no image at all.
static void load_from_file(struct ktest *t)
{
	const unsigned long len = modtest_a_image_end - modtest_a_image;

	taints_save();
	long fd = sys_open(U(KOFILE), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	KTEST_ASSERT(t, fd >= 0);
	ktest_close_now(fd);
	fd = sys_open(U(KOFILE), O_RDONLY, 0);
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, sys_finit_module((int)fd, U(""), 0), -EINVAL); // empty
	ktest_close_now(fd);
	struct modtest_image img = image_a();
	KTEST_ASSERT(t, img.buf);
	long written = ktest_write_file(KOFILE, img.buf, len);
	vfree(img.buf);
	KTEST_ASSERT(t, (unsigned long)written == len);

	fd = sys_open(U(KOFILE), O_RDONLY, 0);
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, sys_finit_module((int)fd, U(""), 4), -EINVAL);
	KTEST_EXPECT(t, !find_module("modtest_a"));
	KTEST_EXPECT_EQ(t, sys_finit_module((int)fd, U("level=9"), 0), 0L);
	ktest_close_now(fd);
	const struct kernel_symbol *level = lookup("modtest_a_level", nullptr);
	KTEST_ASSERT(t, level);
	KTEST_EXPECT_EQ(t, *(int *)level->value, 9);
	KTEST_EXPECT_EQ(t, sys_finit_module(1000, U(""), 0), -ENOEXEC);
	KTEST_EXPECT_EQ(t, unload("modtest_a"), 0);
	sys_unlink(U(KOFILE));
	taints_restore();
}

// The clients of module tracepoints hear of each module that carries tracepoints as it comes and
// goes, in load order; one that registers late is told of the modules already loaded, one that
// leaves of those still loaded. A module without tracepoints is never mentioned.
struct tp_heard {
	unsigned long state;
	char mod[MODULE_NAME_LEN];
};
static struct tp_heard tp_heard[8];
static int tp_heard_count;

static int tp_client(struct notifier_block *, unsigned long state, void *data)
{
	auto *tp_mod = (struct tp_module *)data;

	if (tp_heard_count < (int)ARRAY_SIZE(tp_heard)) {
		tp_heard[tp_heard_count].state = state;
		strlcpy(tp_heard[tp_heard_count].mod, tp_mod->mod->name, MODULE_NAME_LEN);
	}
	tp_heard_count++;
	return 0;
}

static bool tp_heard_is(const struct tp_heard *want, int n)
{
	if (tp_heard_count != n)
		return false;
	for (int i = 0; i < n; i++)
		if (tp_heard[i].state != want[i].state || strcmp(tp_heard[i].mod, want[i].mod))
			return false;
	tp_heard_count = 0;
	return true;
}

static void tracepoint_modules_notified(struct ktest *t)
{
	struct notifier_block early = { .notifier_call = tp_client };
	struct notifier_block late = { .notifier_call = tp_client };
	const unsigned long coming = MODULE_STATE_COMING, going = MODULE_STATE_GOING;

	taints_save();
	tp_heard_count = 0;
	KTEST_ASSERT(t, register_tracepoint_module_notifier(&early) == 0);
	KTEST_EXPECT_EQ(t, load(image_e()), 0);
	KTEST_EXPECT_EQ(t, load(image_a()), 0);
	KTEST_EXPECT_EQ(t, load(image_f()), 0);
	struct module *e = find_module("modtest_e");
	KTEST_ASSERT(t, e && e->num_tracepoints == 1);
	KTEST_EXPECT_STREQ(t, ((struct tracepoint *)e->tracepoints_ptrs[0])->name, "modtest_e_point");
	static const struct tp_heard loads[] = { { coming, "modtest_e" }, { coming, "modtest_f" } };
	KTEST_EXPECT(t, tp_heard_is(loads, 2));

	KTEST_EXPECT_EQ(t, register_tracepoint_module_notifier(&late), 0);
	KTEST_EXPECT(t, tp_heard_is(loads, 2));
	KTEST_EXPECT_EQ(t, unload("modtest_e"), 0);
	static const struct tp_heard e_gone[] = { { going, "modtest_e" }, { going, "modtest_e" } };
	KTEST_EXPECT(t, tp_heard_is(e_gone, 2));
	KTEST_EXPECT_EQ(t, unregister_tracepoint_module_notifier(&late), 0);
	static const struct tp_heard f_left[] = { { going, "modtest_f" } };
	KTEST_EXPECT(t, tp_heard_is(f_left, 1));

	KTEST_EXPECT_EQ(t, unload("modtest_a"), 0);
	KTEST_EXPECT_EQ(t, unload("modtest_f"), 0);
	KTEST_EXPECT(t, tp_heard_is(f_left, 1));
	KTEST_EXPECT_EQ(t, unregister_tracepoint_module_notifier(&early), 0);
	KTEST_EXPECT_EQ(t, tp_heard_count, 0);
	taints_restore();
}

// A key of the image for the static-key test module. The tests do not export it (the build
// versions only the kernel's own exports): the module's reference to it is bound directly.
static struct static_key modtest_image_key = STATIC_KEY_INIT_FALSE;

static struct modtest_image image_g_bound(void)
{
	struct modtest_image img = image_g();
	Elf32_Sym *sym = img.buf ? symbol(img, "modtest_image_key") : nullptr;
	if (sym) {
		sym->st_shndx = SHN_ABS;
		sym->st_value = (Elf32_Addr)(unsigned long)&modtest_image_key;
	}
	return img;
}

// A module's sites follow the image's key it uses (set at load when the key is on, and on every
// later change), its own key (true by default: off when its count drops to 0) patches its own sites, its init-code sites are dropped once it is
// live, and its link on the image's key goes with it.
static void static_keys_in_modules(struct ktest *t)
{
	taints_save();
	static_key_slow_inc(&modtest_image_key);
	int err = load(image_g_bound());
	KTEST_EXPECT_EQ(t, err, 0);
	struct module *g = find_module("modtest_g");
	const struct kernel_symbol *br = lookup("modtest_g_branches", nullptr);
	const struct kernel_symbol *saw = lookup("modtest_g_init_saw", nullptr);
	const struct kernel_symbol *own = lookup("modtest_g_key", nullptr);
	if (err || !g || !br || !saw || !own) {
		ktest_fail(t, __FILE__, __LINE__, "modtest_g not loaded with its exports");
		static_key_slow_dec(&modtest_image_key);
		if (!err)
			unload("modtest_g");
		taints_restore();
		return;
	}
	int (*branches)(void) = (int (*)(void))br->value;
	struct static_key *gkey = (struct static_key *)own->value;

	KTEST_EXPECT_EQ(t, *(int *)saw->value, 1);
	KTEST_EXPECT_EQ(t, branches(), 3);
	KTEST_EXPECT_EQ(t, g->num_jump_entries, 3u);
	unsigned int dropped = 0;
	struct jump_entry *site = NULL;
	for (unsigned int i = 0; i < g->num_jump_entries; i++) {
		struct jump_entry *e = &g->jump_entries[i];
		if (!e->code)
			dropped++;
		else if (e->key == (unsigned long)&modtest_image_key)
			site = e;
	}
	KTEST_EXPECT_EQ(t, dropped, 1u);
	KTEST_EXPECT(t, modtest_image_key.next != NULL);

	static const struct {
		bool image_key;
		bool on;
		int want;
	} steps[] = {
		{ true, false, 2 }, { true, true, 3 }, { false, false, 1 }, { true, false, 0 }, { false, true, 2 },
	};
	for (const auto &s : steps) {
		struct static_key *key = s.image_key ? &modtest_image_key : gkey;
		if (s.on)
			static_key_slow_inc(key);
		else
			static_key_slow_dec(key);
		KTEST_EXPECT_MSG(t, branches() == s.want, "after %s of %s: %d, want %d", s.on ? "inc" : "dec",
				 s.image_key ? "the image's key" : "the module's key", branches(), s.want);
	}
	if (site) {
		KTEST_EXPECT(t, jump_label_text_reserved((void *)(unsigned long)site->code,
							 (void *)(unsigned long)site->code));
		KTEST_EXPECT(t, !jump_label_text_reserved((void *)(unsigned long)(site->code + 5),
							  (void *)(unsigned long)(site->code + 5)));
	} else {
		ktest_fail(t, __FILE__, __LINE__, "no live site of the image's key in modtest_g");
	}

	KTEST_EXPECT_EQ(t, unload("modtest_g"), 0);
	KTEST_EXPECT(t, modtest_image_key.next == NULL);
	taints_restore();
}

// The image's symbols that a module's events call, bound directly: the tests do not version
// the kernel's own exports.
static struct modtest_image image_h_bound(void)
{
	struct modtest_image img = image_copy(modtest_h_image, modtest_h_image_end);
	Elf32_Shdr *symtab = img.buf ? section(img, ".symtab") : nullptr;

	if (!symtab)
		return img;
	const char *strtab = img.buf + sections(img)[symtab->sh_link].sh_offset;
	Elf32_Sym *sym = (Elf32_Sym *)(img.buf + symtab->sh_offset);
	for (unsigned int i = 1; i < symtab->sh_size / sizeof(*sym); i++) {
		unsigned long addr;

		if (sym[i].st_shndx != SHN_UNDEF || !sym[i].st_name)
			continue;
		addr = kallsyms_lookup_name(strtab + sym[i].st_name);
		if (addr) {
			sym[i].st_shndx = SHN_ABS;
			sym[i].st_value = (Elf32_Addr)addr;
		}
	}
	return img;
}

#define MODEV_ROOT "/ktest-modev"

// A module's event arrives at the head of the registry with the module's enum value in its
// format, records and prints like an event of the image, and goes with the module: its files
// answer -ENODEV to a handle opened before, and the buffers it ever wrote into are cleared.
static void module_events_come_and_go(struct ktest *t)
{
	static char text[2048];
	taints_save();
	sys_mkdir(ktest_user_str(MODEV_ROOT), 0755);
	long mnt = sys_mount(ktest_user_str("tracefs"), ktest_user_str(MODEV_ROOT),
			     ktest_user_str("tracefs"), 0, nullptr);
	KTEST_EXPECT_EQ(t, mnt, 0L);
	KTEST_ASSERT(t, tracing_update_buffers() == 0);
	int err = load(image_h_bound());
	KTEST_EXPECT_EQ(t, err, 0);
	struct module *h = find_module("modtest_h");
	const struct kernel_symbol *fire = lookup("modtest_h_fire", nullptr);
	if (err || !h || !fire) {
		ktest_fail(t, __FILE__, __LINE__, "modtest_h not loaded with its export");
		if (!err)
			unload("modtest_h");
		taints_restore();
		return;
	}
	mutex_lock(&event_mutex);
	auto *call = list_first_entry(&ftrace_events, struct ftrace_event_call, list);
	struct ftrace_event_file *file = find_event_file(&global_trace, "modtest_h", "modtest_h_ev");
	mutex_unlock(&event_mutex);
	KTEST_EXPECT(t, call->mod == h && !strcmp(ftrace_event_name(call), "modtest_h_ev"));
	KTEST_EXPECT(t, file && file->event_call == call);
	KTEST_EXPECT_MSG(t, strstr(call->print_fmt, ", REC->level == 3"), "%s", call->print_fmt);

	const char *en = MODEV_ROOT "/events/modtest_h/modtest_h_ev/enable";
	KTEST_EXPECT_EQ(t, ktest_write_file(en, "1", 1), 1L);
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	((void (*)(int))fire->value)(3);
	((void (*)(int))fire->value)(4);
	KTEST_EXPECT_EQ(t, ring_buffer_entries(global_trace.trace_buffer.buffer), 2UL);
	KTEST_EXPECT_GT(t, ktest_read_file(MODEV_ROOT "/trace", text, sizeof(text)), 0L);
	KTEST_EXPECT_MSG(t, strstr(text, "modtest_h_ev: level=3 high=1\n"), "%s", text);

	long fd = sys_open(ktest_user_str(MODEV_ROOT "/events/modtest_h/modtest_h_ev/id"), O_RDONLY, 0);
	KTEST_EXPECT_GE(t, fd, 0L);
	KTEST_EXPECT_EQ(t, unload("modtest_h"), 0L);
	mutex_lock(&event_mutex);
	KTEST_EXPECT(t, !find_event_file(&global_trace, "modtest_h", "modtest_h_ev"));
	mutex_unlock(&event_mutex);
	KTEST_EXPECT_EQ(t, ring_buffer_entries(global_trace.trace_buffer.buffer), 0UL);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MODEV_ROOT "/events/modtest_h"), 0u);
	if (fd >= 0) {
		KTEST_EXPECT_EQ(t, sys_read((unsigned int)fd, ktest_user_ptr(text), sizeof(text)),
				(long)-ENODEV);
		ktest_close_now(fd);
	}
	sys_umount(ktest_user_str(MODEV_ROOT), 0);
	taints_restore();
}

KTEST_SUITE(module_loader, KTEST_CASE(load_protect_unload), KTEST_CASE(module_symbols_and_warnings),
	    KTEST_CASE(module_fixups_found), KTEST_CASE(dependency_pins_exporter),
	    KTEST_CASE(broken_images_refused), KTEST_CASE(duplicate_export_refused),
	    KTEST_CASE(modules_disabled_refuses), KTEST_CASE(views_show_modules),
	    KTEST_CASE(parameters_from_load_arguments), KTEST_CASE(load_from_file),
	    KTEST_CASE(failed_init_leaves_nothing), KTEST_CASE(tracepoint_modules_notified),
	    KTEST_CASE(static_keys_in_modules), KTEST_CASE(module_events_come_and_go));

// Run by a boot test: a jump into a module's data faults (no-execute), and the oops report lists
// the loaded modules and the last one unloaded. The thread that jumps dies in the oops.
static int jump_into_data(void *data)
{
	((void (*)(void))data)();
	return 0;
}

static void module_data_does_not_execute(struct ktest *t)
{
	KTEST_ASSERT(t, load(image_a()) == 0);
	KTEST_ASSERT(t, load(image_b()) == 0);
	KTEST_ASSERT(t, unload("modtest_b") == 0);
	KTEST_ASSERT(t, load(image_c()) == 0);
	const struct kernel_symbol *data = lookup("modtest_c_data", nullptr);
	KTEST_ASSERT(t, data);
	printk("ktest: jumping to %08lx\n", data->value);
	KTEST_FAULT_BEGIN(t);
	kthread_run(jump_into_data, (void *)data->value, "kt-modnx");
	msleep(200);
	KTEST_FAULT_END(t);
}

KTEST_SUITE(crash_module_nx, KTEST_CASE(module_data_does_not_execute));
