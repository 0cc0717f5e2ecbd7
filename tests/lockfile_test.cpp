// SPDX-License-Identifier: MIT
// UUCP lock files on folders of the test's own: the names a device goes by,
// what counts as a lock when read, and making, replacing and removing them,
// with open_device and close_device on top.
#include "serial/aliases.h"
#include "serial/device.h"
#include "serial/lockfile.h"
#include "serial/lockname.h"

#include "pty_pair.h"
#include "spawn.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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
		{"/de", "_de"},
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
		// White space as the readers of other programs skip it.
		{"\n4321\n", 4321},
		{"4321\r\n", 4321},
		{"\t4321\n", 4321},
		{"\r\n \t4321\t\r\n", 4321},
		{"", -1},
		{"\n", -1},
		{"pid 4321\n", -1},
		// After a blank, the writer's own words, as minicom adds them.
		{"      4321 minicom root\n", 4321},
		{"4321 zeduvar\n", 4321},
		{"4321zeduvar\n", -1},
		{"-4321\n", -1},
		{"99999999999\n", -1},
		{"43\n21\n", 43},
	};
	for (const auto &row : rows)
		EXPECT_EQ(lock_pid(row.text.data(), row.text.size()), row.pid) << row.text;
}

// A process that stays alive until the test ends, one that is gone, and
// one that has ended and is not reaped yet.
struct processes {
	pid_t live = -1, gone = -1, zombie = -1;
	processes()
	{
		live = fork();
		if (live == 0) {
			// Gone with the test, however the test ends.
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			pause();
			_exit(0);
		}
		gone = fork();
		if (gone == 0)
			_exit(0);
		waitpid(gone, nullptr, 0);
		zombie = fork();
		if (zombie == 0)
			_exit(0);
		siginfo_t info;
		waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT);
	}
	~processes()
	{
		kill(live, SIGKILL);
		waitpid(live, nullptr, 0);
		waitpid(zombie, nullptr, 0);
	}
};

// A kernel thread's PID, or 0 where none is to be seen (a PID namespace of
// the test's own).
pid_t kernel_thread()
{
	for (int pid = 2; pid < 100; pid++) {
		std::string stat;
		std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
		size_t after = stat.rfind(')');
		char state;
		unsigned long flags;
		if (after != std::string::npos &&
		    sscanf(stat.c_str() + after, ") %c %*d %*d %*d %*d %*d %lu", &state, &flags) ==
			    2 &&
		    (flags & 0x00200000) != 0)
			return pid;
	}
	return 0;
}

std::vector<std::string> files_of(const lock_names &names)
{
	return {names.file, names.file + names.count};
}

// Dates file's last write seconds ago (ahead, when negative).
void written_ago(const std::string &file, int seconds)
{
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	struct timespec times[2] = {now, now};
	times[1].tv_sec -= seconds;
	utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// The inode under file, or 0 when there is none.
ino_t inode_of(const std::string &file)
{
	struct stat st;
	return lstat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Puts text under file as another program would: a new file, in place of
// whatever was there by name.
void put_in_place(const std::string &file, const std::string &text)
{
	std::string made = file + ".new";
	std::ofstream(made, std::ios::binary) << text;
	rename(made.c_str(), file.c_str());
}

// Two lock folders and the three alias folders in a scratch folder, in
// place of the system's for the test's length.
class Locks : public testing::Test {
protected:
	std::string root, lock, lock2, by_id, by_path, dev;
	processes proc;

	void SetUp() override
	{
		char tmpl[] = "/tmp/zeduvar-locks-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		root = tmpl;
		chmod(root.c_str(), 0755);
		lock = root + "/lock";
		lock2 = root + "/lock2";
		by_id = root + "/by-id";
		by_path = root + "/by-path";
		dev = root + "/dev";
		for (const std::string &d : {lock, lock2, by_id, by_path, dev})
			ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
		set_lock_dirs(lock.c_str(), lock2.c_str());
		set_alias_dirs(by_id.c_str(), by_path.c_str(), dev.c_str());
	}

	void TearDown() override
	{
		set_lock_dirs("/run/lock", "/var/lock");
		set_alias_dirs("/dev/serial/by-id", "/dev/serial/by-path", "/dev");
		std::string command = "rm -rf '" + root + "'";
		EXPECT_EQ(system(command.c_str()), 0);
	}

	// A name in the scratch folder as a lock name ("LCK.._tmp_...").
	std::string lock_of(const std::string &path) const
	{
		char name[4096];
		EXPECT_EQ(lock_name(path.c_str(), name, sizeof name), 0);
		return std::string("LCK..") + name;
	}
};

// The names of /dev/null, a character device that udev knows, under each
// of its paths: the given one, where it leads, its numbers, and every
// symlink to it in the alias folders (relative or not); nothing for what
// leads elsewhere, through /proc, or nowhere.
TEST_F(Locks, NamesOfADevice)
{
	const struct {
		std::string dir, name, target;
	} links[] = {
		{by_id, "usb-FTDI_FT232R-if00-port0", "/dev/null"},
		{by_path, "pci-0000:00:14.0-usb-0:1:1.0-port0", "../../../dev/null"},
		{dev, "rig", "/dev/null"},
		{dev, "other", "/dev/zero"},
		{dev, "stdin", "/proc/self/fd/0"},
		{dev, "nowhere", root + "/missing"},
	};
	for (const auto &l : links)
		ASSERT_EQ(symlink(l.target.c_str(), (l.dir + "/" + l.name).c_str()), 0) << l.name;
	close(open((dev + "/plain").c_str(), O_CREAT | O_WRONLY, 0644));

	int in = open("/dev/null", O_RDONLY); // stdin may be /dev/null too
	ASSERT_GE(dup2(in, 0), 0);
	close(in);
	const std::vector<std::string> aliases = {
		lock_of(by_id + "/usb-FTDI_FT232R-if00-port0"),
		lock_of(by_path + "/pci-0000:00:14.0-usb-0:1:1.0-port0"),
		lock_of(dev + "/rig"),
	};
	const struct {
		std::string path;
		std::vector<std::string> first; // in this order, then the aliases
	} rows[] = {
		{"/dev/null", {"LCK..null", "LCK.001.003"}},
		{dev + "/rig", {lock_of(dev + "/rig"), "LCK..null", "LCK.001.003"}},
		{by_path + "/pci-0000:00:14.0-usb-0:1:1.0-port0",
		 {lock_of(by_path + "/pci-0000:00:14.0-usb-0:1:1.0-port0"), "LCK..null",
		  "LCK.001.003"}},
	};
	for (const auto &row : rows) {
		int fd = open(row.path.c_str(), O_PATH | O_CLOEXEC);
		ASSERT_GE(fd, 0) << row.path;
		lock_names names;
		device_lock_names(row.path.c_str(), fd, &names);
		close(fd);
		std::vector<std::string> got = files_of(names);
		ASSERT_GE(got.size(), row.first.size()) << row.path;
		EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + row.first.size()),
			  row.first)
			<< row.path;
		std::vector<std::string> rest(got.begin() + row.first.size(), got.end());
		std::vector<std::string> expected;
		for (const std::string &a : aliases)
			if (std::find(row.first.begin(), row.first.end(), a) == row.first.end())
				expected.push_back(a);
		std::sort(rest.begin(), rest.end());
		std::sort(expected.begin(), expected.end());
		EXPECT_EQ(rest, expected) << row.path;
		EXPECT_EQ(names.made[0] | names.made[1], 0u);
	}
}

// udev makes no aliases for a pseudo-terminal: a symlink to one is not
// looked for, and the names are its own path and numbers.
TEST_F(Locks, NamesOfAPty)
{
	pty_pair p;
	ASSERT_TRUE(open_pty_pair(p));
	ASSERT_EQ(symlink(p.path.c_str(), (dev + "/rig").c_str()), 0);
	struct stat st;
	ASSERT_EQ(fstat(p.slave, &st), 0);
	char svr4[32];
	snprintf(svr4, sizeof svr4, "LCK.%03u.%03u", major(st.st_rdev), minor(st.st_rdev));
	lock_names names;
	device_lock_names(p.path.c_str(), p.slave, &names);
	EXPECT_EQ(files_of(names), (std::vector<std::string>{lock_of(p.path), svr4}));
	close_pty_pair(p);
}

TEST_F(Locks, NoNamesButForCharacterDevices)
{
	std::string fifo = root + "/fifo", file = root + "/file";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
	close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
	for (const std::string &path : {fifo, file, root}) {
		int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
		lock_names names;
		names.count = 99;
		device_lock_names(path.c_str(), fd, &names);
		EXPECT_EQ(names.count, 0u) << path;
		close(fd);
	}
}

// Past LOCK_NAMES_MAX, aliases are left out; the device's own names stay.
TEST_F(Locks, ManyAliases)
{
	for (int i = 0; i < 40; i++)
		ASSERT_EQ(symlink("/dev/null", (dev + "/rig" + std::to_string(i)).c_str()), 0);
	int fd = open("/dev/null", O_PATH | O_CLOEXEC);
	lock_names names;
	device_lock_names("/dev/null", fd, &names);
	close(fd);
	ASSERT_EQ(names.count, LOCK_NAMES_MAX);
	EXPECT_STREQ(names.file[0], "LCK..null");
	EXPECT_STREQ(names.file[1], "LCK.001.003");
}

// What a lock folder may hold under a lock name, and what it counts as.
// Anything but a regular file of at most 64 bytes is no lock, and none of
// them may block the read.
TEST_F(Locks, SafeReads)
{
	pty_pair p;
	ASSERT_TRUE(open_pty_pair(p));
	std::string live = std::to_string(proc.live);
	const struct {
		const char *name;
		std::string text; // for a regular file
		pid_t pid;
	} files[] = {
		{"LCK..hdb", hdb(proc.live), proc.live},
		{"LCK..blank-first", "\n" + live + "\n", proc.live},
		{"LCK..crlf", live + "\r\n", proc.live},
		{"LCK..tab", "\t" + live + "\n", proc.live},
		{"LCK..padded", live + std::string(64 - live.size(), ' '), proc.live},
		{"LCK..too-long", live + std::string(65 - live.size(), ' '), -1},
		{"LCK..huge", std::string(1 << 20, ' ') + live + "\n", -1},
		{"LCK..empty", "", -1},
	};
	for (const auto &f : files)
		std::ofstream(lock + "/" + f.name, std::ios::binary) << f.text;
	ASSERT_EQ(mkfifo((lock + "/LCK..fifo").c_str(), 0666), 0);
	ASSERT_EQ(symlink(p.path.c_str(), (lock + "/LCK..pty").c_str()), 0);
	ASSERT_EQ(symlink((lock + "/LCK..hdb").c_str(), (lock + "/LCK..link").c_str()), 0);
	ASSERT_EQ(mkdir((lock + "/LCK..dir").c_str(), 0755), 0);

	// A read that blocks ends the test here instead of hanging it.
	alarm(10);
	for (const auto &f : files)
		EXPECT_EQ(read_lock(AT_FDCWD, (lock + "/" + f.name).c_str()), f.pid) << f.name;
	// A read that followed the symlink would wait on the pty for ever.
	for (const char *name : {"LCK..fifo", "LCK..pty", "LCK..link", "LCK..dir", "LCK..none"})
		EXPECT_EQ(read_lock(AT_FDCWD, (lock + "/" + name).c_str()), -1) << name;
	alarm(0);
	close_pty_pair(p);
}

// The names of a device called file, with an SVR4 name beside it.
lock_names names_for(const char *file)
{
	lock_names names{};
	snprintf(names.file[0], sizeof names.file[0], "%s", file);
	snprintf(names.file[1], sizeof names.file[1], "LCK.188.000");
	names.count = 2;
	return names;
}

TEST_F(Locks, Holder)
{
	pty_pair p;
	ASSERT_TRUE(open_pty_pair(p));
	const lock_names names = names_for("LCK..ttyUSB0");
	EXPECT_EQ(lock_holder(names), 0) << "empty folders";
	EXPECT_FALSE(lock_files_present());
	std::ofstream(lock + "/LTMP.12") << hdb(proc.live);
	std::ofstream(lock + "/LCK..ttyUSB1") << hdb(proc.live);
	EXPECT_TRUE(lock_files_present());
	EXPECT_EQ(lock_holder(names), 0) << "another device's lock";

	const struct {
		const char *what;
		std::string dir;
		std::string text;
		pid_t holder;
		int written_s_ago;
	} rows[] = {
		{"live", lock, hdb(proc.live), proc.live, 0},
		{"live, second folder", lock2, hdb(proc.live), proc.live, 0},
		{"live, CR LF", lock, std::to_string(proc.live) + "\r\n", proc.live, 0},
		{"gone", lock, hdb(proc.gone), 0, 0},
		{"a zombie", lock, hdb(proc.zombie), 0, 0},
		{"this process", lock, hdb(getpid()), 0, 0},
		{"no lock", lock, "held by me\n", 0, 0},
		// Made with O_EXCL, its PID not written yet: held by its maker.
		{"empty, just made", lock, "", UNNAMED_HOLDER, 0},
		{"blank, just made", lock2, "    \n", UNNAMED_HOLDER, 0},
		{"empty, 3 s ago", lock, "", UNNAMED_HOLDER, 3},
		{"empty, 6 s ago", lock, "", 0, 6},
		{"blank, 6 s ago", lock, "    \n", 0, 6},
		{"empty, dated 6 s ahead", lock, "", 0, -6},
	};
	alarm(10);
	for (const auto &row : rows) {
		std::string file = row.dir + "/LCK.188.000";
		std::ofstream(file, std::ios::binary) << row.text;
		written_ago(file, row.written_s_ago);
		EXPECT_EQ(lock_holder(names), row.holder) << row.what;
		unlink(file.c_str());
	}
	// A PID that a kernel thread took after the lock's maker was gone.
	if (pid_t thread = kernel_thread(); thread != 0) {
		std::string file = lock + "/LCK.188.000";
		std::ofstream(file) << hdb(thread);
		EXPECT_EQ(lock_holder(names), 0) << "kernel thread " << thread;
		unlink(file.c_str());
	}
	for (const char *kind : {"fifo", "pty", "dir"}) {
		std::string file = lock + "/LCK..ttyUSB0";
		int made = strcmp(kind, "fifo") == 0  ? mkfifo(file.c_str(), 0666)
			   : strcmp(kind, "pty") == 0 ? symlink(p.path.c_str(), file.c_str())
						      : mkdir(file.c_str(), 0755);
		ASSERT_EQ(made, 0) << kind;
		EXPECT_EQ(lock_holder(names), 0) << kind;
		if (unlink(file.c_str()) != 0)
			rmdir(file.c_str());
	}
	alarm(0);
	close_pty_pair(p);
}

// Made in both folders, "%10d\n" with this PID, mode 0644 whatever the
// umask, with no file of the run's own left; removed again.
TEST_F(Locks, MakeAndRemove)
{
	lock_names names = names_for("LCK..ttyUSB0");
	mode_t mask = umask(077);
	EXPECT_EQ(make_lock_files(&names), 0);
	umask(mask);
	EXPECT_EQ(names.made[0], 3u);
	EXPECT_EQ(names.made[1], 3u);
	for (const std::string &dir : {lock, lock2})
		for (const char *name : {"LCK..ttyUSB0", "LCK.188.000"}) {
			std::string file = dir + "/" + name;
			EXPECT_EQ(read_file(file), hdb(getpid())) << file;
			struct stat st;
			ASSERT_EQ(lstat(file.c_str(), &st), 0) << file;
			EXPECT_TRUE(S_ISREG(st.st_mode));
			EXPECT_EQ(st.st_mode & 07777, 0644u) << file;
		}
	std::string ls = "ls -A '" + lock + "' '" + lock2 + "' | grep -q LTMP";
	EXPECT_NE(system(ls.c_str()), 0) << "LTMP left behind";

	remove_lock_files(&names);
	EXPECT_EQ(names.made[0] | names.made[1], 0u);
	for (const std::string &dir : {lock, lock2})
		for (const char *name : {"LCK..ttyUSB0", "LCK.188.000"})
			EXPECT_NE(access((dir + "/" + name).c_str(), F_OK), 0) << dir << name;
}

// A second folder that leads to the first is used once.
TEST_F(Locks, FolderThatIsTheFirst)
{
	std::string alias = root + "/lock-alias";
	ASSERT_EQ(symlink(lock.c_str(), alias.c_str()), 0);
	set_lock_dirs(lock.c_str(), alias.c_str());
	lock_names names = names_for("LCK..ttyUSB0");
	EXPECT_EQ(make_lock_files(&names), 0);
	EXPECT_EQ(names.made[0], 3u);
	EXPECT_EQ(names.made[1], 0u);
	remove_lock_files(&names);
	EXPECT_NE(access((lock + "/LCK..ttyUSB0").c_str(), F_OK), 0);
}

// Whatever holds a name without naming a live process is replaced; a live
// process's lock wins, and then nothing of this run's is left.
TEST_F(Locks, Replace)
{
	pty_pair p;
	ASSERT_TRUE(open_pty_pair(p));
	const struct {
		const char *what;
		std::string text; // for a regular file
		const char *kind;
	} rows[] = {
		{"gone", hdb(proc.gone), ""},
		{"this process", hdb(getpid()), ""},
		{"no lock", "held by me\n", ""},
		{"huge", std::string(100000, '1'), ""},
		{"fifo", "", "fifo"},
		{"symlink to a pty", "", "pty"},
	};
	alarm(10);
	for (const auto &row : rows) {
		std::string file = lock + "/LCK.188.000";
		if (strcmp(row.kind, "fifo") == 0)
			ASSERT_EQ(mkfifo(file.c_str(), 0666), 0);
		else if (strcmp(row.kind, "pty") == 0)
			ASSERT_EQ(symlink(p.path.c_str(), file.c_str()), 0);
		else
			std::ofstream(file, std::ios::binary) << row.text;
		lock_names names = names_for("LCK..ttyUSB0");
		EXPECT_EQ(make_lock_files(&names), 0) << row.what;
		EXPECT_EQ(names.made[0], 3u) << row.what;
		EXPECT_EQ(read_file(file), hdb(getpid())) << row.what;
		remove_lock_files(&names);
		EXPECT_NE(access(file.c_str(), F_OK), 0) << row.what;
	}
	alarm(0);

	std::string held = lock2 + "/LCK.188.000";
	// A lock file that its maker is still writing holds the name as well.
	for (const std::string &text : {hdb(proc.live), std::string()}) {
		std::ofstream(held) << text;
		lock_names names = names_for("LCK..ttyUSB0");
		EXPECT_EQ(make_lock_files(&names), text.empty() ? UNNAMED_HOLDER : proc.live);
		EXPECT_EQ(names.made[0] | names.made[1], 0u);
		EXPECT_EQ(read_file(held), text);
		for (const std::string &dir : {lock, lock2})
			EXPECT_NE(access((dir + "/LCK..ttyUSB0").c_str(), F_OK), 0) << dir;
		std::string ls = "ls -A '" + lock + "' | grep -q .";
		EXPECT_NE(system(ls.c_str()), 0) << "something left in " << lock;
	}
	// One made long ago and still empty: its maker is gone.
	std::ofstream(held).close();
	written_ago(held, 6);
	lock_names names = names_for("LCK..ttyUSB0");
	EXPECT_EQ(make_lock_files(&names), 0);
	EXPECT_EQ(read_file(held), hdb(getpid()));
	remove_lock_files(&names);
	EXPECT_NE(access(held.c_str(), F_OK), 0);
	close_pty_pair(p);
}

// What another program does to a lock name while make_lock_files replaces
// a stale file (a dead process's lock) there: a program that replaces
// stale locks too, by checking and then removing by name.
struct rival_move {
	const char *name; // the name it changes
	const char *text; // what it leaves there; nullptr for nothing
};
rival_move rival;
std::string rival_dir;

void move_of_rival(const char *)
{
	std::string file = rival_dir + "/" + rival.name;
	if (rival.text == nullptr)
		unlink(file.c_str());
	else
		put_in_place(file, rival.text);
}

// The stale file is replaced only while it is still the one judged stale:
// the rival's own lock, put in place in between, stays its own, and so
// does one it put in place of this run's once the run had the name (it had
// found the old file there stale before, and removed it by name after).
// Then the run backs off, with nothing of its own left.
TEST_F(Locks, RivalInTheWindow)
{
	const std::string live = hdb(proc.live);
	const struct {
		const char *what;
		rival_move move;
		pid_t holder;
		const char *first, *second; // what each name holds after; nullptr: nothing
	} rows[] = {
		// Its live lock, or its new one still empty, in place of the stale.
		{"live in place", {"LCK.188.000", live.c_str()}, proc.live, nullptr, live.c_str()},
		{"new in place", {"LCK.188.000", ""}, UNNAMED_HOLDER, nullptr, ""},
		{"stale removed", {"LCK.188.000", nullptr}, 0, "mine", "mine"},
		// The same in place of the run's, already taken.
		{"live for mine", {"LCK..ttyUSB0", live.c_str()}, proc.live, live.c_str(), nullptr},
		{"mine removed", {"LCK..ttyUSB0", nullptr}, UNNAMED_HOLDER, nullptr, nullptr},
	};
	rival_dir = lock;
	set_stale_hook(move_of_rival);
	const std::string mine = hdb(getpid());
	for (const auto &row : rows) {
		rival = row.move;
		std::ofstream(lock + "/LCK.188.000") << hdb(proc.gone);
		lock_names names = names_for("LCK..ttyUSB0");
		EXPECT_EQ(make_lock_files(&names), row.holder) << row.what;
		const char *expected[] = {row.first, row.second};
		for (size_t i = 0; i < 2; i++) {
			std::string file = lock + "/" + names.file[i];
			const char *text = expected[i];
			if (text == nullptr)
				EXPECT_NE(access(file.c_str(), F_OK), 0)
					<< row.what << ": " << file;
			else
				EXPECT_EQ(read_file(file), strcmp(text, "mine") == 0 ? mine : text)
					<< row.what << ": " << file;
		}
		std::string ls = "ls -A '" + lock + "' '" + lock2 + "' | grep -q LTMP";
		EXPECT_NE(system(ls.c_str()), 0) << row.what << ": LTMP left behind";
		remove_lock_files(&names);
		for (const std::string &dir : {lock, lock2})
			for (const char *name : {"LCK..ttyUSB0", "LCK.188.000"})
				unlink((dir + "/" + name).c_str());
	}
	set_stale_hook(nullptr);
}

// Each name made, in both folders, and what it holds.
struct made_files {
	std::vector<std::string> files;
	explicit made_files(const std::vector<std::string> &dirs)
	{
		for (const std::string &dir : dirs)
			for (const char *name : {"LCK..ttyUSB0", "LCK.188.000"})
				files.push_back(dir + "/" + name);
	}
	// Whether each holds text, in a regular file of mode 0644.
	bool hold(const std::string &text) const
	{
		for (const std::string &f : files) {
			struct stat st;
			if (read_file(f) != text || lstat(f.c_str(), &st) != 0 ||
			    !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0644)
				return false;
		}
		return true;
	}
	bool gone() const
	{
		for (const std::string &f : files)
			if (access(f.c_str(), F_OK) == 0)
				return false;
		return true;
	}
};

// Relabelled, every name holds the new PID, each a new file put in place
// whole; removed, they are gone, with nothing of the process's own left.
TEST_F(Locks, RelabelAndRemove)
{
	lock_names names = names_for("LCK..ttyUSB0");
	ASSERT_EQ(make_lock_files(&names), 0);
	made_files made({lock, lock2});
	ASSERT_TRUE(made.hold(hdb(getpid())));
	mode_t mask = umask(077);
	EXPECT_EQ(relabel_lock_files(&names, proc.live), 0);
	umask(mask);
	EXPECT_TRUE(made.hold(hdb(proc.live)));
	EXPECT_EQ(names.made[0] & names.made[1], 3u);
	std::string ls = "ls -A '" + lock + "' '" + lock2 + "' | grep -q LTMP";
	EXPECT_NE(system(ls.c_str()), 0) << "LTMP left behind";
	EXPECT_EQ(relabel_lock_files(&names, getpid()), 0) << "and back";
	EXPECT_TRUE(made.hold(hdb(getpid())));
	EXPECT_EQ(relabel_lock_files(&names, proc.live), 0);
	remove_lock_files(&names);
	EXPECT_TRUE(made.gone());
	EXPECT_EQ(names.made[0] | names.made[1], 0u);
	EXPECT_EQ(relabel_lock_files(&names, proc.live), 0) << "nothing to relabel";
	EXPECT_TRUE(made.gone());
}

// A reader that looks while the files are relabelled, again and again,
// finds one whole text or the other, never an empty or a half one, nor
// no file at all.
TEST_F(Locks, RelabelIsWholeForReaders)
{
	lock_names names = names_for("LCK..ttyUSB0");
	ASSERT_EQ(make_lock_files(&names), 0);
	const std::string file = lock + "/LCK..ttyUSB0";
	const std::string texts[] = {hdb(getpid()), hdb(proc.live)};
	int found[2];
	ASSERT_EQ(pipe(found), 0);
	pid_t reader = fork();
	if (reader == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (write(found[1], "+", 1) != 1)
			_exit(2);
		for (;;) {
			int fd = open(file.c_str(), O_RDONLY);
			char text[64];
			ssize_t len = fd < 0 ? -1 : read(fd, text, sizeof text);
			close(fd);
			std::string got =
				len < 0 ? "(none)" : std::string(text, static_cast<size_t>(len));
			if (got != texts[0] && got != texts[1])
				_exit(write(found[1], got.data(), got.size()) > 0 ? 1 : 2);
		}
	}
	close(found[1]);
	char started;
	ASSERT_EQ(read(found[0], &started, 1), 1);
	for (int i = 1; i <= 2000; i++)
		ASSERT_EQ(relabel_lock_files(&names, i % 2 == 0 ? getpid() : proc.live), 0);
	kill(reader, SIGKILL);
	waitpid(reader, nullptr, 0);
	char text[64];
	ssize_t len = read(found[0], text, sizeof text);
	close(found[0]);
	EXPECT_LE(len, 0) << "a reader found " << std::string(text, len > 0 ? len : 0);
	remove_lock_files(&names);
}

// Where its own file cannot be written, relabelling fails with errno set
// and leaves every file as it was, to be removed as it was. Run as user
// nobody, whom a folder's mode stops, unlike root.
TEST_F(Locks, RelabelThatCannotBeWritten)
{
	for (const std::string &dir : {lock, lock2}) {
		if (geteuid() == 0) {
			ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
		}
	}
	pid_t child = fork();
	if (child == 0) {
		if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
			_exit(10);
		lock_names names = names_for("LCK..ttyUSB0");
		if (make_lock_files(&names) != 0 || chmod(lock.c_str(), 0555) != 0)
			_exit(11);
		errno = 0;
		int relabelled = relabel_lock_files(&names, proc.live);
		int err = errno;
		made_files made({lock});
		made_files moved({lock2});
		int code = relabelled != -1              ? 1
			   : err != EACCES               ? 2
			   : !made.hold(hdb(getpid()))   ? 3
			   : !moved.hold(hdb(proc.live)) ? 4
							 : 0;
		chmod(lock.c_str(), 0755);
		remove_lock_files(&names);
		_exit(code != 0 ? code : made.gone() && moved.gone() ? 0 : 5);
	}
	int status = -1;
	waitpid(child, &status, 0);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not -1, 2: errno, 3: changed where it failed, 4: "
					     "not relabelled where it could be, 5: not removed";
}

// A file that another program puts in place of one of this process's
// (once it has judged this one stale, or by mistake) is never rewritten or
// removed; the others are.
TEST_F(Locks, AnothersFileIsLeftAlone)
{
	const std::string another = hdb(proc.live);
	const std::string file = lock + "/LCK..ttyUSB0";
	for (bool relabelled : {false, true}) {
		lock_names names = names_for("LCK..ttyUSB0");
		ASSERT_EQ(make_lock_files(&names), 0);
		put_in_place(file, another);
		ino_t its = inode_of(file);
		if (relabelled) {
			EXPECT_EQ(relabel_lock_files(&names, proc.zombie), 0);
			EXPECT_EQ(read_file(lock + "/LCK.188.000"), hdb(proc.zombie));
			EXPECT_EQ(read_file(file), another);
			EXPECT_EQ(inode_of(file), its) << "rewritten";
		}
		remove_lock_files(&names);
		EXPECT_EQ(read_file(file), another) << (relabelled ? "relabelled" : "as made");
		EXPECT_EQ(inode_of(file), its);
		made_files others({lock2});
		others.files.push_back(lock + "/LCK.188.000");
		EXPECT_TRUE(others.gone()) << (relabelled ? "relabelled" : "as made");
		unlink(file.c_str());
	}
}

// A process forked once the files are made (as one that keeps the port
// after the run) removes them once they are relabelled to its PID,
// whether it relabelled them itself or its parent did; the parent's own
// copy of the names then finds nothing of its own, and leaves alone what
// another program put in place since. Before that, the parent's copy of
// files that the child relabelled is not the parent's to remove.
TEST_F(Locks, RelabelledForAForkedProcess)
{
	made_files made({lock, lock2});
	for (bool by_child : {true, false}) {
		const char *who = by_child ? "relabelled by the child" : "by the parent";
		lock_names names = names_for("LCK..ttyUSB0");
		ASSERT_EQ(make_lock_files(&names), 0);
		int go[2], done[2];
		ASSERT_EQ(pipe(go), 0);
		ASSERT_EQ(pipe(done), 0);
		pid_t child = fork();
		if (child == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			char c;
			if (by_child && relabel_lock_files(&names, getpid()) != 0)
				_exit(2);
			if (write(done[1], "r", 1) != 1 || read(go[0], &c, 1) != 1)
				_exit(3);
			remove_lock_files(&names);
			_exit(0);
		}
		char c;
		ASSERT_EQ(read(done[0], &c, 1), 1) << who;
		if (!by_child) {
			EXPECT_EQ(relabel_lock_files(&names, child), 0);
		}
		EXPECT_TRUE(made.hold(hdb(child))) << who;
		if (by_child) {
			lock_names parents = names;
			remove_lock_files(&parents);
			EXPECT_TRUE(made.hold(hdb(child))) << who << ": removed by the parent";
		}
		ASSERT_EQ(write(go[1], "g", 1), 1);
		int status = -1;
		waitpid(child, &status, 0);
		EXPECT_EQ(status, 0) << who;
		EXPECT_TRUE(made.gone()) << who;
		for (int fd : {go[0], go[1], done[0], done[1]})
			close(fd);

		const std::string another = hdb(proc.live);
		std::ofstream(made.files[0]) << another;
		remove_lock_files(&names);
		EXPECT_EQ(read_file(made.files[0]), another) << who;
		unlink(made.files[0].c_str());
	}
}

// A folder the run cannot write is passed over without a word; a lock of a
// live process there is still honoured.
TEST_F(Locks, UnwritableFolder)
{
	std::ofstream(lock2 + "/LCK..ttyUSB1") << hdb(proc.live);
	chmod(lock.c_str(), 0555);
	chmod(lock2.c_str(), 0555);
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	testing::internal::CaptureStderr();
	pid_t child = fork();
	if (child == 0) {
		// Root writes anywhere; user nobody does not.
		if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
			_exit(2);
		lock_names names = names_for("LCK..ttyUSB0");
		lock_names other = names_for("LCK..ttyUSB1");
		bool quiet = make_lock_files(&names) == 0 && (names.made[0] | names.made[1]) == 0;
		bool honoured = lock_holder(other) > 0;
		char result[2] = {quiet ? 'q' : '-', honoured ? 'h' : '-'};
		_exit(write(fds[1], result, 2) == 2 ? 0 : 1);
	}
	close(fds[1]);
	char result[3] = "";
	EXPECT_EQ(read(fds[0], result, 2), 2);
	int status;
	waitpid(child, &status, 0);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	close(fds[0]);
	EXPECT_STREQ(result, "qh");
	EXPECT_NE(access((lock + "/LCK..ttyUSB0").c_str(), F_OK), 0);
	chmod(lock.c_str(), 0755);
	chmod(lock2.c_str(), 0755);
}

// open_device takes the port under all of its names and close_device lets go
// of them; a live holder's lock keeps it off, and is named.
TEST_F(Locks, OpenAndClosePort)
{
	pty_pair p;
	ASSERT_TRUE(open_pty_pair(p));
	lock_names names;
	device_lock_names(p.path.c_str(), p.slave, &names);
	ASSERT_EQ(names.count, 2u);
	port_fault why;
	int fd = open_device(p.path.c_str(), {}, &why);
	ASSERT_GE(fd, 0);
	for (size_t i = 0; i < names.count; i++)
		EXPECT_EQ(read_file(lock + "/" + names.file[i]), hdb(getpid())) << names.file[i];
	// The names as the port's keeper after the run has them.
	const lock_names *held = port_lock_names();
	EXPECT_EQ(files_of(*held), files_of(names));
	EXPECT_EQ(held->made[0], 3u);
	close_device(fd);
	EXPECT_EQ(held->made[0] | held->made[1], 0u);
	for (size_t i = 0; i < names.count; i++)
		EXPECT_NE(access((lock + "/" + names.file[i]).c_str(), F_OK), 0) << names.file[i];

	std::ofstream(lock2 + "/" + names.file[1]) << hdb(proc.live);
	testing::internal::CaptureStderr();
	EXPECT_EQ(open_device(p.path.c_str(), {}, &why), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	std::string comm;
	std::getline(std::ifstream("/proc/" + std::to_string(proc.live) + "/comm"), comm);
	char words[8192];
	fault_words(why, words, sizeof words);
	EXPECT_EQ(words, "Can't open serial port " + p.path +
				 " - Device or resource busy\nheld by " + comm + " (pid " +
				 std::to_string(proc.live) + ")\n");
	EXPECT_NE(access((lock + "/" + names.file[0]).c_str(), F_OK), 0);
	close_pty_pair(p);
}

} // namespace
