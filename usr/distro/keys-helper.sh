#!/bin/sh
# The construction handler that /sbin/request-key runs (through /etc/request-key.d/norvo.conf)
# for "user" keys named norvo:*, while it holds the authority over the key: $1 the key, $2 the
# callout text, $3 the requestor's session keyring. A callout of "neg" negates the key instead.
echo "$1 $2" >> /tmp/keys-helper.log
if [ "$2" = neg ]; then
	exec keyctl negate "$1" 30 "$3"
fi
exec keyctl instantiate "$1" "made: $2" "$3"
