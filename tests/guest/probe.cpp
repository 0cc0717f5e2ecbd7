// SPDX-License-Identifier: MIT
// line_probe: the guest's hands and eyes on a serial line. Every report is
// a line on stdout, "@@ LABEL key=value ...", and a line of its own for
// each text it holds, "@@ LABEL key="TEXT"", TEXT as the wire log escapes
// bytes; a report is written in one piece so the console never splits it,
// and the host parses and checks them.
//
//   line_probe LABEL run LIMIT_MS -- CMD...    status, time, stdout, stderr
//   line_probe LABEL watch DEV -- CMD...       the same, with DEV held open
//                                              meanwhile, then its settings
//                                              and modem lines
//   line_probe LABEL show DEV                  settings and modem lines
//   line_probe LABEL hold DEV MS               flock DEV until /tmp/let-go is
//                                              there, MS at most
//   line_probe LABEL own DEV MS LOCK           hold DEV as a terminal program
//                                              does: lines dropped, a UUCP
//                                              lock file LOCK, no flock; its
//                                              modem lines when it lets go
//   line_probe LABEL stall DEV                 write to DEV until it takes
//                                              no more, then what it holds
//   line_probe LABEL raised TRACE              from a kernel trace of the
//                                              tool's runs, how long DTR and
//                                              RTS stood raised after an open
//   line_probe LABEL client PORT MS TEXT HOLD  a TCP client of 127.0.0.1:PORT
//                                              that sends TEXT CR LF after MS
//                                              and stays until answered (and
//                                              let go, HOLD ms at most)
//   line_probe LABEL raise DEV MS TEXT         open DEV as a program that
//                                              raises DTR and RTS and sets
//                                              4800 baud, send TEXT CR LF,
//                                              and hold it, MS at most
//   line_probe LABEL requests TRACE            from a kernel trace of
//                                              usb_control_msg, the requests
//                                              a driver sent its chip
//   line_probe LABEL serial DEV TEXT           open DEV as serial programs do
//                                              (4800 baud, raw), toggle DTR,
//                                              send TEXT CR LF, read the answer
//   line_probe LABEL block DEV                 open DEV blocking and exclusive,
//                                              read: once until a signal, then
//                                              until killed
//   line_probe LABEL ptt DEV MS FILE [AFTER]   open DEV, raise RTS once the
//                                              quiet open is over (or AFTER
//                                              ms), lower it once FILE is
//                                              there, MS at most
//   line_probe LABEL beside DEV TEXT           send TEXT CR LF with a thread
//                                              in TIOCMIWAIT, then read the
//                                              answer non-blocking, VMIN above it
#include "common/wirelog.h"
#include "spawn.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/serial.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

const char *label;

// A text of a report: its bytes as the wire log shows them.
struct text {
	const char *key;
	std::string bytes;
};

// Writes the fields on one line; a text keeps its blanks, so each has a
// line of its own, between quotes that show where it ends.
void report(const std::string &fields, const std::vector<text> &texts = {})
{
	std::string head = "@@ " + std::string(label) + " ";
	std::string lines = fields.empty() ? "" : head + fields + "\n";
	for (const text &t : texts) {
		std::string escaped(4 * t.bytes.size() + 1, '\0');
		escaped.resize(escape_bytes(t.bytes.data(), t.bytes.size(), escaped.data(),
					    escaped.size()));
		lines += head + t.key + "=\"" + escaped + "\"\n";
	}
	if (write(1, lines.data(), lines.size()) < 0)
		exit(3);
}

std::string modem_lines(int fd)
{
	int bits;
	if (ioctl(fd, TIOCMGET, &bits) != 0)
		return std::string("lines=error:") + strerror(errno);
	std::string s = "lines=";
	s += bits & TIOCM_DTR ? "dtr" : "-dtr";
	s += bits & TIOCM_RTS ? ",rts" : ",-rts";
	s += bits & TIOCM_CAR ? ",dcd" : ",-dcd";
	return s;
}

std::string settings(int fd)
{
	struct termios t;
	if (tcgetattr(fd, &t) != 0)
		return std::string("flags=error:") + strerror(errno);
	struct {
		const char *name;
		tcflag_t *field;
		tcflag_t bit;
	} flags[] = {
		{"icrnl", &t.c_iflag, ICRNL},   {"ixon", &t.c_iflag, IXON},
		{"opost", &t.c_oflag, OPOST},   {"icanon", &t.c_lflag, ICANON},
		{"echo", &t.c_lflag, ECHO},     {"clocal", &t.c_cflag, CLOCAL},
		{"hupcl", &t.c_cflag, HUPCL},   {"crtscts", &t.c_cflag, CRTSCTS},
		{"parenb", &t.c_cflag, PARENB}, {"cstopb", &t.c_cflag, CSTOPB},
	};
	std::string s = "flags=";
	for (auto &f : flags) {
		if (s.size() > 6)
			s += ",";
		if ((*f.field & f.bit) == 0)
			s += "-";
		s += f.name;
	}
	s += (t.c_cflag & CSIZE) == CS8 ? ",cs8" : ",-cs8";
	const struct {
		speed_t code;
		const char *baud;
	} speeds[] = {{B4800, "4800"}, {B9600, "9600"}};
	const char *baud = "other";
	for (auto &sp : speeds)
		if (cfgetospeed(&t) == sp.code)
			baud = sp.baud;
	s += std::string(" speed=") + baud;
	s += " vmin=" + std::to_string(t.c_cc[VMIN]) + " vtime=" + std::to_string(t.c_cc[VTIME]);
	return s;
}

int open_line(const char *dev)
{
	int fd = open(dev, O_RDWR | O_NOCTTY | O_NONBLOCK);
	if (fd < 0) {
		report("open=error", {{"why", strerror(errno)}});
		exit(2);
	}
	return fd;
}

// Runs argv, collecting its output, and kills it after limit_ms; reports
// how it ended and, when it watched a line meanwhile, the line's state.
void run(char **argv, double limit_ms, int watched = -1)
{
	std::vector<std::string> args;
	for (; *argv != nullptr; argv++)
		args.push_back(*argv);
	program p = start_program(args);
	program_result r = finish_program(p, limit_ms / 1000);
	std::string fields = "status=" + std::to_string(r.status) +
			     " ms=" + std::to_string(static_cast<long>(r.seconds * 1000));
	if (watched >= 0)
		fields += " " + settings(watched) + " " + modem_lines(watched);
	report(fields, {{"out", r.out}, {"err", r.err}});
}

void sleep_ms(long ms)
{
	usleep(static_cast<useconds_t>(ms) * 1000);
}

// A holder keeps the line until the guest's init says it may let go, by
// making this file, or for ms at most: how long the case it serves takes
// depends on how busy the machine is.
const char LET_GO[] = "/tmp/let-go";

void hold_for(long ms)
{
	double end = monotonic_seconds() + static_cast<double>(ms) / 1000;
	while (access(LET_GO, F_OK) != 0 && monotonic_seconds() < end)
		sleep_ms(10);
}

void on_tick(int) {}

// Closes a line whose driver may still hold what the far end never read:
// a timer's signal ends the close's wait for it.
void close_stalled(int fd)
{
	struct sigaction sa {};
	sa.sa_handler = on_tick;
	sigaction(SIGALRM, &sa, nullptr);
	struct itimerval tick = {{0, 100000}, {0, 100000}};
	setitimer(ITIMER_REAL, &tick, nullptr);
	close(fd);
	struct itimerval off {};
	setitimer(ITIMER_REAL, &off, nullptr);
}

// A terminal program's way: it drops both lines on a port it keeps open
// and announces itself with a lock file only.
void own(const char *dev, long ms, const char *lock)
{
	int fd = open_line(dev);
	int both = TIOCM_DTR | TIOCM_RTS;
	if (ioctl(fd, TIOCMBIC, &both) != 0)
		exit(3);
	int lf = open(lock, O_WRONLY | O_CREAT | O_EXCL, 0644);
	char pid[16];
	int len = snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(getpid()));
	if (lf < 0 || write(lf, pid, static_cast<size_t>(len)) != len)
		exit(3);
	close(lf);
	report("held=1 pid=" + std::to_string(getpid()));
	hold_for(ms);
	report(modem_lines(fd));
	unlink(lock);
	close(fd);
}

// Reads fd until "OK\r\n" or for 3 s, waiting in poll as serial programs
// do.
std::string read_answer(int fd)
{
	std::string got;
	double end = monotonic_seconds() + 3;
	while (got.find("OK\r\n") == std::string::npos && monotonic_seconds() < end) {
		struct pollfd p = {fd, POLLIN, 0};
		char buf[256];
		ssize_t n = poll(&p, 1, 20) > 0 ? read(fd, buf, sizeof buf) : 0;
		if (n > 0)
			got.append(buf, static_cast<size_t>(n));
	}
	return got;
}

// A program that raises DTR and RTS on the port it opens, as many do to
// power an interface or key a transmitter, and sets a speed of its own
// before it sends text CR LF. It reads the answer, up to "OK\r\n" or for
// 3 s, then keeps the port open, reading nothing, until let go. What the
// raise got is reported: a pty has no lines to raise.
void raise_on_open(const char *dev, long ms, const std::string &text)
{
	int fd = open_line(dev);
	int both = TIOCM_DTR | TIOCM_RTS;
	const char *raised = ioctl(fd, TIOCMBIS, &both) == 0 ? "0" : strerrorname_np(errno);
	struct termios t;
	if (tcgetattr(fd, &t) != 0 || cfsetspeed(&t, B4800) != 0 || tcsetattr(fd, TCSANOW, &t) != 0)
		exit(3);
	std::string fields = std::string("raise=") + raised + " " + settings(fd);
	std::string line = text + "\r\n";
	if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
		exit(3);
	report(fields, {{"got", read_answer(fd)}});
	hold_for(ms);
	close(fd);
}

// What an ioctl gave: 0, or the name of its errno.
std::string ioctl_result(int r)
{
	return r == 0 ? "0" : strerrorname_np(errno);
}

// A serial program's open: non-blocking, the lines raised and dropped as
// pyserial does, its own speed, raw, the settings read back; then DTR
// toggled, an ioctl no serial port knows, a line sent
// with the port blocking again, and its answer read.
void serial(const char *dev, const std::string &text)
{
	int fd = open_line(dev);
	// As pyserial opens: both lines raised, and dropped at once.
	int both = TIOCM_DTR | TIOCM_RTS;
	if (ioctl(fd, TIOCMBIS, &both) != 0 || ioctl(fd, TIOCMBIC, &both) != 0)
		exit(3);
	struct termios t;
	if (tcgetattr(fd, &t) != 0 || cfsetspeed(&t, B4800) != 0)
		exit(3);
	cfmakeraw(&t);
	t.c_cflag |= CLOCAL | CREAD;
	if (tcsetattr(fd, TCSANOW, &t) != 0)
		exit(3);
	int dtr = TIOCM_DTR;
	std::string fields = std::string("tty=") + (isatty(fd) ? "1" : "0") + " " + settings(fd);
	fields += " dtr_up=" + ioctl_result(ioctl(fd, TIOCMBIS, &dtr));
	fields += " " + modem_lines(fd);
	fields += " dtr_down=" + ioctl_result(ioctl(fd, TIOCMBIC, &dtr));
	int cts = 0;
	fields += std::string(" cts=") +
		  (ioctl(fd, TIOCMGET, &cts) == 0 && (cts & TIOCM_CTS) ? "1" : "0");
	struct serial_rs485 rs485;
	fields += " unknown=" + ioctl_result(ioctl(fd, TIOCGRS485, &rs485));
	char none;
	fields += " empty=" + ioctl_result(static_cast<int>(read(fd, &none, 1)));
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	std::string line = text + "\r\n";
	if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
		exit(3);
	report(fields, {{"got", read_answer(fd)}});
	close(fd);
}

void on_signal(int) {}

// A reader blocked in read on a port of its own: a signal ends the read
// with EINTR, even with SA_RESTART, as on a tty; the next read waits until
// the reader is killed.
void block(const char *dev)
{
	int fd = open(dev, O_RDWR | O_NOCTTY);
	if (fd < 0 || ioctl(fd, TIOCEXCL) != 0)
		exit(2);
	struct sigaction sa {};
	sa.sa_handler = on_signal;
	sa.sa_flags = SA_RESTART;
	sigaction(SIGUSR1, &sa, nullptr);
	report("blocking=1 pid=" + std::to_string(getpid()));
	char byte;
	report("read=" + ioctl_result(static_cast<int>(read(fd, &byte, 1))) + " again=1");
	report("read=" + ioctl_result(static_cast<int>(read(fd, &byte, 1))));
}

// A program that keys by RTS: raised after the quiet open (or after
// after_ms), lowered once file is there (or after ms), reported as it
// goes.
void ptt_by_rts(const char *dev, long ms, const char *file, long after_ms)
{
	int fd = open_line(dev);
	sleep_ms(after_ms);
	int rts = TIOCM_RTS;
	report("raised=" + ioctl_result(ioctl(fd, TIOCMBIS, &rts)) +
	       " pid=" + std::to_string(getpid()));
	double end = monotonic_seconds() + static_cast<double>(ms) / 1000;
	while (access(file, F_OK) != 0 && monotonic_seconds() < end)
		sleep_ms(10);
	report("lowered=" + ioctl_result(ioctl(fd, TIOCMBIC, &rts)));
	close(fd);
}

void *wait_for_lines(void *fd)
{
	ioctl(*static_cast<int *>(fd), TIOCMIWAIT, TIOCM_CTS | TIOCM_DSR);
	return nullptr;
}

// A program that watches the lines in a thread of its own while it reads
// non-blocking, with more bytes asked for (VMIN) than come: a read that
// finds bytes gives them at once, as on a tty, however long the other
// thread waits. An alarm ends a read that waits instead.
void read_beside_a_wait(const char *dev, const std::string &text)
{
	int fd = open_line(dev);
	pthread_t watcher;
	if (pthread_create(&watcher, nullptr, wait_for_lines, &fd) != 0)
		exit(3);
	struct termios t;
	if (tcgetattr(fd, &t) != 0)
		exit(3);
	cfmakeraw(&t);
	t.c_cc[VMIN] = 100;
	t.c_cc[VTIME] = 0;
	std::string line = text + "\r\n";
	if (tcsetattr(fd, TCSANOW, &t) != 0 ||
	    write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
		exit(3);
	// Until the answer has stopped growing.
	int held = 0, before = -1;
	for (int i = 0; i < 150 && (held == 0 || held != before); i++) {
		before = held;
		sleep_ms(100);
		ioctl(fd, FIONREAD, &held);
	}
	struct sigaction sa {};
	sa.sa_handler = on_signal;
	sigaction(SIGALRM, &sa, nullptr);
	alarm(2);
	char buf[256];
	ssize_t n = read(fd, buf, sizeof buf);
	alarm(0);
	std::string fields = "read=" + (n < 0 ? std::string(strerrorname_np(errno)) : "0");
	report(fields, {{"got", n > 0 ? std::string(buf, static_cast<size_t>(n)) : ""}});
	exit(0);
}

// Fills the line towards a far end that reads nothing, and says what the
// driver still holds after the flush that should have discarded it.
void stall(const char *dev)
{
	int fd = open_line(dev);
	static char filler[4096];
	memset(filler, 'x', sizeof filler);
	long taken = 0;
	// Twice, in case the far end took some more meanwhile.
	for (int round = 0; round < 2; round++) {
		ssize_t n;
		while ((n = write(fd, filler, sizeof filler)) > 0)
			taken += n;
		sleep_ms(300);
	}
	int queued = -1, flushed = -1;
	ioctl(fd, TIOCOUTQ, &queued);
	tcflush(fd, TCOFLUSH);
	ioctl(fd, TIOCOUTQ, &flushed);
	double start = monotonic_seconds();
	close_stalled(fd);
	long ms = static_cast<long>((monotonic_seconds() - start) * 1000);
	report("taken=" + std::to_string(taken) + " queued=" + std::to_string(queued) +
	       " flushed=" + std::to_string(flushed) + " close_ms=" + std::to_string(ms));
}

// One event of the kernel's trace: who, when, which, and its fields.
struct trace_event {
	std::string task; // "comm-pid"
	double seconds = 0;
	std::string name;
	std::map<std::string, unsigned long> args;
};

bool parse_event(const std::string &line, trace_event *e)
{
	std::istringstream in(line);
	std::string cpu, flags, stamp, name;
	if (!(in >> e->task >> cpu >> flags >> stamp >> name) || stamp.back() != ':' ||
	    name.back() != ':')
		return false;
	e->seconds = atof(stamp.c_str());
	e->name = name.substr(0, name.size() - 1);
	for (std::string word; in >> word;) {
		size_t eq = word.find('=');
		if (eq != std::string::npos)
			e->args[word.substr(0, eq)] = strtoul(word.c_str() + eq + 1, nullptr, 0);
	}
	return true;
}

// Reads a trace of the kprobes on a driver's line setters, each with a
// return probe named NAME_done; an entry with mctrl, set or raise having
// DTR and RTS raises them, one with them in clear, or raise=0, drops them.
// Reports, over the runs of the tool, how long from the raise's return to
// the first drop's return, in microseconds.
void raised(const char *path)
{
	const unsigned both = TIOCM_DTR | TIOCM_RTS;
	std::ifstream in(path);
	std::map<std::string, double> up;           // by task, once raised
	std::map<std::string, std::string> in_call; // "raise" or "drop" until done
	std::map<std::string, bool> measured;
	std::vector<long> spans;
	for (std::string line; std::getline(in, line);) {
		trace_event e;
		if (line.empty() || line[0] == '#' || !parse_event(line, &e) ||
		    e.task.rfind("zeduvar-", 0) != 0 || measured[e.task])
			continue;
		if (e.name.size() > 5 && e.name.compare(e.name.size() - 5, 5, "_done") == 0) {
			if (in_call[e.task] == "raise")
				up[e.task] = e.seconds;
			if (in_call[e.task] == "drop" && up.count(e.task) != 0) {
				spans.push_back(static_cast<long>((e.seconds - up[e.task]) * 1e6));
				measured[e.task] = true;
			}
			in_call[e.task] = "";
			continue;
		}
		auto has = [&](const char *key) { return e.args.count(key) != 0; };
		bool raise = (has("mctrl") && (e.args["mctrl"] & both) == both) ||
			     (has("set") && (e.args["set"] & both) == both) ||
			     (has("raise") && e.args["raise"] != 0);
		bool drop = (has("mctrl") && (e.args["mctrl"] & both) == 0) ||
			    (has("clear") && (e.args["clear"] & both) == both) ||
			    (has("raise") && e.args["raise"] == 0);
		in_call[e.task] = raise ? "raise" : drop ? "drop" : "";
	}
	if (spans.empty()) {
		report("count=0");
		return;
	}
	std::sort(spans.begin(), spans.end());
	report("count=" + std::to_string(spans.size()) + " median_us=" +
	       std::to_string(spans[spans.size() / 2]) + " max_us=" + std::to_string(spans.back()));
}

// Reads a trace of a kprobe on usb_control_msg that has each request's
// request, type and value, and reports the requests in order as QEMU's
// trace of the chip has them: type and request as one number, then the
// value.
void requests(const char *path)
{
	std::ifstream in(path);
	std::string list;
	for (std::string line; std::getline(in, line);) {
		trace_event e;
		if (line.empty() || line[0] == '#' || !parse_event(line, &e) ||
		    e.args.count("request") == 0)
			continue;
		char one[48];
		snprintf(one, sizeof one, "%s%#lx:%#lx", list.empty() ? "" : ",",
			 e.args["type"] << 8 | e.args["request"], e.args["value"]);
		list += one;
	}
	report("requests=" + list);
}

// A client of a serial-to-network server: it reads what the server says
// on its own, sends text after ms, and keeps the connection until a reply
// line has come after the send, and while hold is not 0 until it may let
// go (hold ms at most), or until the server ends it.
void client(int port, long ms, const std::string &text, long hold)
{
	signal(SIGPIPE, SIG_IGN);
	double start = monotonic_seconds();
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(port));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
		report("connect=error", {{"why", strerror(errno)}});
		exit(2);
	}
	std::string got;
	size_t before_send = 0;
	bool sent = false, eof = false;
	for (;;) {
		long now = static_cast<long>((monotonic_seconds() - start) * 1000);
		if (!sent && !eof && now >= ms) {
			std::string line = text + "\r\n";
			sent = write(fd, line.data(), line.size()) ==
			       static_cast<ssize_t>(line.size());
			before_send = got.size();
		}
		bool replied = sent && got.find('\n', before_send) != std::string::npos;
		bool stay = hold > 0 && now < hold && access(LET_GO, F_OK) != 0;
		if (eof || (replied && !stay) || now >= ms + hold + 5000)
			break;
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 20) <= 0)
			continue;
		char buf[256];
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			eof = true;
		else
			got.append(buf, static_cast<size_t>(n));
	}
	close(fd);
	report("sent=" + std::to_string(sent) + " eof=" + std::to_string(eof), {{"got", got}});
}

[[noreturn]] void usage()
{
	fputs("usage: line_probe LABEL run LIMIT_MS -- CMD... | watch DEV -- CMD... |"
	      " show DEV | hold DEV MS | own DEV MS LOCK | stall DEV | raised TRACE |"
	      " client PORT MS TEXT HOLD | raise DEV MS TEXT | requests TRACE |"
	      " serial DEV TEXT | block DEV | ptt DEV MS FILE [AFTER] | beside DEV TEXT\n",
	      stderr);
	exit(2);
}

} // namespace

int main(int argc, char *argv[])
{
	if (argc < 4)
		usage();
	label = argv[1];
	std::string verb = argv[2];
	if (verb == "run" && argc > 5 && strcmp(argv[4], "--") == 0) {
		run(argv + 5, atof(argv[3]));
	} else if (verb == "watch" && argc > 5 && strcmp(argv[4], "--") == 0) {
		int fd = open_line(argv[3]);
		run(argv + 5, 30000, fd);
		close(fd);
	} else if (verb == "show") {
		int fd = open_line(argv[3]);
		report(settings(fd) + " " + modem_lines(fd));
		close(fd);
	} else if (verb == "hold" && argc == 5) {
		int fd = open_line(argv[3]);
		if (flock(fd, LOCK_EX) != 0)
			exit(3);
		report("held=1 pid=" + std::to_string(getpid()));
		hold_for(atol(argv[4]));
		close(fd);
	} else if (verb == "own" && argc == 6) {
		own(argv[3], atol(argv[4]), argv[5]);
	} else if (verb == "stall" && argc == 4) {
		stall(argv[3]);
	} else if (verb == "raised" && argc == 4) {
		raised(argv[3]);
	} else if (verb == "client" && argc == 7) {
		client(atoi(argv[3]), atol(argv[4]), argv[5], atol(argv[6]));
	} else if (verb == "raise" && argc == 6) {
		raise_on_open(argv[3], atol(argv[4]), argv[5]);
	} else if (verb == "requests" && argc == 4) {
		requests(argv[3]);
	} else if (verb == "serial" && argc == 5) {
		serial(argv[3], argv[4]);
	} else if (verb == "block" && argc == 4) {
		block(argv[3]);
	} else if (verb == "ptt" && (argc == 6 || argc == 7)) {
		ptt_by_rts(argv[3], atol(argv[4]), argv[5], argc == 7 ? atol(argv[6]) : 150);
	} else if (verb == "beside" && argc == 5) {
		read_beside_a_wait(argv[3], argv[4]);
	} else {
		usage();
	}
	return 0;
}
