// Reading the image's compressed symbol table, written into the image by the build (a second
// link with the table generated from the first). Names are token strings: each entry is a length
// byte and that many token indices; the first character of an expansion is the type letter.
// The table is read-only; nothing here takes a lock.
#include <norvo/preempt.h>
#include <norvo/module.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/kallsyms.h>
#include <norvo/bug.h>
#include <asm/sections.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/ctype.h>
#include <norvo/fs.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>

// Translates kernel addresses to symbol names and back, and lists the symbols in /proc. An address
// lookup first checks that the image's table covers the address, binary-searches the sorted
// address array for an index, turns that index into a byte offset in the compressed names and
// expands the entry there; other addresses go to the module lookups. Searches by name instead
// expand entries in order from offset 0, each expansion yielding the next offset. The text
// formatters build on kallsyms_lookup, while the cursor and the /proc iterator keep an index and
// its name offset in step to make sequential access cheap.
static bool is_ksym_addr(unsigned long addr)
{
	// Both upper bounds are inclusive, so _etext itself is accepted and resolves to the nearest
	// symbol at or below it.
	return (addr >= (unsigned long)_stext && addr <= (unsigned long)_etext) ||
	       (addr >= (unsigned long)_sinittext && addr <= (unsigned long)_einittext);
}

// Expand the entry at off into result (maxlen bytes); returns the offset of the next entry.
static unsigned int kallsyms_expand_symbol(unsigned int off, char *result, size_t maxlen)
{
	const u8 *data = &kallsyms_names[off];
	int len = *data++;
	bool skipped_first = false;

	// The next offset is fixed before expansion starts, so a truncated name still leads to the
	// right entry: a length byte of 3 at offset 10 gives 14.
	off += len + 1;
	while (len--) {
		const u8 *tptr = &kallsyms_token_table[kallsyms_token_index[*data++]];
		while (*tptr) {
			// The flag outlives a token because the type letter may be a whole token or just the
			// start of one.
			if (skipped_first) {
				// The last byte is kept for the terminator; a longer name is cut short.
				if (maxlen <= 1)
					goto tail;
				*result++ = (char)*tptr;
				maxlen--;
			} else {
				skipped_first = true;
			}
			tptr++;
		}
	}
tail:
	if (maxlen)
		*result = '\0';
	return off;
}

// Skips the length byte and reads only the first character of the first token, so nothing needs
// expanding.
static char kallsyms_get_symbol_type(unsigned int off)
{
	return (char)kallsyms_token_table[kallsyms_token_index[kallsyms_names[off + 1]]];
}

// A marker holds the offset of every 256th entry, and the rest is walked by length bytes. For pos
// 600 that is marker 2 (entry 512) and then 88 steps.
static unsigned int get_symbol_offset(unsigned long pos)
{
	const u8 *name = &kallsyms_names[kallsyms_markers[pos >> 8]];
	for (unsigned long i = 0; i < (pos & 0xff); i++)
		name += *name + 1;
	return (unsigned int)(name - kallsyms_names);
}

// Needs a non-empty table and an addr not below its first address, which kallsyms_covers checks.
// Either output pointer may be null.
static unsigned long get_symbol_pos(unsigned long addr, unsigned long *symbolsize,
				    unsigned long *offset)
{
	unsigned long low = 0, high = kallsyms_num_syms, mid;

	// Keeps addresses[low] <= addr, with addr below addresses[high] or high at the table's end.
	// With addresses 100, 200, 200, 300 and addr 250, low ends at 2, the alias step moves it to 1,
	// and the size is 100 with offset 50.
	while (high - low > 1) {
		mid = low + (high - low) / 2;
		if (kallsyms_addresses[mid] <= addr)
			low = mid;
		else
			high = mid;
	}
	// Several names may share an address: the first stored one wins.
	while (low && kallsyms_addresses[low - 1] == kallsyms_addresses[low])
		--low;

	unsigned long symbol_start = kallsyms_addresses[low];
	unsigned long symbol_end = 0;
	// Aliases are passed over, as the next entry could share the address and give a size of 0.
	for (unsigned long i = low + 1; i < kallsyms_num_syms; i++) {
		if (kallsyms_addresses[i] > symbol_start) {
			symbol_end = kallsyms_addresses[i];
			break;
		}
	}
	// No higher address exists, so the symbol runs to the end of the text section that addr lies
	// in.
	if (!symbol_end) {
		if (addr >= (unsigned long)_sinittext && addr <= (unsigned long)_einittext)
			symbol_end = (unsigned long)_einittext;
		else
			symbol_end = (unsigned long)_etext;
	}
	if (symbolsize)
		*symbolsize = symbol_end - symbol_start;
	if (offset)
		*offset = addr - symbol_start;
	return low;
}

// The count is tested first, so that addresses[0] is read only when there is an entry.
static bool kallsyms_covers(unsigned long addr)
{
	return kallsyms_num_syms && is_ksym_addr(addr) && addr >= kallsyms_addresses[0];
}

bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize,
				 unsigned long *offset)
{
	if (kallsyms_covers(addr)) {
		get_symbol_pos(addr, symbolsize, offset);
		return true;
	}
	return false;
}

// namebuf must hold KSYM_NAME_LEN bytes. Callers must use the returned pointer, since for a module
// address it comes from the module lookup and may be null or differ from namebuf.
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    char **modname, char *namebuf)
{
	namebuf[KSYM_NAME_LEN - 1] = 0;
	namebuf[0] = 0;
	if (kallsyms_covers(addr)) {
		unsigned long pos = get_symbol_pos(addr, symbolsize, offset);
		kallsyms_expand_symbol(get_symbol_offset(pos), namebuf, KSYM_NAME_LEN);
		if (modname)
			*modname = NULL;
		return namebuf;
	}
	preempt_disable();
	const char *ret = module_address_lookup(addr, symbolsize, offset, modname, namebuf);
	preempt_enable();
	return ret;
}

// A position equal to the symbol count means nothing has been found yet; it fails the range test
// in kallsyms_lookup_next and forces a full search.
void kallsyms_cursor_init(struct kallsyms_cursor *cur)
{
	cur->pos = kallsyms_num_syms;
	cur->off = 0;
}

// Cheap when addresses ascend: the search goes on from the last symbol, and a lower address falls
// back to the binary search. cur->off must always be the offset of entry cur->pos, so both change
// together. An address outside the table leaves the cursor alone.
const char *kallsyms_lookup_next(struct kallsyms_cursor *cur, unsigned long addr, char **modname,
				 char *namebuf)
{
	if (!kallsyms_covers(addr))
		return kallsyms_lookup(addr, nullptr, nullptr, modname, namebuf);
	unsigned long pos = cur->pos;
	if (pos < kallsyms_num_syms && kallsyms_addresses[pos] <= addr) {
		// The last symbol found is the first of its address's names, so the first of the
		// names at this address is never before it.
		while (pos + 1 < kallsyms_num_syms && kallsyms_addresses[pos + 1] <= addr)
			pos++;
		while (pos > cur->pos && kallsyms_addresses[pos - 1] == kallsyms_addresses[pos])
			pos--;
		// Further than a marker's stride: the marker is the shorter way.
		if (pos - cur->pos < 256) {
			for (; cur->pos < pos; cur->pos++)
				cur->off += kallsyms_names[cur->off] + 1;
		} else {
			cur->pos = pos;
			cur->off = get_symbol_offset(pos);
		}
	} else {
		cur->pos = get_symbol_pos(addr, nullptr, nullptr);
		cur->off = get_symbol_offset(cur->pos);
	}
	namebuf[KSYM_NAME_LEN - 1] = 0;
	kallsyms_expand_symbol(cur->off, namebuf, KSYM_NAME_LEN);
	if (modname)
		*modname = NULL;
	return namebuf;
}

int lookup_symbol_name(unsigned long addr, char *symname)
{
	symname[0] = 0;
	symname[KSYM_NAME_LEN - 1] = 0;
	if (kallsyms_covers(addr)) {
		unsigned long pos = get_symbol_pos(addr, NULL, NULL);
		kallsyms_expand_symbol(get_symbol_offset(pos), symname, KSYM_NAME_LEN);
		return 0;
	}
	return lookup_module_symbol_name(addr, symname);
}

// modname is written without a null check, and an empty string there means the symbol belongs to
// the image.
int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset,
			char *modname, char *name)
{
	name[0] = 0;
	name[KSYM_NAME_LEN - 1] = 0;
	if (kallsyms_covers(addr)) {
		unsigned long pos = get_symbol_pos(addr, size, offset);
		kallsyms_expand_symbol(get_symbol_offset(pos), name, KSYM_NAME_LEN);
		modname[0] = 0;
		return 0;
	}
	return lookup_module_symbol_attrs(addr, size, offset, modname, name);
}

// A linear scan that expands every name up to the match. If a name occurs twice the lowest address
// wins, and image symbols come before those of modules.
unsigned long kallsyms_lookup_name(const char *name)
{
	char namebuf[KSYM_NAME_LEN];
	unsigned int off = 0;

	for (unsigned long i = 0; i < kallsyms_num_syms; i++) {
		off = kallsyms_expand_symbol(off, namebuf, ARRAY_SIZE(namebuf));
		if (strcmp(namebuf, name) == 0)
			return kallsyms_addresses[i];
	}
	return module_kallsyms_lookup_name(name);
}

// A non-zero result from fn ends the walk and is returned. The name buffer is reused for each
// image symbol, so fn must copy a name it wants to keep.
int kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long),
			    void *data)
{
	char namebuf[KSYM_NAME_LEN];
	unsigned int off = 0;

	for (unsigned long i = 0; i < kallsyms_num_syms; i++) {
		off = kallsyms_expand_symbol(off, namebuf, ARRAY_SIZE(namebuf));
		int ret = fn(data, namebuf, NULL, kallsyms_addresses[i]);
		if (ret != 0)
			return ret;
	}
	return module_kallsyms_on_each_symbol(fn, data);
}

// symbol_offset shifts only the address looked up. For a function at 0x1000 of size 0x10 and
// address 0x1010, an offset of -1 looks up 0x100f, finds 0xf, and subtracting -1 prints
// +0x10/0x10.
static int __sprint_symbol(char *buffer, unsigned long address, int symbol_offset, int add_offset)
{
	char *modname;
	const char *name;
	unsigned long offset, size;
	int len;

	address += symbol_offset;
	name = kallsyms_lookup(address, &size, &offset, &modname, buffer);
	if (!name)
		return sprintf(buffer, "0x%lx", address - symbol_offset);
	// The module lookup may return a name stored elsewhere, and the suffixes are appended in
	// buffer.
	if (name != buffer)
		strcpy(buffer, name);
	len = strlen(buffer);
	offset -= symbol_offset;
	if (add_offset)
		len += sprintf(buffer + len, "+%#lx/%#lx", offset, size);
	if (modname)
		len += sprintf(buffer + len, " [%s]", modname);
	return len;
}

int sprint_symbol(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, 0, 1);
}

int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, 0, 0);
}

// A return address may lie just past the last instruction of its caller: look up the byte
// before it, but show the offset of the address itself.
int sprint_backtrace(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, -1, 1);
}

void __print_symbol(const char *fmt, unsigned long address)
{
	char buffer[KSYM_SYMBOL_LEN];
	sprint_symbol(buffer, address);
	printk(fmt, buffer);
}

void print_stack_trace(const struct stack_trace *trace, int spaces)
{
	if (WARN_ON(!trace->entries))
		return;
	for (unsigned int i = 0; i < trace->nr_entries; i++) {
		printk("%*c[<%p>] %pS\n", 1 + spaces, ' ', (void *)trace->entries[i],
		       (void *)trace->entries[i]);
	}
}

// Returns the length the whole trace would need, as snprintf does, even when buf is too small.
int snprint_stack_trace(char *buf, size_t size, const struct stack_trace *trace, int spaces)
{
	int total = 0;

	if (WARN_ON(!trace->entries))
		return 0;
	for (unsigned int i = 0; i < trace->nr_entries; i++) {
		int generated = snprintf(buf, size, "%*c[<%p>] %pS\n", 1 + spaces, ' ',
					 (void *)trace->entries[i], (void *)trace->entries[i]);
		total += generated;
		// Equality counts as truncation because the terminator needs a byte too. With size 50 and
		// two lines of 30, the second finds 20 left, size drops to 0, later lines are only
		// counted, and total is 60.
		if ((size_t)generated >= size) {
			buf += size;
			size = 0;
		} else {
			buf += generated;
			size -= generated;
		}
	}
	return total;
}

// ---- /proc/kallsyms ----

// One reader's place in the table; pos is the next entry nameoff leads to, so a sequential read
// expands each name once instead of walking from its marker again.
struct kallsym_iter {
	loff_t pos;
	unsigned long value;
	unsigned int nameoff;
	char type;
	char name[KSYM_NAME_LEN];
	char module_name[60];
	int exported;
};

static void reset_iter(struct kallsym_iter *iter, loff_t new_pos)
{
	iter->name[0] = '\0';
	iter->nameoff = get_symbol_offset((unsigned long)new_pos);
	iter->pos = new_pos;
}

// Past the image's entries come those of the modules.
static bool update_iter(struct kallsym_iter *iter, loff_t pos)
{
	if (pos < 0)
		return false;
	if ((unsigned long long)pos >= kallsyms_num_syms) {
		// This position is at or past the image's count, so a later read of an image entry never
		// matches it and resets the stale nameoff.
		iter->pos = pos;
		return module_get_kallsym((unsigned int)(pos - kallsyms_num_syms), &iter->value,
					  &iter->type, iter->name, iter->module_name,
					  &iter->exported) == 0;
	}
	// After entry 5 is read pos is 6, so asking for 6 goes straight on, while asking for 5 again
	// needs a reset.
	if (pos != iter->pos)
		reset_iter(iter, pos);
	iter->module_name[0] = '\0';
	iter->value = kallsyms_addresses[pos];
	// The type must be read before the expansion below moves nameoff to the next entry.
	iter->type = kallsyms_get_symbol_type(iter->nameoff);
	iter->nameoff = kallsyms_expand_symbol(iter->nameoff, iter->name, ARRAY_SIZE(iter->name));
	iter->pos++;
	return true;
}

static void *s_start(struct seq_file *m, loff_t *pos)
{
	return update_iter((struct kallsym_iter *)m->private_, *pos) ? m->private_ : NULL;
}

static void *s_next(struct seq_file *m, void *, loff_t *pos)
{
	(*pos)++;
	return update_iter((struct kallsym_iter *)m->private_, *pos) ? m->private_ : NULL;
}

// Empty because s_start takes no lock and allocates nothing.
static void s_stop(struct seq_file *, void *)
{
}

static int s_show(struct seq_file *m, void *p)
{
	struct kallsym_iter *iter = (struct kallsym_iter *)p;

	if (!iter->name[0])
		return 0;
	// For module symbols the letter's case is set here: upper for exported, lower for the rest.
	if (iter->module_name[0]) {
		char type = iter->exported ? toupper(iter->type) : tolower(iter->type);
		seq_printf(m, "%pK %c %s\t[%s]\n", (void *)iter->value, type, iter->name,
			   iter->module_name);
	} else {
		seq_printf(m, "%pK %c %s\n", (void *)iter->value, iter->type, iter->name);
	}
	return 0;
}

static const struct seq_operations kallsyms_op = {
	.start = s_start,
	.stop = s_stop,
	.next = s_next,
	.show = s_show,
};

static int kallsyms_open(struct inode *, struct file *file)
{
	struct kallsym_iter *iter;

	// The iterator is allocated with the open file and freed by seq_release_private, so each
	// reader has its own place.
	iter = (struct kallsym_iter *)__seq_open_private(file, &kallsyms_op, sizeof(*iter));
	if (!iter)
		return -ENOMEM;
	reset_iter(iter, 0);
	return 0;
}

static const struct file_operations kallsyms_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = kallsyms_open,
	.release = seq_release_private,
};

static int __init kallsyms_init(void)
{
	proc_create("kallsyms", 0444, NULL, &kallsyms_operations);
	return 0;
}
device_initcall(kallsyms_init);
