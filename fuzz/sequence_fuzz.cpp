// SPDX-License-Identifier: MIT
// Untrusted sequence text to steps: either every command line becomes
// exactly what the single command makes of its word and parameter, in
// order, or the rejection names a line that the input has.
//
// The check cuts the input into lines on its own, by the file format's
// rules, and compares.
#include "core/encode.h"
#include "front/sequence.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

sequence_step steps[SEQUENCE_MAX];

[[noreturn]] void fail(const char *what, size_t line)
{
	fprintf(stderr, "sequence_fuzz: %s at line %zu\n", what, line);
	abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	std::string copy = text;
	rejection why{};
	long count = parse_sequence(copy.data(), copy.size(), steps, SEQUENCE_MAX, &why);

	size_t lines = 0;
	for (size_t at = 0; at < size; lines++) {
		size_t nl = text.find('\n', at);
		at = nl == std::string::npos ? size : nl + 1;
	}
	if (count < 0) {
		if (why.line < 1 || why.line > lines || why.reason == nullptr)
			fail("rejection outside the input", why.line);
		return 0;
	}

	size_t next = 0;
	size_t line = 0;
	for (size_t at = 0; at < size;) {
		line++;
		size_t nl = text.find('\n', at);
		std::string l =
			text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
		at = nl == std::string::npos ? size : nl + 1;
		if (!l.empty() && l.back() == '\r')
			l.pop_back();
		size_t word = l.find_first_not_of(" \t");
		if (word == std::string::npos || l[word] == '#')
			continue;
		size_t gap = l.find_first_of(" \t", word);
		if (gap == std::string::npos)
			fail("accepted a line without a parameter", line);
		size_t param = l.find_first_not_of(" \t", gap);
		std::string w = l.substr(word, gap - word);
		std::string p = param == std::string::npos ? "" : l.substr(param);
		if (next >= static_cast<size_t>(count))
			fail("a line without its step", line);
		const sequence_step &s = steps[next++];
		if (s.line != line)
			fail("step on another line", line);
		if (s.word == nullptr) {
			if (s.wait_ms < 0 || s.wait_ms > WAIT_MAX_MS)
				fail("pause out of range", line);
			continue;
		}
		char want[COMMAND_TEXT_SIZE], got[COMMAND_TEXT_SIZE];
		if (p.size() >= COMMAND_TEXT_SIZE ||
		    encode_command(w.c_str(), p.c_str(), want) != 0)
			fail("accepted a line the single command rejects", line);
		if (encode_command(s.word, s.param, got) != 0 || strcmp(want, got) != 0)
			fail("step differs from the single command", line);
	}
	if (next != static_cast<size_t>(count))
		fail("steps beyond the lines", line);
	return 0;
}
