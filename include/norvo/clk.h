// The clock framework: what other code may ask of a clock.
#pragma once

#include <norvo/types.h>

struct device;

// STAND-IN: the clock framework keeps each registered clock's place in the tree, its rate and
// its gate behind this handle; until it exists a clock is its name and its counts, made by its
// owner, and no clock can be looked up by name.
struct clk {
	const char *name;
	unsigned int prepare_count;
	unsigned int enable_count;
	int refs;
};

extern "C" {
// The clock's name; NULL for NULL.
const char *__clk_get_name(struct clk *clk);
// The clock's rate in Hz; 0 for NULL.
unsigned long clk_get_rate(struct clk *clk);
// The clock of a device's connection, or an error pointer.
struct clk *clk_get(struct device *dev, const char *con_id);
// Takes a reference; false when the clock cannot be held.
bool __clk_get(struct clk *clk);
void clk_put(struct clk *clk);
int clk_prepare(struct clk *clk);
void clk_unprepare(struct clk *clk);
// Counted: as many disables as enables switch the clock off.
int clk_enable(struct clk *clk);
void clk_disable(struct clk *clk);
}
