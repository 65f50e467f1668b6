// The backup of installed files before a step replaces them: each file is
// copied into the step's backup directory with its owner, group and mode,
// under a temporary name ("<name>%partXXXXXX") that it leaves only once it
// is whole on disk, so a copy that has its own name is complete even after
// a power cut, and a copy that is there already is never made again. The
// temporary files of copies cut short are found and removed by
// remove_partial_copies. Failures note their cause (report/failure_cause.h)
// and come back as -1.
#pragma once

#include <string>

#include "files/archive.h"

// Copies into `backup_dir` every listed file that exists in `installed_dir`
// as a regular file and has no copy there yet; a copy keeps the permission
// bits of the file it saves. Installed files are read beneath
// `installed_dir`: one reached through a symbolic link that leads out of it
// fails the backup. 0, or -1 (copies made so far stay; the cause is noted).
int backup_files(const FileList& list, const std::string& installed_dir,
                 const std::string& backup_dir);

// Copies the regular file `path` into `backup_dir` under its base name,
// unless a copy is there already (made as backup_files makes its copies); a
// relative `path` is read beneath the working directory. 0, or -1.
int backup_file(const std::string& path, const std::string& backup_dir);

// Removes the temporary files of copies that were cut short (by a kill or a
// full disk) anywhere below `backup_dir`, and nothing else. 0, or -1 when
// one could not go.
int remove_partial_copies(const std::string& backup_dir);
