// The static program that the fork+execve and vfork+execve benchmarks start: it exits at once, so
// that what is timed is the making and ending of the process image.
#include "rt.h"

int main(int, char **, char **)
{
	return 0;
}
