// Going from one mirror to the next (source/mirror_source.h) for work that
// checks what it fetched: the update index, which must pass every check of
// the run before any step is taken, and an archive, which must match its
// digest. One attempt is the fetches and checks of one try; against a
// plain source it runs once, exactly as it always has.
#pragma once

#include <functional>
#include <string>

#include "source/repository_source.h"

// Runs `attempt` against `source`; when the source is a MirrorSource, once
// per mirror (the preferred one first, then the others in list order) with
// the source pinned to that mirror, until an attempt succeeds, which makes
// its mirror the preferred one. The reports of a failed attempt are held:
// each failed mirror is named in a MSG_WARNING with the first error it
// gave ("Mirror %s failed: %s"); the reports of the last one are then shown
// as they were, so a run that every mirror failed ends with the messages a
// single repository gives. 0, or -1 when every attempt failed.
int try_each_mirror(RepositorySource& source, const std::function<int()>& attempt);

// How far a mirror's index leads from the installed revision: its steps
// and the revision they end at.
struct MirrorReach {
  long long steps = 0;
  std::string end;
};

// For the index: runs `attempt` against every mirror in list order, so that
// one stale mirror (a valid index that lacks the newest steps) cannot hold
// the host back, and keeps the mirror whose index reaches furthest
// (`reach`, asked right after its attempt succeeded; ties go to the earlier
// mirror), which becomes the preferred one. Each mirror behind it is named
// in a MSG_WARNING ("Mirror %s is behind: its index ends at %s; %s reaches
// %s"), each one that failed as try_each_mirror names it; when every
// mirror failed the last one's reports are shown as they were. When the
// furthest mirror's attempt was not the last to succeed it runs again,
// pinned to that mirror, so that what it fetched is what stays (a failure
// then goes on as try_each_mirror from that mirror). Against a plain
// source `attempt` runs once. 0, or -1 when no attempt succeeded.
int try_mirrors_for_furthest(RepositorySource& source, const std::function<int()>& attempt,
                             const std::function<MirrorReach()>& reach);

// True when `source` is made of mirrors.
bool has_mirrors(const RepositorySource& source);
