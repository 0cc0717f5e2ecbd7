// SPDX-License-Identifier: MIT
// The acknowledgement matcher and its clock, and the exchange's wait under faults that
// only a real descriptor shows: interrupted calls, a non-blocking port, a
// read that fails, a hang-up.
#include "core/ack.h"
#include "serial/device.h"
#include "serial/exchange.h"
#include "serial/line.h"

#include "pty_pair.h"
#include "spawn.h"

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

// Index of the byte that completes the acknowledgement, or -1.
int ack_at(const std::string &bytes)
{
	int matched = 0;
	for (size_t i = 0; i < bytes.size(); i++) {
		matched = ack_step(matched, static_cast<unsigned char>(bytes[i]));
		if (matched == ACK_LEN)
			return static_cast<int>(i);
	}
	return -1;
}

TEST(AckStep, Cases)
{
	const struct {
		std::string bytes;
		int at;
	} cases[] = {
		{"OK\r\n", 3},
		{"AL~RW_PTT01\r\nOK\r\n", 16},
		{"OOK\r\n", 4},
		{"OK\rOK\r\n", 6},
		{"OKOK\r\n", 5},
		{"O\rOK\r\n", 5},
		{"OK\r\nOK\r\n", 3},
		{"OK\n\n", -1},
		{"ok\r\n", -1},
		{"OK\r\r\n", -1},
		{"OK\n", -1},
		{"", -1},
		{std::string("\0OK\r\n", 5), 4},
		{"\xffOK\r\n", 4},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ack_at(c.bytes), c.at) << testing::PrintToString(c.bytes);
}

// The wait's clock, as both programs drive it: silence counts only once
// the command is written and again from each byte, and the cap from the
// start whatever arrives. Each row feeds events at times in ms and names
// how the wait stands after them, and when it is next due.
TEST(AckWait, Clock)
{
	const int64_t ms = 1000000;
	const struct {
		const char *events; // w: written, b: a byte that is no ACK, a: "OK\r\n"
		int at_ms[8];       // the time of each event
		int now_ms;
		ack_end end;
		int due_ms;
	} rows[] = {
		{"", {}, 9999, ACK_PENDING, 10000},
		{"", {}, 10000, ACK_UNSENT, 10000},
		{"w", {9800}, 9999, ACK_PENDING, 10000},
		{"w", {9800}, 10000, ACK_CAPPED, 10000},
		{"w", {100}, 599, ACK_PENDING, 600},
		{"w", {100}, 600, ACK_SILENT, 600},
		{"wb", {100, 500}, 999, ACK_PENDING, 1000},
		{"wb", {100, 500}, 1000, ACK_SILENT, 1000},
		{"wbbb", {0, 9000, 9400, 9800}, 10000, ACK_CAPPED, 10000},
		{"wa", {0, 300}, 300, ACK_ACKED, 800},
	};
	for (const auto &r : rows) {
		ack_wait w = ack_start(0);
		ack_end end = ACK_PENDING;
		for (int i = 0; r.events[i] != '\0'; i++) {
			int64_t t = r.at_ms[i] * ms;
			if (r.events[i] == 'w')
				ack_written(w, t);
			else if (r.events[i] == 'b')
				end = ack_byte(w, 'x', t);
			else
				for (char ch : std::string(ACK))
					end = ack_byte(w, static_cast<unsigned char>(ch), t);
		}
		if (end == ACK_PENDING)
			end = ack_clock(w, r.now_ms * ms);
		EXPECT_EQ(end, r.end) << r.events << " at " << r.now_ms;
		EXPECT_EQ(ack_due(w), r.due_ms * ms) << r.events;
	}
}

// A wait that owes an earlier command's ACK, matched so far as the stop
// that cut it short left it, passes over that one and ends on the next.
TEST(AckWait, OwedAnswerIsPassedOver)
{
	const struct {
		int matched; // of the earlier ACK, when its wait was cut short
		std::string bytes;
		int at; // the byte that ends the wait, or -1
	} rows[] = {
		{0, "OK\r\n", -1},    {0, "OK\r\nOK\r\n", 7}, {0, "x\r\nOK\r\nAL~RW\r\nOK\r\n", 17},
		{2, "\r\nOK\r\n", 5}, {3, "\nOK\r\n", 4},     {3, "OK\r\n", -1},
	};
	for (const auto &r : rows) {
		ack_wait w = ack_start(0);
		ack_owe(w, r.matched);
		ack_written(w, 0);
		int at = -1;
		for (size_t i = 0; i < r.bytes.size() && at < 0; i++)
			if (ack_byte(w, static_cast<unsigned char>(r.bytes[i]), 0) == ACK_ACKED)
				at = static_cast<int>(i);
		EXPECT_EQ(at, r.at) << r.matched << " " << testing::PrintToString(r.bytes);
	}
}

// Over every string of the acknowledgement's bytes and one other, up to
// seven long: seen exactly where "OK\r\n" first ends.
TEST(AckStep, AgreesWithSearchEverywhere)
{
	const char alphabet[] = {'O', 'K', '\r', '\n', 'x'};
	for (int len = 0; len <= 7; len++) {
		int total = 1;
		for (int i = 0; i < len; i++)
			total *= 5;
		for (int n = 0; n < total; n++) {
			std::string s;
			for (int i = 0, v = n; i < len; i++, v /= 5)
				s += alphabet[v % 5];
			size_t found = s.find(ACK);
			int want = found == std::string::npos ? -1 : static_cast<int>(found) + 3;
			ASSERT_EQ(ack_at(s), want) << testing::PrintToString(s);
		}
	}
}

double cpu_seconds()
{
	struct rusage u;
	getrusage(RUSAGE_SELF, &u);
	return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
	       static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A configured pty, and a transceiver that answers after a delay.
class Exchange : public testing::Test {
protected:
	pty_pair p;
	std::thread far_end;

	void SetUp() override
	{
		ASSERT_TRUE(open_pty_pair(p));
		ASSERT_EQ(configure_line(p.slave, B9600, 0), 0);
		set_read_timeout(p.slave, 0);
	}
	void TearDown() override
	{
		if (far_end.joinable())
			far_end.join();
		close_pty_pair(p);
	}
	// The far end's pause is never cut short: the signals the tests send
	// are for the exchange, and go to this thread only.
	static void pause_ms(int ms)
	{
		sigset_t all;
		sigfillset(&all);
		pthread_sigmask(SIG_BLOCK, &all, nullptr);
		struct timespec until;
		clock_gettime(CLOCK_MONOTONIC, &until);
		until.tv_sec += ms / 1000;
		until.tv_nsec += (ms % 1000) * 1000000L;
		if (until.tv_nsec >= 1000000000L) {
			until.tv_sec++;
			until.tv_nsec -= 1000000000L;
		}
		while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR)
			;
	}
	void answer_after(int ms, std::string bytes)
	{
		far_end = std::thread([this, ms, bytes] {
			pause_ms(ms);
			if (write(p.master, bytes.data(), bytes.size()) < 0)
				ADD_FAILURE() << "write to master";
		});
	}
	void hang_up_after(int ms)
	{
		far_end = std::thread([this, ms] {
			pause_ms(ms);
			close(p.master);
			p.master = -1;
		});
	}
	std::string wire()
	{
		std::string s;
		char buf[256];
		ssize_t n;
		while ((n = read(p.master, buf, sizeof buf)) > 0)
			s.append(buf, static_cast<size_t>(n));
		return s;
	}
};

void on_alarm(int) {}

// SIGALRM every 20 ms, without SA_RESTART, so the wait sees EINTR.
struct interrupter {
	struct sigaction old {};
	interrupter()
	{
		struct sigaction sa {};
		sa.sa_handler = on_alarm;
		sigaction(SIGALRM, &sa, &old);
		struct itimerval it = {{0, 20000}, {0, 20000}};
		setitimer(ITIMER_REAL, &it, nullptr);
	}
	~interrupter()
	{
		struct itimerval off {};
		setitimer(ITIMER_REAL, &off, nullptr);
		sigaction(SIGALRM, &old, nullptr);
	}
};

TEST_F(Exchange, WritesTextAndLineEnd)
{
	answer_after(50, "OK\r\n");
	EXPECT_EQ(exchange_command("AL~WHO", {&DEVICE_PORT, p.slave}), 0);
	EXPECT_EQ(wire(), "AL~WHO\r\n");
}

TEST_F(Exchange, InterruptedWaitGoesOn)
{
	interrupter signals;
	double start = monotonic_seconds();
	answer_after(250, "OK\r\n");
	EXPECT_EQ(exchange_command("AL~WHO", {&DEVICE_PORT, p.slave}), 0);
	EXPECT_GE(monotonic_seconds() - start, 0.25);
}

// Interruptions do not restart the silence clock.
TEST_F(Exchange, InterruptedSilenceStillEnds)
{
	interrupter signals;
	double start = monotonic_seconds();
	EXPECT_EQ(exchange_command("AL~WHO", {&DEVICE_PORT, p.slave}), 1);
	double took = monotonic_seconds() - start;
	EXPECT_GE(took, 0.5);
	EXPECT_LE(took, upper_bound_s(1.5, 0.5));
}

// A port left non-blocking makes reads fail with EAGAIN: they are tried
// again, without spinning on the CPU.
TEST_F(Exchange, NonBlockingPortWaitsQuietly)
{
	fcntl(p.slave, F_SETFL, fcntl(p.slave, F_GETFL) | O_NONBLOCK);
	answer_after(250, "OK\r\n");
	double cpu = cpu_seconds();
	EXPECT_EQ(exchange_command("AL~WHO", {&DEVICE_PORT, p.slave}), 0);
	EXPECT_LT(cpu_seconds() - cpu, 0.05);
}

TEST_F(Exchange, NonBlockingSilenceEnds)
{
	fcntl(p.slave, F_SETFL, fcntl(p.slave, F_GETFL) | O_NONBLOCK);
	double start = monotonic_seconds(), cpu = cpu_seconds();
	EXPECT_EQ(exchange_command("AL~WHO", {&DEVICE_PORT, p.slave}), 1);
	EXPECT_GE(monotonic_seconds() - start, 0.5);
	EXPECT_LT(cpu_seconds() - cpu, 0.05);
}

// A read that fails for good ends the wait at once.
TEST_F(Exchange, FailingReadEndsAtOnce)
{
	int write_only = open(p.path.c_str(), O_WRONLY | O_NOCTTY);
	ASSERT_GE(write_only, 0);
	answer_after(50, "x");
	double start = monotonic_seconds();
	EXPECT_EQ(exchange_command("AL~WHO", {&DEVICE_PORT, write_only}), 1);
	EXPECT_LT(monotonic_seconds() - start, upper_bound_s(0.2));
	close(write_only);
}

TEST_F(Exchange, HangupEndsAtOnce)
{
	hang_up_after(100);
	double start = monotonic_seconds();
	EXPECT_EQ(exchange_command("AL~WHO", {&DEVICE_PORT, p.slave}), 1);
	EXPECT_LT(monotonic_seconds() - start, upper_bound_s(0.4, 0.1));
}

} // namespace
