// Command-line word splitting for the parameter passes. Provisional: only what the early pass
// needs (quotes, name=value, "--"); the parameter table machinery replaces it.
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/moduleparam.h>
#include <norvo/err.h>

static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Splits off the next word: quotes group, '=' separates name and value (quotes around the value
// are stripped). Returns the rest of the line.
static char *next_arg(char *args, char **param, char **val)
{
	unsigned int i, equals = 0;
	int in_quote = 0, quoted = 0;
	char *next;

	if (*args == '"') {
		args++;
		in_quote = 1;
		quoted = 1;
	}
	for (i = 0; args[i]; i++) {
		if (is_space(args[i]) && !in_quote)
			break;
		if (equals == 0 && args[i] == '=')
			equals = i;
		if (args[i] == '"')
			in_quote = !in_quote;
	}
	*param = args;
	if (!equals) {
		*val = NULL;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (quoted && args[i - 1] == '"')
		args[i - 1] = '\0';
	if (args[i]) {
		args[i] = '\0';
		next = args + i + 1;
	} else {
		next = args + i;
	}
	while (is_space(*next))
		next++;
	return next;
}

char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num,
		 s16 level_min, s16 level_max, void *arg,
		 int (*unknown)(char *param, char *val, const char *doing, void *arg))
{
	char *param, *val;
	(void)params;
	(void)num;
	(void)level_min;
	(void)level_max;

	while (is_space(*args))
		args++;
	while (*args) {
		args = next_arg(args, &param, &val);
		if (!val && !strcmp(param, "--"))
			return args;
		if (unknown)
			unknown(param, val, doing, arg);
	}
	return NULL;
}
