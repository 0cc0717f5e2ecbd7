// SPDX-License-Identifier: MIT
// A file system of the test's own, to freeze under a log.
#pragma once

#include "spawn.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

// A file system of the test's own on a loop device, frozen and thawed as
// fsfreeze(8) does to take a snapshot: a write there waits for the thaw,
// as on a hung NFS mount. Thawed and removed however the test ends.
struct frozen_disk {
	std::string dir, mount, why_not;
	bool mounted = false, frozen = false;
	frozen_disk()
	{
		char tmpl[] = "/tmp/zeduvar-frozen-XXXXXX";
		dir = mkdtemp(tmpl);
		mount = dir + "/mnt";
		if (geteuid() != 0 || !on_path("fsfreeze") || !on_path("mkfs.ext4")) {
			why_not = "needs root, fsfreeze and mkfs.ext4";
			return;
		}
		std::string make = "mkdir " + mount + " && truncate -s 8M " + dir + "/img && " +
				   "mkfs.ext4 -q " + dir + "/img && mount -o loop " + dir +
				   "/img " + mount + " 2>/dev/null";
		mounted = system(make.c_str()) == 0;
		if (!mounted)
			why_not = "this machine makes no loop mount";
	}
	bool freeze()
	{
		frozen = system(("fsfreeze -f " + mount).c_str()) == 0;
		return frozen;
	}
	void thaw()
	{
		if (frozen)
			frozen = system(("fsfreeze -u " + mount).c_str()) != 0;
	}
	~frozen_disk()
	{
		thaw();
		if (mounted && system(("umount " + mount).c_str()) != 0)
			return;
		unlink((dir + "/img").c_str());
		rmdir(mount.c_str());
		rmdir(dir.c_str());
	}
};
