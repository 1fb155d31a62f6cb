// The clock tree core: registered clocks, their parents, rates and gates.
#include <norvo/kernel.h>
#include <norvo/clk.h>
#include <norvo/err.h>
#include <norvo/errno.h>

// STAND-IN: the clock framework returns the registered clock's name
const char *__clk_get_name(struct clk *clk)
{
	return clk ? clk->name : NULL;
}

// STAND-IN: the clock framework returns the clock's rate, recalculated from its parent when it is not cached
unsigned long clk_get_rate(struct clk *)
{
	return 0;
}

// STAND-IN: the clock framework looks the connection up among the registered clocks; none is
// registered before it exists
struct clk *clk_get(struct device *, const char *)
{
	return (struct clk *)ERR_PTR(-ENOENT);
}

// A NULL clock is the "no clock" every operation accepts.
bool __clk_get(struct clk *clk)
{
	if (clk)
		clk->refs++;
	return true;
}

void clk_put(struct clk *clk)
{
	if (!IS_ERR_OR_NULL(clk))
		clk->refs--;
}

int clk_prepare(struct clk *clk)
{
	if (clk)
		clk->prepare_count++;
	return 0;
}

void clk_unprepare(struct clk *clk)
{
	if (!IS_ERR_OR_NULL(clk) && clk->prepare_count)
		clk->prepare_count--;
}

// Only a prepared clock may be enabled.
int clk_enable(struct clk *clk)
{
	if (!clk)
		return 0;
	if (!clk->prepare_count)
		return -ESHUTDOWN;
	clk->enable_count++;
	return 0;
}

void clk_disable(struct clk *clk)
{
	if (!IS_ERR_OR_NULL(clk) && clk->enable_count)
		clk->enable_count--;
}
