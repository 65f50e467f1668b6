// Backing a failed step out. A step that fails once its extraction has
// begun (an entry that fails its checksum, a full disk, a refused chown, a
// failed merge) has replaced some of the installation's files and left the
// others, a tree that matches no revision while current.rev still names the
// starting one. Its backup record is complete by then, so the install puts
// the saved files back and removes the files the step added, and the tree is
// the starting revision's again, as a rollback of the step would leave it.
// The step's backup stays, so that the next attempt of the step keeps it.
//
// The marker ".scanner-update.backout" names the step from before the first
// change until after the last; an install run that finds it (a kill cut the
// back-out off) does the back-out again first: every action can be repeated.
#pragma once

#include "revision/revision_file.h"

// Backs out `step`, whose backup record is complete, in the installation
// (the working directory). True when the tree is the starting revision's
// again; false when it could not be done (the failure cause is noted).
bool back_out_step(const RevisionRecord& step);

// Finishes a back-out that a kill cut off, when the marker names one;
// reports what it does. False when one is left unfinished (reported).
bool finish_interrupted_back_out();
