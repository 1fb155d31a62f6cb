// The I/O delay choice, shared with its suite.
#pragma once

enum io_delay_types {
	IO_DELAY_TYPE_0X80 = 0,
	IO_DELAY_TYPE_0XED = 1,
	IO_DELAY_TYPE_UDELAY = 2,
	IO_DELAY_TYPE_NONE = 3,
};

extern "C" {
extern int io_delay_type;
// The "io_delay" option: 0 or -EINVAL; a value also keeps the board table from changing it.
int io_delay_param(char *s);
bool io_delay_apply_board(const char *board_vendor, const char *board_name);
}
