// Kernel and module parameters.
#pragma once
#include <norvo/types.h>

struct kernel_param;

extern "C" {
char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num,
		 s16 level_min, s16 level_max, void *arg,
		 int (*unknown)(char *param, char *val, const char *doing, void *arg));
}
