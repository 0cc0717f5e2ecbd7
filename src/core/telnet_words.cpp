// SPDX-License-Identifier: MIT
// COM-PORT-OPTION's commands in words, for a log. A file apart from the
// protocol (telnet.cpp): only a program that logs them links these tables,
// and a run of the tool, which never does, pays nothing for them.
#include "core/telnet.h"

#include <cstdio>

size_t telnet_describe(uint8_t command, uint32_t value, char *out, size_t cap)
{
	static const char *const parities[] = {"?", "none", "odd", "even", "mark", "space"};
	static const char *const stops[] = {"?", "1", "2", "1.5"};
	// SET-CONTROL's values as RFC 2217 numbers them.
	static const char *const controls[] = {"flow ?",
					       "no flow control",
					       "xon/xoff",
					       "hardware flow control",
					       "break ?",
					       "break on",
					       "break off",
					       "dtr ?",
					       "dtr on",
					       "dtr off",
					       "rts ?",
					       "rts on",
					       "rts off",
					       "inbound flow ?",
					       "inbound no flow control",
					       "inbound xon/xoff",
					       "inbound hardware flow control",
					       "dcd flow control",
					       "inbound dtr flow control",
					       "dsr flow control"};
	static const char *const purges[] = {"?", "receive", "transmit", "both"};
	enum shown : uint8_t { ALONE, NUMBER, MASK, NAMED };
	// Each command by its client's code: its word, and how its value shows.
	static const struct {
		const char *word;
		shown how;
		const char *const *names; // NAMED: a name for each value
		size_t count;
	} commands[] = {
		{"signature", ALONE, nullptr, 0},
		{"speed", NUMBER, nullptr, 0},
		{"size", NUMBER, nullptr, 0},
		{"parity", NAMED, parities, sizeof parities / sizeof *parities},
		{"stop", NAMED, stops, sizeof stops / sizeof *stops},
		{"control", NAMED, controls, sizeof controls / sizeof *controls},
		{"linestate", MASK, nullptr, 0},
		{"modemstate", MASK, nullptr, 0},
		{"flow suspend", ALONE, nullptr, 0},
		{"flow resume", ALONE, nullptr, 0},
		{"linestate mask", MASK, nullptr, 0},
		{"modemstate mask", MASK, nullptr, 0},
		{"purge", NAMED, purges, sizeof purges / sizeof *purges},
	};
	uint8_t base = command >= TELNET_SERVER_CODE ? command - TELNET_SERVER_CODE : command;
	auto v = static_cast<unsigned>(value);
	int len;
	if (base >= sizeof commands / sizeof *commands) {
		len = snprintf(out, cap, "command %u %u", static_cast<unsigned>(command), v);
	} else {
		const auto &c = commands[base];
		if (c.how == ALONE)
			len = snprintf(out, cap, "%s", c.word);
		else if (c.how == MASK)
			len = snprintf(out, cap, "%s 0x%02x", c.word, v);
		else if (c.how == NAMED && value < c.count)
			len = snprintf(out, cap, "%s %s", c.word, c.names[value]);
		else if (value == TELNET_ASK)
			len = snprintf(out, cap, "%s ?", c.word);
		else
			len = snprintf(out, cap, "%s %u", c.word, v);
	}
	if (len < 0 || cap == 0)
		return 0;
	return static_cast<size_t>(len) < cap ? static_cast<size_t>(len) : cap - 1;
}
