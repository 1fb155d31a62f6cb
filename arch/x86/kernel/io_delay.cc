// The I/O delay after legacy port accesses: a write to port 0x80 (the default), to port 0xED
// (boards whose chipset takes port 0x80 for something else), a 2 us wait, or nothing.
//
// io_delay_type is set at start-up, before other CPUs run: by the "io_delay" option, or else by
// the board table below.
#include <norvo/kernel.h>
#include <norvo/export.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <asm/io.h>
#include <asm/delay.h>
#include "io_delay.h"

int io_delay_type = IO_DELAY_TYPE_0X80;
static int io_delay_override;

void native_io_delay(void)
{
	switch (io_delay_type) {
	default:
	case IO_DELAY_TYPE_0X80:
		asm volatile("outb %al, $0x80");
		break;
	case IO_DELAY_TYPE_0XED:
		asm volatile("outb %al, $0xed");
		break;
	case IO_DELAY_TYPE_UDELAY:
		// 2 us is the longest a real 0x80 write takes on the slowest chipsets.
		udelay(2);
		break;
	case IO_DELAY_TYPE_NONE:
		break;
	}
}
EXPORT_SYMBOL(native_io_delay);

// Laptops with a Quanta board whose chipset misbehaves on writes to port 0x80.
static const struct io_delay_board {
	const char *board_vendor;
	const char *board_name;
	const char *ident;
} io_delay_0xed_port_boards[] = {
	{ "Quanta", "30B7", "Compaq Presario V6000" },
	{ "Quanta", "30B9", "HP Pavilion dv9000z" },
	{ "Quanta", "30B8", "HP Pavilion dv6000" },
	{ "Quanta", "30BF", "HP Pavilion tx1000" },
	{ "Quanta", "30D3", "Presario F700" },
};

// Applies the board table to the machine's DMI board vendor and name; an "io_delay" option keeps
// its choice. Returns whether the 0xed port was chosen here.
bool io_delay_apply_board(const char *board_vendor, const char *board_name)
{
	if (io_delay_override || !board_vendor || !board_name)
		return false;
	for (const struct io_delay_board &b : io_delay_0xed_port_boards) {
		if (strcmp(b.board_vendor, board_vendor) || strcmp(b.board_name, board_name))
			continue;
		if (io_delay_type == IO_DELAY_TYPE_0X80) {
			pr_notice("%s: using 0xed I/O delay port\n", b.ident);
			io_delay_type = IO_DELAY_TYPE_0XED;
			return true;
		}
		return false;
	}
	return false;
}

// The machine's board identification comes from the DMI scan, which joins here once it exists.
void __init io_delay_init(void)
{
	io_delay_apply_board(NULL, NULL);
}

int io_delay_param(char *s)
{
	if (!s)
		return -EINVAL;

	if (!strcmp(s, "0x80"))
		io_delay_type = IO_DELAY_TYPE_0X80;
	else if (!strcmp(s, "0xed"))
		io_delay_type = IO_DELAY_TYPE_0XED;
	else if (!strcmp(s, "udelay"))
		io_delay_type = IO_DELAY_TYPE_UDELAY;
	else if (!strcmp(s, "none"))
		io_delay_type = IO_DELAY_TYPE_NONE;
	else
		return -EINVAL;

	io_delay_override = 1;
	return 0;
}
early_param("io_delay", io_delay_param);
