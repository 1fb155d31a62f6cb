// Port I/O and memory-mapped register access.
#pragma once
#include <norvo/types.h>

static __always_inline void outb(u8 v, u16 port) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static __always_inline void outw(u16 v, u16 port) { asm volatile("outw %0, %1" : : "a"(v), "Nd"(port)); }
static __always_inline void outl(u32 v, u16 port) { asm volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }
static __always_inline u8 inb(u16 port)
{
	u8 v;
	asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}
static __always_inline u16 inw(u16 port)
{
	u16 v;
	asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}
static __always_inline u32 inl(u16 port)
{
	u32 v;
	asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}
extern "C" {
// The short delay after a legacy port access: a write to port 0x80 (the POST-code port) unless
// start-up chose another (io_delay.cc).
void native_io_delay(void);
void io_delay_init(void);
}
static __always_inline void outb_p(u8 v, u16 port) { outb(v, port); native_io_delay(); }
static __always_inline u8 inb_p(u16 port) { u8 v = inb(port); native_io_delay(); return v; }

// String port I/O: count transfers between one port and consecutive buffer elements.
static __always_inline void insb(u16 port, void *dst, unsigned long count)
{
	asm volatile("rep; insb" : "+D"(dst), "+c"(count) : "d"(port) : "memory");
}
static __always_inline void insw(u16 port, void *dst, unsigned long count)
{
	asm volatile("rep; insw" : "+D"(dst), "+c"(count) : "d"(port) : "memory");
}
static __always_inline void insl(u16 port, void *dst, unsigned long count)
{
	asm volatile("rep; insl" : "+D"(dst), "+c"(count) : "d"(port) : "memory");
}
static __always_inline void outsb(u16 port, const void *src, unsigned long count)
{
	asm volatile("rep; outsb" : "+S"(src), "+c"(count) : "d"(port) : "memory");
}
static __always_inline void outsw(u16 port, const void *src, unsigned long count)
{
	asm volatile("rep; outsw" : "+S"(src), "+c"(count) : "d"(port) : "memory");
}
static __always_inline void outsl(u16 port, const void *src, unsigned long count)
{
	asm volatile("rep; outsl" : "+S"(src), "+c"(count) : "d"(port) : "memory");
}

// Memory-mapped I/O: one access of the given width, never merged, split or reordered by the
// compiler. The processor keeps uncached accesses in program order.
#ifndef __iomem
#define __iomem
#endif
static __always_inline u8 __raw_readb(const volatile void __iomem *addr) { return *(const volatile u8 *)addr; }
static __always_inline u16 __raw_readw(const volatile void __iomem *addr) { return *(const volatile u16 *)addr; }
static __always_inline u32 __raw_readl(const volatile void __iomem *addr) { return *(const volatile u32 *)addr; }
static __always_inline void __raw_writeb(u8 v, volatile void __iomem *addr) { *(volatile u8 *)addr = v; }
static __always_inline void __raw_writew(u16 v, volatile void __iomem *addr) { *(volatile u16 *)addr = v; }
static __always_inline void __raw_writel(u32 v, volatile void __iomem *addr) { *(volatile u32 *)addr = v; }
static __always_inline u8 readb(const volatile void __iomem *addr)
{
	u8 v = __raw_readb(addr);
	barrier();
	return v;
}
static __always_inline u16 readw(const volatile void __iomem *addr)
{
	u16 v = __raw_readw(addr);
	barrier();
	return v;
}
static __always_inline u32 readl(const volatile void __iomem *addr)
{
	u32 v = __raw_readl(addr);
	barrier();
	return v;
}
static __always_inline void writeb(u8 v, volatile void __iomem *addr) { barrier(); __raw_writeb(v, addr); }
static __always_inline void writew(u16 v, volatile void __iomem *addr) { barrier(); __raw_writew(v, addr); }
static __always_inline void writel(u32 v, volatile void __iomem *addr) { barrier(); __raw_writel(v, addr); }

// I/O cookies: one pointer-sized value that is either mapped device memory (0x40000 and above)
// or a port (0x10000 + port, for ports 1 to 0xffff); everything below 0x10001 is invalid. The
// accessors decide per call; an invalid cookie is reported (at most ten times) and reads all ones.
#define PIO_OFFSET 0x10000UL
#define PIO_MASK 0x0ffffUL
#define PIO_RESERVED 0x40000UL

extern "C" {
unsigned int ioread8(void __iomem *addr);
unsigned int ioread16(void __iomem *addr);
unsigned int ioread16be(void __iomem *addr);
unsigned int ioread32(void __iomem *addr);
unsigned int ioread32be(void __iomem *addr);
void iowrite8(u8 val, void __iomem *addr);
void iowrite16(u16 val, void __iomem *addr);
void iowrite16be(u16 val, void __iomem *addr);
void iowrite32(u32 val, void __iomem *addr);
void iowrite32be(u32 val, void __iomem *addr);
// The repeated forms access the same device address count times, walking only the buffer.
void ioread8_rep(void __iomem *addr, void *dst, unsigned long count);
void ioread16_rep(void __iomem *addr, void *dst, unsigned long count);
void ioread32_rep(void __iomem *addr, void *dst, unsigned long count);
void iowrite8_rep(void __iomem *addr, const void *src, unsigned long count);
void iowrite16_rep(void __iomem *addr, const void *src, unsigned long count);
void iowrite32_rep(void __iomem *addr, const void *src, unsigned long count);
void __iomem *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void __iomem *addr);

// count 32-bit (64-bit: twice as many 32-bit) stores to device memory, in ascending order.
void __iowrite32_copy(void __iomem *to, const void *from, size_t count);
void __iowrite64_copy(void __iomem *to, const void *from, size_t count);
// 1 when the length bytes of device memory at io_addr equal signature, else 0.
int check_signature(const volatile void __iomem *io_addr, const unsigned char *signature,
		    int length);
// A kernel pointer to physical address phys for /dev/mem, given back with unxlate_dev_mem_ptr.
void *xlate_dev_mem_ptr(phys_addr_t phys);
void unxlate_dev_mem_ptr(phys_addr_t phys, void *addr);

// Mappings of physical memory outside the direct mapping, with a cache mode: uncached-minus
// (ioremap, ioremap_nocache: an MTRR write-combining type still applies), write-combining
// (uncached-minus without PAT), write-back, or the mode of a protection's caching bits. NULL when
// the range is RAM, out of the processor's reach, or registered with a conflicting type.
void __iomem *ioremap(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_nocache(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_wc(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_cache(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_prot(resource_size_t phys_addr, unsigned long size, unsigned long prot_val);
void iounmap(volatile void __iomem *addr);
int arch_ioremap_pud_supported(void);
int arch_ioremap_pmd_supported(void);
}
