// Port I/O.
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
