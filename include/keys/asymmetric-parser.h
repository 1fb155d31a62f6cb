// Parsers that turn key data (a certificate) into an "asymmetric" key's preparsed payload. They
// are tried in registration order; one that answers -EBADMSG does not know the format.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>

struct module;
struct key_preparsed_payload;

struct asymmetric_key_parser {
	struct list_head link;	// in asymmetric_key_parsers (asymmetric_key_parsers_sem)
	struct module *owner;
	const char *name;
	// Fills prep's description, type data and payload: 0, -EBADMSG for data of another format,
	// or another error that ends the search.
	int (*parse)(struct key_preparsed_payload *prep);
};

extern "C" {
// 0, or -EEXIST when a parser of that name is registered.
int register_asymmetric_key_parser(struct asymmetric_key_parser *parser);
void unregister_asymmetric_key_parser(struct asymmetric_key_parser *parser);
}
