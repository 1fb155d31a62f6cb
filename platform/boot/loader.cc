// The Norvo boot loader: a Multiboot program that loads vmnorvo (module 0) at its physical
// addresses, moves the initial RAM file system (module 1, optional) high, builds the boot
// parameters block and enters the kernel at startup_32.
//
// It runs with paging off in identity-mapped memory, so pointers are physical addresses. Its own
// image, stack and the block it builds sit just above 1 MB, clear of the kernel (16 MB up). It
// is built for the i386 and first checks that the processor can run the kernel, and before
// copying a segment that RAM holds it: either failure is one line on the serial port, then the end
// of the run (QEMU's debug-exit device) or, without that device, a halt.
//
// The Multiboot loader puts the modules wherever it likes, typically one after the other just
// above our image, so a large RAM disk reaches into the kernel's place at 16 MB. Everything the
// kernel's segments will cover is therefore read or moved away first: the memory map, command
// line and module list are copied into our own image, and the RAM disk is moved to its final
// place (clear of our image, the kernel's place and every other module) before any segment is
// copied.
//
// Options for tests ride on module 0's string after the file name: "version=0x206",
// "subarch=N", "sentinel=N" change the matching fields of the block; "e820ext=START:SIZE:TYPE"
// hands one extra memory-map entry over in a setup_data record, and "sdloop=1" makes that
// record point back at itself.
#include <asm/bootparam.h>
#include "place.h"

extern "C" {
void loader_main(u32 magic, u32 mbi_addr);
__attribute__((noreturn)) void boot_jump(u32 entry, struct boot_params *bp);
extern char _loader_end[];
}

struct multiboot_info {
	u32 flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
	u32 syms[4];
	u32 mmap_length, mmap_addr;
};
struct multiboot_module {
	u32 mod_start, mod_end, string, reserved;
};
struct multiboot_mmap {
	u32 size;
	u64 addr, len;
	u32 type;
} __packed;

struct elf32_ehdr {
	u8 e_ident[16];
	u16 e_type, e_machine;
	u32 e_version, e_entry, e_phoff, e_shoff, e_flags;
	u16 e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
struct elf32_phdr {
	u32 p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};

#define MB_BOOTLOADER_MAGIC 0x2badb002
#define MB_INFO_MEMORY (1 << 0)
#define MB_INFO_CMDLINE (1 << 2)
#define MB_INFO_MODS (1 << 3)
#define MB_INFO_MMAP (1 << 6)
#define PT_LOAD 1
// The kernel reads the RAM disk through its direct mapping: keep it below this address.
#define INITRD_ADDR_MAX 0x37ffffffu
#define CMDLINE_MAX 4096

static struct boot_params bp __attribute__((aligned(4096)));
static char cmdline[CMDLINE_MAX];
// One setup_data record: the 16-byte header and one e820entry.
static u8 setup_data_ext[16 + sizeof(struct e820entry)] __attribute__((aligned(16)));

static inline void outb(u8 v, u16 port) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static inline u8 inb(u16 port)
{
	u8 v;
	asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}

// BIOS data area bytes: read through asm so the compiler does not judge a fixed address.
static inline u8 peek8(u32 addr)
{
	u8 v;
	asm volatile("movb (%1), %0" : "=q"(v) : "r"(addr) : "memory");
	return v;
}

static void putc(char c)
{
	for (int i = 0; i < 100000 && !(inb(0x3f8 + 5) & 0x20); i++)
		;
	outb(c, 0x3f8);
}
static void puts(const char *s)
{
	while (*s) {
		if (*s == '\n')
			putc('\r');
		putc(*s++);
	}
}
static void puthex(u32 v)
{
	puts("0x");
	for (int i = 28; i >= 0; i -= 4)
		putc("0123456789abcdef"[(v >> i) & 15]);
}
static void putdec(u32 v)
{
	char buf[10];
	int n = 0;

	do
		buf[n++] = '0' + v % 10;
	while (v /= 10);
	while (n)
		putc(buf[--n]);
}
// What the loader writes to QEMU's debug-exit device when it cannot go on (QEMU then ends with
// status 2 * value + 1, 0x9d). A run under QEMU ends on the loader's line instead of waiting out
// its time-out with the CPU halted; on a machine without the device the write goes nowhere and
// the halt below stops it as before.
#define DEBUG_EXIT_PORT 0xf4
#define LOADER_FAILED 0x4e

static inline void outl(u32 v, u16 port) { asm volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }

[[noreturn]] static void halt(void)
{
	// The line must have left the serial port before QEMU goes.
	for (int i = 0; i < 100000 && !(inb(0x3f8 + 5) & 0x40); i++)
		;
	outl(LOADER_FAILED, DEBUG_EXIT_PORT);
	for (;;)
		asm volatile("cli; hlt");
}
[[noreturn]] static void fail(const char *msg)
{
	puts("norvo-boot: ");
	puts(msg);
	puts("\n");
	halt();
}

extern "C" void *memcpy(void *d, const void *s, size_t n)
{
	boot_move(d, s, n);
	return d;
}
// Four bytes a step: the kernel's zeroed data runs to megabytes, and an emulator that counts
// instructions counts every step of a string instruction.
extern "C" void *memset(void *d, int c, size_t n)
{
	void *dd = d;
	size_t words = n >> 2;
	u32 v = (u8)c * 0x01010101u;

	asm volatile("rep stosl\n\t"
		     "mov %3, %%ecx\n\t"
		     "rep stosb"
		     : "+D"(dd), "+c"(words), "+a"(v)
		     : "r"((unsigned int)(n & 3))
		     : "memory");
	return d;
}
static size_t strlen(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}
static bool word_is(const char *w, size_t len, const char *prefix)
{
	size_t n = strlen(prefix);
	if (len <= n)
		return false;
	for (size_t i = 0; i < n; i++)
		if (w[i] != prefix[i])
			return false;
	return true;
}
static bool overlaps(u64 a, u64 alen, u64 b, u64 blen) { return a < b + blen && b < a + alen; }

static u32 parse_num(const char *s)
{
	u32 v = 0, base = 10;
	if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		base = 16;
		s += 2;
	}
	for (;; s++) {
		u32 d;
		if (*s >= '0' && *s <= '9')
			d = *s - '0';
		else if (base == 16 && *s >= 'a' && *s <= 'f')
			d = *s - 'a' + 10;
		else if (base == 16 && *s >= 'A' && *s <= 'F')
			d = *s - 'A' + 10;
		else
			break;
		v = v * base + d;
	}
	return v;
}

// ---- the processor --------------------------------------------------------------------------
// The kernel is built for an i686 with PAE: PAE paging from its first instructions, CMPXCHG8B for
// page-table entries, CMOV anywhere the compiler likes. The loader itself is built for the i386,
// so that it can say so on an older processor instead of dying of an invalid opcode.
#define EFLAGS_ID (1u << 21)
static const struct {
	u32 bit;	// in CPUID leaf 1, edx
	const char *name;
} required_features[] = {
	{ 1u << 6, "pae" },
	{ 1u << 8, "cx8" },
	{ 1u << 15, "cmov" },
};

// CPUID exists when the ID flag can be changed.
static bool have_cpuid(void)
{
	u32 before, after;

	asm volatile("pushfl\n\t"
		     "pushfl\n\t"
		     "popl %0\n\t"
		     "movl %0, %1\n\t"
		     "xorl %2, %0\n\t"
		     "pushl %0\n\t"
		     "popfl\n\t"
		     "pushfl\n\t"
		     "popl %0\n\t"
		     "popfl"
		     : "=&r"(after), "=&r"(before)
		     : "i"(EFLAGS_ID)
		     : "cc");
	return (before ^ after) & EFLAGS_ID;
}

static void cpuid(u32 leaf, u32 *a, u32 *b, u32 *c, u32 *d)
{
	asm volatile("cpuid" : "=a"(*a), "=b"(*b), "=c"(*c), "=d"(*d) : "a"(leaf), "c"(0));
}

static void check_cpu(void)
{
	u32 max_leaf, signature, edx, unused, lacking = 0;

	if (!have_cpuid())
		fail("this processor has no CPUID: the kernel needs an i686-class processor with PAE");
	cpuid(0, &max_leaf, &unused, &unused, &unused);
	if (max_leaf < 1)
		fail("this processor reports no features: the kernel needs an i686-class processor with PAE");
	cpuid(1, &signature, &unused, &unused, &edx);
	for (const auto &f : required_features)
		if (!(edx & f.bit))
			lacking |= f.bit;
	if (!lacking)
		return;
	puts("norvo-boot: this processor (family ");
	putdec((signature >> 8) & 0xf);
	puts(") lacks");
	for (const auto &f : required_features) {
		if (lacking & f.bit) {
			putc(' ');
			puts(f.name);
		}
	}
	puts(": the kernel needs an i686-class processor with PAE\n");
	halt();
}

static bool loop_setup_data;

// QEMU splits the module list at commas: the fields are separated by ':'.
static const char *skip_past_colon(const char *s)
{
	while (*s && *s != ':' && *s != ' ')
		s++;
	return *s == ':' ? s + 1 : s;
}

static void add_e820ext(const char *s)
{
	struct setup_data *sd = (struct setup_data *)setup_data_ext;
	struct e820entry *e = (struct e820entry *)sd->data;

	e->addr = parse_num(s);
	s = skip_past_colon(s);
	e->size = parse_num(s);
	s = skip_past_colon(s);
	e->type = parse_num(s);
	sd->next = 0;
	sd->type = SETUP_E820_EXT;
	sd->len = sizeof(*e);
	bp.hdr.setup_data = (u32)setup_data_ext;
}

// Words of module 0's string after the file name.
static void apply_options(const char *s)
{
	while (*s && *s != ' ')
		s++;
	while (*s) {
		while (*s == ' ')
			s++;
		const char *w = s;
		while (*s && *s != ' ')
			s++;
		size_t len = s - w;
		if (word_is(w, len, "version="))
			bp.hdr.version = (u16)parse_num(w + 8);
		else if (word_is(w, len, "subarch="))
			bp.hdr.hardware_subarch = parse_num(w + 8);
		else if (word_is(w, len, "sentinel="))
			bp.sentinel = (u8)parse_num(w + 9);
		else if (word_is(w, len, "e820ext="))
			add_e820ext(w + 8);
		else if (word_is(w, len, "sdloop="))
			loop_setup_data = parse_num(w + 7) != 0;
	}
	if (loop_setup_data && bp.hdr.setup_data) {
		struct setup_data *sd = (struct setup_data *)setup_data_ext;
		sd->next = (u32)setup_data_ext;
	}
}

// ---- memory -----------------------------------------------------------------------------------
static bool usable_ram_covers(u64 start, u64 len)
{
	for (int i = 0; i < bp.e820_entries; i++) {
		const struct e820entry *e = &bp.e820_map[i];
		if (e->type == 1 && e->addr <= start && start + len <= e->addr + e->size)
			return true;
	}
	// Without a memory map, RAM runs from 1 MB as far as the firmware counted.
	return !bp.e820_entries && start >= 0x100000 &&
	       start + len <= 0x100000 + ((u64)bp.alt_mem_k << 10);
}

static u32 usable_ram_mb(void)
{
	u64 total = 0;

	for (int i = 0; i < bp.e820_entries; i++)
		if (bp.e820_map[i].type == 1)
			total += bp.e820_map[i].size;
	if (!bp.e820_entries)
		total = 0x100000 + ((u64)bp.alt_mem_k << 10);
	return (u32)(total >> 20);
}

[[noreturn]] static void fail_no_room(u32 start, u32 len)
{
	puts("norvo-boot: not enough memory for the kernel at ");
	puthex(start);
	putc('-');
	puthex(start + len - 1);
	puts(" (");
	putdec(usable_ram_mb());
	puts(" MB of usable RAM)\n");
	halt();
}

// Checks vmnorvo's loadable segments without copying anything: each must be whole in the image,
// clear of the loader and in usable RAM. Their span, in whole pages, goes to *span.
static void check_kernel(const struct multiboot_module *m, struct boot_range *span)
{
	const u8 *img = (const u8 *)m->mod_start;
	u32 size = m->mod_end - m->mod_start;
	const struct elf32_ehdr *eh = (const struct elf32_ehdr *)img;

	if (size < sizeof(*eh) || eh->e_ident[0] != 0x7f || eh->e_ident[1] != 'E' ||
	    eh->e_ident[2] != 'L' || eh->e_ident[3] != 'F' || eh->e_ident[4] != 1 || eh->e_machine != 3)
		fail("module 0 is not a 32-bit x86 ELF image");
	if (eh->e_phoff + (u32)eh->e_phnum * sizeof(struct elf32_phdr) > size)
		fail("program headers lie outside the image");

	u64 start = ~0ull, end = 0;
	const struct elf32_phdr *ph = (const struct elf32_phdr *)(img + eh->e_phoff);
	for (int i = 0; i < eh->e_phnum; i++) {
		if (ph[i].p_type != PT_LOAD || !ph[i].p_memsz)
			continue;
		if (ph[i].p_offset + ph[i].p_filesz > size || ph[i].p_filesz > ph[i].p_memsz)
			fail("segment lies outside the image");
		if (overlaps(ph[i].p_paddr, ph[i].p_memsz, 0, (u32)_loader_end))
			fail("kernel segment overlaps the boot loader");
		if (!usable_ram_covers(ph[i].p_paddr, ph[i].p_memsz))
			fail_no_room(ph[i].p_paddr, ph[i].p_memsz);
		// Segments are copied in order; a destination that overlaps the module itself
		// leaves the segments still to come whole only if it lies below the source.
		if (overlaps(ph[i].p_paddr, ph[i].p_memsz, m->mod_start, size) && ph[i].p_paddr > m->mod_start)
			fail("kernel segment overlaps its own module");
		if (ph[i].p_paddr < start)
			start = ph[i].p_paddr;
		if ((u64)ph[i].p_paddr + ph[i].p_memsz > end)
			end = (u64)ph[i].p_paddr + ph[i].p_memsz;
	}
	if (!end)
		fail("kernel image has no loadable segment");
	span->start = start & ~BOOT_PAGE_MASK;
	span->end = (end + BOOT_PAGE_MASK) & ~BOOT_PAGE_MASK;
}

// Copies the checked segments to their places; returns the entry point.
static u32 load_kernel(const struct multiboot_module *m)
{
	const u8 *img = (const u8 *)m->mod_start;
	const struct elf32_ehdr *eh = (const struct elf32_ehdr *)img;
	const struct elf32_phdr *ph = (const struct elf32_phdr *)(img + eh->e_phoff);

	for (int i = 0; i < eh->e_phnum; i++) {
		if (ph[i].p_type != PT_LOAD || !ph[i].p_memsz)
			continue;
		boot_move((void *)ph[i].p_paddr, img + ph[i].p_offset, ph[i].p_filesz);
		memset((void *)(ph[i].p_paddr + ph[i].p_filesz), 0, ph[i].p_memsz - ph[i].p_filesz);
	}
	return eh->e_entry;
}

// ---- modules ----------------------------------------------------------------------------------
#define MODS_MAX 16
static struct multiboot_module modlist[MODS_MAX];
static int nr_mods;

// Moves module `which` to the highest place in usable RAM below INITRD_ADDR_MAX that is clear of
// the loader (and of everything below it, the firmware's data among it), of the kernel's place and
// of every other module where it lies now. Its own old place may be overlapped. The Multiboot
// structures need no room: what we use of them was copied before anything moves. False when
// there is no such place.
static bool move_module_high(int which, const struct boot_range *kernel)
{
	struct boot_range ram[E820MAX], reserved[MODS_MAX + 2];
	int nram = 0, nreserved = 0;

	for (int i = 0; i < bp.e820_entries; i++) {
		if (bp.e820_map[i].type != 1)
			continue;
		ram[nram].start = bp.e820_map[i].addr;
		ram[nram].end = bp.e820_map[i].addr + bp.e820_map[i].size;
		nram++;
	}
	if (!bp.e820_entries) {
		ram[0].start = 0x100000;
		ram[0].end = 0x100000 + ((u64)bp.alt_mem_k << 10);
		nram = 1;
	}
	reserved[nreserved].start = 0;
	reserved[nreserved++].end = ((u32)_loader_end + BOOT_PAGE_MASK) & ~BOOT_PAGE_MASK;
	reserved[nreserved++] = *kernel;
	for (int i = 0; i < nr_mods; i++) {
		if (i == which)
			continue;
		reserved[nreserved].start = modlist[i].mod_start;
		reserved[nreserved++].end = modlist[i].mod_end;
	}

	u32 size = modlist[which].mod_end - modlist[which].mod_start;
	u64 place = boot_place_high(ram, nram, reserved, nreserved, size, (u64)INITRD_ADDR_MAX + 1);
	if (!place)
		return false;
	boot_move((void *)(u32)place, (const void *)modlist[which].mod_start, size);
	modlist[which].mod_start = (u32)place;
	modlist[which].mod_end = (u32)place + size;
	return true;
}

void loader_main(u32 magic, u32 mbi_addr)
{
	const struct multiboot_info *mbi = (const struct multiboot_info *)mbi_addr;

	// First of all, before anything the kernel needs of the processor could matter.
	check_cpu();
	if (magic != MB_BOOTLOADER_MAGIC)
		fail("not started by a Multiboot loader");
	if (!(mbi->flags & MB_INFO_MODS) || mbi->mods_count < 1)
		fail("no kernel: pass vmnorvo as the first module");

	memset(&bp, 0, sizeof(bp));

	if (mbi->flags & MB_INFO_MMAP) {
		u32 p = mbi->mmap_addr, end = mbi->mmap_addr + mbi->mmap_length;
		int n = 0;
		while (p + sizeof(u32) <= end && n < E820MAX) {
			const struct multiboot_mmap *e = (const struct multiboot_mmap *)p;
			bp.e820_map[n].addr = e->addr;
			bp.e820_map[n].size = e->len;
			bp.e820_map[n].type = e->type;
			n++;
			p += e->size + sizeof(u32);
		}
		bp.e820_entries = (u8)n;
	}
	if (mbi->flags & MB_INFO_MEMORY) {
		bp.screen_info.ext_mem_k = (u16)(mbi->mem_upper > 0xffff ? 0xffff : mbi->mem_upper);
		bp.alt_mem_k = mbi->mem_upper;
	}

	// The text screen as the BIOS left it.
	bp.screen_info.orig_x = peek8(0x450);
	bp.screen_info.orig_y = peek8(0x451);
	bp.screen_info.orig_video_mode = 3;
	bp.screen_info.orig_video_cols = 80;
	bp.screen_info.orig_video_lines = 25;
	bp.screen_info.orig_video_isVGA = 1;
	bp.screen_info.orig_video_points = 16;

	bp.hdr.boot_flag = 0xaa55;
	bp.hdr.header = 0x53726448; /* "HdrS" */
	bp.hdr.version = 0x20c;
	bp.hdr.type_of_loader = 0xff;
	// As the kernel image's own header has it: the root is read-only unless the line says "rw".
	bp.hdr.root_flags = 1;
	bp.hdr.loadflags = LOADED_HIGH;
	bp.hdr.hardware_subarch = X86_SUBARCH_PC;
	bp.hdr.cmdline_size = 2047;

	if (mbi->flags & MB_INFO_CMDLINE) {
		// Multiboot loaders put the loader's own file name first: the kernel's line is the rest.
		const char *src = (const char *)mbi->cmdline;
		while (*src && *src != ' ')
			src++;
		if (*src == ' ')
			src++;
		size_t len = strlen(src);
		if (len >= CMDLINE_MAX)
			len = CMDLINE_MAX - 1;
		memcpy(cmdline, src, len);
		cmdline[len] = '\0';
		bp.hdr.cmd_line_ptr = (u32)cmdline;
	}

	// The module list and the options on module 0's string are read before anything moves.
	const struct multiboot_module *mods = (const struct multiboot_module *)mbi->mods_addr;
	if (mbi->mods_count > MODS_MAX)
		fail("more than 16 modules");
	nr_mods = (int)mbi->mods_count;
	for (int i = 0; i < nr_mods; i++) {
		modlist[i] = mods[i];
		if (modlist[i].mod_end < modlist[i].mod_start)
			fail("a module ends before it starts");
	}
	apply_options((const char *)modlist[0].string);

	struct boot_range kernel;
	check_kernel(&modlist[0], &kernel);

	// The RAM disk goes high, out of the way of everything; a further module that lies where
	// the kernel goes is moved out of its way too. Only then are the segments copied.
	if (nr_mods >= 2 && !move_module_high(1, &kernel))
		fail("no room for the initial RAM file system");
	for (int i = 2; i < nr_mods; i++) {
		if (overlaps(modlist[i].mod_start, modlist[i].mod_end - modlist[i].mod_start,
			     kernel.start, kernel.end - kernel.start) &&
		    !move_module_high(i, &kernel))
			fail("no room to move a module out of the kernel's way");
	}
	u32 entry = load_kernel(&modlist[0]);
	if (nr_mods >= 2) {
		bp.hdr.ramdisk_image = modlist[1].mod_start;
		bp.hdr.ramdisk_size = modlist[1].mod_end - modlist[1].mod_start;
	}

	// The time-stamp counter at the hand-over lets a boot's cost be told apart from the
	// firmware's and the loader's (under QEMU's -icount it counts guest nanoseconds since reset).
	u32 tsc_lo, tsc_hi;
	asm volatile("rdtsc" : "=a"(tsc_lo), "=d"(tsc_hi));
	puts("norvo-boot: entering kernel at ");
	puthex(entry);
	puts(" (TSC ");
	puthex(tsc_hi);
	for (int i = 28; i >= 0; i -= 4)
		putc("0123456789abcdef"[(tsc_lo >> i) & 15]);
	puts(")\n");
	boot_jump(entry, &bp);
}
