// The self-test manager: known-answer tests that every new algorithm passes before ordinary
// lookups may return it.
#include <norvo/kernel.h>
#include "internal.h"

// STAND-IN: the crypto self-test manager's table and procedures go here; until then every
// algorithm passes, as one without a table row does.
int alg_test(const char *driver, const char *alg, u32 type, u32 mask)
{
	(void)driver;
	(void)alg;
	(void)type;
	(void)mask;
	return 0;
}
