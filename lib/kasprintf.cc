// The allocating formatter: the text is measured by a first pass into nothing, then formatted
// into a block of exactly that size. The block belongs to the caller, who frees it with kfree.
#include <norvo/kernel.h>
#include <norvo/slab.h>

// The allocation is charged to whoever asked for the text, not to this file.
static char *kvasprintf_caller(gfp_t gfp, const char *fmt, va_list args, unsigned long caller)
{
	va_list measure;
	unsigned int len;
	char *p;

	va_copy(measure, args);
	len = vsnprintf(NULL, 0, fmt, measure);
	va_end(measure);

	p = (char *)__kmalloc_track_caller(len + 1, gfp, caller);
	if (!p)
		return NULL;
	vsnprintf(p, len + 1, fmt, args);
	return p;
}

char *kvasprintf(gfp_t gfp, const char *fmt, va_list args)
{
	return kvasprintf_caller(gfp, fmt, args, (unsigned long)__builtin_return_address(0));
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	va_list args;
	char *p;

	va_start(args, fmt);
	p = kvasprintf_caller(gfp, fmt, args, (unsigned long)__builtin_return_address(0));
	va_end(args);
	return p;
}
