// Warnings of the arithmetic helpers: a broken precondition that the helper survives by returning
// a defined value. Until the kernel's warning reports exist, the helpers print a report of the
// same shape themselves, so that logs and the test runner see a warning where one belongs.
#pragma once
#include <norvo/compiler.h>

extern "C" void math_warn_report(const char *file, int line, const char *func, const char *fmt, ...)
	__printf(4, 5) __cold;

// Evaluates to cond; reports when it holds.
#define MATH_WARN(cond, fmt, ...)                                                          \
	({                                                                                  \
		bool __warn = !!(cond);                                                     \
		if (unlikely(__warn))                                                       \
			math_warn_report(__FILE_NAME__, __LINE__, __func__, fmt, ##__VA_ARGS__); \
		__warn;                                                                     \
	})
