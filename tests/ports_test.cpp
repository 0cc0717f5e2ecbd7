// SPDX-License-Identifier: MIT
// zeduvar --ports: the list on a machine made of sysfs's shapes in a folder
// of the test's own, with real ptys as its devices and real holders on
// them (zeduvar-share, flock(1), a lock file of a live process); then the
// tool itself on this machine, where ptys are not listed and nothing is
// opened, and in a mount namespace whose /sys/class/tty is empty.
#include "front/ports.h"
#include "pty_pair.h"
#include "serial/aliases.h"
#include "serial/lockfile.h"
#include "serial/ports.h"
#include "spawn.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

const std::string TOOL = ZEDUVAR_BIN;
const std::string SHARE = ZEDUVAR_SHARE_BIN;
const char HEADER[] = "PORT\tDEVICE\tDRIVER\tHELD BY\tOTHER NAMES\n";

// What the listing handed over, one port.
struct listed {
	std::string name, driver;
	std::vector<std::string> aliases, clients;
	port_hold held;
	pid_t holder;
	std::string program;
};

std::vector<std::string> unpack(const char *list, size_t count)
{
	std::vector<std::string> names;
	for (size_t i = 0; i < count; i++, list += strlen(list) + 1)
		names.emplace_back(list);
	return names;
}

void gather(const serial_port &p, void *context)
{
	static_cast<std::vector<listed> *>(context)->push_back(
		{p.name, p.driver, unpack(p.aliases, p.alias_count),
		 unpack(p.clients, p.client_count), p.held, p.holder, p.program});
}

void sh(const std::string &command)
{
	ASSERT_EQ(system(command.c_str()), 0) << command;
}

void put(const std::string &path, const std::string &text)
{
	std::ofstream(path) << text;
}

void link_to(const std::string &target, const std::string &path)
{
	ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

// The numbers of the device at path, as sysfs's "dev" has them.
std::string numbers(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return "";
	return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// Waits until the lister sees port name held; false after 5 s.
// Waits until port name is held, by a program of that name when one is
// given: flock(1) takes the lock before it becomes the program it runs.
bool held_soon(const std::string &name, const std::string &program = "")
{
	for (double end = monotonic_seconds() + upper_bound_s(5); monotonic_seconds() < end;) {
		std::vector<listed> ports;
		list_serial_ports(gather, &ports);
		for (const listed &p : ports)
			if (p.name == name && p.held != HELD_NOT &&
			    (program.empty() || p.program == program))
				return true;
		usleep(10000);
	}
	return false;
}

// What print_ports writes on stdout, and its status.
std::string printed(int *status)
{
	char path[] = "/tmp/zeduvar-ports-out.XXXXXX";
	int fd = mkstemp(path);
	fflush(stdout);
	int saved = dup(1);
	dup2(fd, 1);
	*status = print_ports();
	fflush(stdout);
	dup2(saved, 1);
	close(saved);
	close(fd);
	std::string text = read_file(path);
	unlink(path);
	return text;
}

// A machine in a folder: /sys/class/tty and the devices behind it as
// Linux 6.x lays them out, /dev with each tty's node as a link to a pty
// of the test's, and udev's alias folders.
class Machine : public testing::Test {
protected:
	std::string dir, class_dir, dev_dir, by_id, by_path, nowhere;
	pty_pair usb, uart, board, spare, placeholder; // ttyUSB0, ttyS0, ttyS10, ttyS2, ttyS1
	program share, flocker, sleeper;
	std::string lock_file;

	void SetUp() override
	{
		char scratch[] = "/tmp/zeduvar-ports-test.XXXXXX";
		ASSERT_NE(mkdtemp(scratch), nullptr);
		dir = scratch;
		for (pty_pair *p : {&usb, &uart, &board, &spare, &placeholder})
			ASSERT_TRUE(open_pty_pair(*p));
		sh("mkdir -p " + dir + "/class " + dir + "/dev " + dir + "/by-id " + dir +
		   "/by-path " + dir + "/drivers/ftdi_sio " + dir + "/drivers/serial " + dir +
		   "/drivers/serial8250 " + dir + "/drivers/port " + dir + "/drivers/ctrl " + dir +
		   "/bus/usb-serial " + dir + "/bus/serial-base " + dir + "/bus/pnp");
		// A USB adapter: the tty under the driver's port device.
		tty("usb/ttyUSB0", "ttyUSB0", usb, "", "usb", "ftdi_sio", "usb-serial");
		// A UART on the board, with the serial core's port and ctrl
		// between it and its driver.
		tty("pnp/00:00/00:00:0/00:00:0.0/ttyS0", "ttyS0", uart, "4",
		    "pnp/00:00/00:00:0/00:00:0.0", "port", "serial-base");
		bind("pnp/00:00/00:00:0", "ctrl", "serial-base");
		bind("pnp/00:00", "serial", "pnp");
		// Placeholders of the 8250 driver beside one that answered, named
		// so that only an order by number puts ttyS2 before ttyS10.
		tty("platform/serial8250/ttyS1", "ttyS1", placeholder, "0", "platform/serial8250",
		    "serial8250", "");
		tty("platform/serial8250/ttyS10", "ttyS10", board, "4", "", "", "");
		tty("platform/serial8250/ttyS2", "ttyS2", spare, "4", "", "", "");
		// A tty with no device behind it, as ptmx and the consoles are.
		sh("mkdir -p " + dir + "/devices/virtual/ptmx && ln -s ../devices/virtual/ptmx " +
		   dir + "/class/ptmx");
		put(dir + "/devices/virtual/ptmx/dev", "5:2\n");

		link_to(usb.path, dir + "/by-id/usb-FTDI_FT232R_USB_UART_A10KZP4B-if00-port0");
		link_to(usb.path, dir + "/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");
		link_to(usb.path, dir + "/dev/rig");
		link_to("/proc/self/fd/0", dir + "/dev/stdin");
		// The seams keep the pointers.
		class_dir = dir + "/class", dev_dir = dir + "/dev";
		by_id = dir + "/by-id", by_path = dir + "/by-path";
		set_port_dirs(class_dir.c_str(), dev_dir.c_str());
		set_alias_dirs(by_id.c_str(), by_path.c_str(), dev_dir.c_str());
	}

	void TearDown() override
	{
		for (program *p : {&share, &flocker, &sleeper})
			if (p->pid > 0) {
				kill(p->pid, SIGTERM);
				finish_program(*p);
			}
		if (!lock_file.empty())
			unlink(lock_file.c_str());
		set_port_dirs("/sys/class/tty", "/dev");
		set_alias_dirs("/dev/serial/by-id", "/dev/serial/by-path", "/dev");
		for (pty_pair *p : {&usb, &uart, &board, &spare, &placeholder})
			close_pty_pair(*p);
		sh("rm -rf '" + dir + "'");
	}

	// A tty at devices/at named name, on pty p, of the given type ("" for
	// none); its device is devices/device (at's parent when ""), bound to
	// driver on bus.
	void tty(const std::string &at, const std::string &name, const pty_pair &p,
		 const std::string &type, const std::string &device, const std::string &driver,
		 const std::string &bus)
	{
		std::string path = dir + "/devices/" + at;
		sh("mkdir -p '" + path + "'");
		put(path + "/dev", numbers(p.path) + "\n");
		if (!type.empty())
			put(path + "/type", type + "\n");
		std::string parent = device.empty() ? at.substr(0, at.rfind('/')) : device;
		link_to(dir + "/devices/" + parent, path + "/device");
		if (!driver.empty())
			bind(parent, driver, bus);
		link_to("../devices/" + at, dir + "/class/" + name);
		link_to(p.path, dir + "/dev/" + name);
	}

	void bind(const std::string &device, const std::string &driver, const std::string &bus)
	{
		std::string path = dir + "/devices/" + device;
		link_to(dir + "/drivers/" + driver, path + "/driver");
		if (!bus.empty())
			link_to(dir + "/bus/" + bus, path + "/subsystem");
	}

	std::vector<listed> list()
	{
		std::vector<listed> ports;
		int count = list_serial_ports(gather, &ports);
		EXPECT_EQ(count, static_cast<int>(ports.size()));
		return ports;
	}
};

TEST_F(Machine, EveryPortByItsNamesAndDriver)
{
	std::vector<listed> ports = list();
	ASSERT_EQ(ports.size(), 4u);
	const char *names[] = {"ttyS0", "ttyS2", "ttyS10", "ttyUSB0"};
	const char *drivers[] = {"serial", "serial8250", "serial8250", "ftdi_sio"};
	for (size_t i = 0; i < ports.size(); i++) {
		SCOPED_TRACE(names[i]);
		EXPECT_EQ(ports[i].name, names[i]);
		EXPECT_EQ(ports[i].driver, drivers[i]);
		EXPECT_EQ(ports[i].held, HELD_NOT);
		EXPECT_EQ(ports[i].clients.size(), 0u);
	}
	EXPECT_EQ(ports[3].aliases,
		  (std::vector<std::string>{
			  dir + "/by-id/usb-FTDI_FT232R_USB_UART_A10KZP4B-if00-port0",
			  dir + "/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", dir + "/dev/rig"}));
	// The nodes here are links to the ptys, but a port's own node is no
	// other name of it.
	EXPECT_EQ(ports[0].aliases, std::vector<std::string>{});
}

// Thousands of ttys with no device behind them, as the virtual terminals
// and the old BSD ptys are, crowd no port out of the list.
TEST_F(Machine, EveryPortAmongThousandsOfTerminals)
{
	for (int i = 0; i < 4000; i++) {
		std::string name = "tty" + std::to_string(i);
		link_to("../devices/virtual/tty/" + name, class_dir + "/" + name);
	}
	std::vector<listed> ports = list();
	ASSERT_EQ(ports.size(), 4u);
	EXPECT_EQ(ports[3].name, "ttyUSB0");
}

TEST_F(Machine, NoneWithoutTtys)
{
	sh("rm -rf " + dir + "/class/*");
	EXPECT_EQ(list().size(), 0u);
	nowhere = dir + "/nowhere";
	set_port_dirs(nowhere.c_str(), dev_dir.c_str());
	EXPECT_EQ(list_serial_ports(gather, nullptr), -1);
}

// The holders, each as it holds a port: zeduvar-share by its lock files and
// flock, with the links of its ptys; flock(1) by its flock alone; a
// terminal program by its lock file alone.
TEST_F(Machine, WhoHoldsEachPort)
{
	if (access("/usr/bin/flock", X_OK) != 0)
		GTEST_SKIP() << "flock(1) is not installed";
	share = start_program({SHARE, "-p", usb.path, "--pty", dir + "/logger",
			       "--pty=" + dir + "/scripts,release", "--pty", dir + "/gone"});
	for (int i = 0; i < 4; i++)
		ASSERT_NE(read_line(share), "") << "zeduvar-share did not start";
	// A client link that is no longer there is none of its ptys.
	unlink((dir + "/gone").c_str());
	// Without a fork, the flock's holder is the sleep it becomes.
	flocker = start_program({"/usr/bin/flock", "--no-fork", uart.path, "sleep", "30"});
	sleeper = start_program({"/bin/sleep", "30"});
	lock_file = "/run/lock/LCK.." + board.path.substr(5);
	std::replace(lock_file.begin() + 10, lock_file.end(), '/', '_');
	char pid[16];
	snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(sleeper.pid));
	put(lock_file, pid);
	ASSERT_TRUE(held_soon("ttyS0", "sleep")) << "flock(1) never held it";

	std::vector<listed> ports = list();
	ASSERT_EQ(ports.size(), 4u);
	EXPECT_EQ(ports[0].held, HELD_FLOCK);
	EXPECT_EQ(ports[0].holder, flocker.pid);
	EXPECT_EQ(ports[0].program, "sleep");
	EXPECT_EQ(ports[1].held, HELD_NOT);
	EXPECT_EQ(ports[2].held, HELD_LOCK_FILE);
	EXPECT_EQ(ports[2].holder, sleeper.pid);
	EXPECT_EQ(ports[2].program, "sleep");
	EXPECT_EQ(ports[3].held, HELD_LOCK_FILE);
	EXPECT_EQ(ports[3].holder, share.pid);
	if (under_emulator())
		return; // the holder's name is the emulator's
	EXPECT_EQ(ports[3].program, "zeduvar-share");
	EXPECT_EQ(ports[3].clients, (std::vector<std::string>{dir + "/logger", dir + "/scripts"}));

	// As the tool prints them.
	int status = -1;
	std::string d = dir + "/dev/";
	std::string usb_names = dir + "/by-id/usb-FTDI_FT232R_USB_UART_A10KZP4B-if00-port0";
	EXPECT_EQ(printed(&status),
		  HEADER + d + "ttyS0\t" + d + "ttyS0\tserial\tsleep (pid " +
			  std::to_string(flocker.pid) + ", flock)\t-\n" + d + "ttyS2\t" + d +
			  "ttyS2\tserial8250\t-\t-\n" + d + "ttyS10\t" + d +
			  "ttyS10\tserial8250\tsleep (pid " + std::to_string(sleeper.pid) +
			  ", lock file)\t-\n" + usb_names + "\t" + d +
			  "ttyUSB0\tftdi_sio\tzeduvar-share (pid " + std::to_string(share.pid) +
			  ", lock file) for " + dir + "/logger " + dir + "/scripts\t" + dir +
			  "/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0 " + d + "rig\n");
	EXPECT_EQ(status, 0);
}

// Names that anyone who can make a link chooses are escaped, so that no
// blank, tab or newline in one splits the fields or the lists.
TEST_F(Machine, NamesEscaped)
{
	unlink((dir + "/dev/rig").c_str());
	link_to(usb.path, dir + "/dev/r i\tg\n");
	int status = -1;
	std::string out = printed(&status);
	EXPECT_NE(out.find(" " + dir + "/dev/r\\x20i\\x09g\\n\n"), std::string::npos) << out;
}

// A list that stdout did not take is no list: a script that got part of it
// must not take it for all the ports. SIGPIPE is ignored, as the tool's
// main ignores it.
TEST_F(Machine, ListNotTakenFails)
{
	int gone[2];
	ASSERT_EQ(pipe(gone), 0);
	close(gone[0]);
	const struct {
		const char *stdout_is;
		int fd;
	} cases[] = {{"/dev/full", open("/dev/full", O_WRONLY | O_CLOEXEC)},
		     {"a pipe whose reader has gone", gone[1]}};
	void (*was)(int) = signal(SIGPIPE, SIG_IGN);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.stdout_is);
		ASSERT_GE(c.fd, 0);
		fflush(stdout);
		int saved = dup(1);
		dup2(c.fd, 1);
		testing::internal::CaptureStderr();
		int status = print_ports();
		std::string err = testing::internal::GetCapturedStderr();
		clearerr(stdout);
		dup2(saved, 1);
		close(saved);
		close(c.fd);
		EXPECT_EQ(status, 1);
		EXPECT_EQ(err.rfind("Can't write the list of serial ports - ", 0), 0u) << err;
	}
	signal(SIGPIPE, was);
}

// The tool on this machine: a header line, then five fields a line. A pty
// held by a zeduvar-share meanwhile is no serial port, and is not listed;
// nothing is opened but with O_PATH (or as a folder) under /dev.
TEST(Ports, ThisMachineWithoutPtysOrOpens)
{
	pty_pair p;
	ASSERT_TRUE(open_pty_pair(p));
	char scratch[] = "/tmp/zeduvar-ports-test.XXXXXX";
	ASSERT_NE(mkdtemp(scratch), nullptr);
	std::string link = std::string(scratch) + "/scripts";
	program share = start_program({SHARE, "-p", p.path, "--pty", link});
	for (int i = 0; i < 2; i++)
		EXPECT_NE(read_line(share), "") << "zeduvar-share did not start";
	program_result r = run_program({TOOL, "--ports"});
	kill(share.pid, SIGTERM);
	finish_program(share);
	rmdir(scratch);
	close_pty_pair(p);
	EXPECT_EQ(r.status, 0);
	ASSERT_EQ(r.out.rfind(HEADER, 0), 0u) << r.out;
	std::istringstream in(r.out.substr(sizeof HEADER - 1));
	int lines = 0;
	for (std::string line; std::getline(in, line); lines++) {
		EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 4) << line;
		EXPECT_EQ(line.find("/dev/pts/"), std::string::npos) << line;
		EXPECT_EQ(line.find("/dev/ptmx"), std::string::npos) << line;
		EXPECT_EQ(line.find(link), std::string::npos) << line;
	}
	EXPECT_EQ(r.err, lines == 0 ? "No serial port found\n" : "");

	const char *strace = "/usr/bin/strace";
	if (access(strace, X_OK) != 0 || under_emulator())
		return;
	char log[] = "/tmp/zeduvar-ports-strace.XXXXXX";
	int fd = mkstemp(log);
	ASSERT_GE(fd, 0);
	close(fd);
	r = run_program({strace, "-o", log, "-e", "trace=open,openat,openat2", TOOL, "--ports"});
	EXPECT_EQ(r.status, 0);
	std::istringstream traced(read_file(log));
	unlink(log);
	int opens = 0;
	for (std::string line; std::getline(traced, line);) {
		if (line.find("\"/dev/") == std::string::npos)
			continue;
		opens++;
		EXPECT_TRUE(line.find("O_PATH") != std::string::npos ||
			    line.find("O_DIRECTORY") != std::string::npos)
			<< line;
	}
	EXPECT_GT(opens, 0) << "strace saw nothing of /dev";
}

// With no serial port at all the header comes alone, and stderr says so.
TEST(Ports, NoneOnAMachineWithoutTtys)
{
	if (geteuid() != 0 || !on_path("unshare"))
		GTEST_SKIP() << "needs root and unshare(1) to hide /sys/class/tty";
	program_result r =
		run_program({"/bin/sh", "-c",
			     "exec unshare --mount --propagation private sh -c "
			     "'mount -t tmpfs none /sys/class/tty && exec \"$0\" --ports' \"$0\"",
			     TOOL});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, HEADER);
	EXPECT_EQ(r.err, "No serial port found\n");
}

} // namespace
