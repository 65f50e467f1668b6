/*
 * Passes data between two threads through a ring of reusable buffers, and runs workers that each
 * fill such a ring. One mutex guards a ring's indexes and flags, while the bytes are written and
 * read outside it. That works because a slot belongs to the filler until put counts it and to the
 * emptier until give_back uncounts it.
 */
#include "files/worker_pool.h"

#include <sched.h>

#include <algorithm>

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 1 ? static_cast<std::size_t>(count) : 1;
}

PieceLane::PieceLane(std::size_t slots, std::size_t slot_size)
    : slots_(std::max<std::size_t>(slots, 1)), slot_size_(slot_size) {}

std::span<char> PieceLane::room() {
  std::unique_lock lock(mutex_);
  emptied_.wait(lock, [this] { return stopped_ || count_ < slots_.size(); });
  if (stopped_) return {};
  // The first free slot follows the filled ones: with 4 slots, head_ 3 and count_ 2, it is (3 + 2)
  // % 4 = 1.
  Slot& slot = slots_[(head_ + count_) % slots_.size()];
  // Left uninitialised: only the pages a piece touches become resident.
  if (!slot.buffer) slot.buffer = std::make_unique_for_overwrite<char[]>(slot_size_);
  return {slot.buffer.get(), slot_size_};
}

void PieceLane::put(std::size_t size, PieceEnd end) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || count_ == slots_.size()) return;
    Slot& slot = slots_[(head_ + count_) % slots_.size()];
    slot.size = std::min(size, slot_size_);
    slot.end = end;
    ++count_;
  }
  filled_.notify_one();
}

void PieceLane::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  filled_.notify_one();
}

Piece PieceLane::take() {
  std::unique_lock lock(mutex_);
  filled_.wait(lock, [this] { return stopped_ || closed_ || count_ > 0; });
  // Pieces still queued when the lane is closed are delivered first; a stop discards them.
  if (stopped_ || count_ == 0) return {{}, PieceEnd::failed};
  const Slot& slot = slots_[head_];
  return {{slot.buffer.get(), slot.size}, slot.end};
}

void PieceLane::give_back() {
  {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return;
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  emptied_.notify_one();
}

void PieceLane::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  filled_.notify_all();
  emptied_.notify_all();
}

std::size_t PieceLane::allocated() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::ranges::count_if(slots_, [](const Slot& slot) { return slot.buffer != nullptr; }));
}

WorkerPool::WorkerPool(std::size_t workers, std::size_t slots, std::size_t slot_size, Work work) {
  workers = std::max<std::size_t>(workers, 1);
  // All lanes exist before the first thread starts, since workers index lanes_ and a growing
  // vector would move its elements under them.
  for (std::size_t at = 0; at < workers; ++at)
    lanes_.push_back(std::make_unique<PieceLane>(slots, slot_size));
  for (std::size_t at = 0; at < workers; ++at) {
    threads_.emplace_back([this, at, workers, work] {
      work(at, workers, *lanes_[at]);
      lanes_[at]->close();
    });
  }
}

WorkerPool::~WorkerPool() {
  for (auto& lane : lanes_) lane->stop();
  threads_.clear();  // joins
}
