// PnP over ACPI: the resource translations shared by the protocol and its suite.
#pragma once
#include <norvo/pnp.h>
#include <norvo/acpi.h>
#include <acpi/acpi_bus.h>
#include <acpi/acrestyp.h>

extern "C" {
int pnpacpi_parse_allocated_resource(struct pnp_dev *dev);
int pnpacpi_parse_resource_option_data(struct pnp_dev *dev);
int pnpacpi_build_resource_template(struct pnp_dev *dev, struct acpi_buffer *buffer);
int pnpacpi_encode_resources(struct pnp_dev *dev, struct acpi_buffer *buffer);
// One resource record of the decoded stream, by itself (the walk's callbacks).
acpi_status pnpacpi_allocated_resource(struct acpi_resource *res, void *data);
acpi_status pnpacpi_option_resource(struct acpi_resource *res, void *data);
int ispnpidacpi(const char *id);
acpi_status pnpacpi_type_resources(struct acpi_resource *res, void *data);
extern struct pnp_protocol pnpacpi_protocol;
}

// The second walk of a template: where the next record goes, and how many more fit.
struct pnpacpi_copy_state {
	struct acpi_resource *next;
	int left;
};

struct pnpacpi_option_state {
	struct pnp_dev *dev;
	unsigned int option_flags;
};
