// The interpreter of compiled ASN.1 grammars (see asn1_ber_bytecode.h).
#pragma once
#include <norvo/types.h>

struct asn1_decoder;

extern "C" {
// Runs decoder over data: 0, an action's negative result, -EMSGSIZE for data over 65535 bytes, or
// -EBADMSG when the data do not fit the grammar. Never reads outside data[0, datalen).
int asn1_ber_decoder(const struct asn1_decoder *decoder, void *context, const unsigned char *data,
		     size_t datalen);
}
