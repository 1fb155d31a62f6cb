// The clock tree core: registered clocks, their parents, rates and gates.
#include <norvo/kernel.h>
#include <norvo/clk.h>

// No clock is registered before the clock framework exists.
// STAND-IN: the clock framework returns the registered clock's name
const char *__clk_get_name(struct clk *)
{
	return NULL;
}

// STAND-IN: the clock framework returns the clock's rate, recalculated from its parent when it is not cached
unsigned long clk_get_rate(struct clk *)
{
	return 0;
}
