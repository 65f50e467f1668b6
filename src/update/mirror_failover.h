// Going from one mirror to the next (source/mirror_source.h) for work that
// checks what it fetched: the update index, which must pass every check of
// the run before any step is taken, and an archive, which must match its
// digest. One attempt is the fetches and checks of one try; against a
// plain source it runs once, exactly as it always has.
#pragma once

#include <functional>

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

// True when `source` is made of mirrors.
bool has_mirrors(const RepositorySource& source);
