// Installing one step of the update index: the step's archive is fetched
// into "tmp/<next revision>", checked (readable, tagged "linux", only paths
// that stay inside the installation), its file list and notes are shown and
// the notes appended to UpdateNotes, the files it replaces are saved into
// "backup/<revision>", its entries are extracted over the installation, its
// database files merged and its update program run; the archive is removed.
// Recording the revision reached is the install run's business.
#pragma once

#include "revision/revision_file.h"
#include "source/repository_source.h"

// With `signed_index` the step comes from a verified index: its archive
// must match the step's digest and stay within its size (archive_fetch.h);
// a step with a digest is checked against it in any case.
// 0 when the step is installed; -1 after exactly one MSG_ERROR report.
int install_update(RepositorySource& source, const RevisionRecord& step, bool signed_index = false);

// Installs a full image of the data tree as the step `image` (image_as_step:
// from the installation's revision, kNoRevisionWord when it has no
// current.rev, to the image's): fetched, checked, backed up and extracted
// as a step is, its database files replacing the installation's whole. Its
// backup record says it was an image, and whether current.rev was absent.
// 0, or -1 after exactly one MSG_ERROR report.
int install_full_image(RepositorySource& source, const RevisionRecord& image, bool signed_index);
