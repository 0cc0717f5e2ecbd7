// SPDX-License-Identifier: MIT
// The tool on ports on the network, tcp: and rfc2217:: through Debian's
// ser2net in front of the simulator's pty, with a raw accepter and a
// telnet(rfc2217) one; against the simulator's own RFC 2217 server for the
// modem lines; and against hostile servers, a table of them, each of which
// must leave every run ending within its cap with the right status.
#include "core/telnet.h"
#include "net.h"
#include "spawn.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using bytes = std::string;

bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

// One connection to a scripted server, as its behaviour sees it: the data
// the tool sent (telnet taken out for an RFC 2217 server), answered by the
// telnet code unless the behaviour keeps quiet.
struct connection {
	int fd = -1;
	bool telnet = false; // an RFC 2217 server
	bool answers = true; // answers the telnet negotiation
	telnet_state t{};    // its telnet, as a server
	bytes data;          // the data read so far
	bytes wire;          // every byte read
	bool ended = false;  // the tool closed it

	// Reads what comes within ms, or until the data holds text past its
	// first lines lines.
	void read_for(int ms, const bytes &text = "", size_t lines = 0)
	{
		double end = monotonic_seconds() + ms / 1000.0;
		while (!ended && (text.empty() || !contains(after_lines(lines), text)) &&
		       monotonic_seconds() < end) {
			struct pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, 20) <= 0)
				continue;
			unsigned char buf[4096];
			ssize_t n = read(fd, buf, sizeof buf);
			if (n <= 0) {
				ended = true;
				break;
			}
			wire.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
			for (ssize_t i = 0; i < n; i++)
				take(buf[i]);
		}
	}
	bytes after_lines(size_t lines) const
	{
		size_t at = 0;
		for (; lines > 0 && at != bytes::npos; lines--)
			at = data.find('\n', at) == bytes::npos ? bytes::npos
								: data.find('\n', at) + 1;
		return at == bytes::npos ? "" : data.substr(at);
	}
	void take(unsigned char byte)
	{
		if (!telnet) {
			data += static_cast<char>(byte);
			return;
		}
		telnet_event ev;
		telnet_step(&t, byte, &ev);
		if (answers && ev.answer_len > 0)
			send_wire(bytes(reinterpret_cast<char *>(ev.answer), ev.answer_len));
		if (ev.kind == TELNET_DATA)
			data += static_cast<char>(ev.byte);
	}
	bool send_wire(const bytes &b) const
	{
		return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
	}
	// Sends data, 0xFF doubled where the server speaks telnet.
	bool send_data(const bytes &b) const
	{
		if (!telnet)
			return send_wire(b);
		bytes out;
		for (char c : b) {
			out += c;
			if (c == '\xff')
				out += c;
		}
		return send_wire(out);
	}
};

using behaviour = std::function<void(connection &)>;

// A server on 127.0.0.1 that plays behaviour on each connection, one at a
// time, until stopped. Every behaviour ends by itself within seconds.
struct scripted_server {
	int listener = -1;
	int port = -1;
	std::atomic<bool> stopping{false};
	std::atomic<int> accepted{0};
	std::vector<connection> seen; // read only after stop()
	std::thread thread;

	scripted_server(bool telnet, bool answers, behaviour play)
	{
		listener = listen_loopback(&port);
		if (listener < 0)
			return;
		thread = std::thread([this, telnet, answers, play] {
			while (!stopping) {
				struct pollfd p = {listener, POLLIN, 0};
				if (poll(&p, 1, 20) <= 0)
					continue;
				int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
				if (fd < 0)
					continue;
				accepted++;
				connection c{.fd = fd, .telnet = telnet, .answers = answers};
				unsigned char none[TELNET_OPEN_LEN];
				telnet_start(&c.t, TELNET_SERVER, "hostile", none);
				play(c);
				close(fd);
				c.fd = -1;
				seen.push_back(c);
			}
		});
	}
	std::string address(const char *kind) const
	{
		return std::string(kind) + ":127.0.0.1:" + std::to_string(port);
	}
	void stop()
	{
		stopping = true;
		if (thread.joinable())
			thread.join();
	}
	~scripted_server()
	{
		stop();
		if (listener >= 0)
			close(listener);
		// The tool leaves its lock files, as a station's few addresses
		// need; each test's server has an address of its own.
		unlink(("/run/lock/zeduvar-net.127.0.0.1:" + std::to_string(port)).c_str());
	}
};

// Answers every line with OK after delay_ms, until the tool closes.
behaviour answer_ok_after(int delay_ms)
{
	return [delay_ms](connection &c) {
		size_t lines = 0;
		while (!c.ended) {
			c.read_for(5000, "\n", lines);
			for (size_t now = std::count(c.data.begin(), c.data.end(), '\n');
			     lines < now; lines++) {
				usleep(static_cast<useconds_t>(delay_ms) * 1000);
				c.send_data("OK\r\n");
			}
		}
	};
}

const behaviour answer_ok = answer_ok_after(0);

program_result run_tool(const std::vector<std::string> &args,
			const std::vector<std::string> &env = {})
{
	std::vector<std::string> argv = {ZEDUVAR_BIN};
	argv.insert(argv.end(), args.begin(), args.end());
	program p = start_program(argv, env);
	return finish_program(p, upper_bound_s(70));
}

// A hostile server: what it does, and what every run against it must end
// with.
struct hostile_case {
	const char *name = "";
	const char *kind = "tcp"; // or "rfc2217"
	bool answers = true;      // answers the telnet negotiation
	behaviour play;
	std::vector<std::string> args; // the tool's, past -p
	int status = 1;
	double at_least_s = 0; // the run's own waits
	// Natively, with room for load, and well short of what the server
	// keeps up: a run that waited for the server to stop would pass it.
	double at_most_s = 6;
	std::string err = "ERROR\n"; // in its stderr
	bytes out;                   // its stdout, when not empty
	bytes wire;                  // in what the server read, when not empty
};

void PrintTo(const hostile_case &c, std::ostream *os)
{
	*os << c.name << " (" << c.kind << ")";
}

// Sends pattern for up to 20 s, or until the tool has gone.
behaviour flood(const bytes &pattern)
{
	return [pattern](connection &c) {
		bytes chunk;
		while (chunk.size() < 4096)
			chunk += pattern;
		double end = monotonic_seconds() + 20;
		while (monotonic_seconds() < end && c.send_wire(chunk))
			c.read_for(0);
	};
}

// Reads the command, then answers with bytes (as they go on the wire) and
// closes.
behaviour reply_then_close(const bytes &wire)
{
	return [wire](connection &c) {
		c.read_for(5000, "\r\n");
		c.send_wire(wire);
	};
}

// Reads the command, answers with reply as data, and reads on until the
// tool has gone.
behaviour reply(const bytes &reply_data)
{
	return [reply_data](connection &c) {
		c.read_for(5000, "\r\n");
		c.send_data(reply_data);
		c.read_for(5000, "\xff\xff\xff never");
	};
}

const bytes IAC_FLOOD = "\xff\xf1"           // NOP
			"\xff\xfb\x63"       // WILL an unknown option
			"\xff\xfa\x2c\x06" + // SB COM-PORT a notify that never ends
			bytes(200, 'x') +
			"\xff\xf0";

class Hostile : public testing::TestWithParam<hostile_case> {};

TEST_P(Hostile, EndsWithinItsCap)
{
	const hostile_case &c = GetParam();
	scripted_server server(std::string(c.kind) == "rfc2217", c.answers, c.play);
	ASSERT_GT(server.port, 0);
	std::vector<std::string> args = {"-p", server.address(c.kind)};
	args.insert(args.end(), c.args.begin(), c.args.end());
	program_result r = run_tool(args);
	EXPECT_EQ(r.status, c.status) << r.err;
	EXPECT_GE(r.seconds, c.at_least_s);
	EXPECT_LE(r.seconds, upper_bound_s(c.at_most_s, c.at_least_s));
	EXPECT_TRUE(contains(r.err, c.err)) << r.err;
	if (!c.out.empty()) {
		EXPECT_EQ(r.out, c.out);
	}
	server.stop();
	if (!c.wire.empty()) {
		ASSERT_FALSE(server.seen.empty());
		EXPECT_TRUE(contains(server.seen[0].wire, c.wire)) << server.seen[0].wire;
	}
}

INSTANTIATE_TEST_SUITE_P(
	Servers, Hostile,
	testing::Values(
		// A server that refuses the option still carries the command.
		hostile_case{.name = "RefusesTheOption",
			     .kind = "rfc2217",
			     .answers = false,
			     .play =
				     [](connection &c) {
					     c.send_wire("\377\376\054");
					     answer_ok(c);
				     },
			     .args = {"-r", "who", "x"},
			     .status = 0,
			     .err = "- refused by the server: going on as raw TCP\nOK\n"},
		// Nothing but the silence and the cap end these.
		hostile_case{.name = "NeverAnswersTheNegotiation",
			     .kind = "rfc2217",
			     .answers = false,
			     .play = [](connection &c) { c.read_for(20000, "\xff never"); },
			     .args = {"who", "x"},
			     .at_least_s = 1.0,
			     .err = "Can't set up RFC 2217 on rfc2217:127.0.0.1:"},
		hostile_case{.name = "FloodsIac",
			     .kind = "rfc2217",
			     .play = flood(IAC_FLOOD),
			     .args = {"who", "x"},
			     .at_least_s = 0.5},
		hostile_case{.name = "FloodsData",
			     .kind = "tcp",
			     .play = flood("\xff\x01"),
			     .args = {"--cap", "1", "who", "x"},
			     .at_least_s = 1.0},
		hostile_case{.name = "FloodsIacAndData",
			     .kind = "rfc2217",
			     .play = flood(IAC_FLOOD + "y"),
			     .args = {"--cap", "1", "who", "x"},
			     .at_least_s = 1.0},
		hostile_case{.name = "AcceptsAndNeverReads",
			     .kind = "tcp",
			     .play = [](connection &) { usleep(1500 * 1000); },
			     .args = {"other", bytes(999, 'a')},
			     .at_least_s = 0.5},
		hostile_case{.name = "AcceptsAndNeverReadsRfc2217",
			     .kind = "rfc2217",
			     .answers = false,
			     .play = [](connection &) { usleep(1500 * 1000); },
			     .args = {"other", bytes(999, '\xff')},
			     .at_least_s = 1.0},
		// A connection that closes mid-reply ends the run at once, long
		// before its silence would.
		hostile_case{.name = "ClosesMidReply",
			     .kind = "tcp",
			     .play = reply_then_close("OK\r"),
			     .args = {"--silence", "10", "who", "x"}},
		hostile_case{.name = "ClosesMidReplyRfc2217",
			     .kind = "rfc2217",
			     .play = reply_then_close("OK\r\xff\xfb"),
			     .args = {"--silence", "10", "who", "x"}},
		// The release rule holds: the release could not be sent.
		hostile_case{.name = "ClosesOnAKeyingCommand",
			     .kind = "tcp",
			     .play = reply_then_close(""),
			     .args = {"ptt", "on"},
			     .err = ": the command did not finish: ptt off not sent"},
		hostile_case{.name = "ClosesOnAKeyingCommandRfc2217",
			     .kind = "rfc2217",
			     .play = reply_then_close(""),
			     .args = {"ptt", "on"},
			     .err = ": the command did not finish: ptt off not sent"},
		// 0xFF is data both ways: doubled on an RFC 2217 connection, and
		// taken back to one before the scan and the trace.
		hostile_case{.name = "FfInsideTheReply",
			     .kind = "rfc2217",
			     .play = reply("A\377B\r\nOK\r\n"),
			     .args = {"-t", "other", "\377C"},
			     .status = 0,
			     .err = "",
			     .out = "A\377B\r\nOK\r\n",
			     .wire = "\377\377C\r\n"},
		hostile_case{.name = "FfInsideTheReplyRaw",
			     .kind = "tcp",
			     .play = reply("A\377B\r\nOK\r\n"),
			     .args = {"-t", "other", "\377C"},
			     .status = 0,
			     .err = "",
			     .out = "A\377B\r\nOK\r\n",
			     .wire = "\377C\r\n"}),
	[](const testing::TestParamInfo<hostile_case> &i) { return i.param.name; });

// A sequence plays over one connection.
TEST(NetPort, SequenceOverOneConnection)
{
	for (const char *kind : {"tcp", "rfc2217"}) {
		SCOPED_TRACE(kind);
		scripted_server server(std::string(kind) == "rfc2217", true, answer_ok);
		ASSERT_GT(server.port, 0);
		std::string file = "/tmp/zeduvar-net-seq-" + std::to_string(getpid());
		FILE *f = fopen(file.c_str(), "w");
		fputs("freq 14.2\nmode usb\nptt off\n", f);
		fclose(f);
		program_result r = run_tool({"-p", server.address(kind), "-f", file});
		unlink(file.c_str());
		EXPECT_EQ(r.status, 0) << r.err;
		server.stop();
		EXPECT_EQ(server.accepted, 1);
		ASSERT_EQ(server.seen.size(), 1U);
		EXPECT_EQ(server.seen[0].data,
			  "AL~RW_RXF14200000\r\nAL~RW_RFM00\r\nAL~RW_PTT00\r\n");
	}
}

// Two runs on one address take turns: the second waits for the first's
// sequence to end, then has its own connection; the lock file goes with
// the last.
TEST(NetPort, RunsOnOneAddressTakeTurns)
{
	scripted_server server(false, true, answer_ok);
	ASSERT_GT(server.port, 0);
	std::string address = server.address("tcp");
	std::string file = "/tmp/zeduvar-net-turns-" + std::to_string(getpid());
	FILE *f = fopen(file.c_str(), "w");
	fputs("freq 14.2\nwait 0.6\nmode usb\n", f);
	fclose(f);
	program first = start_program({ZEDUVAR_BIN, "-p", address, "-f", file});
	while (server.accepted == 0)
		usleep(10000);
	double start = monotonic_seconds();
	program_result second = run_tool({"-p", address, "-r", "who", "x"});
	program_result first_r = finish_program(first, upper_bound_s(10));
	unlink(file.c_str());
	EXPECT_EQ(first_r.status, 0) << first_r.err;
	EXPECT_EQ(second.status, 0) << second.err;
	EXPECT_GE(monotonic_seconds() - start, 0.4);
	server.stop();
	EXPECT_EQ(server.accepted, 2);
	ASSERT_EQ(server.seen.size(), 2U);
	EXPECT_EQ(server.seen[0].data, "AL~RW_RXF14200000\r\nAL~RW_RFM00\r\n");
	EXPECT_EQ(server.seen[1].data, "AL~WHO\r\n");
	EXPECT_NE(access(("/run/lock/zeduvar-net." + address.substr(4)).c_str(), F_OK), 0);
}

// A link slower than the silence: an answer 0.8 s late is missed by
// default, and taken with the silence set longer, by option or variable.
TEST(NetPort, SlowLinkSilence)
{
	scripted_server server(false, true, answer_ok_after(800));
	ASSERT_GT(server.port, 0);
	std::string address = server.address("tcp");
	program_result fast = run_tool({"-p", address, "who", "x"});
	EXPECT_EQ(fast.status, 1);
	program_result slow = run_tool({"-p", address, "--silence", "1.5", "who", "x"});
	EXPECT_EQ(slow.status, 0) << slow.err;
	program_result by_variable = run_tool({"-p", address, "who", "x"}, {"TARV_SILENCE=1.5"});
	EXPECT_EQ(by_variable.status, 0) << by_variable.err;
	program_result wrong = run_tool({"-p", address, "--cap", "61", "who", "x"});
	EXPECT_EQ(wrong.status, 10);
	EXPECT_TRUE(contains(wrong.err, ": --cap 61: not a number of seconds from 1 to 60\n"))
		<< wrong.err;
}

// Opens that fail: each says why, with status 10; a run that finds the
// address held by another waits 2 s for it and says who holds it.
TEST(NetPort, OpensThatFail)
{
	int port = free_tcp_port();
	ASSERT_GT(port, 0);
	std::string p = std::to_string(port);
	struct {
		std::string text, words;
	} const cases[] = {
		{"tcp:127.0.0.1:" + p, "Connection refused"},
		{"rfc2217:[::1]:" + p, "- "},
		{"tcp:127.0.0.1", "not an address: HOST:PORT wanted"},
		{"tcp:::1:" + p, "not an address: HOST:PORT wanted"},
		{"rfc2217:nohost.invalid:" + p, "- "},
		{"./tcp:127.0.0.1:" + p, "No such file or directory"},
	};
	for (const auto &c : cases) {
		program_result r = run_tool({"-p", c.text, "who", "x"});
		EXPECT_EQ(r.status, 10) << c.text;
		EXPECT_EQ(r.err.rfind("Can't open serial port " + c.text + " - ", 0), 0U) << r.err;
		EXPECT_TRUE(contains(r.err, c.words)) << r.err;
		EXPECT_LE(r.seconds, upper_bound_s(3));
	}
	scripted_server server(false, true, answer_ok);
	std::string lock = "/run/lock/zeduvar-net.127.0.0.1:" + std::to_string(server.port);
	int fd = open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
		GTEST_SKIP() << "no lock file can be made in /run/lock";
	ASSERT_EQ(flock(fd, LOCK_EX), 0);
	program_result held = run_tool({"-p", server.address("tcp"), "who", "x"});
	EXPECT_EQ(held.status, 10);
	EXPECT_GE(held.seconds, 2.0);
	EXPECT_TRUE(contains(held.err, "Device or resource busy\nheld by ")) << held.err;
	close(fd);
	program_result freed = run_tool({"-p", server.address("tcp"), "who", "x"});
	EXPECT_EQ(freed.status, 0) << freed.err;
	unlink(lock.c_str());
}

// The modem lines as RFC 2217 commands, logged by the simulator's own
// server as it was asked; hupcl said to mean nothing there. Raw TCP
// carries no modem lines, and says so.
TEST(NetPort, ModemLinesAsComPortCommands)
{
	program sim =
		start_program({ZEDUVAR_SIM_BIN, "--baud", "0", "--tcp", "127.0.0.1:0", "--rfc2217",
			       "--", ZEDUVAR_BIN, "-l", "-dtr,-rts,hupcl", "-r", "freq", "14.2"});
	program_result r = finish_program(sim, upper_bound_s(20));
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(contains(r.err, "rfc2217 control dtr off")) << r.err;
	EXPECT_TRUE(contains(r.err, "rfc2217 control rts off")) << r.err;
	EXPECT_TRUE(contains(r.err, "rfc2217 speed 9600")) << r.err;
	EXPECT_TRUE(contains(r.err, "rfc2217 purge receive")) << r.err;
	EXPECT_TRUE(contains(r.err, "has no hang-up on close: hupcl ignored\n")) << r.err;
	EXPECT_TRUE(contains(r.err, "OK\n")) << r.err;

	sim = start_program({ZEDUVAR_SIM_BIN, "--baud", "0", "--tcp", "127.0.0.1:0", "--",
			     ZEDUVAR_BIN, "-l", "rts", "freq", "14.2"});
	r = finish_program(sim, upper_bound_s(20));
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(contains(r.err, "Can't set modem lines on tcp:127.0.0.1:")) << r.err;
}

// zeduvar-share holds a network port as the tool does and gives its
// clients a pty that only its owner may open: a socket's mode would let
// in everyone.
TEST(NetPort, ShareOnAnRfc2217Port)
{
	program sim = start_program(
		{ZEDUVAR_SIM_BIN, "--baud", "0", "--tcp", "127.0.0.1:0", "--rfc2217"});
	std::string address = read_line(sim);
	ASSERT_FALSE(address.empty());
	std::string link = "/tmp/zeduvar-net-share-" + std::to_string(getpid());
	program share = start_program(
		{ZEDUVAR_SHARE_BIN, "-p", "rfc2217:" + address, "--pty", link + ",release"});
	std::string told = read_until(share.out, "port rfc2217:" + address, upper_bound_s(10));
	ASSERT_TRUE(contains(told, "port rfc2217:" + address)) << told;
	struct stat st;
	ASSERT_EQ(stat(link.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600U);
	program_result r = run_tool({"-p", link, "-r", "freq", "14.2"});
	EXPECT_EQ(r.status, 0) << r.err;
	kill(share.pid, SIGTERM);
	program_result shared = finish_program(share, upper_bound_s(10));
	EXPECT_EQ(shared.status, 0) << shared.err;
	kill(sim.pid, SIGTERM);
	program_result log = finish_program(sim, 10);
	EXPECT_TRUE(contains(log.err, "rfc2217 speed 9600")) << log.err;
	EXPECT_TRUE(contains(log.err, "-> AL~RW_RXF14200000\\r\\n")) << log.err;
}

// Debian's ser2net in front of the simulator's pty, as a station runs it:
// a raw accepter and a telnet(rfc2217) one. The connector sets the pty to
// 19200; only the RFC 2217 run sets it to 9600.
TEST(NetPort, ThroughSer2net)
{
	if (!on_path("ser2net")) {
		if (getenv("ZEDUVAR_REQUIRE_PARTS"))
			FAIL() << "missing: ser2net";
		GTEST_SKIP() << "missing: ser2net";
	}
	for (const char *kind : {"tcp", "rfc2217"}) {
		SCOPED_TRACE(kind);
		bool rfc2217 = std::string(kind) == "rfc2217";
		program sim = start_program({ZEDUVAR_SIM_BIN, "--baud", "0"});
		std::string pty = read_line(sim);
		ASSERT_EQ(pty.rfind("/dev/pts/", 0), 0U) << pty;
		int port = free_tcp_port();
		ASSERT_GT(port, 0);
		std::string pid_file = "/tmp/zeduvar-net-s2n-" + std::to_string(getpid()) + ".pid";
		std::string accepter = std::string(rfc2217 ? "telnet(rfc2217)," : "") +
				       "tcp,127.0.0.1," + std::to_string(port);
		program server =
			start_program({"/usr/bin/env", "ser2net", "-n", "-d", "-P", pid_file, "-Y",
				       "connection: &rig", "-Y", "  accepter: " + accepter, "-Y",
				       "  connector: serialdev," + pty + ",19200n81,local"});
		int probe = connect_to(port, upper_bound_s(5));
		ASSERT_GE(probe, 0);
		close(probe);
		std::string address = std::string(kind) + ":127.0.0.1:" + std::to_string(port);
		auto run = [&](const std::vector<std::string> &args) {
			std::vector<std::string> all = {"-p", address};
			all.insert(all.end(), args.begin(), args.end());
			return run_tool(all);
		};
		program_result who = run({"-t", "who", "x"});
		EXPECT_EQ(who.status, 0) << who.err;
		EXPECT_EQ(who.out, "ZEDUVAR-SIM 1.0\r\nOK\r\n");
		EXPECT_EQ(who.err, "");
		program_result freq = run({"-r", "-l", "dtr,rts", "freq", "7.074"});
		EXPECT_EQ(freq.status, 0) << freq.err;
		EXPECT_EQ(freq.err, rfc2217 ? "OK\n"
					    : "Can't set modem lines on " + address +
						      " - Operation not supported\nOK\n");
		// Unknown to the transceiver: its silence ends the run.
		program_result silent = run({"--silence", "0.3", "other", "AL~NOTHING"});
		EXPECT_EQ(silent.status, 1);
		EXPECT_EQ(silent.err, "ERROR\n");
		EXPECT_GE(silent.seconds, 0.3);
		// A sequence, with the pty's speed looked at in its pause, while
		// ser2net holds the pty: it puts the speed back once the client
		// has gone.
		std::string file = "/tmp/zeduvar-net-s2n-seq-" + std::to_string(getpid());
		FILE *f = fopen(file.c_str(), "w");
		fputs("mode lsb\nwait 1\npower qrp\n", f);
		fclose(f);
		program seq = start_program({ZEDUVAR_BIN, "-p", address, "-f", file});
		std::string seen = read_err_until(sim, "-> AL~RW_RFM01", 5);
		EXPECT_TRUE(contains(seen, "-> AL~RW_RFM01")) << seen;
		int fd = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
		struct termios tio = {};
		EXPECT_EQ(tcgetattr(fd, &tio), 0);
		close(fd);
		EXPECT_EQ(cfgetospeed(&tio), rfc2217 ? B9600 : B19200);
		program_result seq_r = finish_program(seq, upper_bound_s(10));
		unlink(file.c_str());
		EXPECT_EQ(seq_r.status, 0) << seq_r.err;

		kill(server.pid, SIGTERM);
		finish_program(server, 10);
		unlink(pid_file.c_str());
		kill(sim.pid, SIGTERM);
		program_result log = finish_program(sim, 10);
		EXPECT_TRUE(contains(seen, "-> AL~RW_RXF7074000\\r\\n")) << seen;
		EXPECT_TRUE(contains(log.err, "-> AL~RW_PWR02\\r\\n")) << log.err;
		EXPECT_TRUE(contains(log.err, "state: freq 7.074000 MHz (7074000 Hz), mode lsb"))
			<< log.err;
	}
}

} // namespace
