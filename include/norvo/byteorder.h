// Byte order: this machine is little-endian; network and big-endian values are swapped.
// Everything is constexpr so that case labels and table initialisers can use it.
#pragma once
#include <norvo/types.h>

constexpr u16 __swab16(u16 x)
{
	return __builtin_bswap16(x);
}
constexpr u32 __swab32(u32 x)
{
	return __builtin_bswap32(x);
}
constexpr u64 __swab64(u64 x)
{
	return __builtin_bswap64(x);
}

constexpr __be16 cpu_to_be16(u16 x)
{
	return (__be16)__swab16(x);
}
constexpr u16 be16_to_cpu(__be16 x)
{
	return __swab16((u16)x);
}
constexpr __be32 cpu_to_be32(u32 x)
{
	return (__be32)__swab32(x);
}
constexpr u32 be32_to_cpu(__be32 x)
{
	return __swab32((u32)x);
}
constexpr __be64 cpu_to_be64(u64 x)
{
	return (__be64)__swab64(x);
}
constexpr u64 be64_to_cpu(__be64 x)
{
	return __swab64((u64)x);
}

constexpr __be16 htons(u16 x)
{
	return cpu_to_be16(x);
}
constexpr u16 ntohs(__be16 x)
{
	return be16_to_cpu(x);
}
constexpr __be32 htonl(u32 x)
{
	return cpu_to_be32(x);
}
constexpr u32 ntohl(__be32 x)
{
	return be32_to_cpu(x);
}
