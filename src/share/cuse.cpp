// SPDX-License-Identifier: MIT
// The --tty clients' CUSE devices, served with libfuse3's low-level API on
// the session descriptors, from zeduvar-share's own loop.
//
// There is no tty layer under a CUSE device: blocking and non-blocking
// reads, VMIN and VTIME, poll and the ioctls are all answered here. A call
// that has to wait is kept (parked) until it can be answered, and answered
// at once when its caller is interrupted: a request left unanswered keeps
// even a SIGKILLed caller in the kernel.
#define FUSE_USE_VERSION 35

#include "share/cuse.h"

#include "common/clock.h"
#include "common/out.h"
#include "share/tty_port.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cuse_lowlevel.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr char CUSE_DEVICE[] = "/dev/cuse";
// How long the kernel may take to make a node.
constexpr int64_t MAKE_NS = 5 * NS_PER_S;
// Answers held for a program that does not read; past that they are lost.
constexpr size_t HELD_MAX = 4096;
// The most a write brings, which the kernel is told: a blocked write's
// rest is kept whole.
constexpr size_t WRITE_MAX = 4096;
constexpr int PARKED_MAX = 8;

enum park_kind { PARK_READ, PARK_WAIT };

struct parked {
	fuse_req_t req;
	park_kind kind;
	size_t size; // a read's
	int64_t started;
};

struct tty_dev {
	struct fuse_session *session;
	struct fuse_pollhandle *poll_handle;
	// A blocking write that the route had no room for: its rest, and how
	// much it brought in all.
	fuse_req_t writer;
	size_t rest_len, rest_done, written;
	size_t held_len;
	int64_t last_byte;
	tty_wish wish;
	struct fuse_buf buf; // its memory kept from one request to the next
	tty_ptt ptt;
	parked parks[PARKED_MAX];
	int who;
	int parks_count;
	unsigned polled; // what poll was last told
	tty_port port;
	bool ready; // the kernel has made the node
	bool open;
	char path[80];
	unsigned char held[HELD_MAX];
	char rest[WRITE_MAX];
};

tty_dev devs[TTYS_MAX];
int dev_count;
int first;
const tty_hooks *hooks;
int64_t quiet;

tty_dev &dev_of(fuse_req_t req)
{
	return *static_cast<tty_dev *>(fuse_req_userdata(req));
}

const char *line_name(int line)
{
	return line == TIOCM_RTS ? "rts" : "dtr";
}

void note_dev(const tty_dev &d, const char *text)
{
	hooks->note(d.who, text);
}

// Gives the route what it has room for of n bytes; returns how many.
size_t feed(const tty_dev &d, const char *bytes, size_t n)
{
	size_t done = 0;
	for (size_t room; done < n && (room = hooks->room(d.who)) > 0;) {
		size_t k = n - done < room ? n - done : room;
		hooks->take(d.who, bytes + done, k);
		done += k;
	}
	return done;
}

unsigned poll_mask(const tty_dev &d)
{
	unsigned mask = 0;
	if (tty_readable(d.port, d.held, d.held_len))
		mask |= POLLIN | POLLRDNORM;
	if (d.writer == nullptr && hooks->room(d.who) > 0)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

void drop_poll_handle(tty_dev &d)
{
	if (d.poll_handle != nullptr)
		fuse_pollhandle_destroy(d.poll_handle);
	d.poll_handle = nullptr;
}

void unpark(tty_dev &d, int i)
{
	d.parks_count--;
	memmove(d.parks + i, d.parks + i + 1,
		static_cast<size_t>(d.parks_count - i) * sizeof d.parks[0]);
}

// An interrupted call is answered as a tty answers it: EINTR, or what a
// write has already given.
void interrupted(fuse_req_t req, void *data)
{
	tty_dev &d = *static_cast<tty_dev *>(data);
	if (req == d.writer) {
		d.writer = nullptr;
		size_t given = d.written - (d.rest_len - d.rest_done);
		if (given > 0)
			fuse_reply_write(req, given);
		else
			fuse_reply_err(req, EINTR);
		return;
	}
	for (int i = 0; i < d.parks_count; i++)
		if (d.parks[i].req == req) {
			unpark(d, i);
			fuse_reply_err(req, EINTR);
			return;
		}
}

// Parks req; answered EAGAIN when there is no room, which only many
// threads on one device can bring about.
void park(tty_dev &d, fuse_req_t req, park_kind kind, size_t size, int64_t now)
{
	if (d.parks_count == PARKED_MAX) {
		fuse_reply_err(req, EAGAIN);
		return;
	}
	d.parks[d.parks_count++] = {req, kind, size, now};
	// Called at once when the interrupt came first.
	fuse_req_interrupt_func(req, interrupted, &d);
}

bool reads_parked(const tty_dev &d)
{
	for (int i = 0; i < d.parks_count; i++)
		if (d.parks[i].kind == PARK_READ)
			return true;
	return false;
}

void consume(tty_dev &d, size_t n)
{
	d.held_len -= n;
	memmove(d.held, d.held + n, d.held_len);
}

// Answers the parked reads that can be, oldest first. Returns when one
// next times out, or INT64_MAX.
int64_t answer_reads(tty_dev &d, int64_t now)
{
	int64_t due = INT64_MAX;
	for (int i = 0; i < d.parks_count;) {
		const parked &p = d.parks[i];
		if (p.kind != PARK_READ) {
			i++;
			continue;
		}
		read_plan plan = tty_read(d.port, d.held, d.held_len, p.size, false, p.started,
					  d.last_byte, now);
		if (plan.step != READ_NOW) {
			if (plan.due != 0 && plan.due < due)
				due = plan.due;
			i++;
			continue;
		}
		fuse_req_t req = p.req;
		unpark(d, i);
		fuse_reply_buf(req, reinterpret_cast<const char *>(d.held), plan.count);
		consume(d, plan.count);
	}
	return due;
}

void answer_writer(tty_dev &d)
{
	if (d.writer == nullptr)
		return;
	d.rest_done += feed(d, d.rest + d.rest_done, d.rest_len - d.rest_done);
	if (d.rest_done < d.rest_len)
		return;
	fuse_req_t req = d.writer;
	d.writer = nullptr;
	fuse_reply_write(req, d.written);
}

// The client's lines changed, or the quiet time is over.
void follow_ptt(tty_dev &d, int64_t now)
{
	ptt_step step = tty_ptt_step(d.ptt, d.port.lines, now);
	if (step == PTT_STAY)
		return;
	char text[128];
	const char *line = line_name(d.ptt.line);
	if (step == PTT_RAISED)
		snprintf(text, sizeof text, "%s raised: %s", line,
			 hooks->raised(d.who) ? "ptt on"
					      : "keys nothing, the transmitter is another's");
	else
		snprintf(text, sizeof text, "%s lowered%s", line,
			 hooks->lowered(d.who) ? ": ptt off" : "");
	note_dev(d, text);
}

void on_init(void *, struct fuse_conn_info *conn)
{
	conn->max_write = WRITE_MAX;
}

void on_init_done(void *data)
{
	static_cast<tty_dev *>(data)->ready = true;
}

void on_open(fuse_req_t req, struct fuse_file_info *fi)
{
	tty_dev &d = dev_of(req);
	// One program at a time, as the route has one line of it at a time.
	if (d.open) {
		fuse_reply_err(req, EBUSY);
		return;
	}
	fi->direct_io = 1;
	fi->nonseekable = 1;
	if (fuse_reply_open(req, fi) != 0)
		return;
	d.open = true;
	open_tty_port(d.port);
	d.ptt = {d.wish.ptt_line, now_ns(), quiet, false, 0};
	d.held_len = 0;
	d.polled = 0;
	hooks->came(d.who);
}

void on_release(fuse_req_t req, struct fuse_file_info *)
{
	tty_dev &d = dev_of(req);
	// Its lines drop as it closes, as a real port's do.
	if (d.ptt.raised) {
		char text[96];
		snprintf(text, sizeof text, "closed with %s raised%s", line_name(d.ptt.line),
			 hooks->lowered(d.who) ? ": ptt off" : "");
		note_dev(d, text);
	}
	d.ptt = {};
	d.open = false;
	d.held_len = 0;
	drop_poll_handle(d);
	hooks->left(d.who);
	fuse_reply_err(req, 0);
}

void on_read(fuse_req_t req, size_t size, off_t, struct fuse_file_info *fi)
{
	tty_dev &d = dev_of(req);
	int64_t now = now_ns();
	bool nonblock = (fi->flags & O_NONBLOCK) != 0;
	read_plan plan =
		tty_read(d.port, d.held, d.held_len, size, nonblock, now, d.last_byte, now);
	// Behind a read that waits already, as on a tty, where a non-blocking
	// one is refused instead; a TIOCMIWAIT beside it holds up no read.
	bool behind = reads_parked(d);
	if (plan.step == READ_AGAIN || (nonblock && behind)) {
		fuse_reply_err(req, EAGAIN);
	} else if (plan.step == READ_WAIT || behind) {
		park(d, req, PARK_READ, size, now);
	} else {
		fuse_reply_buf(req, reinterpret_cast<const char *>(d.held), plan.count);
		consume(d, plan.count);
	}
}

void on_write(fuse_req_t req, const char *bytes, size_t size, off_t, struct fuse_file_info *fi)
{
	tty_dev &d = dev_of(req);
	bool nonblock = (fi->flags & O_NONBLOCK) != 0;
	size_t done = d.writer == nullptr ? feed(d, bytes, size) : 0;
	if (done == size) {
		fuse_reply_write(req, size);
	} else if (nonblock || d.writer != nullptr || size - done > sizeof d.rest) {
		if (done > 0)
			fuse_reply_write(req, done);
		else
			fuse_reply_err(req, EAGAIN);
	} else {
		d.writer = req;
		memcpy(d.rest, bytes + done, size - done);
		d.rest_len = size - done;
		d.rest_done = 0;
		d.written = size;
		fuse_req_interrupt_func(req, interrupted, &d);
	}
}

void on_flush(fuse_req_t req, struct fuse_file_info *)
{
	fuse_reply_err(req, 0);
}

void on_fsync(fuse_req_t req, int, struct fuse_file_info *)
{
	fuse_reply_err(req, 0);
}

void on_ioctl(fuse_req_t req, int cmd, void *arg, struct fuse_file_info *, unsigned, const void *in,
	      size_t in_size, size_t out_size)
{
	tty_dev &d = dev_of(req);
	// The command is an int: TCGETS2's number comes out negative.
	const tty_ioctl_kind *k = tty_ioctl_of(static_cast<unsigned>(cmd));
	if (k == nullptr) {
		fuse_reply_err(req, ENOTTY);
		return;
	}
	size_t want_in, want_out;
	if (tty_ioctl_retry(*k, in_size, out_size, &want_in, &want_out)) {
		struct iovec in_iov = {arg, want_in}, out_iov = {arg, want_out};
		fuse_reply_ioctl_retry(req, want_in > 0 ? &in_iov : nullptr, want_in > 0 ? 1 : 0,
				       want_out > 0 ? &out_iov : nullptr, want_out > 0 ? 1 : 0);
		return;
	}
	alignas(8) unsigned char out[128];
	size_t writing = d.writer != nullptr ? d.rest_len - d.rest_done : 0;
	tty_reply r = tty_ioctl(d.port, *k, reinterpret_cast<uintptr_t>(arg), in, in_size, out,
				d.held_len, writing);
	if (r.error != 0) {
		fuse_reply_err(req, r.error);
		return;
	}
	if (r.effects & TTY_FLUSH_IN)
		d.held_len = 0;
	if (r.effects & TTY_LINES)
		follow_ptt(d, now_ns());
	if (r.effects & TTY_WAIT_LINES) {
		park(d, req, PARK_WAIT, 0, now_ns());
		return;
	}
	fuse_reply_ioctl(req, 0, r.out_len > 0 ? out : nullptr, r.out_len);
}

void on_poll(fuse_req_t req, struct fuse_file_info *, struct fuse_pollhandle *ph)
{
	tty_dev &d = dev_of(req);
	if (ph != nullptr) {
		drop_poll_handle(d);
		d.poll_handle = ph;
	}
	d.polled = poll_mask(d);
	fuse_reply_poll(req, d.polled);
}

const struct cuse_lowlevel_ops ops = {
	.init = on_init,
	.init_done = on_init_done,
	.destroy = nullptr,
	.open = on_open,
	.read = on_read,
	.write = on_write,
	.flush = on_flush,
	.release = on_release,
	.fsync = on_fsync,
	.ioctl = on_ioctl,
	.poll = on_poll,
};

// Serves what the kernel has sent d. Returns false once its session has
// ended.
bool serve_dev(tty_dev &d)
{
	for (;;) {
		int n = fuse_session_receive_buf(d.session, &d.buf);
		if (n == -EAGAIN || n == -EINTR)
			return true;
		if (n <= 0 || fuse_session_exited(d.session))
			return false;
		fuse_session_process_buf(d.session, &d.buf);
	}
}

// Whether path is the node of the device the kernel made as name.
bool node_is(const char *path, const char *name)
{
	char sys[128], text[32];
	snprintf(sys, sizeof sys, "/sys/class/cuse/%s/dev", name);
	int fd = open(sys, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	ssize_t n = read(fd, text, sizeof text - 1);
	close(fd);
	struct stat st;
	text[n < 0 ? 0 : n] = '\0';
	char *colon, *end;
	unsigned long major_no = strtoul(text, &colon, 10);
	unsigned long minor_no = *colon == ':' ? strtoul(colon + 1, &end, 10) : 0;
	return *colon == ':' && stat(path, &st) == 0 && S_ISCHR(st.st_mode) &&
	       st.st_rdev == makedev(major_no, minor_no);
}

// Opens /dev/cuse for d and waits for the kernel to make its node.
// Returns 0, or -1 after a message, *usage set when this machine is the
// cause.
int make_dev(tty_dev &d, bool *usage)
{
	*usage = true;
	struct stat st;
	if (lstat(d.path, &st) == 0) {
		say("zeduvar-share: --tty %s: %s is there already\n", d.wish.name, d.path);
		return -1;
	}
	int fd = open(CUSE_DEVICE, O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0 && (errno == ENOENT || errno == ENODEV || errno == ENXIO)) {
		say("zeduvar-share: --tty %s: this kernel has no CUSE (%s: %s): load the module "
		    "cuse (modprobe cuse), or give the program a --pty, which works everywhere\n",
		    d.wish.name, CUSE_DEVICE, strerror(errno));
		return -1;
	}
	if (fd < 0) {
		say("zeduvar-share: --tty %s: cannot open %s: %s (it takes root: see "
		    "zeduvar-share(1))\n",
		    d.wish.name, CUSE_DEVICE, strerror(errno));
		return -1;
	}
	char devname[96], mount[32];
	snprintf(devname, sizeof devname, "DEVNAME=%s", d.wish.name);
	snprintf(mount, sizeof mount, "/dev/fd/%d", fd);
	const char *info[] = {devname};
	const struct cuse_info ci = {0, 0, 1, info, CUSE_UNRESTRICTED_IOCTL};
	char program[] = "zeduvar-share";
	char *argv[] = {program, nullptr};
	struct fuse_args args = FUSE_ARGS_INIT(1, argv);
	d.session = cuse_lowlevel_new(&args, &ci, &ops, &d);
	if (d.session == nullptr || fuse_session_mount(d.session, mount) != 0) {
		say("zeduvar-share: --tty %s: cannot start its CUSE session\n", d.wish.name);
		*usage = false;
		if (d.session != nullptr)
			fuse_session_destroy(d.session);
		d.session = nullptr;
		close(fd);
		return -1;
	}
	int64_t deadline = now_ns() + MAKE_NS;
	bool alive = true;
	while (alive && !d.ready && now_ns() < deadline) {
		struct pollfd p = {fd, POLLIN, 0};
		struct timespec ts = left_until(deadline);
		if (ppoll(&p, 1, &ts, nullptr) > 0)
			alive = (p.revents & (POLLERR | POLLHUP)) == 0 && serve_dev(d);
	}
	// The kernel refuses a name it has already without a word: the session
	// just ends.
	struct pollfd p = {fd, POLLIN, 0};
	if (alive && d.ready && poll(&p, 1, 0) >= 0 && (p.revents & (POLLERR | POLLHUP)) == 0 &&
	    node_is(d.path, d.wish.name))
		return 0;
	say("zeduvar-share: --tty %s: the kernel did not make %s%s\n", d.wish.name, d.path,
	    d.ready ? " (is the name another CUSE device's?)" : "");
	fuse_session_destroy(d.session);
	d.session = nullptr;
	return -1;
}

} // namespace

int make_ttys(const tty_wish *wishes, int count, int first_who, int64_t quiet_ns,
	      const tty_hooks &h, bool *usage)
{
	hooks = &h;
	first = first_who;
	quiet = quiet_ns;
	*usage = false;
	for (int i = 0; i < count && i < TTYS_MAX; i++) {
		tty_dev &d = devs[i];
		d.wish = wishes[i];
		d.who = first_who + i;
		snprintf(d.path, sizeof d.path, "/dev/%s", d.wish.name);
		if (make_dev(d, usage) != 0) {
			remove_ttys();
			return -1;
		}
		h.made(d.who, d.path);
		dev_count = i + 1;
	}
	return 0;
}

const char *tty_path(int who)
{
	return devs[who - first].path;
}

int tty_polls(struct pollfd *fds)
{
	for (int i = 0; i < dev_count; i++)
		fds[i] = {fuse_session_fd(devs[i].session), POLLIN, 0};
	return dev_count;
}

bool serve_ttys(const struct pollfd *fds, int64_t)
{
	bool ended = false;
	for (int i = 0; i < dev_count; i++) {
		if (fds[i].revents == 0)
			continue;
		if ((fds[i].revents & (POLLERR | POLLHUP)) || !serve_dev(devs[i])) {
			say("zeduvar-share: %s: its CUSE session ended\n", devs[i].path);
			ended = true;
		}
	}
	return ended;
}

bool tty_give(int who, const char *bytes, size_t n)
{
	tty_dev &d = devs[who - first];
	if (!d.open)
		return true;
	size_t room = sizeof d.held - d.held_len;
	bool all = n <= room;
	size_t k = all ? n : room;
	memcpy(d.held + d.held_len, bytes, k);
	d.held_len += k;
	d.last_byte = now_ns();
	return all;
}

int64_t tty_tick(int64_t now)
{
	int64_t due = INT64_MAX;
	for (int i = 0; i < dev_count; i++) {
		tty_dev &d = devs[i];
		if (!d.open)
			continue;
		if (d.ptt.due != 0 && now >= d.ptt.due)
			follow_ptt(d, now);
		if (d.ptt.due != 0 && d.ptt.due < due)
			due = d.ptt.due;
		answer_writer(d);
		int64_t read_due = answer_reads(d, now);
		if (read_due < due)
			due = read_due;
		unsigned mask = poll_mask(d);
		if (d.poll_handle != nullptr && mask != d.polled) {
			d.polled = mask;
			fuse_lowlevel_notify_poll(d.poll_handle);
		}
	}
	return due;
}

void remove_ttys()
{
	for (int i = 0; i < TTYS_MAX; i++) {
		tty_dev &d = devs[i];
		if (d.session == nullptr)
			continue;
		drop_poll_handle(d);
		fuse_session_destroy(d.session);
		free(d.buf.mem);
		d = {};
	}
	dev_count = 0;
}
