// The walk through the update index that all three runs share: from the
// installed revision, one step at a time, to the newest revision. It stops
// an index whose steps lead back to a revision already passed.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "revision/revision_file.h"
#include "source/repository_source.h"

// The most bytes an update index may have: far above any real index (a
// step line is some 40 bytes), low enough that a server sending without end
// cannot fill the disk.
constexpr long long kMaxIndexSize = 16LL * 1024 * 1024;

// The revision recorded in current.rev, or nullopt after reporting
// "Could not discover current revision".
std::optional<std::string> installed_revision();

class RevisionWalk {
 public:
  // Walks the update.rev of the working directory, or the index file at
  // `index_path` (a look ahead keeps its copy outside the installation).
  explicit RevisionWalk(std::string installed, std::string index_path = "update.rev");

  const std::string& reached() const { return reached_; }

  // Looks up the step of the revision reached in the index. 1: found; 0: no further step; -1: the
  // index is unusable
  // ("Could not find next revision") or the step leads back to a revision
  // already passed ("Update index loops back to revision %s"), both
  // reported here.
  int find_step(RevisionRecord& step);

  // Moves on to the step's next revision.
  void advance(const RevisionRecord& step);

 private:
  std::string reached_;
  std::string index_path_;
  std::set<std::string> passed_;
};

// The start of the install and retrieve-only runs: the installed revision,
// then a fresh update.rev fetched from the repository into the working
// directory ("Getting update index"), at most kMaxIndexSize bytes. The
// walk, or nullopt after reporting what failed.
std::optional<RevisionWalk> start_walk(RepositorySource& source);
