// The report of the user-copy size check: a destination too small for the requested length.
#include <norvo/bug.h>
#include <norvo/uaccess.h>

void copy_from_user_overflow(void)
{
	WARN(1, "Buffer overflow detected!\n");
}
