#!/bin/sh
# Asymmetric keys from X.509 certificates through the distribution's keyutils: a certificate made
# by the build (issued by the build's own test CA, so untrusted here) becomes a key named after
# its subject and key identifier; search by identifier; a file that is no certificate is refused.
# The key identifier is random per build, so steps reduce it to a placeholder.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export LC_ALL=C

suite=asymmetric
. /etc/steps.sh

ring=$(keyctl newring x509 @u)

st_add_certificate() {
	id=$(keyctl padd asymmetric "" "$ring" < /etc/x509/cert_b.der) || return
	keyctl rdescribe "$id" | sed 's/: [0-9a-f]*$/: SKID/'
}
# The type has no read operation, so the possessor and user read bits are not granted.
step add_certificate "asymmetric;0;0;39010000;Example Signing Key: SKID"

# /proc/keys: the description, the subtype's part and the last 4 bytes of the key identifier.
st_proc_keys() {
	grep 'Example Signing Key' /proc/keys | sed 's/.*Example Signing Key/Example Signing Key/' |
		sed -E 's/[0-9a-f]{40}/SKID/; s/RSA [0-9a-f]{8} /RSA ID /'
}
step proc_keys "Example Signing Key: SKID: X509.RSA ID []"

st_search_by_id() {
	id=$(keyctl rlist "$ring")
	skid=$(keyctl rdescribe "$id" | sed 's/.*: //')
	tail=$(printf %s "$skid" | tail -c 8)
	[ "$(keyctl search "$ring" asymmetric "id:$tail")" = "$id" ] && echo found by tail
	keyctl search "$ring" asymmetric "id:abc"
}
step search_by_id "found by tail
keyctl_search: Invalid argument"

st_not_a_certificate() {
	keyctl padd asymmetric "" "$ring" < /etc/steps.sh
}
step not_a_certificate "add_key: Bad message"

steps_done
