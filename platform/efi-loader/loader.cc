// The Norvo EFI loader: a 32-bit firmware application that reads vmnorvo, the initial RAM file
// system and the kernel command line from the volume it was itself loaded from ("\vmnorvo",
// "\initrd", "\cmdline"; the last two optional), puts the kernel's segments at their physical
// addresses, leaves the firmware's boot services and enters the kernel at startup_32 with a
// boot parameters block that carries the "EL32" signature, the system table and the final
// memory map, and the same map as e820 entries (the kernel sizes memory from those).
//
// Firmware runs us with paging off in identity-mapped memory, so pointers are physical
// addresses. Every place the kernel will read early (the block, its command line, the memory
// map) is taken below 16 MB, which the kernel's first page tables always map.
#include <asm/bootparam.h>
#include "fw.h"

extern "C" fw_status efi_main(fw_handle image, fw_system_table *systab);

struct elf32_ehdr {
	u8 e_ident[16];
	u16 e_type, e_machine;
	u32 e_version, e_entry, e_phoff, e_shoff, e_flags;
	u16 e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
struct elf32_phdr {
	u32 p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
#define PT_LOAD 1

#define PAGE 4096u
#define EARLY_LIMIT 0x1000000u
// The kernel reads the RAM disk through its direct mapping: keep it below this address.
#define INITRD_ADDR_MAX 0x37ffffffu
// Past the end of its image the kernel builds its first page tables (one page for every 2 MB it
// maps, up to 28 MB beyond the image): that room is taken with the image.
#define KERNEL_TABLE_ROOM 0x20000u
#define CMDLINE_MAX 2048

static fw_system_table *st;
static fw_boot_services *bs;

extern "C" void *memcpy(void *d, const void *s, size_t n)
{
	u8 *dd = (u8 *)d;
	const u8 *ss = (const u8 *)s;
	while (n--)
		*dd++ = *ss++;
	return d;
}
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

// ---- output -----------------------------------------------------------------------------
// Through the firmware's console while it runs; on the serial port itself once it has gone.
static bool fw_gone;

static inline void outb(u8 v, u16 port) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static inline u8 inb(u16 port)
{
	u8 v;
	asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}
static void serial_putc(char c)
{
	for (int i = 0; i < 100000 && !(inb(0x3f8 + 5) & 0x20); i++)
		;
	outb(c, 0x3f8);
}
static void puts(const char *s)
{
	if (fw_gone) {
		for (; *s; s++) {
			if (*s == '\n')
				serial_putc('\r');
			serial_putc(*s);
		}
		return;
	}
	char16_t buf[64];
	while (*s) {
		int n = 0;
		while (*s && n < 60) {
			if (*s == '\n')
				buf[n++] = u'\r';
			buf[n++] = (char16_t)(u8)*s++;
		}
		buf[n] = 0;
		st->con_out->output_string(st->con_out, buf);
	}
}
static void puthex(u32 v)
{
	char buf[11] = "0x";
	for (int i = 0; i < 8; i++)
		buf[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
	buf[10] = 0;
	puts(buf);
}

// One line naming what failed and the firmware's status, then back to the firmware, which
// tries its next boot option.
static fw_status fail(const char *msg, fw_status status)
{
	puts("norvo-efi: ");
	puts(msg);
	puts(" (status ");
	puthex(status);
	puts(")\n");
	return status ? status : FW_NOT_FOUND;
}

// ---- memory -----------------------------------------------------------------------------
static u32 pages_for(u32 bytes) { return (bytes + PAGE - 1) / PAGE; }

static void *alloc_below(u32 bytes, u32 limit)
{
	u64 addr = limit;
	if (bs->allocate_pages(FW_ALLOCATE_MAX_ADDRESS, FW_LOADER_DATA, pages_for(bytes), &addr))
		return nullptr;
	memset((void *)(u32)addr, 0, pages_for(bytes) * PAGE);
	return (void *)(u32)addr;
}

// ---- files ------------------------------------------------------------------------------
static fw_file *root;

// Reads a whole file into fresh pages below `limit`. A missing optional file gives size 0.
static fw_status read_file(const char16_t *name, u32 limit, void **data, u32 *size)
{
	fw_file *f;
	u64 end;
	fw_status s;

	*data = nullptr;
	*size = 0;
	s = root->open(root, &f, name, FW_FILE_MODE_READ, 0);
	if (s)
		return s;
	if ((s = f->set_position(f, ~0ull)) || (s = f->get_position(f, &end)) ||
	    (s = f->set_position(f, 0))) {
		f->close(f);
		return s;
	}
	if (end >= 0x40000000ull) {
		f->close(f);
		return FW_BUFFER_TOO_SMALL;
	}
	u32 want = (u32)end;
	if (want) {
		*data = alloc_below(want, limit);
		if (!*data) {
			f->close(f);
			return FW_BUFFER_TOO_SMALL;
		}
		// A read may return less than asked: go on until the file is in.
		u32 got = 0;
		while (got < want) {
			u32 n = want - got;
			if ((s = f->read(f, &n, (u8 *)*data + got))) {
				f->close(f);
				return s;
			}
			if (!n)
				break;
			got += n;
		}
		if (got != want) {
			f->close(f);
			return FW_BUFFER_TOO_SMALL;
		}
	}
	*size = want;
	f->close(f);
	return FW_SUCCESS;
}

// The firmware's memory map, read into `buf` (room for `room` bytes); 0 or the status.
static fw_status read_map(u8 *buf, u32 room, u32 *size, u32 *key, u32 *desc_size)
{
	u32 desc_version;

	*size = room;
	return bs->get_memory_map(size, buf, key, desc_size, &desc_version);
}

static bool overlaps(u64 a, u64 alen, u64 b, u64 blen) { return a < b + blen && b < a + alen; }

struct own_range {
	u32 start, end;
};

// ---- the kernel -------------------------------------------------------------------------
// The kernel's segments go to fixed physical addresses, where the firmware may well keep its
// own boot-time data (it unpacks itself there): such memory is the kernel's only once boot
// services are gone. So the image stays where it was read, the place is made sure of here
// (free pages taken, nothing but boot-services memory left in it), and the segments are copied
// after the firmware has been left, from a stack of our own.
struct kernel_image {
	const u8 *img;
	u32 size;
	u32 entry;
	u64 start, end;	// the pages the segments and the kernel's first page tables cover
};
static kernel_image kernel;

static bool check_kernel(const u8 *img, u32 size)
{
	const elf32_ehdr *eh = (const elf32_ehdr *)img;

	if (size < sizeof(*eh) || eh->e_ident[0] != 0x7f || eh->e_ident[1] != 'E' ||
	    eh->e_ident[2] != 'L' || eh->e_ident[3] != 'F' || eh->e_ident[4] != 1 || eh->e_machine != 3) {
		fail("\\vmnorvo is not a 32-bit x86 ELF image", 0);
		return false;
	}
	if (eh->e_phentsize != sizeof(elf32_phdr) ||
	    (u64)eh->e_phoff + (u64)eh->e_phnum * sizeof(elf32_phdr) > size) {
		fail("program headers lie outside the image", 0);
		return false;
	}
	const elf32_phdr *ph = (const elf32_phdr *)(img + eh->e_phoff);
	u64 start = ~0ull, end = 0;
	for (int i = 0; i < eh->e_phnum; i++) {
		if (ph[i].p_type != PT_LOAD || !ph[i].p_memsz)
			continue;
		if ((u64)ph[i].p_offset + ph[i].p_filesz > size || ph[i].p_filesz > ph[i].p_memsz) {
			fail("segment lies outside the image", 0);
			return false;
		}
		if (ph[i].p_paddr < start)
			start = ph[i].p_paddr;
		if ((u64)ph[i].p_paddr + ph[i].p_memsz > end)
			end = (u64)ph[i].p_paddr + ph[i].p_memsz;
	}
	if (!end || end > 0xffffffffull - KERNEL_TABLE_ROOM) {
		fail("kernel image has no loadable segment below 4 GB", 0);
		return false;
	}
	kernel.img = img;
	kernel.size = size;
	kernel.entry = eh->e_entry;
	kernel.start = start & ~(u64)(PAGE - 1);
	kernel.end = (end + KERNEL_TABLE_ROOM + PAGE - 1) & ~(u64)(PAGE - 1);
	return true;
}

static void show_place(const char *why)
{
	puts("norvo-efi: the kernel's place ");
	puthex((u32)kernel.start);
	puts("-");
	puthex((u32)kernel.end - 1);
	puts(why);
}

// Takes the free pages of the kernel's place (as boot-services data, so that they go back to
// the kernel with the rest) until nothing in it is free; then everything in it must be
// boot-services memory and none of it ours (the loader's image, the file just read).
static bool claim_kernel_place(u8 *map, u32 room, struct own_range own_code)
{
	u64 len = kernel.end - kernel.start;

	if (overlaps((u32)kernel.img, kernel.size, kernel.start, len) ||
	    overlaps(own_code.start, own_code.end - own_code.start, kernel.start, len)) {
		show_place(" holds the loader or the file read\n");
		return false;
	}
	for (int round = 0; round < 64; round++) {
		u32 size, key, desc_size;
		fw_status s = read_map(map, room, &size, &key, &desc_size);
		if (s) {
			fail("cannot read the memory map", s);
			return false;
		}
		bool claimed = false, refused = false;
		for (u32 off = 0; off + desc_size <= size; off += desc_size) {
			const fw_memory_desc *md = (const fw_memory_desc *)(map + off);
			u64 md_len = md->num_pages << 12;

			if (!overlaps(md->phys_addr, md_len, kernel.start, len))
				continue;
			if (md->type == 7) {
				u64 a = md->phys_addr > kernel.start ? md->phys_addr : kernel.start;
				u64 e = md->phys_addr + md_len < kernel.end ? md->phys_addr + md_len : kernel.end;
				if ((s = bs->allocate_pages(FW_ALLOCATE_ADDRESS, FW_BOOT_SERVICES_DATA,
							     (u32)((e - a) / PAGE), &a))) {
					fail("cannot take free pages of the kernel's place", s);
					return false;
				}
				claimed = true;
				break;
			}
			if (md->type != 3 && md->type != 4) {
				if (!refused)
					show_place(" is not free memory\n");
				refused = true;
				puts("norvo-efi:   held: type ");
				puthex(md->type);
				puts(" at ");
				puthex((u32)md->phys_addr);
				puts("-");
				puthex((u32)(md->phys_addr + md_len) - 1);
				puts("\n");
			}
		}
		if (refused)
			return false;
		if (!claimed)
			return true;
	}
	show_place(" keeps changing\n");
	return false;
}

// With the firmware gone: the segments to their places.
static void copy_kernel(void)
{
	const elf32_ehdr *eh = (const elf32_ehdr *)kernel.img;
	const elf32_phdr *ph = (const elf32_phdr *)(kernel.img + eh->e_phoff);

	for (int i = 0; i < eh->e_phnum; i++) {
		if (ph[i].p_type != PT_LOAD || !ph[i].p_memsz)
			continue;
		memcpy((void *)ph[i].p_paddr, kernel.img + ph[i].p_offset, ph[i].p_filesz);
		memset((void *)(ph[i].p_paddr + ph[i].p_filesz), 0, ph[i].p_memsz - ph[i].p_filesz);
	}
}

// ---- the memory map as e820 entries ------------------------------------------------------
// The block's table takes the first E820MAX entries; the rest go into one setup_data record.
static bool build_e820(boot_params *bp, const u8 *map, u32 map_size, u32 desc_size,
		       setup_data *ext, u32 ext_max)
{
	static memmap_e820 entries[E820MAX + 128];
	u32 room = E820MAX + (ext_max < 128 ? ext_max : 128);
	int n = memmap_to_e820(map, map_size, desc_size, entries, room);

	if (n < 0)
		return false;
	u32 in_block = (u32)n < E820MAX ? (u32)n : E820MAX;
	memcpy(bp->e820_map, entries, in_block * sizeof(e820entry));
	bp->e820_entries = (u8)in_block;
	if ((u32)n > E820MAX) {
		memcpy(ext->data, entries + E820MAX, (n - E820MAX) * sizeof(e820entry));
		ext->next = 0;
		ext->type = SETUP_E820_EXT;
		ext->len = (n - E820MAX) * sizeof(e820entry);
		bp->hdr.setup_data = (u32)ext;
	}
	return true;
}

// ---- entry ------------------------------------------------------------------------------
#define EXT_ENTRIES 128

// What the last steps need once the firmware's stack may be gone.
static struct {
	boot_params *bp;
	u8 *map;
	u32 map_size, desc_size;
	setup_data *ext;
} handover;
static u8 own_stack[8192] __attribute__((aligned(16)));

// Runs on our own stack: the firmware's may lie where the kernel goes. The kernel takes over
// with interrupts off, esi = the block.
[[noreturn]] static void finish(void)
{
	boot_params *bp = handover.bp;

	bp->efi_info.efi_memmap = (u32)handover.map;
	bp->efi_info.efi_memmap_size = handover.map_size;
	bp->efi_info.efi_memdesc_size = handover.desc_size;
	if (!build_e820(bp, handover.map, handover.map_size, handover.desc_size, handover.ext,
			EXT_ENTRIES)) {
		puts("norvo-efi: the firmware's memory map has too many ranges to hand over\n");
		for (;;)
			asm volatile("cli; hlt");
	}
	copy_kernel();
	asm volatile("xorl %%ebp, %%ebp\n\t"
		     "xorl %%edi, %%edi\n\t"
		     "xorl %%ebx, %%ebx\n\t"
		     "jmp *%0"
		     :
		     : "a"(kernel.entry), "S"(bp));
	__builtin_unreachable();
}

extern "C" fw_status efi_main(fw_handle image, fw_system_table *systab)
{
	static const fw_guid loaded_image_guid = FW_LOADED_IMAGE_GUID;
	static const fw_guid simple_fs_guid = FW_SIMPLE_FS_GUID;
	fw_loaded_image *li;
	fw_simple_fs *fs;
	fw_status s;

	st = systab;
	bs = systab->boot;
	puts("norvo-efi: loading \\vmnorvo\n");

	if ((s = bs->handle_protocol(image, &loaded_image_guid, (void **)&li)))
		return fail("the firmware gives no loaded-image record", s);
	if ((s = bs->handle_protocol(li->device, &simple_fs_guid, (void **)&fs)))
		return fail("the volume we were loaded from has no file system", s);
	if ((s = fs->open_volume(fs, &root)))
		return fail("cannot open the volume", s);

	// The map grows by a descriptor or two with every allocation: room for plenty more.
	u32 map_size = 0, key, desc_size, desc_version;
	s = bs->get_memory_map(&map_size, nullptr, &key, &desc_size, &desc_version);
	if (s != FW_BUFFER_TOO_SMALL)
		return fail("cannot size the memory map", s);
	if (desc_size < sizeof(fw_memory_desc))
		return fail("the firmware's memory descriptors are too small", FW_INVALID_PARAMETER);
	u32 map_room = map_size + 64 * desc_size;
	u8 *map = (u8 *)alloc_below(map_room, EARLY_LIMIT - 1);
	if (!map)
		return fail("no memory below 16 MB for the memory map", FW_BUFFER_TOO_SMALL);

	void *kimg, *initrd, *cmd;
	u32 ksize, isize, csize;
	if ((s = read_file(u"\\vmnorvo", 0xffffffffu, &kimg, &ksize)))
		return fail("cannot read \\vmnorvo", s);
	if (!check_kernel((const u8 *)kimg, ksize))
		return FW_INVALID_PARAMETER;
	own_range own = { (u32)&efi_main, (u32)&own_stack[sizeof(own_stack)] };
	if (own.start > own.end) {
		u32 t = own.start;
		own.start = own.end;
		own.end = t;
	}
	if (!claim_kernel_place(map, map_room, own))
		return FW_NOT_FOUND;
	if ((s = read_file(u"\\initrd", INITRD_ADDR_MAX, &initrd, &isize)) && s != FW_NOT_FOUND)
		return fail("cannot read \\initrd", s);
	if ((s = read_file(u"\\cmdline", 0xffffffffu, &cmd, &csize)) && s != FW_NOT_FOUND)
		return fail("cannot read \\cmdline", s);

	boot_params *bp = (boot_params *)alloc_below(sizeof(boot_params), EARLY_LIMIT - 1);
	char *cmdline = (char *)alloc_below(CMDLINE_MAX, EARLY_LIMIT - 1);
	setup_data *ext = (setup_data *)alloc_below(sizeof(setup_data) + EXT_ENTRIES * sizeof(e820entry),
						    EARLY_LIMIT - 1);
	if (!bp || !cmdline || !ext)
		return fail("no memory below 16 MB for the boot parameters", FW_BUFFER_TOO_SMALL);

	// The line ends at the file's first line break.
	u32 len = 0;
	while (len < csize && len < CMDLINE_MAX - 1 && ((char *)cmd)[len] != '\n' &&
	       ((char *)cmd)[len] != '\r')
		len++;
	memcpy(cmdline, cmd, len);
	cmdline[len] = 0;

	bp->hdr.boot_flag = 0xaa55;
	bp->hdr.header = 0x53726448; /* "HdrS" */
	bp->hdr.version = 0x20c;
	bp->hdr.type_of_loader = 0xff;
	bp->hdr.root_flags = 1;
	bp->hdr.loadflags = LOADED_HIGH;
	bp->hdr.hardware_subarch = X86_SUBARCH_PC;
	bp->hdr.cmdline_size = CMDLINE_MAX - 1;
	bp->hdr.cmd_line_ptr = (u32)cmdline;
	if (isize) {
		bp->hdr.ramdisk_image = (u32)initrd;
		bp->hdr.ramdisk_size = isize;
	}
	memcpy(&bp->efi_info.efi_loader_signature, "EL32", 4);
	bp->efi_info.efi_systab = (u32)systab;

	puts("norvo-efi: entering kernel at ");
	puthex(kernel.entry);
	puts("\n");
	// The map is read and boot services are left with its key; a key gone stale in between
	// (the firmware still did some work) gets one more try.
	for (int tries = 0;; tries++) {
		map_size = map_room;
		if ((s = bs->get_memory_map(&map_size, map, &key, &desc_size, &desc_version)))
			return fail("cannot read the memory map", s);
		s = bs->exit_boot_services(image, key);
		if (!s)
			break;
		if (tries)
			return fail("cannot leave boot services", s);
	}
	fw_gone = true;
	asm volatile("cli");
	bp->efi_info.efi_memdesc_version = desc_version;
	handover.bp = bp;
	handover.map = map;
	handover.map_size = map_size;
	handover.desc_size = desc_size;
	handover.ext = ext;
	asm volatile("movl %0, %%esp\n\t"
		     "call *%1"
		     :
		     : "r"(&own_stack[sizeof(own_stack)]), "r"(finish)
		     : "memory");
	__builtin_unreachable();
}
