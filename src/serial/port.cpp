// SPDX-License-Identifier: MIT
// The port's kind, picked by its text.
#include "serial/port.h"

#include "serial/device.h"
#include "serial/rfc2217.h"
#include "serial/tcp.h"

namespace {

// Each kind of port that a text names by its beginning; the first that
// matches is the port's kind.
struct kind_row {
	const char *prefix;
	const port_kind *kind;
};

// A path that really begins as a row does is given as "./tcp:..." and the like.
const kind_row kinds[] = {
	{"tcp:", &TCP_PORT},
	{"rfc2217:", &RFC2217_PORT},
	{"", &DEVICE_PORT}, // what no other row claims: a device's path
};

bool starts_with(const char *text, const char *prefix)
{
	for (; *prefix != '\0'; prefix++, text++)
		if (*text != *prefix)
			return false;
	return true;
}

} // namespace

const port_kind *kind_of_port(const char *text)
{
	for (const kind_row &row : kinds)
		// cppcheck-suppress useStlAlgorithm
		if (starts_with(text, row.prefix))
			return row.kind;
	return &DEVICE_PORT;
}
