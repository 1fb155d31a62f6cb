// The PCI BIOS through the firmware's BIOS32 directory: found at start-up, used as the raw
// configuration accessor only when the direct mechanisms fail, and asked for the interrupt
// routing table and to program interrupt lines. Outside input from here: the directory, the
// BIOS's answers and the routing table it returns, checked before use.
//
// Every far call runs with interrupts off; configuration calls also hold `pci_config_lock`.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/pci.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/gfp.h>
#include <norvo/irqflags.h>
#include <asm/pci_x86.h>
#include <asm/segment.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/cpufeature.h>
#include "pirq.h"

#define PCIBIOS_PCI_FUNCTION_ID 0xb1XX
#define PCIBIOS_PCI_BIOS_PRESENT 0xb101
#define PCIBIOS_READ_CONFIG_BYTE 0xb108
#define PCIBIOS_READ_CONFIG_WORD 0xb109
#define PCIBIOS_READ_CONFIG_DWORD 0xb10a
#define PCIBIOS_WRITE_CONFIG_BYTE 0xb10b
#define PCIBIOS_WRITE_CONFIG_WORD 0xb10c
#define PCIBIOS_WRITE_CONFIG_DWORD 0xb10d
#define PCIBIOS_GET_ROUTING_OPTIONS 0xb10e
#define PCIBIOS_SET_PCI_HW_INT 0xb10f

#define BIOS32_SIGNATURE (('_' << 0) + ('3' << 8) + ('2' << 16) + ('_' << 24))
#define PCI_SIGNATURE (('P' << 0) + ('C' << 8) + ('I' << 16) + (' ' << 24))
#define PCI_SERVICE (('$' << 0) + ('P' << 8) + ('C' << 16) + ('I' << 24))

// The BIOS's reply buffer for the routing table is one page.
#define PIRQ_BUFFER_SIZE 0x1000

union bios32 {
	struct {
		u32 signature;
		u32 entry;
		u8 revision;
		u8 length;
		u8 checksum;
		u8 reserved[5];
	} fields;
	char chars[16];
};
static_assert(sizeof(union bios32) == 16);

// Far pointers for lcall: offset and the kernel's code segment (flat, base 0).
static struct {
	unsigned long address;
	unsigned short segment;
} bios32_indirect __initdata = { 0, __KERNEL_CS };

static struct {
	unsigned long address;
	unsigned short segment;
} pci_indirect = { 0, __KERNEL_CS };

static int pci_bios_present;

static unsigned long __init bios32_service(unsigned long service)
{
	unsigned char return_code;
	unsigned long address, length, entry;
	unsigned long flags;

	local_irq_save(flags);
	asm volatile("lcall *(%%edi); cld"
		     : "=a"(return_code), "=b"(address), "=c"(length), "=d"(entry)
		     : "0"(service), "1"(0), "D"(&bios32_indirect)
		     : "memory");
	local_irq_restore(flags);
	switch (return_code) {
	case 0:
		return address + entry;
	case 0x80:
		printk(KERN_WARNING "bios32_service(0x%lx): not present\n", service);
		return 0;
	default:
		printk(KERN_WARNING "bios32_service(0x%lx): returned 0x%x -- BIOS bug!\n", service,
		       return_code);
		return 0;
	}
	(void)length;
}

static int __init check_pcibios(void)
{
	u32 signature, eax, ebx, ecx;
	u8 status, major_ver, minor_ver, hw_mech;
	unsigned long flags, pcibios_entry;

	pcibios_entry = bios32_service(PCI_SERVICE);
	if (!pcibios_entry)
		return 0;
	pci_indirect.address = pcibios_entry + PAGE_OFFSET;
	local_irq_save(flags);
	asm volatile("lcall *(%%edi); cld\n\t"
		     "jc 1f\n\t"
		     "xor %%ah, %%ah\n"
		     "1:"
		     : "=d"(signature), "=a"(eax), "=b"(ebx), "=c"(ecx)
		     : "1"(PCIBIOS_PCI_BIOS_PRESENT), "D"(&pci_indirect)
		     : "memory");
	local_irq_restore(flags);

	status = (u8)((eax >> 8) & 0xff);
	hw_mech = (u8)(eax & 0xff);
	major_ver = (u8)((ebx >> 8) & 0xff);
	minor_ver = (u8)(ebx & 0xff);
	if (pcibios_last_bus < 0)
		pcibios_last_bus = (int)(ecx & 0xff);
	if (status || signature != PCI_SIGNATURE) {
		printk(KERN_ERR "PCI: BIOS BUG #%x[%08x] found\n", status, signature);
		return 0;
	}
	printk(KERN_INFO "PCI: PCI BIOS revision %x.%02x entry at 0x%lx, last bus=%d\n", major_ver,
	       minor_ver, pcibios_entry, pcibios_last_bus);
	if (!(hw_mech & 0x01))
		pci_probe &= ~PCI_PROBE_CONF1;
	if (!(hw_mech & 0x02))
		pci_probe &= ~PCI_PROBE_CONF2;
	return 1;
}

static int pci_bios_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len,
			 u32 *value)
{
	unsigned long result = 0;
	unsigned long flags;
	unsigned long bx = (bus << 8) | devfn;
	u16 number = 0, mask = 0;

	WARN_ON(seg);
	if (!value || (bus > 255) || (devfn > 255) || (reg > 255) || reg < 0)
		return -EINVAL;
	raw_spin_lock_irqsave(&pci_config_lock, flags);
	switch (len) {
	case 1:
		number = PCIBIOS_READ_CONFIG_BYTE;
		mask = 0xff;
		break;
	case 2:
		number = PCIBIOS_READ_CONFIG_WORD;
		mask = 0xffff;
		break;
	case 4:
		number = PCIBIOS_READ_CONFIG_DWORD;
		break;
	default:
		raw_spin_unlock_irqrestore(&pci_config_lock, flags);
		return 0;
	}
	asm volatile("lcall *(%%esi); cld\n\t"
		     "jc 1f\n\t"
		     "xor %%ah, %%ah\n"
		     "1:"
		     : "=c"(*value), "=a"(result)
		     : "1"(number), "b"(bx), "D"((long)reg), "S"(&pci_indirect)
		     : "memory");
	// The BIOS leaves the upper bits of ECX as they were for narrow reads.
	if (mask)
		*value &= mask;
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	return (int)((result & 0xff00) >> 8);
}

static int pci_bios_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len,
			  u32 value)
{
	unsigned long result = 0;
	unsigned long flags;
	unsigned long bx = (bus << 8) | devfn;
	u16 number = 0;

	WARN_ON(seg);
	if ((bus > 255) || (devfn > 255) || (reg > 255) || reg < 0)
		return -EINVAL;
	switch (len) {
	case 1:
		number = PCIBIOS_WRITE_CONFIG_BYTE;
		break;
	case 2:
		number = PCIBIOS_WRITE_CONFIG_WORD;
		break;
	case 4:
		number = PCIBIOS_WRITE_CONFIG_DWORD;
		break;
	default:
		return 0;
	}
	raw_spin_lock_irqsave(&pci_config_lock, flags);
	asm volatile("lcall *(%%esi); cld\n\t"
		     "jc 1f\n\t"
		     "xor %%ah, %%ah\n"
		     "1:"
		     : "=a"(result)
		     : "0"(number), "c"(value), "b"(bx), "D"((long)reg), "S"(&pci_indirect)
		     : "memory");
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	return (int)((result & 0xff00) >> 8);
}

const struct pci_raw_ops pci_bios_access = {
	.read = pci_bios_read,
	.write = pci_bios_write,
};

static bool __init bios32_checksum_ok(const union bios32 *check, unsigned int length)
{
	unsigned char sum = 0;

	for (unsigned int i = 0; i < length; ++i)
		sum = (unsigned char)(sum + check->chars[i]);
	return sum == 0;
}

static const struct pci_raw_ops *__init pci_find_bios(void)
{
	union bios32 *check;

	for (check = (union bios32 *)__va(0xe0000); check <= (union bios32 *)__va(0xffff0); ++check) {
		u32 sig = 0;
		unsigned int length;

		if (__probe_kernel_read(&sig, &check->fields.signature, sizeof(sig)))
			continue;
		if (sig != BIOS32_SIGNATURE)
			continue;
		length = check->fields.length * 16u;
		if (!length)
			continue;
		// The directory must lie inside the BIOS area it was found in.
		if ((unsigned long)check + length > (unsigned long)__va(0x100000))
			continue;
		if (!bios32_checksum_ok(check, length))
			continue;
		if (check->fields.revision != 0) {
			printk(KERN_WARNING "PCI: unsupported BIOS32 revision %d at 0x%p\n",
			       check->fields.revision, check);
			continue;
		}
		if (check->fields.entry >= 0x100000) {
			printk(KERN_WARNING "PCI: BIOS32 entry (0x%p) in high memory, cannot use.\n",
			       check);
			return NULL;
		}
		bios32_indirect.address = (unsigned long)__va(check->fields.entry);
		// The BIOS runs from the shadowed ROM area, which the kernel maps not executable.
		set_memory_x((unsigned long)__va(0xa0000), 96);
		if (boot_cpu_has(X86_FEATURE_NX))
			printk(KERN_INFO "PCI : PCI BIOS area is rw and x. Use pci=nobios if you want it "
					 "NX.\n");
		if (check_pcibios())
			return &pci_bios_access;
		break;
	}
	return NULL;
}

void __init pci_pcbios_init(void)
{
	if (!(pci_probe & PCI_PROBE_BIOS))
		return;
	raw_pci_ops = pci_find_bios();
	if (raw_pci_ops)
		pci_bios_present = 1;
}

// ---- interrupt routing through the BIOS ------------------------------------------------------------

struct irq_routing_options {
	u16 size;
	u32 buffer;
	u16 segment;
} __packed;

struct irq_routing_table *pcibios_get_irq_routing_table(void)
{
	struct irq_routing_options opt;
	struct irq_routing_table *rt = NULL;
	int ret, map;
	unsigned long page;
	unsigned long flags;

	if (!pci_bios_present)
		return NULL;
	page = __get_free_page(GFP_KERNEL);
	if (!page)
		return NULL;
	opt.buffer = (u32)page;
	opt.size = PIRQ_BUFFER_SIZE;
	opt.segment = __KERNEL_DS;
	local_irq_save(flags);
	asm volatile("push %%es\n\t"
		     "push %%ds\n\t"
		     "pop  %%es\n\t"
		     "lcall *(%%esi); cld\n\t"
		     "pop %%es\n\t"
		     "jc 1f\n\t"
		     "xor %%ah, %%ah\n"
		     "1:"
		     : "=a"(ret), "=b"(map), "=m"(opt)
		     : "0"(PCIBIOS_GET_ROUTING_OPTIONS), "1"(0), "D"((long)&opt), "S"(&pci_indirect),
		       "m"(opt)
		     : "memory");
	local_irq_restore(flags);
	if (ret & 0xff00) {
		printk(KERN_ERR "PCI: Error %02x when fetching IRQ routing table.\n", (ret >> 8) & 0xff);
	} else if (opt.size > PIRQ_BUFFER_SIZE) {
		// The BIOS claims more than the buffer it was given could hold.
		printk(KERN_ERR "PCI: BIOS IRQ routing table size %u exceeds its buffer, ignored\n",
		       opt.size);
	} else if (opt.size) {
		rt = (struct irq_routing_table *)kmalloc(sizeof(struct irq_routing_table) + opt.size,
							 GFP_KERNEL);
		if (rt) {
			memset(rt, 0, sizeof(struct irq_routing_table));
			rt->size = (u16)(opt.size + sizeof(struct irq_routing_table));
			rt->exclusive_irqs = (u16)map;
			memcpy(rt->slots, (void *)page, opt.size);
			printk(KERN_INFO "PCI: Using BIOS Interrupt Routing Table\n");
		}
	}
	free_page(page);
	return rt;
}

int pcibios_set_irq_routing(struct pci_dev *dev, int pin, int irq)
{
	int ret;

	asm volatile("lcall *(%%esi); cld\n\t"
		     "jc 1f\n\t"
		     "xor %%ah, %%ah\n"
		     "1:"
		     : "=a"(ret)
		     : "0"(PCIBIOS_SET_PCI_HW_INT), "b"((dev->bus->number << 8) | dev->devfn),
		       "c"((irq << 8) | (pin + 10)), "S"(&pci_indirect)
		     : "memory");
	return !(ret & 0xff00);
}
