// The OS services the interpreter calls back: port, memory and PCI-configuration access,
// semaphores and spinlocks, time, and the printing and override hooks. The kernel's ACPI core
// (drivers/acpi/osl.cc) supplies the rest: the work queues, the SCI, the _OSI boot policy and
// the table overrides.
#include <acpi/acpiosxf.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/kernel.h>
#include <norvo/delay.h>
#include <norvo/semaphore.h>
#include <norvo/spinlock.h>
#include <norvo/workqueue.h>
#include <norvo/highmem.h>
#include <norvo/ioport.h>
#include <norvo/mm.h>
#include <norvo/nmi.h>
#include <norvo/jiffies.h>
#include <norvo/timekeeping.h>
#include <norvo/rcupdate.h>
#include <asm/io.h>
#include <asm/pci_x86.h>

// ---- hardware -------------------------------------------------------------------------------

acpi_status acpi_os_read_port(acpi_io_address port, u32 *value, u32 width)
{
	u32 scratch;

	// A NULL destination still performs the read, because reading a port can itself have an effect
	// on the device.
	if (!value)
		value = &scratch;
	*value = 0;
	// Widths round up to the next port size, so 12 bits are read with inw. Past 32 the caller gets
	// an error and a value already zeroed.
	if (width <= 8)
		*value = inb((u16)port);
	else if (width <= 16)
		*value = inw((u16)port);
	else if (width <= 32)
		*value = inl((u16)port);
	else
		return AE_BAD_PARAMETER;
	return AE_OK;
}

acpi_status acpi_os_write_port(acpi_io_address port, u32 value, u32 width)
{
	if (width <= 8)
		outb((u8)value, (u16)port);
	else if (width <= 16)
		outw((u16)value, (u16)port);
	else if (width <= 32)
		outl(value, (u16)port);
	else
		return AE_BAD_PARAMETER;
	return AE_OK;
}

// Memory is reached through the cached mapping of its range when there is one, found without
// the cache's mutex (the SCI path reads so); else through a mapping made for the access: a RAM
// page through the page mapper (an access never crosses its naturally aligned unit, so never a
// page), anything else through a cached I/O mapping.
static void access(u8 *p, u64 *value, u32 width, bool write)
{
	// Each access is one volatile load or store of exactly the asked width, since device registers
	// may react to how wide and how often they are touched. Narrow reads are zero-extended into
	// the u64. Other widths do nothing here, so memory_access rejects them first.
	if (write) {
		switch (width) {
		case 8: *(volatile u8 *)p = (u8)*value; break;
		case 16: *(volatile u16 *)p = (u16)*value; break;
		case 32: *(volatile u32 *)p = (u32)*value; break;
		case 64: *(volatile u64 *)p = *value; break;
		}
	} else {
		switch (width) {
		case 8: *value = *(volatile u8 *)p; break;
		case 16: *value = *(volatile u16 *)p; break;
		case 32: *value = *(volatile u32 *)p; break;
		case 64: *value = *(volatile u64 *)p; break;
		}
	}
}

static acpi_status memory_access(acpi_physical_address phys, u64 *value, u32 width, bool write)
{
	unsigned long pfn = (unsigned long)(phys >> PAGE_SHIFT);
	u32 bytes = width / 8;
	void __iomem *io = NULL;
	u8 *p;

	if (width != 8 && width != 16 && width != 32 && width != 64)
		return AE_BAD_PARAMETER;
	if (phys >> 32)
		return AE_BAD_ADDRESS;
	// The read section must cover the access as well as the lookup, so that the mapping found
	// cannot be torn down in between. It is left before the slow path, where ioremap_cache may
	// sleep.
	rcu_read_lock();
	p = (u8 *)acpi_os_map_vaddr_lookup(phys, bytes);
	if (p) {
		access(p, value, width, write);
		rcu_read_unlock();
		return AE_OK;
	}
	rcu_read_unlock();
	// The offset test keeps the access inside the one page that kmap_atomic maps: with 4 KB pages,
	// 4 bytes at offset 0xffc end at 0x1000 and pass, while 8 bytes do not and take the ioremap
	// path.
	bool ram = pfn_valid(pfn) && page_is_ram(pfn) &&
		   (phys & (PAGE_SIZE - 1)) + bytes <= PAGE_SIZE;
	if (ram) {
		p = (u8 *)kmap_atomic(pfn_to_page(pfn)) + (phys & (PAGE_SIZE - 1));
	} else {
		io = ioremap_cache((resource_size_t)phys, bytes);
		if (!io)
			return AE_BAD_ADDRESS;
		p = (u8 *)io;
	}
	access(p, value, width, write);
	if (ram)
		kunmap_atomic(p);
	else
		iounmap(io);
	return AE_OK;
}

acpi_status acpi_os_read_memory(acpi_physical_address phys, u64 *value, u32 width)
{
	*value = 0;
	return memory_access(phys, value, width, false);
}

acpi_status acpi_os_write_memory(acpi_physical_address phys, u64 value, u32 width)
{
	return memory_access(phys, &value, width, true);
}

acpi_status acpi_os_read_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 *value,
					   u32 width)
{
	u32 v = 0;
	int r;

	if (width != 8 && width != 16 && width != 32)
		return AE_BAD_PARAMETER;
	// Device and function are packed into one number: device 31, function 3 gives (31 << 3) | 3 =
	// 0xfb. The width is passed in bytes, not bits.
	r = raw_pci_read(pci_id->segment, pci_id->bus, (pci_id->device << 3) | (pci_id->function & 7),
			 (int)reg, (int)(width / 8), &v);
	*value = v;
	return r ? AE_ERROR : AE_OK;
}

acpi_status acpi_os_write_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 value,
					    u32 width)
{
	int r;

	if (width != 8 && width != 16 && width != 32)
		return AE_BAD_PARAMETER;
	r = raw_pci_write(pci_id->segment, pci_id->bus,
			  (pci_id->device << 3) | (pci_id->function & 7), (int)reg, (int)(width / 8),
			  (u32)value);
	return r ? AE_ERROR : AE_OK;
}

// ---- synchronisation ------------------------------------------------------------------------

acpi_status acpi_os_create_semaphore(u32 max_units, u32 initial_units, acpi_semaphore *out_handle)
{
	struct semaphore *sem;

	if (!out_handle || initial_units > max_units)
		return AE_BAD_PARAMETER;
	// Semaphores may be made with interrupts off.
	sem = (struct semaphore *)kmalloc(sizeof(*sem), GFP_ATOMIC);
	if (!sem)
		return AE_NO_MEMORY;
	sema_init(sem, (int)initial_units);
	*out_handle = sem;
	return AE_OK;
}

acpi_status acpi_os_delete_semaphore(acpi_semaphore handle)
{
	if (!handle)
		return AE_BAD_PARAMETER;
	// Nothing here wakes or waits for sleepers, so the caller must be sure that no thread still
	// uses the semaphore.
	kfree(handle);
	return AE_OK;
}

acpi_status acpi_os_wait_semaphore(acpi_semaphore handle, u32 units, u16 timeout)
{
	struct semaphore *sem = (struct semaphore *)handle;

	if (!sem || !units)
		return AE_BAD_PARAMETER;
	// down() takes a single unit, and collecting several in a loop could leave two waiters each
	// holding a part. Larger requests are refused without waiting.
	if (units > 1)
		return AE_SUPPORT;
	if (timeout == ACPI_WAIT_FOREVER) {
		down(sem);
		return AE_OK;
	}
	// down_trylock returns 0 when it got the unit, so nonzero maps to AE_TIME. This path does not
	// sleep.
	if (timeout == 0)
		return down_trylock(sem) ? AE_TIME : AE_OK;
	// One tick more: the current tick is partly gone, and firmware counts on waiting at least
	// the time it asked for.
	return down_timeout(sem, (long)msecs_to_jiffies(timeout) + 1) ? AE_TIME : AE_OK;
}

acpi_status acpi_os_signal_semaphore(acpi_semaphore handle, u32 units)
{
	if (!handle || !units)
		return AE_BAD_PARAMETER;
	if (units > 1)
		return AE_SUPPORT;
	up((struct semaphore *)handle);
	return AE_OK;
}

acpi_status acpi_os_create_lock(acpi_spinlock *out_handle)
{
	spinlock_t *lock = (spinlock_t *)kmalloc(sizeof(*lock), GFP_ATOMIC);

	if (!lock)
		return AE_NO_MEMORY;
	spin_lock_init(lock);
	*out_handle = lock;
	return AE_OK;
}

void acpi_os_delete_lock(acpi_spinlock handle)
{
	kfree(handle);
}

acpi_cpu_flags acpi_os_acquire_lock(acpi_spinlock lockp)
{
	unsigned long flags;

	spin_lock_irqsave((spinlock_t *)lockp, flags);
	return flags;
}

void acpi_os_release_lock(acpi_spinlock lockp, acpi_cpu_flags flags)
{
	spin_unlock_irqrestore((spinlock_t *)lockp, flags);
}

// ---- time -----------------------------------------------------------------------------------

void acpi_os_sleep(u64 ms)
{
	// The clamp comes before the cast: 0x100000001 ms cut to 32 bits would sleep for only 1 ms.
	msleep((unsigned int)min(ms, (u64)UINT_MAX));
}

void acpi_os_stall(u32 us)
{
	// The busy-wait runs in slices of at most 1000 us, as udelay is not meant for long delays;
	// 2500 us becomes 1000, 1000 and 500. Touching the watchdog after each slice keeps a long
	// stall from being reported as a lockup.
	while (us) {
		u32 slice = min(us, 1000u);
		udelay(slice);
		touch_nmi_watchdog();
		us -= slice;
	}
}

u64 acpi_os_get_timer(void)
{
	// Nanoseconds become 100-ns units, so 1 ms counts as 10,000.
	return ktime_get_ns() / 100;
}

// ---- printing and overrides -----------------------------------------------------------------

static char acpi_os_buffer[512];
static DEFINE_SPINLOCK(acpi_os_print_lock);

void acpi_os_printf(const char *fmt, ...)
{
	unsigned long flags;
	va_list args;

	// The lock covers both formatting and printing, because all callers share one buffer.
	// Interrupts stay off so that a handler printing on the same CPU cannot deadlock on it.
	spin_lock_irqsave(&acpi_os_print_lock, flags);
	va_start(args, fmt);
	vsnprintf(acpi_os_buffer, sizeof(acpi_os_buffer), fmt, args);
	va_end(args);
	// The text goes through %s so that a percent sign in it is not read as another conversion.
	printk("%s", acpi_os_buffer);
	spin_unlock_irqrestore(&acpi_os_print_lock, flags);
}

acpi_status acpi_os_signal(u32 function, void *)
{
	if (function == ACPI_SIGNAL_FATAL)
		pr_err("ACPI: Fatal opcode executed\n");
	return AE_OK;
}

char acpi_os_name[100];

acpi_status acpi_os_predefined_override(const char *init_val, const char **new_val)
{
	if (!init_val || !new_val)
		return AE_BAD_PARAMETER;
	*new_val = NULL;
	// Exactly four bytes are compared, without a terminator. A NULL left in *new_val means no
	// override; a replacement points into the static array, so it outlives this call.
	if (!memcmp(init_val, "_OS_", 4) && acpi_os_name[0]) {
		pr_info("ACPI: Overriding _OS definition to '%s'\n", acpi_os_name);
		*new_val = acpi_os_name;
	}
	return AE_OK;
}

acpi_status acpi_os_table_override(struct acpi_table_header *existing,
				   struct acpi_table_header **new_table)
{
	if (!existing || !new_table)
		return AE_BAD_PARAMETER;
	*new_table = NULL;
	return AE_OK;
}
