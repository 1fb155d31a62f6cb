// Process accounting. Each pid namespace may name its own accounting file; the pin that keeps it
// open lives in the namespace (bacct), so accounting ends with the namespace.
#include <norvo/acct.h>
#include <norvo/pid_namespace.h>

void acct_exit_ns(struct pid_namespace *ns)
{
	// No namespace has an accounting file yet: acct() is not built.
	ns->bacct = NULL;
}
