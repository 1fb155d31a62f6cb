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
// A write to port 0x80 (the POST-code port) is the classic short I/O delay.
static __always_inline void native_io_delay(void) { asm volatile("outb %al, $0x80"); }
static __always_inline void outb_p(u8 v, u16 port) { outb(v, port); native_io_delay(); }
static __always_inline u8 inb_p(u16 port) { u8 v = inb(port); native_io_delay(); return v; }

// Memory-mapped device registers: one access of the register's width each, never merged, split
// or reordered by the compiler.
static __always_inline u8 readb(const volatile void __iomem *addr) { return *(const volatile u8 *)addr; }
static __always_inline u16 readw(const volatile void __iomem *addr) { return *(const volatile u16 *)addr; }
static __always_inline u32 readl(const volatile void __iomem *addr) { return *(const volatile u32 *)addr; }
static __always_inline void writeb(u8 v, volatile void __iomem *addr) { *(volatile u8 *)addr = v; }
static __always_inline void writew(u16 v, volatile void __iomem *addr) { *(volatile u16 *)addr = v; }
static __always_inline void writel(u32 v, volatile void __iomem *addr) { *(volatile u32 *)addr = v; }
