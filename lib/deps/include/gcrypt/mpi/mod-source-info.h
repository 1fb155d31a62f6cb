/* The name of the limb-routine set, for version reports; the kernel builds the generic C set. */
static const char mod_source_info[] = ":generic";
