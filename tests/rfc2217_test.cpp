// SPDX-License-Identifier: MIT
// RFC 2217 on real connections: the simulator's --rfc2217 and Debian's
// ser2net with a telnet(rfc2217) accepter in front of the simulator's pty,
// each driven with the same client bytes, the telnet code's own, as the
// tool sends them; 0xFF in the data both ways; and a hostile client that
// neither stalls nor grows the simulator.
#include "core/telnet.h"
#include "net.h"
#include "sim_log.h"
#include "spawn.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

using bytes = std::string;

bytes command(uint8_t code, uint32_t value)
{
	unsigned char out[TELNET_COMMAND_MAX];
	return bytes(reinterpret_cast<char *>(out), telnet_com_command(code, value, out));
}

// A client of an RFC 2217 server, through the telnet code.
struct rfc2217_client {
	int fd = -1;
	telnet_state t;
	bytes data;                    // the data read so far
	std::vector<std::string> said; // the server's COM-PORT commands, as a log says them
	bytes signature;

	// Connects and sends the client's offers.
	bool open(int port)
	{
		fd = connect_to(port, upper_bound_s(5));
		unsigned char offers[TELNET_OPEN_LEN];
		size_t n = telnet_start(&t, TELNET_CLIENT, "zeduvar-test", offers);
		return fd >= 0 && send(bytes(reinterpret_cast<char *>(offers), n));
	}
	bool send(const bytes &b) const
	{
		return write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
	}
	// Sends data as the client writes it.
	bool send_data(const bytes &b) const
	{
		bytes wire(2 * b.size(), '\0');
		size_t n = telnet_escape(t, reinterpret_cast<const unsigned char *>(b.data()),
					 b.size(), reinterpret_cast<unsigned char *>(wire.data()));
		return send(wire.substr(0, n));
	}
	// Reads until the data holds text, waiting at most timeout_s, and
	// answers as the telnet code says. Returns whether it came.
	bool read_until(const bytes &text, double timeout_s = 5)
	{
		double end = monotonic_seconds() + upper_bound_s(timeout_s);
		while (data.find(text) == bytes::npos && monotonic_seconds() < end) {
			struct pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, 50) <= 0)
				continue;
			unsigned char buf[4096];
			ssize_t n = read(fd, buf, sizeof buf);
			if (n <= 0)
				return false;
			for (ssize_t i = 0; i < n; i++)
				take(buf[i]);
		}
		return data.find(text) != bytes::npos;
	}
	void take(unsigned char byte)
	{
		telnet_event ev;
		telnet_step(&t, byte, &ev);
		if (ev.kind == TELNET_DATA)
			data += static_cast<char>(ev.byte);
		if (ev.kind == TELNET_COM_COMMAND) {
			char text[64];
			said.emplace_back(text,
					  telnet_describe(ev.command, ev.value, text, sizeof text));
			if (ev.command == TELNET_SIGNATURE + TELNET_SERVER_CODE)
				signature.assign(reinterpret_cast<const char *>(ev.text),
						 ev.text_len);
		}
		if (ev.answer_len > 0)
			send(bytes(reinterpret_cast<char *>(ev.answer), ev.answer_len));
	}
	bool said_all(const std::vector<std::string> &want) const
	{
		for (const std::string &w : want)
			if (std::find(said.begin(), said.end(), w) == said.end())
				return false;
		return true;
	}
	~rfc2217_client()
	{
		if (fd >= 0)
			close(fd);
	}
};

// The simulator as an RFC 2217 server, standing, with args.
struct rfc2217_sim {
	program sim;
	int port = -1;
	explicit rfc2217_sim(std::vector<std::string> args = {})
	{
		std::vector<std::string> argv = {ZEDUVAR_SIM_BIN, "--baud",      "0",
						 "--tcp",         "127.0.0.1:0", "--rfc2217"};
		argv.insert(argv.end(), args.begin(), args.end());
		sim = start_program(argv);
		std::string address = read_line(sim);
		size_t colon = address.rfind(':');
		if (colon != std::string::npos)
			port = atoi(address.c_str() + colon + 1);
	}
	// Ends it; returns its log.
	std::string stop()
	{
		kill(sim.pid, SIGTERM);
		program_result r = finish_program(sim, 10);
		EXPECT_EQ(r.status, 0);
		return r.err;
	}
};

const std::vector<std::string> SIM_LOG_OF_SETUP = {
	"rfc2217 speed 9600",
	"rfc2217 size 8",
	"rfc2217 parity none",
	"rfc2217 stop 1",
	"rfc2217 control no flow control",
	"rfc2217 control dtr off",
	"rfc2217 control rts on",
	"rfc2217 purge receive",
	"rfc2217 signature",
	"-> AL~WHO\\r\\n",
	"<- ZEDUVAR-SIM 1.0\\r\\nOK\\r\\n",
};

// The tool's whole set-up, a modem-line item each way, the discard and a
// question for the signature, answered in order with the values set, and
// logged as the client asked for them.
TEST(Rfc2217, SimAnswersAndLogs)
{
	rfc2217_sim s;
	ASSERT_GT(s.port, 0);
	rfc2217_client c;
	ASSERT_TRUE(c.open(s.port));
	unsigned char setup[TELNET_SETUP_LEN];
	ASSERT_TRUE(c.send(bytes(reinterpret_cast<char *>(setup), telnet_line_setup(setup)) +
			   command(TELNET_SET_CONTROL, TELNET_DTR_OFF) +
			   command(TELNET_SET_CONTROL, TELNET_RTS_ON) +
			   command(TELNET_PURGE_DATA, TELNET_PURGE_RECEIVE) +
			   command(TELNET_SIGNATURE, 0)));
	ASSERT_TRUE(c.send_data("AL~WHO\r\n"));
	EXPECT_TRUE(c.read_until("OK\r\n")) << c.data;
	EXPECT_EQ(c.data, "ZEDUVAR-SIM 1.0\r\nOK\r\n");
	EXPECT_EQ(telnet_com_state(c.t), TELNET_COM_ON);
	EXPECT_EQ(c.said,
		  (std::vector<std::string>{"speed 9600", "size 8", "parity none", "stop 1",
					    "control no flow control", "control dtr off",
					    "control rts on", "purge receive", "signature"}));
	EXPECT_EQ(c.signature, "ZEDUVAR-SIM 1.0");
	close(c.fd);
	c.fd = -1;
	std::vector<std::string> lines = log_lines(s.stop());
	ASSERT_FALSE(lines.empty());
	lines.pop_back(); // the final state
	EXPECT_EQ(lines, SIM_LOG_OF_SETUP);
}

// 0xFF crosses doubled both ways and is one byte on the line: the
// simulator's log and its echo show it once.
TEST(Rfc2217, IacInDataBothWays)
{
	rfc2217_sim s({"--echo"});
	rfc2217_client c;
	ASSERT_TRUE(c.open(s.port));
	ASSERT_TRUE(c.send_data("A\xff\xff"
				"B\r\n"));
	EXPECT_TRUE(c.read_until("\r\n"));
	EXPECT_EQ(c.data, "A\xff\xff"
			  "B\r\n");
	close(c.fd);
	c.fd = -1;
	std::vector<std::string> lines = log_lines(s.stop());
	ASSERT_GE(lines.size(), 2U);
	EXPECT_EQ(lines[0], "-> A\\xFF\\xFFB\\r\\n");
	EXPECT_EQ(lines[1], "<- A\\xFF\\xFFB\\r\\n");
}

// A client that floods offers of options and sends a subnegotiation of a
// megabyte: each offer is refused once, the subnegotiation is swallowed
// whole and never taken for a line, and the next command is answered on
// the same connection; the simulator's memory stays as it was.
TEST(Rfc2217, HostileClientNeitherStallsNorGrows)
{
	rfc2217_sim s;
	rfc2217_client c;
	ASSERT_TRUE(c.open(s.port));
	ASSERT_TRUE(c.send_data("AL~WHO\r\n"));
	ASSERT_TRUE(c.read_until("OK\r\n"));
	std::string rss_before = read_file("/proc/" + std::to_string(s.sim.pid) + "/statm");
	bytes offers;
	for (int i = 0; i < 3000; i++)
		offers += bytes{static_cast<char>(TELNET_IAC), static_cast<char>(TELNET_WILL),
				static_cast<char>(24 + i % 8)};
	ASSERT_TRUE(c.send(offers));
	bytes endless = bytes{static_cast<char>(TELNET_IAC), static_cast<char>(TELNET_SB),
			      static_cast<char>(TELNET_COM_PORT), TELNET_SIGNATURE} +
			std::string(1 << 20, 'x') + "AL~RW_PTT01\r\n";
	ASSERT_TRUE(c.send(endless));
	ASSERT_TRUE(c.send(bytes{static_cast<char>(TELNET_IAC), static_cast<char>(TELNET_SE)}));
	c.data.clear();
	ASSERT_TRUE(c.send_data("AL~RW_RXF7100000\r\n"));
	EXPECT_TRUE(c.read_until("OK\r\n", 10)) << c.data;
	std::string rss_after = read_file("/proc/" + std::to_string(s.sim.pid) + "/statm");
	// statm's second field: resident pages.
	long before = atol(rss_before.substr(rss_before.find(' ') + 1).c_str());
	long after = atol(rss_after.substr(rss_after.find(' ') + 1).c_str());
	EXPECT_LE(after, before + 64) << rss_before << " then " << rss_after;
	close(c.fd);
	c.fd = -1;
	std::vector<std::string> lines = log_lines(s.stop());
	ASSERT_EQ(lines.size(), 5U) << testing::PrintToString(lines);
	EXPECT_EQ(lines[2], "-> AL~RW_RXF7100000\\r\\n");
	EXPECT_NE(lines[4].find("freq 7.100000 MHz"), std::string::npos) << lines[4];
	EXPECT_NE(lines[4].find("ptt off"), std::string::npos) << lines[4];
}

// The same client bytes to ser2net's telnet(rfc2217) accepter in front of
// the simulator's pty, and to the simulator's own --rfc2217: both agree to
// COM-PORT-OPTION and answer with the values set, ser2net sets the speed on
// the pty, and the command is answered through both. Skipped, naming what is
// missing, where ser2net is not installed; failed instead where the parts
// are required (ZEDUVAR_REQUIRE_PARTS).
TEST(Rfc2217, Ser2netAndSimAcceptTheSameClient)
{
	if (!on_path("ser2net")) {
		if (getenv("ZEDUVAR_REQUIRE_PARTS"))
			FAIL() << "missing: ser2net";
		GTEST_SKIP() << "missing: ser2net";
	}
	const bytes settings = command(TELNET_SET_BAUDRATE, 19200) +
			       command(TELNET_SET_DATASIZE, 7) +
			       command(TELNET_SET_PARITY, TELNET_PARITY_EVEN) +
			       command(TELNET_PURGE_DATA, TELNET_PURGE_RECEIVE);
	const std::vector<std::string> answered = {"speed 19200", "size 7", "parity even",
						   "purge receive"};

	program pty_sim = start_program({ZEDUVAR_SIM_BIN, "--baud", "0"});
	std::string pty = read_line(pty_sim);
	ASSERT_EQ(pty.rfind("/dev/pts/", 0), 0U) << pty;
	int port = free_tcp_port();
	ASSERT_GT(port, 0);
	std::string pid_file = "/tmp/zeduvar-rfc2217-" + std::to_string(getpid()) + ".pid";
	program server = start_program(
		{"/usr/bin/env", "ser2net", "-n", "-d", "-P", pid_file, "-Y", "connection: &rig",
		 "-Y", "  accepter: telnet(rfc2217),tcp,127.0.0.1," + std::to_string(port), "-Y",
		 "  connector: serialdev," + pty + ",9600n81,local"});
	{
		rfc2217_client c;
		ASSERT_TRUE(c.open(port));
		ASSERT_TRUE(c.send(settings));
		ASSERT_TRUE(c.send_data("AL~WHO\r\n"));
		EXPECT_TRUE(c.read_until("OK\r\n")) << c.data;
		EXPECT_EQ(c.data, "ZEDUVAR-SIM 1.0\r\nOK\r\n");
		EXPECT_EQ(telnet_com_state(c.t), TELNET_COM_ON);
		// Its answers may come after the data: the settings go to the
		// device first.
		double end = monotonic_seconds() + upper_bound_s(5);
		while (!c.said_all(answered) && monotonic_seconds() < end)
			c.read_until("never", 0.1);
		EXPECT_TRUE(c.said_all(answered)) << testing::PrintToString(c.said);
		int fd = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
		struct termios tio = {};
		ASSERT_EQ(tcgetattr(fd, &tio), 0);
		close(fd);
		// A pty keeps the speed it is given; Linux holds its size at 8
		// bits without parity, whatever is set.
		EXPECT_EQ(cfgetospeed(&tio), B19200);
	}
	kill(server.pid, SIGTERM);
	finish_program(server, 10);
	unlink(pid_file.c_str());
	kill(pty_sim.pid, SIGTERM);
	finish_program(pty_sim, 10);

	rfc2217_sim s;
	rfc2217_client c;
	ASSERT_TRUE(c.open(s.port));
	ASSERT_TRUE(c.send(settings));
	ASSERT_TRUE(c.send_data("AL~WHO\r\n"));
	EXPECT_TRUE(c.read_until("OK\r\n")) << c.data;
	EXPECT_EQ(c.data, "ZEDUVAR-SIM 1.0\r\nOK\r\n");
	EXPECT_EQ(telnet_com_state(c.t), TELNET_COM_ON);
	EXPECT_EQ(c.said, answered);
	close(c.fd);
	c.fd = -1;
	s.stop();
}

} // namespace
