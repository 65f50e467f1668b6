// The installation lock: an exclusive advisory lock on a file in the
// installation directory, held by a retrieve-only or install run for its
// whole run and released by the system when the process ends. A run that
// finds it taken can say who holds it: the system's table of locks names
// the process, whose program and start the process table gives.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/unique_fd.h"

// Takes the lock. While another process holds it, reports MSG_ERROR
// "Another update is running", then the holder as its cause (a MSG_VERBOSE
// line, lock_holder_text) where it can be known; when the lock file cannot
// be opened, "Could not open lock file %s: %s" with the system's reason.
// Either failure gives an invalid descriptor.
UniqueFd acquire_install_lock();

// Who holds the lock on the file at `lock_path`, when that can be known:
// "the lock /opt/scanner/.scanner-update.lock is held by process 1234
// (/opt/scanner/scanner-update), running since 2026-12-14T23:01:02Z". Only
// a process of the installation's own programs (a program file in the
// directory of the lock) is named; for any other holder, or when the
// tables cannot be read (another account's process), nothing.
std::optional<std::string> lock_holder_text(const std::string& lock_path);

// The system's table of locks, /proc/locks, in `table`. 0, or -1 when it
// cannot be read.
int read_lock_table(std::string& table);

// A file as the table of locks names it: its device ("major:minor" in
// hexadecimal) and its inode number, "fe:00:5678".
std::string lock_table_name(dev_t device, ino_t inode);

// The process holding a flock lock on the file `device`:`inode` in `table`,
// the text of the system's table of locks (/proc/locks, one lock a line:
// "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"), or 0 when none does.
long long flock_holder_in(const std::string& table, dev_t device, ino_t inode);

// Reports lock_holder_text for the installation's lock file as MSG_VERBOSE,
// the cause under "Another update is running"; nothing when it is unknown.
void report_lock_holder();
