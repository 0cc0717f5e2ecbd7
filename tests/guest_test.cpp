// SPDX-License-Identifier: MIT
// The tool on Linux's own serial drivers: a small guest under QEMU runs one
// table of cases on an FTDI USB adapter (ftdi_sio), a 16550 (8250) and a
// CDC-ACM line (cdc_acm), each wired to a simulator on this host, and on a
// 16550 whose carrier is down; then the cases that need a driver's own
// ways (a closing wait, the lines an open raises), zeduvar-share holding
// the adapter for its clients, and Debian's ser2net sharing the adapter
// with the tool and serving it to the tool over TCP and RFC 2217. The guest
// reports; the checks are here.
#include "common/wirelog.h"
#include "spawn.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

const std::string SIM = ZEDUVAR_SIM_BIN;
const std::string TOOL = ZEDUVAR_BIN;
const std::string SHARE = ZEDUVAR_SHARE_BIN;
const std::string PROBE = LINE_PROBE_BIN;
const std::string GUEST_DIR = GUEST_SOURCE_DIR;

using fields = std::map<std::string, std::string>;

struct guest_run {
	std::string missing;         // parts this machine lacks, when not empty
	std::string missing_ser2net; // likewise for the ser2net cases
	std::string missing_picocom; // and for Debian's picocom (under strace) on a --tty
	std::string console;
	std::vector<std::string> ser2net_log;    // its lines, as the guest saw them
	std::map<std::string, fields> reports;   // by label
	std::map<std::string, std::string> wire; // each line's simulator log
	std::string trace;                       // QEMU's trace of the chips
	double seconds = 0;
};

guest_run guest;

std::string kernel_dir()
{
	if (const char *dir = getenv("ZEDUVAR_GUEST_KERNEL"))
		return dir;
	const char *home = getenv("HOME");
	return std::string(home ? home : "/root") + "/.cache/zeduvar/guest";
}

// "@@ LABEL key=value ..." lines, and "@@ LABEL key="TEXT"" alone on its
// line for a text, as escape_bytes writes it; the console's CR LF ends
// each, and the lines of a label add up to its report.
void parse_reports(const std::string &console)
{
	std::istringstream in(console);
	for (std::string line; std::getline(in, line);) {
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		size_t at = line.find("@@ ");
		if (line.rfind("## ser2net: ", 0) == 0)
			guest.ser2net_log.push_back(line.substr(12));
		if (at == std::string::npos)
			continue;
		std::string rest = line.substr(at + 3);
		size_t blank = rest.find(' ');
		fields &f = guest.reports[rest.substr(0, blank)];
		rest = blank == std::string::npos ? "" : rest.substr(blank + 1);
		size_t quote = rest.find("=\"");
		if (quote < rest.find(' ') && rest.size() >= quote + 3 && rest.back() == '"') {
			f[rest.substr(0, quote)] = rest.substr(quote + 2, rest.size() - quote - 3);
			continue;
		}
		std::istringstream words(rest);
		for (std::string word; words >> word;) {
			size_t eq = word.find('=');
			f[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
		}
	}
}

// Bytes as a report's text has them.
std::string escaped(const std::string &bytes)
{
	std::string e(4 * bytes.size() + 1, '\0');
	e.resize(escape_bytes(bytes.data(), bytes.size(), e.data(), e.size()));
	return e;
}

// A simulator on a free loopback port, its address read from its first line.
program start_sim(std::string *port)
{
	program p = start_program({SIM, "--tcp", "127.0.0.1:0"});
	std::string address = read_line(p);
	*port = address.substr(address.rfind(':') + 1);
	return p;
}

void boot_guest()
{
	std::string kernel = kernel_dir();
	for (const char *part : {"qemu-system-x86_64", "busybox", "cpio", "socat"})
		if (!on_path(part))
			guest.missing += std::string(" ") + part;
	if (access((kernel + "/vmlinux").c_str(), R_OK) != 0)
		guest.missing += " a kernel in " + kernel + " (tests/guest/fetch_kernel.sh)";
	if (!guest.missing.empty())
		return;
	// Debian's ser2net as this host has it, where it has it.
	std::string ser2net = run_program({"/bin/sh", "-c", "command -v ser2net"}).out;
	if (!ser2net.empty() && ser2net.back() == '\n')
		ser2net.pop_back();
	if (ser2net.empty())
		guest.missing_ser2net = " ser2net";
	std::vector<std::string> picocom;
	for (const char *part : {"picocom", "strace"}) {
		std::string path =
			run_program({"/bin/sh", "-c", std::string("command -v ") + part}).out;
		if (path.empty())
			guest.missing_picocom += std::string(" ") + part;
		else
			picocom.push_back(path.substr(0, path.size() - 1));
	}

	char scratch[] = "/tmp/zeduvar-guest-XXXXXX";
	ASSERT_NE(mkdtemp(scratch), nullptr);
	std::string dir = scratch;
	std::vector<std::string> image = {"/bin/bash", GUEST_DIR + "/image.sh", dir + "/guest.cpio",
					  kernel, GUEST_DIR + "/init.sh"};
	image.insert(image.end(), {TOOL, SHARE, PROBE, GUEST_DIR + "/cuse.sh"});
	if (guest.missing_picocom.empty())
		image.insert(image.end(), picocom.begin(), picocom.end());
	if (guest.missing_ser2net.empty()) {
		image.push_back(ser2net);
		image.push_back(GUEST_DIR + "/ser2net.sh");
	}
	// Seconds natively; minutes on a loaded machine, where the 30 s that
	// finish_program allows by default ended it, and the guest with it.
	program maker = start_program(image);
	ASSERT_EQ(finish_program(maker, 300).status, 0);

	const char *names[] = {"usb", "uart", "acm", "dcd"};
	std::map<std::string, program> sims;
	std::map<std::string, std::string> ports;
	for (const char *name : names)
		sims[name] = start_sim(&ports[name]);
	// The carrier comes from a host pty: QEMU reads its modem lines, which a
	// pty does not have, as all down.
	program relay = start_program({"/usr/bin/env", "socat", "PTY,rawer,link=" + dir + "/dcd",
				       "TCP:127.0.0.1:" + ports["dcd"]});
	for (int i = 0; i < 500 && access((dir + "/dcd").c_str(), F_OK) != 0; i++)
		usleep(10000);

	auto socket = [&](const std::string &name) {
		return "socket,id=" + name + ",host=127.0.0.1,port=" + ports[name];
	};
	// no_timer_check: on a loaded host the emulated CPU can miss the ticks
	// the kernel counts at boot to check its timer, which it then takes
	// for broken, and panics.
	std::vector<std::string> qemu = {
		"/usr/bin/env", "qemu-system-x86_64", "-nodefaults", "-nographic", "-machine",
		"q35", "-accel", "tcg", "-m", "256", "-no-reboot", "-kernel", kernel + "/vmlinux",
		"-initrd", dir + "/guest.cpio", "-append",
		"console=ttyS0 quiet panic=-1 no_timer_check",
		// The console first, as the guest's ttyS0: no serial device of this
		// host is touched.
		"-serial", "stdio", "-device", "qemu-xhci,id=xhci,addr=04", "-chardev",
		socket("usb"), "-device", "usb-serial,bus=xhci.0,chardev=usb", "-chardev",
		socket("uart"), "-device", "isa-serial,index=1,chardev=uart", "-chardev",
		socket("acm"), "-chardev", "serial,id=dcd,path=" + dir + "/dcd", "-device",
		"pci-serial-2x,addr=05,chardev1=acm,chardev2=dcd", "-trace",
		"usb_serial_handle_control", "-trace", "serial_write", "-D", dir + "/trace"};
	double start = monotonic_seconds();
	program vm = start_program(qemu);
	program_result booted = finish_program(vm, 480);
	guest.seconds = monotonic_seconds() - start;
	guest.console = booted.out + booted.err;
	parse_reports(booted.out);
	guest.trace = read_file(dir + "/trace");

	kill(relay.pid, SIGTERM);
	finish_program(relay, 10);
	for (auto &[name, p] : sims) {
		kill(p.pid, SIGTERM);
		guest.wire[name] = finish_program(p, 10).err;
	}
	system(("rm -rf " + dir).c_str());
}

class Guest : public testing::Test {
protected:
	// Once for every suite here: one boot runs the whole table.
	static void SetUpTestSuite()
	{
		static bool booted = false;
		if (!booted)
			boot_guest();
		booted = true;
	}

	void SetUp() override
	{
		if (guest.missing.empty())
			return;
		if (getenv("ZEDUVAR_REQUIRE_PARTS"))
			FAIL() << "missing:" << guest.missing;
		GTEST_SKIP() << "missing:" << guest.missing;
	}

	// The report of one case; fails the test when the guest made none.
	static fields report(const std::string &label)
	{
		auto at = guest.reports.find(label);
		if (at == guest.reports.end()) {
			ADD_FAILURE() << "no report " << label << "; console:\n" << guest.console;
			return {};
		}
		return at->second;
	}
};

const char *const drivers[] = {"usb", "uart", "acm"};

// The lines a simulator received, in order, without time stamps.
std::vector<std::string> received(const std::string &log)
{
	std::vector<std::string> lines;
	std::istringstream in(log);
	for (std::string line; std::getline(in, line);) {
		size_t at = line.find(" -> ");
		if (at != std::string::npos)
			lines.push_back(line.substr(at + 4));
	}
	return lines;
}

TEST_F(Guest, FindsEveryLineAndFinishes)
{
	fields lines = report("lines");
	EXPECT_EQ(lines["usb"], "/dev/ttyUSB0");
	EXPECT_EQ(lines["uart"], "/dev/ttyS1");
	EXPECT_EQ(lines["acm"].rfind("/dev/ttyACM", 0), 0u) << lines["acm"];
	EXPECT_NE(lines["dcd"], "");
	EXPECT_EQ(guest.reports.count("done"), 1u) << guest.console;
	EXPECT_EQ(guest.reports.count("missing"), 0u) << guest.console;
	// Every run took its lock files away.
	EXPECT_EQ(report("end")["files"], "");
	std::cout << "guest ran " << guest.seconds << " s\n";
}

struct guest_case {
	const char *name;
	int status;
	std::string out, err; // "DEV" in err stands for the line's path, "PID" for the holder's
	long min_ms, max_ms;
};

const std::string BUSY = "Can't open serial port DEV - Device or resource busy\n";
const std::string HELD_BY_PROBE = "held by line_probe (pid PID)\n";

// Times are ranges: the guest's cases run under emulation, on a machine
// that may be busy.
// clang-format off
const guest_case cases[] = {
	{.name = "freq", .status = 0, .out = "", .err = "OK\n", .min_ms = 0, .max_ms = 3000},
	{.name = "default", .status = 0, .out = "", .err = "OK\n", .min_ms = 0, .max_ms = 3000},
	{.name = "silence", .status = 1, .out = "", .err = "ERROR\n", .min_ms = 500, .max_ms = 3000},
	{.name = "who", .status = 0, .out = "ZEDUVAR-SIM 1.0\r\nOK\r\n", .err = "", .min_ms = 0, .max_ms = 3000},
	{.name = "held", .status = 10, .out = "", .err = BUSY + HELD_BY_PROBE, .min_ms = 2000, .max_ms = 4900},
	{.name = "released", .status = 0, .out = "", .err = "", .min_ms = 300, .max_ms = 4000},
	{.name = "first", .status = 0, .out = "", .err = "", .min_ms = 0, .max_ms = 5000},
	{.name = "second", .status = 0, .out = "", .err = "", .min_ms = 0, .max_ms = 5000},
	{.name = "lines", .status = 0, .out = "", .err = "", .min_ms = 0, .max_ms = 3000},
	{.name = "keep", .status = 0, .out = "", .err = "", .min_ms = 0, .max_ms = 3000},
};
// clang-format on

std::string with_dev(std::string text, const std::string &dev, const std::string &pid = "")
{
	size_t at = text.find("DEV");
	if (at != std::string::npos)
		text.replace(at, 3, dev);
	at = text.find("PID");
	return at == std::string::npos ? text : text.replace(at, 3, pid);
}

TEST_F(Guest, TableOnEveryDriver)
{
	fields lines = report("lines");
	for (const char *driver : drivers) {
		for (const guest_case &c : cases) {
			std::string label = std::string(driver) + "." + c.name;
			SCOPED_TRACE(label);
			fields f = report(label);
			EXPECT_EQ(f["status"], std::to_string(c.status));
			EXPECT_EQ(f["out"], escaped(c.out));
			EXPECT_EQ(f["err"], escaped(with_dev(c.err, lines[driver],
							     report(std::string(driver) +
								    ".holder")["pid"])));
			long ms = atol(f["ms"].c_str());
			EXPECT_GE(ms, c.min_ms);
			EXPECT_LE(ms, c.max_ms);
		}
	}
}

TEST_F(Guest, EveryCommandOnTheWireOnce)
{
	const std::vector<std::string> expected = {"AL~RW_RXF14200000\\r\\n",
						   "AL~RW_RFM01\\r\\n",
						   "AL~XYZ\\r\\n",
						   "AL~WHO\\r\\n",
						   "AL~RW_RXF7100000\\r\\n",
						   "AL~RW_PWR01\\r\\n",
						   "AL~RW_PWR01\\r\\n",
						   "AL~RW_RFG01\\r\\n",
						   "AL~RW_RFG00\\r\\n"};
	for (const char *driver : {"acm"}) {
		SCOPED_TRACE(driver);
		EXPECT_EQ(received(guest.wire[driver]), expected);
	}
	const std::string last = "AL~RW_RXF14200000\\r\\n";
	// On the UART the holding run of the lost flock's case; the run it
	// refused and the one a lock file kept off sent nothing.
	std::vector<std::string> uart = expected;
	uart.push_back("AL~RW_RXF14200000\\r\\n");
	uart.push_back(last);
	EXPECT_EQ(received(guest.wire["uart"]), uart);
	// On the adapter zeduvar-share's client and the runs through its two
	// ptys, then ser2net's clients and the tool's sequences, in turn:
	// neither the direct runs nor the refused clients reached it.
	std::vector<std::string> usb = expected;
	for (int run = 0; run < 3; run++)
		usb.push_back("AL~WHO\\r\\n");
	if (guest.missing_ser2net.empty()) {
		for (int round = 0; round < 3; round++)
			for (const char *line :
			     {"AL~RW_PWR02\\r\\n", "AL~RW_RXF3600000\\r\\n", "AL~RW_PWR01\\r\\n"})
				usb.push_back(line);
		usb.push_back("AL~RW_PWR02\\r\\n");
		usb.push_back("AL~RW_RXF3800000\\r\\n");
		// The tool through ser2net, raw and over RFC 2217.
		usb.push_back("AL~RW_RXF7100000\\r\\n");
		usb.push_back("AL~RW_RXF14200000\\r\\n");
	}
	// The CUSE clients' and the pty's beside them, their keyings, and the
	// read beside a TIOCMIWAIT.
	for (const char *line :
	     {"AL~WHO\\r\\n", "AL~WHO\\r\\n", "AL~RW_PTT01\\r\\n", "AL~RW_PTT00\\r\\n",
	      "AL~RW_PTT01\\r\\n", "AL~RW_PTT00\\r\\n", "AL~WHO\\r\\n"})
		usb.push_back(line);
	// picocom --raise-rts: keyed, its line, released at its exit.
	if (guest.missing_picocom.empty())
		usb.insert(usb.end(), {"AL~RW_PTT01\\r\\n", "AL~WHO\\r\\n", "AL~RW_PTT00\\r\\n"});
	// Five runs of the tool through a --tty, five through the pty, five direct.
	usb.insert(usb.end(), 15, "AL~WHO\\r\\n");
	// The guardian's release, with --ptt rts.
	usb.push_back("AL~RW_PTT00\\r\\n");
	usb.push_back(last);
	EXPECT_EQ(received(guest.wire["usb"]), usb);
	EXPECT_EQ(received(guest.wire["dcd"]), std::vector<std::string>{"AL~RW_RXF14200000\\r\\n"});
}

TEST_F(Guest, SettingsFromFreshToAfterARun)
{
	for (const char *driver : drivers) {
		SCOPED_TRACE(driver);
		// What every driver starts with, and what would eat "OK\r\n".
		EXPECT_EQ(report(std::string(driver) + ".fresh")["flags"],
			  "icrnl,ixon,opost,icanon,echo,clocal,hupcl,-crtscts,-parenb,-cstopb,cs8");
		fields after = report(std::string(driver) + ".after");
		EXPECT_EQ(after["flags"], "-icrnl,-ixon,-opost,-icanon,-echo,clocal,hupcl,-crtscts,"
					  "-parenb,-cstopb,cs8");
		EXPECT_EQ(after["speed"], "9600");
		EXPECT_EQ(after["vmin"], "0");
		EXPECT_EQ(after["vtime"], "5");
	}
}

TEST_F(Guest, ModemLinesAsAsked)
{
	for (const char *driver : drivers) {
		SCOPED_TRACE(driver);
		// Read while the port was still open elsewhere, so that the close
		// did not drop them and the next open did not raise them.
		EXPECT_EQ(report(std::string(driver) + ".lines")["lines"].substr(0, 9),
			  "-dtr,-rts");
		EXPECT_EQ(report(std::string(driver) + ".kept")["flags"].find(",hupcl"),
			  std::string::npos);
	}
}

// FTDI's modem control request (0x4001) says in its value's high byte
// which lines change and in its low byte to what; DTR is bit 0, RTS bit 1.
int ftdi_lines(int lines, unsigned value)
{
	return static_cast<int>((static_cast<unsigned>(lines) & ~(value >> 8)) |
				(value & (value >> 8) & 3));
}

// What the emulated chips were last told of DTR and RTS, from QEMU's
// trace: the runs that end the guest raise both and keep them over the
// close, where a hang-up would drop them. A 16550 has them in bits 0 and 1
// of its MCR (register 4). The trace does not say which UART a write went
// to, but the console and the relay keep theirs open, so the last MCR
// write is the last run's.
TEST_F(Guest, ChipsKeepLinesOverTheClose)
{
	std::istringstream in(guest.trace);
	int ftdi = -1, uart = -1;
	for (std::string line; std::getline(in, line);) {
		unsigned request, value;
		size_t at = line.find("got control ");
		if (line.find("usb_serial_handle_control") != std::string::npos &&
		    at != std::string::npos &&
		    sscanf(line.c_str() + at, "got control 0x%x, value 0x%x", &request, &value) ==
			    2 &&
		    request == 0x4001) {
			ftdi = ftdi_lines(ftdi < 0 ? 0 : ftdi, value);
		}
		at = line.find("write addr 0x04 val ");
		if (line.find("serial_write") != std::string::npos && at != std::string::npos &&
		    sscanf(line.c_str() + at, "write addr 0x04 val 0x%x", &value) == 1)
			uart = static_cast<int>(value & 3);
	}
	EXPECT_EQ(ftdi, 3) << "DTR is bit 0, RTS bit 1";
	EXPECT_EQ(uart, 3) << "DTR is bit 0, RTS bit 1";
}

TEST_F(Guest, OpensWithoutCarrier)
{
	fields fresh = report("dcd.fresh");
	EXPECT_NE(fresh["flags"].find("-clocal"), std::string::npos) << fresh["flags"];
	EXPECT_EQ(fresh["lines"].substr(fresh["lines"].rfind(',') + 1), "-dcd");
	EXPECT_EQ(report("dcd.plain")["status"], "-1"); // killed: a plain open waits
	fields tool = report("dcd.freq");
	EXPECT_EQ(tool["status"], "0");
	EXPECT_EQ(tool["err"], escaped("OK\n"));
	EXPECT_LE(atol(tool["ms"].c_str()), 3000);
}

// cdc_acm cannot take back what it has handed to the USB stack, so the
// flush before the close leaves it, and with a far end that reads nothing
// the close would wait the driver's closing wait, 30 s. The run ends at
// its 0.5 s of silence all the same, and within its 10 s on a busy machine.
TEST_F(Guest, CloseDoesNotWaitForWhatAStalledLineHolds)
{
	fields stall = report("acm.stall");
	EXPECT_GT(atol(stall["taken"].c_str()), 0);
	EXPECT_GT(atol(stall["queued"].c_str()), 0) << "the far end still reads";
	EXPECT_GT(atol(stall["flushed"].c_str()), 0) << "the flush emptied the driver after all";
	fields run = report("acm.stalled");
	EXPECT_EQ(run["status"], "1");
	EXPECT_EQ(run["err"], escaped("ERROR\n"));
	EXPECT_GE(atol(run["ms"].c_str()), 500);
	EXPECT_LE(atol(run["ms"].c_str()), 10000);
}

// A run kept off dev for the 2 s, with the line that names the holder.
// Its end may come late on a busy machine, where the emulated one gets
// little time, but never past what the caps allow.
void expect_busy(fields f, const std::string &dev, const std::string &holder)
{
	EXPECT_EQ(f["status"], "10");
	EXPECT_EQ(f["err"], escaped(with_dev(BUSY, dev) + holder));
	EXPECT_GE(atol(f["ms"].c_str()), 2000);
	EXPECT_LE(atol(f["ms"].c_str()), 10000);
}

// Every open raises DTR and RTS while the speed is not 0. A run that
// another program keeps off the port must leave the lines as that program
// set them: an interface keyed by RTS would otherwise stay keyed.
TEST_F(Guest, RefusedRunLeavesTheLinesAsTheHolderSetThem)
{
	std::string uart = report("lines")["uart"];
	{
		SCOPED_TRACE("a holder with a lock file");
		fields owner = report("uart.owner");
		expect_busy(report("uart.refused"), uart,
			    "held by line_probe (pid " + owner["pid"] + ")\n");
		EXPECT_EQ(owner["lines"].substr(0, 9), "-dtr,-rts");
	}
	{
		SCOPED_TRACE("the flock lost to another run");
		// Stopped by SIGTERM once the second had ended.
		fields holding = report("uart.holding");
		EXPECT_EQ(holding["status"], "1");
		expect_busy(report("uart.lost"), uart,
			    "held by zeduvar (pid " + holding["pid"] + ")\n");
		EXPECT_EQ(report("uart.two")["lines"].substr(0, 9), "-dtr,-rts");
	}
}

// How long the lines stand raised between the open and "-l" taking effect,
// over 50 runs on each driver: figures for the manual page, printed, not
// judged; only that every run dropped them is.
TEST_F(Guest, LinesDroppedRightAfterTheOpen)
{
	for (const char *driver : drivers) {
		SCOPED_TRACE(driver);
		fields f = report(std::string(driver) + ".raised");
		EXPECT_EQ(f["count"], "50");
		std::cout << driver << ": DTR and RTS raised for " << f["median_us"]
			  << " us (median), " << f["max_us"] << " us at most, over " << f["count"]
			  << " runs\n";
	}
}

// Bytes from a report's text, as escape_bytes wrote them.
std::string unescaped(const std::string &text)
{
	std::string bytes;
	for (size_t i = 0; i < text.size(); i++) {
		if (text[i] != '\\' || i + 1 == text.size()) {
			bytes += text[i];
			continue;
		}
		char c = text[++i];
		if (c == 'x' && i + 2 < text.size()) {
			bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
			i += 2;
		} else {
			bytes += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
		}
	}
	return bytes;
}

// zeduvar --ports on the guest's lines, while a terminal program holds the
// UART with a lock file and its lines down: each line with its driver,
// the adapter by its rule's link, the UART by its holder; the 8250
// driver's placeholders, the gadget's tty and the ptys left out. The tool
// opened no tty and set no line, as the kprobes saw it, which did see the
// probe's open after it.
TEST_F(Guest, PortsListsEveryLineWithItsDriverAndOpensNone)
{
	fields lines = report("lines");
	fields list = report("ports.list");
	EXPECT_EQ(list["status"], "0");
	EXPECT_EQ(list["err"], "");
	std::cout << "zeduvar --ports took " << list["ms"] << " ms in the guest:\n"
		  << unescaped(list["out"]);
	std::istringstream in(unescaped(list["out"]));
	std::string header;
	std::getline(in, header);
	EXPECT_EQ(header, "PORT\tDEVICE\tDRIVER\tHELD BY\tOTHER NAMES");
	std::map<std::string, std::vector<std::string>> by_device;
	for (std::string line; std::getline(in, line);) {
		std::vector<std::string> f;
		std::istringstream cut(line);
		for (std::string field; std::getline(cut, field, '\t');)
			f.push_back(field);
		ASSERT_EQ(f.size(), 5u) << line;
		by_device[f[1]] = f;
	}
	const std::string owner = report("uart.ports-owner")["pid"];
	const std::vector<std::vector<std::string>> expected = {
		{"/dev/rig", lines["usb"], "ftdi_sio", "-", "-"},
		{lines["acm"], lines["acm"], "cdc_acm", "-", "-"},
		{lines["uart"], lines["uart"], "serial",
		 "line_probe (pid " + owner + ", lock file)", "-"},
		{lines["relay"], lines["relay"], "serial", "-", "-"},
		{lines["dcd"], lines["dcd"], "serial", "-", "-"},
		{"/dev/ttyS0", "/dev/ttyS0", "serial", "-", "-"},
	};
	for (const std::vector<std::string> &port : expected)
		EXPECT_EQ(by_device[port[1]], port);
	EXPECT_EQ(by_device.size(), expected.size());

	fields traced = report("ports.traced");
	EXPECT_EQ(traced["tool"], "0") << "the tool opened a tty or set its lines";
	EXPECT_NE(traced["probe"], "0") << "the kprobe on tty_open saw nothing";
	EXPECT_EQ(report("uart.ports-owner")["lines"].substr(0, 9), "-dtr,-rts");
}

// The speed request's (0x4003) value for 9600 baud on the emulated chip,
// an FT232B: its 3 MHz over 312.5, the 312 in the low bits and the half as
// 1 in bits 14 and 15.
const unsigned FTDI_9600 = 0x4138;

// Request by request from zeduvar-share's start, in told, a kernel trace
// of the adapter's requests: its open raises both lines, as every open does, -l drops
// them, and from then on nothing raises either; a speed is never the
// client's.
// The adapter's DTR and RTS after each request of told that sets them;
// a speed it was told must be 9600.
std::vector<int> lines_told(const std::string &told)
{
	std::vector<int> lines;
	std::istringstream in(told);
	for (std::string request; std::getline(in, request, ',');) {
		unsigned kind = 0, value = 0;
		EXPECT_EQ(sscanf(request.c_str(), "%x:%x", &kind, &value), 2) << request;
		if (kind == 0x4001)
			lines.push_back(ftdi_lines(lines.empty() ? 0 : lines.back(), value));
		if (kind == 0x4003) {
			EXPECT_EQ(value, FTDI_9600) << "a speed of the client's on the adapter";
		}
	}
	return lines;
}

void lines_stay_down(const std::string &told)
{
	SCOPED_TRACE("the adapter's requests: " + told);
	std::vector<int> lines = lines_told(told);
	auto down = std::find(lines.begin(), lines.end(), 0);
	ASSERT_NE(down, lines.end()) << "-l never dropped the lines";
	EXPECT_EQ(std::count(down, lines.end(), 0), lines.end() - down)
		<< "raised again after -l; DTR is bit 0, RTS bit 1";
}

// zeduvar-share on the adapter with "-l -dtr,-rts": a program that raises
// DTR and RTS and sets 4800 baud on its pty does it there alone, and runs
// through either pty get the radio's answer, while the adapter's driver is
// told no other lines and no other speed from zeduvar-share's start to its
// end. A SIGTERM ends it cleanly.
TEST_F(Guest, ShareKeepsTheAdaptersLinesWhateverAClientSets)
{
	const std::string who = "ZEDUVAR-SIM 1.0\r\nOK\r\n";
	fields logger = report("usb.logger");
	EXPECT_EQ(logger["speed"], "4800") << "the client's own speed, on its pty";
	EXPECT_EQ(logger["got"], escaped(who));
	std::cout << "the client's TIOCMBIS on its pty: " << logger["raise"] << "\n";
	fields shared = report("usb.shared");
	for (const std::string pty : {"scripts", "logger"}) {
		SCOPED_TRACE(pty);
		fields run = report("usb.via-" + pty);
		EXPECT_EQ(run["status"], "0");
		EXPECT_EQ(run["out"], escaped(who));
		EXPECT_EQ(run["err"], "");
		EXPECT_LE(atol(run["ms"].c_str()), 3000);
		// zeduvar-share's log has it as that client's.
		for (const char *logged :
		     {" -> AL~WHO\\r\\n\n", " <- ZEDUVAR-SIM 1.0\\r\\nOK\\r\\n\n"}) {
			EXPECT_NE(shared["err"].find(escaped("/run/zeduvar/" + pty + logged)),
				  std::string::npos)
				<< shared["err"];
		}
	}

	lines_stay_down(report("usb.told")["requests"]);
	fields watch = report("usb.share");
	EXPECT_EQ(watch["lines"].substr(0, 9), "-dtr,-rts");
	EXPECT_EQ(watch["speed"], "9600");

	EXPECT_EQ(shared["status"], "0");
	EXPECT_NE(shared["err"].find(escaped("zeduvar-share -- stopped by signal TERM\n")),
		  std::string::npos);
	EXPECT_EQ(shared["err"].find("Can't"), std::string::npos) << shared["err"];
	fields after = report("usb.share-after");
	EXPECT_EQ(after.count("links"), 1u);
	EXPECT_EQ(after["links"], "");
	EXPECT_EQ(after["files"], "");
}

// zeduvar-share gives two programs CUSE serial ports whose RTS is PTT,
// beside a pty. To a serial program's open its port is a tty with its
// own settings and lines, and answers only its lines; a raised RTS keys
// the radio, by "ptt on" at the simulator, a second program's keys
// nothing, a lowered one releases, and so does a keyed program's death.
// A non-blocking read is answered at once beside a TIOCMIWAIT.
TEST_F(Guest, TtyClientsKeyByRts)
{
	const std::string who = "ZEDUVAR-SIM 1.0\r\nOK\r\n";
	fields shared = report("tty.shared");
	const std::string shared_log = shared["err"];
	fields serial = report("tty.serial");
	EXPECT_EQ(serial["tty"], "1");
	EXPECT_EQ(serial["speed"], "4800");
	EXPECT_EQ(serial["flags"], "-icrnl,-ixon,-opost,-icanon,-echo,clocal,hupcl,-crtscts,"
				   "-parenb,-cstopb,cs8");
	EXPECT_EQ(serial["dtr_up"], "0");
	EXPECT_EQ(serial["lines"], "dtr,-rts,dcd") << "its own DTR, the far end's carrier";
	EXPECT_EQ(serial["dtr_down"], "0");
	EXPECT_EQ(serial["cts"], "1");
	EXPECT_EQ(serial["unknown"], "ENOTTY");
	EXPECT_EQ(serial["empty"], "EAGAIN");
	EXPECT_EQ(serial["got"], escaped(who)) << "its own answer alone";
	// Its RTS, raised and dropped as it opened, keyed nothing: the keyer's
	// is the first the log tells of, after the runs beside it.
	EXPECT_GT(shared_log.find("rts"), shared_log.find("/run/zeduvar/scripts <- "))
		<< shared_log;
	fields via = report("tty.via-pty");
	EXPECT_EQ(via["status"], "0");
	EXPECT_EQ(via["out"], escaped(who));
	fields node = report("tty.node");
	EXPECT_EQ(node["rig0"], node["port"]) << "the port's group and mode";
	// The radio's port, listed as held for the clients, the serial ports
	// among them.
	fields ports = report("tty.ports");
	EXPECT_EQ(ports["status"], "0");
	EXPECT_NE(ports["out"].find(escaped(" for /dev/rig0 /dev/rig1 /run/zeduvar/scripts\t")),
		  std::string::npos)
		<< ports["out"];
	for (const char *label : {"tty.keyer", "tty.second", "tty.killed"}) {
		EXPECT_EQ(report(label)["raised"], "0") << label;
	}
	EXPECT_EQ(report("tty.keyer")["lowered"], "0");
	// A signal ends a blocked read, and SIGKILL the reader at once; its
	// exclusive use goes with it (picocom opens the port after it).
	EXPECT_EQ(report("tty.blocked")["read"], "EINTR");
	const std::string state = report("tty.blocked-end")["state"];
	EXPECT_TRUE(state == "Z" || state == "gone") << state;
	// A non-blocking read takes what is there, whatever another thread of
	// its program waits for.
	fields beside = report("tty.beside");
	EXPECT_EQ(beside["read"], "0");
	EXPECT_EQ(beside["got"], escaped(who));

	EXPECT_EQ(shared["status"], "0");
	EXPECT_NE(shared["out"].find(escaped("tty /dev/rig0\ntty /dev/rig1\n")), std::string::npos)
		<< shared["out"];
	// The log names the client, the line and the cause, in this order.
	size_t at = 0;
	for (const char *logged :
	     {"/dev/rig0 -> AL~WHO\\r\\n\n", "/dev/rig0 <- ZEDUVAR-SIM 1.0\\r\\nOK\\r\\n\n",
	      "/dev/rig0 -- rts raised: ptt on\n", "/dev/rig0 -> AL~RW_PTT01\\r\\n\n",
	      "/dev/rig1 -- rts raised: keys nothing, the transmitter is another's\n",
	      "/dev/rig0 -- rts lowered: ptt off\n", "zeduvar-share -> AL~RW_PTT00\\r\\n\n",
	      "/dev/rig1 -- rts lowered\n", "/dev/rig0 -- rts raised: ptt on\n",
	      "/dev/rig0 -- closed with rts raised: ptt off\n",
	      "zeduvar-share -> AL~RW_PTT00\\r\\n\n",
	      "zeduvar-share -- stopped by signal TERM\n"}) {
		size_t found = shared["err"].find(escaped(logged), at);
		EXPECT_NE(found, std::string::npos) << logged << " after " << at << " in\n"
						    << shared["err"];
		at = found == std::string::npos ? at : found;
	}
	EXPECT_EQ(report("tty.after")["devices"], "0") << "the nodes go with zeduvar-share";
	lines_stay_down(report("tty.told")["requests"]);
	EXPECT_EQ(report("tty.share")["lines"].substr(0, 9), "-dtr,-rts");
	std::cout << "the CUSE cases took " << report("tty.took")["s"] << " s of the guest's\n";
	// The tool itself takes a --tty for a serial port: figures, under
	// emulation, not judged.
	for (const char *port : {"rig1", "scripts", "direct"}) {
		fields bench = report(std::string("tty.bench-") + port);
		EXPECT_EQ(bench["status"], "0") << port << ": " << bench["err"];
		std::cout << "five runs of zeduvar who, " << port << ": " << bench["ms"] << " ms\n";
	}
}

// Debian's picocom with --raise-rts on a --tty keys the radio, gets its
// answer and releases it at its exit; every ioctl it sends the port is
// answered. The ioctls are printed, for the manual page.
TEST_F(Guest, PicocomKeysByRts)
{
	if (!guest.missing_picocom.empty()) {
		if (getenv("ZEDUVAR_REQUIRE_PARTS"))
			FAIL() << "missing:" << guest.missing_picocom;
		GTEST_SKIP() << "missing:" << guest.missing_picocom;
	}
	fields f = report("tty.picocom");
	std::string out;
	for (size_t i = 0; i < f["out"].size(); i++)
		out += f["out"].compare(i, 2, "\\n") == 0 ? (i++, '\n') : f["out"][i];
	EXPECT_NE(out.find("ZEDUVAR-SIM 1.0"), std::string::npos) << out;
	// strace's lines: the port's descriptor from its open, then its ioctls.
	std::string fd;
	std::set<std::string> asked, failed;
	std::istringstream in(out);
	for (std::string line; std::getline(in, line);) {
		if (line.find("openat(") != std::string::npos &&
		    line.find("/dev/rig0") != std::string::npos)
			fd = line.substr(line.rfind("= ") + 2);
		size_t at = line.find("ioctl(" + fd + ", ");
		if (fd.empty() || at == std::string::npos)
			continue;
		std::string name = line.substr(at + 8 + fd.size());
		asked.insert(name.substr(0, name.find_first_of(",)")));
		if (line.find("= -1 ") != std::string::npos)
			failed.insert(line);
	}
	EXPECT_FALSE(fd.empty()) << out;
	EXPECT_TRUE(failed.empty()) << *failed.begin();
	std::cout << "picocom asked its port:";
	for (const std::string &name : asked)
		std::cout << " " << name;
	std::cout << "\n";
	const std::string log = report("tty.shared")["err"];
	size_t keyed = log.rfind(escaped("/dev/rig0 -- rts raised: ptt on\n"));
	size_t asked_who = log.rfind(escaped("/dev/rig0 -> AL~WHO\\r\\n\n"));
	EXPECT_LT(keyed, asked_who) << log;
	EXPECT_NE(log.find(escaped(": ptt off\n"), asked_who), std::string::npos) << log;
}

// With --ptt rts a client's RTS is the adapter's: up and down as the
// client's, a raise in the quiet open's time once that is over, DTR
// never; killed keyed, zeduvar-share's guardian releases and the port's
// hang-up drops RTS, while the client's device is gone.
TEST_F(Guest, TtyLineIsTheAdaptersRts)
{
	EXPECT_EQ(report("tty.line-keyer")["raised"], "0");
	EXPECT_EQ(report("tty.line-keyer")["lowered"], "0");
	EXPECT_EQ(report("tty.line-early")["raised"], "0");
	EXPECT_EQ(report("tty.line-early")["keyed"], "2") << "raised once the quiet open was over";
	EXPECT_EQ(report("tty.line-crash")["raised"], "0");
	EXPECT_EQ(report("tty.line-crash")["lowered"], "ENOTCONN");
	const std::string told = report("tty.line-told")["requests"];
	SCOPED_TRACE("the adapter's requests: " + told);
	std::vector<int> lines = lines_told(told);
	lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
	auto down = std::find(lines.begin(), lines.end(), 0);
	// RTS is bit 1.
	EXPECT_EQ(std::vector<int>(down, lines.end()), (std::vector<int>{0, 2, 0, 2, 0, 2, 0}));
	const std::string log = report("tty.line-shared")["err"];
	for (const char *logged : {"zeduvar-share -- the port's RTS raised: keyed for /dev/rig0\n",
				   "/dev/rig0 -- rts lowered: ptt off\n",
				   "zeduvar-share -- the port's RTS dropped: released\n",
				   "zeduvar-share (guardian): "}) {
		EXPECT_NE(log.find(escaped(logged)), std::string::npos) << logged << " in\n" << log;
	}
}

// Debian's ser2net on the adapter beside the tool: three rounds, ser2net
// and the tool given the kernel's name ("s2n"), ser2net the by-id name
// and the tool the kernel's ("byid"), and the reverse ("plain").
class Ser2netGuest : public Guest {
protected:
	void SetUp() override
	{
		Guest::SetUp();
		if (IsSkipped() || HasFailure() || guest.missing_ser2net.empty())
			return;
		if (getenv("ZEDUVAR_REQUIRE_PARTS"))
			FAIL() << "missing:" << guest.missing_ser2net;
		GTEST_SKIP() << "missing:" << guest.missing_ser2net;
	}

	static std::string pid_of_ser2net() { return report("s2n.server")["pid"]; }

	// The name the tool is given in a round.
	static std::string given(const std::string &round)
	{
		fields names = report("s2n.names");
		return round == "plain" ? names["byid"] : names["usb"];
	}

	static bool logged(const std::string &text)
	{
		for (const std::string &line : guest.ser2net_log)
			if (line.find(text) != std::string::npos)
				return true;
		return false;
	}
};

const char *const rounds[] = {"s2n", "byid", "plain"};

TEST_F(Ser2netGuest, ClientConnectedKeepsADirectRunOff)
{
	for (const char *round : rounds) {
		SCOPED_TRACE(round);
		std::string r = round;
		EXPECT_EQ(report(r + ".client")["got"], escaped("OK\r\n"));
		expect_busy(report(r + ".direct"), given(r),
			    "held by ser2net (pid " + pid_of_ser2net() + ")\n");
	}
	// The simulator's side is in EveryCommandOnTheWireOnce: no direct run's
	// "freq 3.5" there.
}

TEST_F(Ser2netGuest, SequenceRunningRefusesAClientAndServesTheNext)
{
	for (const char *round : rounds) {
		SCOPED_TRACE(round);
		std::string r = round;
		fields refused = report(r + ".refused");
		EXPECT_EQ(refused["got"],
			  escaped("Device open failure: Object was already in use\r\n"));
		EXPECT_EQ(refused["eof"], "1");
		EXPECT_EQ(report(r + ".sequence")["status"], "1"); // ended by SIGTERM
		std::string tool = report(r + ".lock")["pid"];
		EXPECT_NE(tool, "");
		EXPECT_NE(tool, pid_of_ser2net());
		EXPECT_TRUE(logged("Port in use by pid " + tool)) << tool;
		EXPECT_EQ(report(r + ".next")["got"], escaped("OK\r\n"));
	}
}

// Whichever name it is given, a run locks the device under all of them:
// the kernel's, udev's alias, and the device numbers' (SVR4).
TEST_F(Ser2netGuest, RunLocksEveryNameOfTheDevice)
{
	fields names = report("s2n.names");
	unsigned major = 0, minor = 0;
	ASSERT_EQ(sscanf(names["numbers"].c_str(), "%x,%x", &major, &minor), 2) << names["numbers"];
	char svr4[32];
	snprintf(svr4, sizeof svr4, "LCK.%03u.%03u", major, minor);
	const std::set<std::string> every = {"LCK.." + names["usb"].substr(5),
					     "LCK..serial_by-id_" + names["byid"].substr(18), svr4};
	for (const char *round : rounds) {
		SCOPED_TRACE(round);
		std::set<std::string> files;
		std::istringstream in(report(std::string(round) + ".during")["files"]);
		for (std::string file; std::getline(in, file, ',');)
			files.insert(file);
		EXPECT_EQ(files, every);
	}
}

// SIGKILL leaves a run's locks behind, naming a process that is gone.
TEST_F(Ser2netGuest, StaleLockOfAKilledRunStopsNobody)
{
	for (const char *kill : {"stale.killed", "stale.killed-again"}) {
		SCOPED_TRACE(kill);
		fields killed = report(kill);
		EXPECT_NE(killed["pid"], "");
		EXPECT_EQ(killed["left"], killed["pid"]);
	}
	EXPECT_EQ(report("stale.client")["got"], escaped("OK\r\n"));
	fields run = report("stale.run");
	EXPECT_EQ(run["status"], "0");
	EXPECT_EQ(run["err"], escaped("OK\n"));
}

TEST_F(Ser2netGuest, NoLockFileLeftBehind)
{
	for (const std::string round : rounds)
		for (const char *after : {".after-client", ".after-sequence"}) {
			SCOPED_TRACE(round + after);
			fields f = report(round + after);
			EXPECT_EQ(f.count("files"), 1u);
			EXPECT_EQ(f["files"], "");
		}
	for (const char *label : {"stale.after", "term.after", "s2n.end"}) {
		SCOPED_TRACE(label);
		fields f = report(label);
		EXPECT_EQ(f.count("files"), 1u);
		EXPECT_EQ(f["files"], "");
	}
	EXPECT_EQ(report("term")["status"], "1");
	std::cout << "ser2net's log:\n";
	for (const std::string &line : guest.ser2net_log)
		std::cout << "  " << line << "\n";
}

// The FTDI requests for 4800 baud (3 MHz over 625) and for the framings
// 7E1 and 8N1: the data bits in the low byte, the parity in bits 8 to 10
// (even is 2), the stop bits above (one is 0).
const unsigned FTDI_4800 = 0x271, FTDI_7E1 = 0x207, FTDI_8N1 = 0x8;

// The tool as ser2net's network client, ser2net opening the adapter at
// 4800 7E1: a raw run goes through, and over RFC 2217 "-l -dtr,-rts" and
// the radio's 9600 8N1 reach the driver through ser2net, read while
// ser2net holds the adapter.
TEST_F(Ser2netGuest, Rfc2217ReachesTheDriver)
{
	fields raw = report("raw.run");
	EXPECT_EQ(raw["status"], "0");
	EXPECT_EQ(raw["err"], escaped("OK\n"));

	fields held = report("rfc2217.held");
	EXPECT_EQ(held["status"], "0");
	EXPECT_EQ(held["lines"].substr(0, 9), "-dtr,-rts");
	EXPECT_EQ(held["speed"], "9600");
	const std::string flags = held["flags"];
	EXPECT_EQ(flags.substr(flags.rfind(",-crtscts")), ",-crtscts,-parenb,-cstopb,cs8") << flags;

	// What the driver told the chip from before ser2net's open: ser2net's
	// wrong speed and framing first, the radio's last; the lines dropped.
	const std::string told = report("rfc2217.told")["requests"];
	SCOPED_TRACE("the adapter's requests: " + told);
	std::vector<unsigned> speeds, framings;
	int lines = 3; // the watch's open raised both
	std::istringstream in(told);
	for (std::string request; std::getline(in, request, ',');) {
		unsigned kind = 0, value = 0;
		ASSERT_EQ(sscanf(request.c_str(), "%x:%x", &kind, &value), 2) << request;
		if (kind == 0x4001)
			lines = ftdi_lines(lines, value);
		if (kind == 0x4003)
			speeds.push_back(value);
		if (kind == 0x4004)
			framings.push_back(value);
	}
	// The watch's open asks 9600 8N1 first: ser2net's ask comes after it.
	auto wrong = std::find(speeds.begin(), speeds.end(), FTDI_4800);
	ASSERT_NE(wrong, speeds.end()) << "ser2net never set its 4800";
	EXPECT_NE(std::find(wrong, speeds.end(), FTDI_9600), speeds.end());
	EXPECT_EQ(speeds.back(), FTDI_9600);
	auto framed = std::find(framings.begin(), framings.end(), FTDI_7E1);
	ASSERT_NE(framed, framings.end()) << "ser2net never set its 7E1";
	EXPECT_EQ(framings.back(), FTDI_8N1);
	EXPECT_EQ(lines, 0) << "DTR is bit 0, RTS bit 1";

	// The run's log: its line set, its command acknowledged, then stopped
	// in its wait, after the reads above.
	EXPECT_EQ(report("rfc2217.sequence")["status"], "1");
	const std::string log = report("rfc2217.run")["out"];
	size_t at = 0;
	for (const char *logged :
	     {"# line set over RFC 2217: 9600 8N1, no flow control\n",
	      "-> AL~RW_RXF14200000\\r\\n\n", "# wait 30000 ms\n", "# signal TERM\n",
	      "/tmp/rfc2217.seq:2: stopped by signal TERM\n"}) {
		size_t found = log.find(escaped(logged), at);
		EXPECT_NE(found, std::string::npos) << logged << " after " << at << " in\n" << log;
		at = found == std::string::npos ? at : found;
	}
	// The answer between the command and the wait, logged a read at a time
	// as it came: the driver and ser2net may hand it over in pieces.
	std::istringstream run_log(unescaped(log));
	std::string answer;
	bool between = false;
	for (std::string line; std::getline(run_log, line);) {
		if (line.find("# wait 30000 ms") != std::string::npos)
			break;
		size_t read = line.find(" <- ");
		if (between && read != std::string::npos)
			answer += line.substr(read + 4);
		between = between || line.find(" -> AL~RW_RXF14200000") != std::string::npos;
	}
	EXPECT_EQ(answer, "OK\\r\\n") << log;
	fields after = report("rfc2217.after");
	EXPECT_EQ(after.count("files"), 1u);
	EXPECT_EQ(after["files"], "");
	std::cout << "the network cases took " << report("net.took")["s"] << " s of the guest's\n";
}

} // namespace
