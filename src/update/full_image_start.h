// Where a run starts when the index offers full images ("#full" lines,
// revision/index_chain.h). A host that can walk the chain walks it as it
// always did and never takes an image. A host that cannot (no current.rev,
// or a revision that the index does not name) takes the image furthest
// along the chain and walks on from it, in the same run; so does a host
// asked to reinstall (a damaged tree), from its own revision. Without an
// image on the chain nothing changes: a host without current.rev hears
// exactly what it heard before (its index is fetched without a word, into a
// temporary name, and removed), a host at an unknown revision is left where
// it is.
#pragma once

#include <optional>
#include <string>

#include "revision/revision_file.h"
#include "source/repository_source.h"
#include "update/revision_walk.h"

// The environment variable that asks the install and retrieve-only runs to
// take the newest image even where the chain could be walked ("1"); the
// viewer's --reinstall sets it.
inline constexpr const char* kReinstallVariable = "SCANNER_UPDATE_REINSTALL";

struct RunStart {
  std::optional<RevisionWalk> walk;     // at the image's revision once one is chosen
  std::optional<RevisionRecord> image;  // image_as_step from the host's revision
  std::string host;                     // why the host takes it, for its message
};

// The walk of start_walk and, when the host takes one, its image. The
// walk is nullopt after the failure was reported as start_walk reports it
// ("Could not discover current revision" for a host without current.rev and
// without an image to take). An image of a signed index without a digest,
// or a chain after it with a step without one, refuses the index
// (reported).
RunStart start_run(RepositorySource& source);

// The image the host at `installed` (nullopt: no current.rev) takes from
// the index at `index_path`, as the step that installs it; nullopt when it
// walks the index as it is. `reinstall` takes the newest image on the chain
// in any case.
std::optional<RevisionRecord> choose_image(const std::string& index_path,
                                           const std::optional<std::string>& installed,
                                           bool reinstall);

// "Installing full image %s (%s)" with the image's revision and why.
void report_image_install(const RevisionRecord& image, const std::string& host);
