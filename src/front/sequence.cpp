// SPDX-License-Identifier: MIT
// Command sequences: reading and checking.
#include "front/sequence.h"

#include "core/encode.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace {

// The limits as the messages spell them, checked against the constants so
// that a change of either cannot leave the other behind.
#define MOST_STEPS "10000"
#define LONGEST_PARAMETER "999"

constexpr size_t decimal(const char *digits)
{
	size_t value = 0;
	for (; *digits != '\0'; digits++)
		value = value * 10 + static_cast<size_t>(*digits - '0');
	return value;
}
static_assert(decimal(MOST_STEPS) == SEQUENCE_MAX);
static_assert(decimal(LONGEST_PARAMETER) == COMMAND_TEXT_SIZE - 1);

bool blank(char c)
{
	return c == ' ' || c == '\t';
}

// "SECONDS": digits, optionally a point and more digits, at most 60 s.
// Returns the pause in whole milliseconds, or -1.
int parse_wait(const char *text)
{
	long ms = 0;
	const char *p = text;
	for (; *p >= '0' && *p <= '9'; p++) {
		ms = ms * 10 + static_cast<long>(*p - '0') * 1000;
		if (ms > WAIT_MAX_MS)
			return -1;
	}
	if (p == text)
		return -1;
	// Digits past the millisecond are dropped, but they still count
	// against the limit: 60.0009 is more than 60.
	bool beyond = false;
	if (*p == '.') {
		long unit = 100;
		for (p++; *p >= '0' && *p <= '9'; p++, unit /= 10) {
			ms += (*p - '0') * unit;
			beyond |= unit == 0 && *p != '0';
		}
	}
	if (*p != '\0' || ms > WAIT_MAX_MS || (ms == WAIT_MAX_MS && beyond))
		return -1;
	return static_cast<int>(ms);
}

// Whether a word follows the first one of param: two commands on one line,
// written by mistake ("freq 14.074 mode usb"). Trailing blanks are none.
bool more_words(const char *param)
{
	const char *p = param;
	while (*p != '\0' && !blank(*p))
		p++;
	while (blank(*p))
		p++;
	return *p != '\0';
}

// Checks one line, already cut into word and param, into s.
const char *check(sequence_step &s, char *word, char *param)
{
	s.word = word;
	s.param = param;
	s.wait_ms = 0;
	if (strcasecmp(word, "wait") == 0) {
		s.word = s.param = nullptr;
		s.wait_ms = parse_wait(param);
		return s.wait_ms < 0 ? "wait wants seconds, at most 60" : nullptr;
	}
	if (!is_command_word(word))
		return "unknown command word";
	// Only the pass-through takes its parameter as the rest of the line.
	if (strcasecmp(word, "other") != 0 && more_words(param))
		return "words after the parameter";
	// The single command cuts a longer "other" text to fit, as it always
	// has; a file is written with care, so its longer text is a mistake,
	// not something to send cut.
	if (strlen(param) >= COMMAND_TEXT_SIZE)
		return "line too long: the parameter holds more than " LONGEST_PARAMETER " bytes";
	char text[COMMAND_TEXT_SIZE];
	if (encode_command(word, param, text) != 0)
		return "parameter not accepted";
	return nullptr;
}

} // namespace

long parse_sequence(char *text, size_t len, sequence_step *steps, size_t cap, rejection *why)
{
	size_t count = 0;
	size_t line = 0;
	for (size_t at = 0; at < len;) {
		line++;
		char *begin = text + at;
		char *nl = static_cast<char *>(memchr(begin, '\n', len - at));
		char *end = nl != nullptr ? nl : text + len;
		at = static_cast<size_t>(end - text) + 1;
		*why = {line, nullptr};
		if (memchr(begin, '\0', static_cast<size_t>(end - begin)) != nullptr) {
			why->reason = "NUL byte";
			return -1;
		}
		if (end > begin && end[-1] == '\r')
			end--;
		*end = '\0';
		char *word = begin;
		while (blank(*word))
			word++;
		if (*word == '\0' || *word == '#')
			continue;
		char *gap = word;
		while (*gap != '\0' && !blank(*gap))
			gap++;
		if (*gap == '\0') {
			why->reason = "missing parameter";
			return -1;
		}
		*gap = '\0';
		char *param = gap + 1;
		while (blank(*param))
			param++;
		if (count == cap) {
			why->reason = "more than " MOST_STEPS " commands";
			return -1;
		}
		sequence_step &s = steps[count];
		s.line = line;
		why->reason = check(s, word, param);
		if (why->reason != nullptr)
			return -1;
		count++;
	}
	return static_cast<long>(count);
}

long read_sequence(const char *path, char *buf, size_t cap)
{
	int fd = strcmp(path, "-") == 0 ? 0 : open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
	if (fd < 0)
		return -1;
	size_t len = 0;
	int err = 0;
	for (;;) {
		// Once buf is full, one byte more tells a text that fits from one
		// that does not.
		char probe = 0;
		char *into = len < cap ? buf + len : &probe;
		ssize_t n = read(fd, into, len < cap ? cap - len : 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			err = errno;
		else if (n > 0 && len == cap)
			err = EFBIG;
		if (n <= 0 || err != 0)
			break;
		len += static_cast<size_t>(n);
	}
	if (fd != 0)
		close(fd);
	if (err != 0) {
		errno = err;
		return -1;
	}
	return static_cast<long>(len);
}
