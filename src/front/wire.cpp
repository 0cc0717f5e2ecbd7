// SPDX-License-Identifier: MIT
// The wire log.
#include "front/wire.h"

#include "common/clock.h"
#include "common/out.h"
#include "common/wirelog.h"

#include <cstdarg>
#include <cstdio>

namespace {

// A pause longer than this ends a burst: three character times at 9600 baud.
constexpr int64_t BURST_GAP_NS = int64_t{3} * 1042 * 1000;

bool on;
char burst[LOG_PIECE];
size_t burst_len;
bool burst_out;    // the burst in hand went to the transceiver
int64_t burst_end; // when its last byte was written or read

void add(bool out, const char *bytes, size_t n)
{
	if (!on)
		return;
	int64_t now = now_ns();
	if (burst_len > 0 && (burst_out != out || now - burst_end > BURST_GAP_NS))
		wire_flush();
	for (size_t i = 0; i < n; i++) {
		if (burst_len == sizeof burst)
			wire_flush();
		burst[burst_len++] = bytes[i];
	}
	burst_out = out;
	burst_end = now;
}

} // namespace

void start_wire_log()
{
	start_log();
	on = true;
}

void wire_note(const char *format, ...) // NOLINT(cert-dcl50-cpp)
{
	if (!on)
		return;
	char text[LOG_PIECE];
	va_list args;
	va_start(args, format);
	int n = vsnprintf(text, sizeof text, format, args);
	va_end(args);
	if (n < 0)
		return;
	wire_flush();
	log_named(now_ns(), nullptr, "#", text,
		  static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

void wire_wrote(const char *bytes, size_t n)
{
	add(true, bytes, n);
}

void wire_read(unsigned char byte)
{
	char c = static_cast<char>(byte);
	add(false, &c, 1);
}

void wire_flush()
{
	if (burst_len > 0)
		log_bytes(burst_end, burst_out ? "->" : "<-", burst, burst_len);
	burst_len = 0;
}
