// SPDX-License-Identifier: MIT
// Ports held by other programs: UUCP lock files, their names and PIDs, and
// Debian's ser2net holding a port for a connected client.
#include "serial/lockfile.h"
#include "spawn.h"
#include "tool_case.h"

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(LockName, Rows)
{
	const struct {
		const char *path, *name;
	} rows[] = {
		{"/dev/ttyUSB0", "ttyUSB0"},
		{"/dev/pts/3", "pts_3"},
		{"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0",
		 "serial_by-id_usb-FTDI_FT232R-if00-port0"},
		{"/tmp/rig port", "_tmp_rig port"},
		{"ttyS0", "ttyS0"},
		{"/devx/ttyS0", "_devx_ttyS0"},
	};
	for (const auto &row : rows) {
		char name[64];
		ASSERT_EQ(lock_name(row.path, name, sizeof name), 0) << row.path;
		EXPECT_STREQ(name, row.name);
	}
	char small[7];
	EXPECT_EQ(lock_name("/dev/ttyUSB0", small, sizeof small), -1) << "no room for the NUL";
	EXPECT_EQ(lock_name("/dev/ttyUSB", small, sizeof small), 0);
}

TEST(LockPid, Rows)
{
	int binary = 4321;
	const struct {
		std::string text;
		pid_t pid;
	} rows[] = {
		{"      4321\n", 4321}, // the HDB form, "%10d\n"
		{"4321\n", 4321},
		{"4321", 4321},
		{"  4321  \n", 4321},
		{std::string(reinterpret_cast<const char *>(&binary), sizeof binary), 4321},
		{"12\n\n", 12},
		{"", -1},
		{"\n", -1},
		{"pid 4321\n", -1},
		{"4321 zeduvar\n", -1},
		{"-4321\n", -1},
		{"99999999999\n", -1},
	};
	for (const auto &row : rows)
		EXPECT_EQ(lock_pid(row.text.data(), row.text.size()), row.pid) << row.text;
}

const std::string BUSY = "Can't open serial port {port} - Device or resource busy\n";
const std::string BUSY_LINK = "Can't open serial port /tmp/zeduvar port " +
			      std::to_string(getpid()) + " - Device or resource busy\n";

// A live holder takes the same 2 s wait as a held flock; a dead one is
// ignored and left where it is. Named after the path given or the device
// it leads to.
// clang-format off
INSTANTIATE_TEST_SUITE_P(LockFiles, Tool, testing::Values(
	tool_case{.name = "LiveAscii", .run = {.args = {"ptt", "on"}, .lock_for = "{port}",
		  .lock_text = "{live}\n"}, .status = 10, .wire = "", .err = BUSY,
		  .line = line_state::untouched, .min_s = 2, .max_s = 3.5},
	tool_case{.name = "LiveHdb", .run = {.args = {"ptt", "on"}, .lock_for = "{port}",
		  .lock_text = "     {live}\n"}, .status = 10, .wire = "", .err = BUSY,
		  .line = line_state::untouched, .min_s = 2, .max_s = 3.5},
	tool_case{.name = "LiveBinary", .run = {.args = {"ptt", "on"}, .lock_for = "{port}",
		  .lock_binary = true}, .status = 10, .wire = "", .err = BUSY,
		  .line = line_state::untouched, .min_s = 2, .max_s = 3.5},
	tool_case{.name = "GoneProcess", .run = {.args = {"ptt", "on"}, .script = reply(OK),
		  .lock_for = "{port}", .lock_text = "{gone}\n"}, .status = 0, .wire = "AL~RW_PTT01\r\n"},
	tool_case{.name = "Unreadable", .run = {.args = {"ptt", "on"}, .script = reply(OK),
		  .lock_for = "{port}", .lock_text = "held by me\n"}, .status = 0,
		  .wire = "AL~RW_PTT01\r\n"},
	tool_case{.name = "ReleasedInTime", .run = {.args = {"ptt", "on"}, .script = reply(OK),
		  .lock_ms = 800, .lock_for = "{port}", .lock_text = "{live}\n"}, .status = 0,
		  .wire = "AL~RW_PTT01\r\n", .min_s = 0.8, .max_s = 3},
	tool_case{.name = "NamedAfterPathGiven", .run = {.args = {"-p", "{link}", "ptt", "on"},
		  .lock_for = "{link}", .lock_text = "{live}\n"}, .status = 10, .wire = "",
		  .err = BUSY_LINK, .line = line_state::untouched, .min_s = 2, .max_s = 3.5},
	tool_case{.name = "NamedAfterDevice", .run = {.args = {"-p", "{link}", "ptt", "on"},
		  .lock_for = "{port}", .lock_text = "{live}\n"}, .status = 10, .wire = "",
		  .err = BUSY_LINK, .line = line_state::untouched, .min_s = 2, .max_s = 3.5},
	tool_case{.name = "InSequence", .run = {.args = {"-f", "-"}, .lock_for = "{port}",
		  .lock_text = "{live}\n", .input = "ptt on\n"}, .status = 10, .wire = "",
		  .err = BUSY, .line = line_state::untouched, .min_s = 2, .max_s = 3.5}),
	name_of);
// clang-format on

TEST(LockFiles, GoneHolderIsNeverRemoved)
{
	tool_result r = run_tool({.args = {"ptt", "on"},
				  .script = reply(OK),
				  .lock_for = "{port}",
				  .lock_text = "{gone}\n"});
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(r.lock_left);
}

int free_tcp_port()
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
	    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
		return -1;
	close(fd);
	return ntohs(a.sin_port);
}

int connect_to(int port, double timeout_s)
{
	double until = monotonic_seconds() + timeout_s;
	while (monotonic_seconds() < until) {
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(static_cast<uint16_t>(port));
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
			return fd;
		close(fd);
		usleep(20000);
	}
	return -1;
}

std::string read_for(int fd, const std::string &until, double timeout_s)
{
	std::string got;
	double end = monotonic_seconds() + timeout_s;
	while (got.find(until) == std::string::npos && monotonic_seconds() < end) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 50) <= 0)
			continue;
		char buf[256];
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			break;
		got.append(buf, static_cast<size_t>(n));
	}
	return got;
}

// Debian's ser2net takes no lock of its own (its gensio is built without
// UUCP locking), so a station's unit writes one with ser2net's PID, as
// examples/ser2net-lock.conf does. A direct run then keeps off the line
// while a client is connected, and the client's exchange is untouched.
TEST(Ser2net, DirectRunKeepsOffWhileClientConnected)
{
	std::string missing;
	for (const char *part : {"ser2net"})
		if (!on_path(part))
			missing += std::string(" ") + part;
	if (access("/run/lock", W_OK) != 0)
		missing += " a writable /run/lock";
	if (!missing.empty()) {
		if (getenv("ZEDUVAR_REQUIRE_PARTS"))
			FAIL() << "missing:" << missing;
		GTEST_SKIP() << "missing:" << missing;
	}
	program sim = start_program({ZEDUVAR_SIM_BIN});
	std::string dev = read_line(sim);
	ASSERT_EQ(dev.rfind("/dev/pts/", 0), 0u) << dev;
	int port = free_tcp_port();
	ASSERT_GT(port, 0);
	program server =
		start_program({"/usr/bin/env", "ser2net", "-n", "-d", "-Y", "connection: &rig",
			       "-Y", "  accepter: tcp,127.0.0.1," + std::to_string(port), "-Y",
			       "  connector: serialdev," + dev + ",9600n81,local"});
	char name[64];
	ASSERT_EQ(lock_name(dev.c_str(), name, sizeof name), 0);
	std::string lock = std::string("/run/lock/LCK..") + name;
	{
		std::ofstream f(lock);
		char pid[16];
		snprintf(pid, sizeof pid, "%10d\n", server.pid);
		f << pid;
	}
	int client = connect_to(port, 10);
	ASSERT_GE(client, 0);

	program direct = start_program({ZEDUVAR_BIN, "-p", dev, "freq", "7.1"});
	usleep(300000);
	const std::string command = "AL~RW_RXF14200000\r\n";
	ASSERT_EQ(write(client, command.data(), command.size()),
		  static_cast<ssize_t>(command.size()));
	EXPECT_EQ(read_for(client, "\r\n", 5), "OK\r\n");
	program_result r = finish_program(direct, 10);
	EXPECT_EQ(r.status, 10);
	EXPECT_EQ(r.err, "Can't open serial port " + dev + " - Device or resource busy\n");
	EXPECT_GE(r.seconds, 2);
	close(client);

	// Once ser2net is gone its lock names a dead process: ignored, kept.
	kill(server.pid, SIGTERM);
	finish_program(server, 10);
	r = run_program({ZEDUVAR_BIN, "-p", dev, "freq", "7.1"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(access(lock.c_str(), F_OK), 0);
	unlink(lock.c_str());

	kill(sim.pid, SIGTERM);
	std::string log = finish_program(sim, 10).err;
	EXPECT_NE(log.find("-> " + std::string("AL~RW_RXF14200000\\r\\n")), std::string::npos)
		<< log;
	size_t direct_lines = 0;
	for (size_t at = 0; (at = log.find("AL~RW_RXF7100000", at)) != std::string::npos; at++)
		direct_lines++;
	EXPECT_EQ(direct_lines, 1u) << "only the run after ser2net ended reached the radio\n"
				    << log;
}

} // namespace
