// STAND-IN: TCP's congestion-control registry (algorithms by name and key, the default and the
// allowed lists) is not built; route metrics ask it for keys, and it knows no algorithm yet.
#include <norvo/tcp.h>
#include <norvo/export.h>

u32 tcp_ca_get_key_by_name(const char *name)
{
	(void)name;
	return TCP_CA_UNSPEC;
}
EXPORT_SYMBOL_GPL(tcp_ca_get_key_by_name);

char *tcp_ca_get_name_by_key(u32 key, char *buffer)
{
	(void)key;
	(void)buffer;
	return NULL;
}
EXPORT_SYMBOL_GPL(tcp_ca_get_name_by_key);
