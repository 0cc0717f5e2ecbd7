// SPDX-License-Identifier: MIT
// The telnet reader under any bytes from the other end, then the
// acknowledgement scan on the data it hands back: however the bytes are
// split across reads the reader gives the same data and answers as a byte
// at a time, never more data than bytes, never an answer past its bound,
// never a subnegotiation past its buffer; the data, written back through
// telnet_escape, reads back as itself; and the scan acknowledges exactly
// when "OK\r\n" occurs in the data.
//
// The input's first byte picks the end (bit 0: a server) and the size of
// the reads (the rest); the bytes after it are what the other end sent.
#include "core/ack.h"
#include "core/telnet.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t MAX_INPUT = 1 << 16;

unsigned char data[MAX_INPUT], data_one[MAX_INPUT], wire[2 * MAX_INPUT], back[2 * MAX_INPUT];
unsigned char answers[MAX_INPUT * TELNET_ANSWER_MAX / 3 + TELNET_ANSWER_MAX];
unsigned char answers_one[sizeof answers];

void check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "telnet_fuzz: %s\n", what);
		abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
	if (size < 1 || size > MAX_INPUT)
		return 0;
	telnet_role role = (input[0] & 1) != 0 ? TELNET_SERVER : TELNET_CLIENT;
	size_t read_size = 1 + (input[0] >> 1);
	const unsigned char *in = input + 1;
	size_t n = size - 1;

	// In reads of read_size, with the least answer room telnet_read takes.
	telnet_state t;
	unsigned char open[TELNET_OPEN_LEN];
	telnet_start(&t, role, "fuzz", open);
	size_t data_len = 0, answer_len = 0;
	for (size_t at = 0; at < n;) {
		size_t want = n - at < read_size ? n - at : read_size, got, answered;
		size_t took = telnet_read(&t, in + at, want, data + data_len, &got,
					  answers + answer_len, TELNET_ANSWER_MAX, &answered);
		check(took > 0 && took <= want, "telnet_read took no byte, or too many");
		check(got <= took, "more data than bytes");
		check(t.sb_len <= TELNET_SB_MAX, "subnegotiation past its buffer");
		at += took;
		data_len += got;
		answer_len += answered;
	}

	// A byte at a time.
	telnet_state one;
	telnet_start(&one, role, "fuzz", open);
	size_t one_len = 0, one_answer = 0;
	telnet_event ev;
	for (size_t i = 0; i < n; i++) {
		telnet_step(&one, in[i], &ev);
		check(ev.answer_len <= TELNET_ANSWER_MAX, "answer past its bound");
		check(ev.answer_len == 0 || ev.answer[0] == TELNET_IAC,
		      "answer that is no command");
		if (ev.kind == TELNET_DATA)
			data_one[one_len++] = ev.byte;
		memcpy(answers_one + one_answer, ev.answer, ev.answer_len);
		one_answer += ev.answer_len;
	}
	check(one_len == data_len && memcmp(data, data_one, data_len) == 0,
	      "data depends on the reads");
	check(one_answer == answer_len && memcmp(answers, answers_one, answer_len) == 0,
	      "answers depend on the reads");
	check(telnet_com_state(one) == telnet_com_state(t), "option depends on the reads");

	// Written back as this end writes it, to a new reader of the other
	// role, the data reads as itself.
	telnet_state writer, reader;
	telnet_start(&writer, role, nullptr, open);
	telnet_start(&reader, role == TELNET_CLIENT ? TELNET_SERVER : TELNET_CLIENT, nullptr, open);
	size_t wire_len = telnet_escape(writer, data, data_len, wire);
	check(wire_len <= 2 * data_len, "escaped past twice the data");
	size_t back_len = 0;
	for (size_t i = 0; i < wire_len; i++) {
		telnet_step(&reader, wire[i], &ev);
		check(ev.kind == TELNET_DATA || ev.kind == TELNET_NOTHING,
		      "data read as a command");
		if (ev.kind == TELNET_DATA)
			back[back_len++] = ev.byte;
	}
	check(back_len == data_len && memcmp(back, data, data_len) == 0, "data not read back");

	// The exchange's scan on what is left.
	int matched = 0;
	bool acked = false;
	for (size_t i = 0; i < data_len && !acked; i++) {
		matched = ack_step(matched, data[i]);
		acked = matched == ACK_LEN;
	}
	check(acked == (memmem(data, data_len, ACK, ACK_LEN) != nullptr),
	      "acknowledged other than where OK CR LF is");
	return 0;
}
