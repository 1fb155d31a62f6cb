// The clock framework: what other code may ask of a clock.
#pragma once

struct clk;

extern "C" {
// The clock's name; NULL for NULL.
const char *__clk_get_name(struct clk *clk);
// The clock's rate in Hz; 0 for NULL.
unsigned long clk_get_rate(struct clk *clk);
}
