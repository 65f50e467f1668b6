// Where a run starts when the index offers full images ("#full" lines,
// revision/index_chain.h). A host that can walk the chain walks it as it
// always did and never takes an image. A host that cannot (no current.rev,
// or a revision that the index does not name) takes the image furthest
// along the chain and walks on from it, in the same run; so does a host
// asked to reinstall (a damaged tree), from its own revision, and a host
// whose progress.upd names an image from its revision (a reinstall killed
// before the image was recorded, finished by the next run as a step is). Without an
// image on the chain nothing changes: a host without current.rev hears
// exactly what it heard before (its index is fetched without a word, into a
// temporary name, and removed), a host at an unknown revision is left where
// it is.
//
// An image is bounded as the steps it stands for: an install run (and the
// look ahead) takes no image of a revision that a phased step it is not yet
// in leads to, nor one past a phased step before it on the chain (it takes
// an older image that leads on, or waits as at a phased step), and none
// past the revision the installation is held at; a hold at the host's own
// revision stops every image, and any hold stops a reinstall. A
// retrieve-only run fetches without either bound: what it collects is
// served onward.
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

// What keeps a host from an image as it keeps it from a step: the phases it
// follows (nullopt: none, as in a retrieve-only run) and the revision it is
// held at (installation/hold.h).
struct ImageBounds {
  std::optional<PhaseHost> phases;
  std::optional<std::string> held;
};

// The image a host takes, or why it takes none although the index offers
// one that it cannot do without.
struct ImageChoice {
  std::optional<RevisionRecord> image;  // image_as_step from the host's revision
  // The phased step that kept the host from every image (it waits for it).
  std::optional<PhasedStop> phased;
  bool held = false;  // the hold kept the host from every image
  // A reinstall over a revision on the chain: the steps up to it were
  // taken already and are not drawn again (RevisionWalk::follow_phases_from).
  std::optional<std::string> phases_from;
};

struct RunStart {
  std::optional<RevisionWalk> walk;     // at the image's revision once one is chosen
  std::optional<RevisionRecord> image;  // image_as_step from the host's revision
  std::string host;                     // why the host takes it, for its message
  // A host that cannot walk and waits: for a phased step, or for its hold.
  std::optional<PhasedStop> phased;
  bool held = false;
};

// The walk of start_walk and, when the host takes one, its image. The
// walk is nullopt after the failure was reported as start_walk reports it
// ("Could not discover current revision" for a host without current.rev and
// without an image to take). An image of a signed index without a digest,
// or a chain after it with a step without one, refuses the index
// (reported).
// `bounds` as the run follows them.
RunStart start_run(RepositorySource& source, const ImageBounds& bounds = {});

// The image the host at `installed` (nullopt: no current.rev) takes from
// the index at `index_path`, as the step that installs it; nullopt when it
// walks the index as it is. `reinstall` takes the newest image on the chain
// in any case. `bounds` keep the host from images as from steps (above).
ImageChoice choose_image(const std::string& index_path, const std::optional<std::string>& installed,
                         bool reinstall, const ImageBounds& bounds = {});

// "Installing full image %s (%s)" with the image's revision and why.
void report_image_install(const RevisionRecord& image, const std::string& host);
