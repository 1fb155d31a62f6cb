// I/O cookie accessors: each call decides whether its cookie is mapped device memory (a single
// load or store of the width) or a port (IN or OUT of the width), and reports an invalid cookie.
//
// Nothing is locked: the accessors are single instructions; the report counter is unprotected,
// and a race can only change how many reports appear.
#include <asm/io.h>
#include <norvo/bug.h>
#include <norvo/printk.h>
#include <norvo/pci_iomap.h>

// At most ten reports in the kernel's life; later bad accesses are silent.
static void bad_io_access(unsigned long port, const char *access)
{
	static int count = 10;

	if (count) {
		count--;
		WARN(1, KERN_ERR "Bad IO access at port %#lx (%s)\n", port, access);
	}
}

// Runs is_mmio or is_pio (with port set) by the cookie's range; an invalid cookie reports the
// port-side text.
#define IO_COND(addr, is_pio, is_mmio)                          \
	do {                                                    \
		unsigned long port = (unsigned long)(addr);     \
		if (port >= PIO_RESERVED) {                     \
			is_mmio;                                \
		} else if (port > PIO_OFFSET) {                 \
			port &= PIO_MASK;                       \
			is_pio;                                 \
		} else {                                        \
			bad_io_access(port, #is_pio);           \
		}                                               \
	} while (0)

static inline u16 pio_read16be(unsigned long port) { return __builtin_bswap16(inw(port)); }
static inline u32 pio_read32be(unsigned long port) { return __builtin_bswap32(inl(port)); }
static inline void pio_write16be(u16 val, unsigned long port) { outw(__builtin_bswap16(val), port); }
static inline void pio_write32be(u32 val, unsigned long port) { outl(__builtin_bswap32(val), port); }

static inline u16 mmio_read16be(void __iomem *addr) { return __builtin_bswap16(readw(addr)); }
static inline u32 mmio_read32be(void __iomem *addr) { return __builtin_bswap32(readl(addr)); }

unsigned int ioread8(void __iomem *addr)
{
	IO_COND(addr, return inb(port), return readb(addr));
	return 0xff;
}

unsigned int ioread16(void __iomem *addr)
{
	IO_COND(addr, return inw(port), return readw(addr));
	return 0xffff;
}

unsigned int ioread16be(void __iomem *addr)
{
	IO_COND(addr, return pio_read16be(port), return mmio_read16be(addr));
	return 0xffff;
}

unsigned int ioread32(void __iomem *addr)
{
	IO_COND(addr, return inl(port), return readl(addr));
	return 0xffffffff;
}

unsigned int ioread32be(void __iomem *addr)
{
	IO_COND(addr, return pio_read32be(port), return mmio_read32be(addr));
	return 0xffffffff;
}

void iowrite8(u8 val, void __iomem *addr)
{
	IO_COND(addr, outb(val,port), writeb(val, addr));
}

void iowrite16(u16 val, void __iomem *addr)
{
	IO_COND(addr, outw(val,port), writew(val, addr));
}

void iowrite16be(u16 val, void __iomem *addr)
{
	IO_COND(addr, pio_write16be(val,port), writew(__builtin_bswap16(val), addr));
}

void iowrite32(u32 val, void __iomem *addr)
{
	IO_COND(addr, outl(val,port), writel(val, addr));
}

void iowrite32be(u32 val, void __iomem *addr)
{
	IO_COND(addr, pio_write32be(val,port), writel(__builtin_bswap32(val), addr));
}

// ---- repeated accesses: one device address, a walk through the buffer ----------------------

template <typename T, T (*rd)(const volatile void __iomem *)>
static inline void mmio_ins(const void __iomem *addr, T *dst, unsigned long count)
{
	while (count--)
		*dst++ = rd(addr);
}

template <typename T, void (*wr)(T, volatile void __iomem *)>
static inline void mmio_outs(void __iomem *addr, const T *src, unsigned long count)
{
	while (count--)
		wr(*src++, addr);
}

void ioread8_rep(void __iomem *addr, void *dst, unsigned long count)
{
	IO_COND(addr, insb(port,dst,count), (mmio_ins<u8, readb>(addr, (u8 *)dst, count)));
}

void ioread16_rep(void __iomem *addr, void *dst, unsigned long count)
{
	IO_COND(addr, insw(port,dst,count), (mmio_ins<u16, readw>(addr, (u16 *)dst, count)));
}

void ioread32_rep(void __iomem *addr, void *dst, unsigned long count)
{
	IO_COND(addr, insl(port,dst,count), (mmio_ins<u32, readl>(addr, (u32 *)dst, count)));
}

void iowrite8_rep(void __iomem *addr, const void *src, unsigned long count)
{
	IO_COND(addr, outsb(port, src, count), (mmio_outs<u8, writeb>(addr, (const u8 *)src, count)));
}

void iowrite16_rep(void __iomem *addr, const void *src, unsigned long count)
{
	IO_COND(addr, outsw(port, src, count), (mmio_outs<u16, writew>(addr, (const u16 *)src, count)));
}

void iowrite32_rep(void __iomem *addr, const void *src, unsigned long count)
{
	IO_COND(addr, outsl(port, src,count), (mmio_outs<u32, writel>(addr, (const u32 *)src, count)));
}

// A port beyond the 16-bit port space has no cookie.
void __iomem *ioport_map(unsigned long port, unsigned int nr)
{
	(void)nr;
	if (port > PIO_MASK)
		return NULL;
	return (void __iomem *)(port + PIO_OFFSET);
}

void ioport_unmap(void __iomem *addr)
{
	(void)addr;
}

// Port cookies need no undoing; anything below them is not a cookie at all.
void pci_iounmap(struct pci_dev *dev, void __iomem *addr)
{
	(void)dev;
	IO_COND(addr, /* nothing */, iounmap(addr));
}
