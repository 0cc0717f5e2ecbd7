// SPDX-License-Identifier: MIT
// zeduvar-share: one radio, any number of programs, each on a
// pseudo-terminal of its own that behaves like the radio.
#include "common/clock.h"
#include "common/logwriter.h"
#include "common/out.h"
#include "common/stops.h"
#include "common/wirelog.h"
#include "serial/exchange.h"
#include "serial/guard.h"
#include "serial/take.h"
#include "share/client.h"
#include "share/listen.h"
#include "share/options.h"
#include "share/report.h"
#include "share/serve.h"
#include "share/ttys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// As the tool's: a usage error, or a port that cannot be opened.
constexpr int STATUS_USAGE = 10;
constexpr int STATUS_FAILED = 1;

client_slot clients[CLIENTS_MAX];
port_rights rights;
tty_hooks device_hooks; // what the --tty devices call, for as long as they serve

// A --tty's node gets the rights a pty gets; a udev rule may have given
// them already, to a zeduvar-share that could not.
void give_tty_rights(int, const char *node)
{
	struct stat st;
	if (stat(node, &st) == 0 && st.st_gid == rights.st.st_gid &&
	    (st.st_mode & 0777) == (rights.st.st_mode & 0777) && rights.acl_len == 0)
		return;
	give_rights(node, node, rights);
}

// Makes every --tty's device, its clients after the others, *count on.
// Returns false after a message, *usage set when this machine is the
// cause.
bool make_tty_clients(const share_options &o, int *count, bool *usage)
{
	device_hooks = route_hooks(give_tty_rights);
	if (make_ttys(o.ttys, o.tty_count, *count, o.quiet_ns, device_hooks, usage) != 0)
		return false;
	for (int t = 0; t < o.tty_count; t++) {
		client_slot &c = clients[*count];
		c.kind = KIND_TTY;
		c.tty = *count;
		c.name = tty_path(*count);
		c.release = o.ttys[t].release;
		++*count;
	}
	return true;
}
listener listeners[LISTENS_MAX];

// The lock files keep off the programs that look for them; the others,
// unless root, are kept off by the device itself.
void opened(const port &p)
{
	p.kind->exclusive(p.fd, true);
	hold_streams();
}

// The options compare the PATHs as written; spelt otherwise, one could
// still be another's, or the port's own link, which make_client would
// replace; and a PATH may be another run's link. Returns false after a
// message.
bool paths_apart(const share_options &o, const struct stat &port)
{
	for (int i = 0; i < o.count; i++) {
		if (leads_to(o.links[i], port)) {
			say("zeduvar-share: --pty %s is the port itself\n", o.links[i]);
			return false;
		}
		// Taken over, its link would be removed at this run's end, and
		// the other run left serving a pty that no PATH leads to.
		if (pid_t other = served_elsewhere(o.links[i]); other != 0) {
			say("zeduvar-share: --pty %s is the pty of another zeduvar-share (pid "
			    "%d)\n",
			    o.links[i], static_cast<int>(other));
			return false;
		}
		for (int j = 0; j < i; j++)
			if (same_place(o.links[i], o.links[j])) {
				say("zeduvar-share: --pty %s is --pty %s\n", o.links[i],
				    o.links[j]);
				return false;
			}
	}
	return true;
}

// Makes every client's pty. Returns how many it made; fewer than asked
// after a message.
int make_clients(const share_options &o, const port_rights &port, int notify_fd)
{
	for (int i = 0; i < o.count; i++) {
		clients[i].name = clients[i].pty.link = o.links[i];
		clients[i].release = o.release[i];
		if (make_client(clients[i].pty, port, notify_fd) != 0)
			return i;
	}
	return o.count;
}

// Opens every --listen's sockets and gives their connections their
// places after the ptys'. Returns false after a message.
bool open_listeners(const share_options &o, int *count)
{
	for (int l = 0; l < o.listen_count; l++) {
		char where[NI_MAXHOST];
		const char *why = "";
		if (open_listener(o.listens[l], &listeners[l], where, sizeof where, &why) != 0) {
			say("zeduvar-share: cannot listen on %s port %s: %s\n", where,
			    o.listens[l].port, why);
			for (int k = 0; k < l; k++)
				close_listener(listeners[k]);
			return false;
		}
	}
	*count = o.count;
	if (o.listen_count > 0)
		for (int i = 0; i < CONNECTIONS_MAX; i++)
			clients[(*count)++].kind = KIND_NET;
	return true;
}

// Writes the line snprintf made in n of size bytes, cut where it did.
void put_line(const char *line, int n, size_t size)
{
	put_stream(1, line, static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1);
}

void tell_where(const share_options &o)
{
	char line[64 + 2 * 4096];
	for (int i = 0; i < o.count; i++)
		put_line(line,
			 snprintf(line, sizeof line, "pty %s %s\n", clients[i].pty.link,
				  clients[i].pty.pts),
			 sizeof line);
	for (int l = 0; l < o.listen_count; l++)
		for (int k = 0; k < listeners[l].fd_count; k++) {
			char address[64];
			address_of(listeners[l].fds[k], false, address, sizeof address);
			put_line(line, snprintf(line, sizeof line, "listen %s\n", address),
				 sizeof line);
		}
	for (int i = 0; i < CLIENTS_MAX; i++)
		if (clients[i].kind == KIND_TTY)
			put_line(line, snprintf(line, sizeof line, "tty %s\n", clients[i].name),
				 sizeof line);
	put_line(line, snprintf(line, sizeof line, "port %s\n", o.port), sizeof line);
}

// The run, once its options are read: takes the port and serves every
// client until a stop. Returns the status to exit with.
int serve_all(const share_options &o)
{
	int stop_fd = open_stops();
	int notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if (stop_fd < 0 || notify_fd < 0) {
		say("zeduvar-share: cannot %s: %s\n",
		    stop_fd < 0 ? "receive signals" : "watch the ptys", strerror(errno));
		close_stops(stop_fd);
		return STATUS_FAILED;
	}
	// The port's own waits (a server's answer to the COM-PORT option) and
	// the guardian's release keep the station's limits, as the tool's do.
	silence_ms = o.silence_ms;
	cap_ms = o.cap_ms;
	// The port is taken as every run of the tool takes it, the modem lines
	// first; a port that cannot be opened has had its message.
	take_hooks hooks;
	hooks.opened = opened;
	hooks.fault = say_fault;
	port radio;
	port_fault why;
	if (take_port(o.port, o.modem, hooks, &radio, &why) != 0) {
		say_fault(why);
		close_stops(stop_fd);
		return STATUS_USAGE;
	}
	int port_fd = radio.fd;
	bool apart = read_rights(port_fd, &rights) == 0 && paths_apart(o, rights.st);
	int made = apart ? make_clients(o, rights, notify_fd) : 0;
	int status = apart ? STATUS_FAILED : STATUS_USAGE;
	int count = 0;
	bool listening = apart && made == o.count && open_listeners(o, &count);
	// As for a port that cannot be opened.
	if (apart && made == o.count && !listening)
		status = STATUS_USAGE;
	bool usage = false;
	bool ttys_made = listening && make_tty_clients(o, &count, &usage);
	if (listening && !ttys_made && usage)
		status = STATUS_USAGE;
	if (ttys_made) {
		start_log();
		tell_where(o);
		share_run run = {port_fd,     radio.kind,  o.port,         &rights,      clients,
				 count,       listeners,   o.listen_count, notify_fd,    stop_fd,
				 o.max_tx_ns, o.tty_count, o.ptt_line,     o.silence_ms, o.cap_ms};
		status = serve_share(run);
		remove_ttys();
	}
	if (listening) {
		for (int i = o.count; i < count; i++)
			if (clients[i].kind == KIND_NET)
				close_net(clients[i]);
		for (int l = 0; l < o.listen_count; l++)
			close_listener(listeners[l]);
	}
	for (int i = 0; i < made; i++)
		remove_client(clients[i].pty);
	// A pty as the port, the simulator's, keeps its exclusive use for
	// as long as its other end holds it.
	radio.kind->exclusive(port_fd, false);
	// Released, or left keyed after the release was tried: the guardian
	// has nothing more to do.
	end_guard();
	radio.kind->close(port_fd);
	free_job_stops();
	free_streams();
	// Holding nothing now, it may still wait for its writers, as long as
	// a frozen file system holds them: a signal from here on ends it as it
	// ends any program, and they still write all it told them.
	close_stops(stop_fd);
	return status;
}

} // namespace

int main(int argc, char *argv[])
{
	fill_std_fds();
	// A reader of stdout or stderr that went away, or a log past the file
	// size limit, must not end the run before it has released the
	// transmitter.
	ignore_write_signals();
	share_options o;
	int read = read_options(argc, argv, &o);
	if (read != OPTIONS_RUN)
		return read == OPTIONS_DONE ? 0 : STATUS_USAGE;
	// Before anything is opened that the writers should not keep.
	if (write_apart(2) != 0)
		say("zeduvar-share: cannot start the log's writer: %s\n", strerror(errno));
	if (write_apart(1) != 0)
		say("zeduvar-share: cannot start the writer of stdout: %s\n", strerror(errno));
	int status = serve_all(o);
	end_writers();
	return status;
}
