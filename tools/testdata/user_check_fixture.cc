// The user-pointer check must refuse each marked line and accept the rest: a user pointer is
// neither dereferenced nor used as a kernel pointer (nor a kernel pointer as a user one) unless a
// __force cast says so. Checked by clang -verify: each "expected-error" comment must match an
// error on its line, and no other error may appear.
#include <norvo/uaccess.h>

struct pair {
	int a, b;
};

extern "C" void take_kernel(const void *p);
extern "C" void take_user(const void __user *p);

int deref(const int __user *p)
{
	return *p; // expected-error {{dereferencing p; was declared with a 'noderef' type}}
}

char index(const char __user *s)
{
	return s[1]; // expected-error {{dereferencing s; was declared with a 'noderef' type}}
}

int member(struct pair __user *p)
{
	return p->b; // expected-error {{dereferencing p; was declared with a 'noderef' type}}
}

void store(char __user *s)
{
	*s = 0; // expected-error {{dereferencing s; was declared with a 'noderef' type}}
}

void as_kernel_pointer(const void __user *p)
{
	take_kernel(p); // expected-error {{no matching function for call to 'take_kernel'}}
	const void *k = p; // expected-error {{cannot initialize a variable of type 'const void *' with an lvalue of type '__user void const *'}}
	(void)k;
}

void kernel_as_user_pointer(const void *k)
{
	take_user(k); // expected-error {{no matching function for call to 'take_user'}}
}

// What the check lets through: explicit casts, address arithmetic, and the accessors.
int accepted(const char __user *s, char *buf)
{
	const char *k = (__force const char *)s;
	take_kernel(k);
	take_user((__force const void __user *)buf);
	take_user(s + 1);
	unsigned long addr = (unsigned long)s;
	take_user((const char __user *)addr);
	char c;
	if (get_user(c, s))
		return -EFAULT;
	return copy_from_user(buf, s, 4) ? -EFAULT : c;
}
