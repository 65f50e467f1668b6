// Work handed between threads in bounded pieces, so that the cores a process
// may use work side by side while its memory stays fixed. A `PieceLane` is
// a ring of a few buffers between one thread that fills them and one that
// empties them, each waiting (on a condition variable, never by polling)
// when the ring is full or empty. A `WorkerPool` runs a few workers, each
// with a lane of its own, which produce the pieces of numbered jobs ahead of
// one consumer: job J is worker J % workers' job, each worker does its jobs
// in order, and the consumer takes every job's pieces in the jobs' order.
// The extraction of an archive inflates its entries so (files/archive.h),
// and a transfer hashes what it brings on another thread so
// (files/transfer_check.h). `usable_cores` says how many workers make sense.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

// The number of processors this process may run on (sched_getaffinity), at
// least 1.
std::size_t usable_cores();

// What a piece says of its job beside its data.
enum class PieceEnd {
  none,    // more pieces of the job follow
  done,    // the job's last piece: the job is complete
  failed,  // the job could not be done; its data are to be dropped
};

struct Piece {
  std::span<const char> data;
  PieceEnd end = PieceEnd::none;
};

class PieceLane {
 public:
  // A ring of `slots` buffers (at least 1) of `slot_size` bytes each, which
  // are allocated when first filled and then kept.
  PieceLane(std::size_t slots, std::size_t slot_size);
  PieceLane(const PieceLane&) = delete;
  PieceLane& operator=(const PieceLane&) = delete;

  // The filler's side. The next free buffer, waiting while every buffer is
  // full; an empty span once the lane is stopped.
  std::span<char> room();
  // Hands the buffer of the last room() over with its first `size` bytes.
  void put(std::size_t size, PieceEnd end);
  // No more pieces: take() then gives a failed piece once the ring is empty.
  void close();

  // The emptier's side. The next piece, waiting while there is none; its
  // data stay valid until give_back().
  Piece take();
  // Makes the buffer of the last piece taken free again.
  void give_back();

  // Ends every wait on either side now and for good (room() gives an empty
  // span, take() a failed piece).
  void stop();

  // Buffers allocated so far (never more than `slots`).
  std::size_t allocated() const;

 private:
  struct Slot {
    std::unique_ptr<char[]> buffer;
    std::size_t size = 0;
    PieceEnd end = PieceEnd::none;
  };
  mutable std::mutex mutex_;
  std::condition_variable filled_;
  std::condition_variable emptied_;
  std::vector<Slot> slots_;
  std::size_t slot_size_;
  std::size_t head_ = 0;   // the next slot to take
  std::size_t count_ = 0;  // slots holding a piece not yet given back
  bool closed_ = false;
  bool stopped_ = false;
};

class WorkerPool {
 public:
  // What worker number `worker` (of `workers`) does: its jobs in order,
  // each as pieces put into `lane`, the last with PieceEnd::done or failed.
  // It returns when it has no more jobs (its lane is then closed) or when
  // room() gives an empty span (the pool is stopping).
  using Work = std::function<void(std::size_t worker, std::size_t workers, PieceLane& lane)>;

  // Starts `workers` threads (at least 1), each with a lane of `slots`
  // buffers of `slot_size` bytes.
  WorkerPool(std::size_t workers, std::size_t slots, std::size_t slot_size, Work work);
  // Stops the lanes, so that workers waiting for room return, and joins
  // the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t workers() const { return lanes_.size(); }
  // The lane of the worker that does job `job`.
  PieceLane& lane_of(std::size_t job) { return *lanes_[job % lanes_.size()]; }

 private:
  std::vector<std::unique_ptr<PieceLane>> lanes_;
  // Declared last: the threads end before their lanes go.
  std::vector<std::jthread> threads_;
};
