// A module's self-description: the "tag=value" strings of its .modinfo section, which the loader
// and modinfo(8) read. Built into the kernel these say nothing (but the version); only a module
// carries them.
#pragma once
#include <norvo/compiler.h>

#ifdef MODULE
#define __MODULE_INFO_ID2(a, b) a##b
#define __MODULE_INFO_ID(a, b) __MODULE_INFO_ID2(a, b)
#define __MODULE_INFO(tag, info)                                                                \
	static const char __MODULE_INFO_ID(__modinfo_, __COUNTER__)[] __used                   \
		__section(".modinfo") __aligned(1) = #tag "=" info
#else
#define __MODULE_INFO(tag, info) static_assert(true, "")
#endif

#define MODULE_INFO(tag, info) __MODULE_INFO(tag, info)
#define MODULE_LICENSE(_text) __MODULE_INFO(license, _text)
#define MODULE_AUTHOR(_text) __MODULE_INFO(author, _text)
#define MODULE_DESCRIPTION(_text) __MODULE_INFO(description, _text)
#define MODULE_ALIAS(_text) __MODULE_INFO(alias, _text)
#ifdef MODULE
#define MODULE_VERSION(_text) __MODULE_INFO(version, _text)
#else
// Built in, the version is a record of its own, found at start-up (MODULE_PARAM_PREFIX names
// the component).
#include <norvo/module.h>
#define MODULE_VERSION(_text) __MODULE_VERSION_BUILTIN(MODULE_PARAM_PREFIX, _text)
#endif
// modinfo(8) lists a parameter's description as "parm: name:description".
#define MODULE_PARM_DESC(param, text) __MODULE_INFO(parm, #param ":" text)
// The type word of a parameter for "parmtype=name:type" (module_param() does not record it).
#define MODULE_PARM_TYPE(param, type) __MODULE_INFO(parmtype, #param ":" type)
