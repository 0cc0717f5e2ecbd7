// SPDX-License-Identifier: MIT
// A port on the network with RFC 2217.
#include "serial/rfc2217.h"

#include "common/clock.h"
#include "common/syscalls.h"
#include "core/telnet.h"
#include "serial/exchange.h"
#include "serial/tcp.h"

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

// One port per process: its text for the messages, and where the telnet
// of its connection stands.
const char *port_text;
telnet_state telnet;
// False once the far end has shown that it speaks no telnet at all: the
// bytes go as they are from then on.
bool framed = true;
// The part of one data byte's escaped form that a short write left; it
// goes first, before any later byte.
unsigned char owed[2];
size_t owed_len;

// Sends bytes made here (offers, commands, answers) without waiting: a far
// end that reads nothing loses them, and the run's limits still hold.
// Returns false when they did not all go.
bool send_now(int fd, const unsigned char *bytes, size_t n)
{
	if (n == 0)
		return true;
	ssize_t sent = sys_send(fd, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
	tcp_ack_at_once(fd);
	return sent == static_cast<ssize_t>(n);
}

bool send_command(int fd, uint8_t command, uint32_t value)
{
	unsigned char out[TELNET_COMMAND_MAX];
	return send_now(fd, out, telnet_com_command(command, value, out));
}

int open_rfc2217(const char *text, const port_request &req, port_fault *why)
{
	int fd = open_tcp(text, text + sizeof "rfc2217:" - 1, req, why);
	if (fd < 0)
		return -1;
	port_text = text;
	framed = true;
	owed_len = 0;
	unsigned char offers[TELNET_OPEN_LEN];
	send_now(fd, offers, telnet_start(&telnet, TELNET_CLIENT, nullptr, offers));
	return fd;
}

// Takes one byte from the far end; true when it was data, put in *data.
// *telnet_heard becomes true once a telnet command has come.
bool take_byte(int fd, unsigned char byte, unsigned char *data, bool *telnet_heard)
{
	telnet_event ev;
	telnet_step(&telnet, byte, &ev);
	send_now(fd, ev.answer, ev.answer_len);
	if (ev.kind != TELNET_DATA)
		*telnet_heard = true;
	*data = ev.byte;
	return ev.kind == TELNET_DATA;
}

// The line set-up follows the offers; then the far end's answer to them
// is waited for, silence_ms at most. What data comes meanwhile was sent
// before the command and is dropped with the rest.
int set_up(int fd, fault_hook told)
{
	unsigned char setup[TELNET_SETUP_LEN];
	send_now(fd, setup, telnet_line_setup(setup));
	int64_t end = now_ns() + silence_ms * NS_PER_MS;
	bool heard = false;
	// A far end that keeps sending is still waited for no longer.
	while (telnet_com_state(telnet) == TELNET_COM_ASKED && now_ns() < end) {
		struct timespec ts = left_until(end);
		struct pollfd p = {fd, POLLIN, 0};
		int ready = ppoll(&p, 1, &ts, nullptr);
		if (ready == 0)
			break;
		if (ready < 0 && errno == EINTR)
			continue;
		unsigned char byte, data;
		if (ready < 0 || tcp_read(fd, &byte, 1) <= 0)
			break;
		take_byte(fd, byte, &data, &heard);
	}
	telnet_com state = telnet_com_state(telnet);
	if (state == TELNET_COM_ON)
		return 0;
	framed = heard;
	port_fault f;
	f.what = PORT_COM_REFUSED;
	f.err = state == TELNET_COM_ASKED ? ETIMEDOUT : 0;
	f.port = port_text;
	hand_up(told, f);
	return -1;
}

bool com_on()
{
	return framed && telnet_com_state(telnet) == TELNET_COM_ON;
}

modem_outcome set_modem(int fd, const modem_plan &plan)
{
	if (modem_plan_empty(plan))
		return MODEM_UNASKED;
	struct line_command {
		int line;
		uint8_t on, off;
	};
	static const line_command lines[] = {
		{TIOCM_DTR, TELNET_DTR_ON, TELNET_DTR_OFF},
		{TIOCM_RTS, TELNET_RTS_ON, TELNET_RTS_OFF},
	};
	bool sent = true;
	for (const line_command &l : lines) {
		if ((plan.raise & l.line) != 0)
			sent = send_command(fd, TELNET_SET_CONTROL, l.on) && sent;
		if ((plan.drop & l.line) != 0)
			sent = send_command(fd, TELNET_SET_CONTROL, l.off) && sent;
	}
	if (!sent) {
		errno = EAGAIN;
		return MODEM_FAILED;
	}
	return plan.hupcl != -1 ? MODEM_SET_BUT_HUPCL : MODEM_SET;
}

ssize_t read_data(int fd, void *bytes, size_t n)
{
	if (!framed)
		return tcp_read(fd, bytes, n);
	// As many bytes as asked, never more: each byte read here is data or
	// telnet, and none is kept for later, so that the caller's poll of
	// the connection always tells whether there is more.
	unsigned char raw[512];
	ssize_t got = tcp_read(fd, raw, n < sizeof raw ? n : sizeof raw);
	if (got <= 0)
		return got;
	auto *out = static_cast<unsigned char *>(bytes);
	size_t len = 0;
	bool heard = false;
	for (ssize_t i = 0; i < got; i++)
		if (take_byte(fd, raw[i], out + len, &heard))
			len++;
	if (len == 0) {
		errno = EAGAIN;
		return -1;
	}
	return static_cast<ssize_t>(len);
}

// How many bytes in[i] becomes on the connection (telnet_escape).
size_t escaped_len(const unsigned char *in, size_t i, size_t n)
{
	unsigned char one[2];
	if (in[i] == '\r' && i + 1 < n && in[i + 1] == '\n')
		return 1;
	return telnet_escape(telnet, in + i, 1, one);
}

ssize_t write_data(int fd, const void *bytes, size_t n)
{
	if (!framed)
		return tcp_write(fd, bytes, n);
	if (owed_len > 0) {
		ssize_t sent = tcp_write(fd, owed, owed_len);
		if (sent < 0)
			return -1;
		owed_len -= static_cast<size_t>(sent);
		if (owed_len > 0) {
			owed[0] = owed[1];
			errno = EAGAIN;
			return -1;
		}
	}
	const auto *in = static_cast<const unsigned char *>(bytes);
	if (n > 1024)
		n = 1024;
	unsigned char wire[2048];
	size_t wire_len = telnet_escape(telnet, in, n, wire);
	ssize_t sent = tcp_write(fd, wire, wire_len);
	if (sent <= 0)
		return sent;
	// The bytes of in whose escaped form went whole; one cut in two is
	// counted as written, the rest of it owed.
	size_t at = 0, done = 0;
	for (size_t i = 0; i < n && at < static_cast<size_t>(sent); i++) {
		size_t len = escaped_len(in, i, n);
		for (size_t k = static_cast<size_t>(sent); k < at + len; k++)
			owed[owed_len++] = wire[k];
		at += len;
		done = i + 1;
	}
	return static_cast<ssize_t>(done);
}

// The far end's buffer of what its line received is purged, and what has
// reached this end already is read and dropped, its telnet answered.
int discard_input(int fd)
{
	if (com_on())
		send_command(fd, TELNET_PURGE_DATA, TELNET_PURGE_RECEIVE);
	if (!framed)
		return tcp_discard_input(fd);
	unsigned char raw[512];
	for (int i = 0; i < 64; i++) {
		ssize_t got = sys_recv(fd, raw, sizeof raw, MSG_DONTWAIT);
		if (got <= 0)
			return got < 0 && errno != EAGAIN && errno != EINTR ? -1 : 0;
		bool heard = false;
		unsigned char data;
		for (ssize_t k = 0; k < got; k++)
			take_byte(fd, raw[k], &data, &heard);
	}
	return 0;
}

int discard_output(int)
{
	owed_len = 0;
	return 0;
}

int unsent(int fd)
{
	int kept = tcp_unsent(fd);
	return kept < 0 ? kept : kept + static_cast<int>(owed_len);
}

} // namespace

const port_kind RFC2217_PORT = {
	.open = open_rfc2217,
	.set_up = set_up,
	.set_up_words = "line set over RFC 2217: 9600 8N1, no flow control",
	.set_modem = set_modem,
	.discard_input = discard_input,
	.discard_output = discard_output,
	.unsent = unsent,
	.exclusive = tcp_exclusive,
	.write = write_data,
	.read = read_data,
	.held_with = tcp_lock_fd,
	.close = close_tcp,
};
