// The two last steps of installing an update: handing every database file
// (".vdb") the archive brought to the scanner's merge tool "./add_db", and
// running the update program ("<revision>.exe") the archive may carry. Both
// run their program as a waited-for child process in the installation
// directory and remove the file afterwards, whatever the outcome.
#pragma once

#include <string>
#include <vector>

#include "base/installation_layout.h"
#include "files/archive.h"

// Runs `arguments[0]` (no search of the command path) with `arguments` as its
// argument vector and waits for it. The child starts with default signal
// dispositions and only descriptors 0, 1 and 2. 0 when it exits with code 0;
// -1 when it cannot be started or waited for, exits non-zero, or is ended by
// a signal.
int run_child(const std::vector<std::string>& arguments);

// Merges one database file: "./add_db <path> vulndata". Result of run_child.
int run_add_db(const std::string& path);

// Saves vulndata.idx and vulndata.dat into `backup_dir`, each unless it is
// missing or a copy is there already. 0, or -1 (the cause noted).
int save_database(const std::string& backup_dir);

// Merges every listed ".vdb" file in list order and removes it; after a
// failed merge the later files are removed unmerged. 0, or -1 when a merge
// failed (the cause noted).
int merge_database_files(const FileList& list);

// save_database, then merge_database_files. Saves vulndata.idx and
// vulndata.dat into `backup_dir` (once), then merges
// every listed ".vdb" file in list order and removes it; after a failed merge
// the later files are removed unmerged. 0, or -1 when the database could not
// be saved (nothing merged or removed then) or a merge failed.
int merge_database(const FileList& list, const std::string& backup_dir);

// True when the list holds the update program "<next_revision>.exe".
bool carries_update_program(const FileList& list, const std::string& next_revision);

// Runs the listed entry "<next_revision>.exe", when it exists as a regular
// file, as "<name> <name>", then removes it. 0 when there is none or it
// succeeded, -1 otherwise.
int run_update_program(const FileList& list, const std::string& next_revision);
