// Trimming an update index: the steps of the chain before a revision REV
// go, with the images older than the newest image at or before REV, once an
// image at REV or later on the chain is there to take every host that can
// no longer walk (a new one, one before REV) to the head. Only the plan is
// made here; make-update writes the index and removes the archives.
#pragma once

#include <string>
#include <vector>

struct TrimPlan {
  std::string refusal;                // why nothing may go; empty when the plan stands
  std::string index_text;             // the index without the dropped lines
  std::vector<std::string> dropped;   // the dropped lines, in index order
  std::vector<std::string> archives;  // their archives that no kept line names
};

// The plan for the index at `index_path` trimmed at `revision`.
TrimPlan plan_trim(const std::string& index_path, const std::string& revision);
