// SPDX-License-Identifier: MIT
// Reply bytes to the acknowledgement decision: acknowledged exactly when
// "OK\r\n" occurs, after consuming exactly the bytes up to its end. The
// exchange reads one byte at a time, so the input is the reply itself.
#include "core/ack.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const uint8_t *reply = data;
	size_t n = size;

	// The exchange's loop: each byte read is traced, then matched.
	size_t consumed = 0;
	int matched = 0;
	bool acked = false;
	for (size_t i = 0; i < n && !acked; i++) {
		consumed++;
		matched = ack_step(matched, reply[i]);
		if (matched < 0 || matched > ACK_LEN)
			abort();
		acked = matched == ACK_LEN;
	}

	const void *found = memmem(reply, n, ACK, ACK_LEN);
	size_t want =
		found ? static_cast<size_t>(static_cast<const uint8_t *>(found) - reply) + ACK_LEN
		      : n;
	if (acked != (found != nullptr) || consumed != want) {
		fprintf(stderr, "ack_fuzz: acked %d consumed %zu, want %d and %zu\n", acked,
			consumed, found != nullptr, want);
		abort();
	}
	return 0;
}
