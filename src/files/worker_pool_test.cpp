#include "files/worker_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kSlotSize = 16;

// The pieces of job `job`: (job % 5) + 1 of them, each naming its job and
// its number, so that a piece out of place shows.
std::vector<std::string> pieces_of(std::size_t job) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at <= job % 5; ++at)
    pieces.push_back(std::to_string(job) + "." + std::to_string(at));
  return pieces;
}

// A worker's jobs as pieces; job `failing` fails after its first piece.
void produce(std::size_t worker, std::size_t workers, PieceLane& lane, std::size_t jobs,
             std::size_t failing) {
  for (std::size_t job = worker; job < jobs; job += workers) {
    std::vector<std::string> pieces = pieces_of(job);
    for (std::size_t at = 0; at < pieces.size(); ++at) {
      std::span<char> room = lane.room();
      if (room.empty()) return;
      if (job == failing && at == 1) {
        lane.put(0, PieceEnd::failed);
        break;
      }
      std::memcpy(room.data(), pieces[at].data(), pieces[at].size());
      lane.put(pieces[at].size(), at + 1 == pieces.size() ? PieceEnd::done : PieceEnd::none);
    }
  }
}

// Every job's pieces as the consumer takes them, in the jobs' order, with
// "!" for a failed piece.
std::vector<std::string> consume(WorkerPool& pool, std::size_t jobs) {
  std::vector<std::string> taken;
  for (std::size_t job = 0; job < jobs; ++job) {
    PieceLane& lane = pool.lane_of(job);
    for (int guard = 0; guard < 10; ++guard) {
      Piece piece = lane.take();
      PieceEnd end = piece.end;
      taken.push_back(end == PieceEnd::failed ? "!"
                                              : std::string(piece.data.data(), piece.data.size()));
      lane.give_back();
      if (end != PieceEnd::none) break;
    }
  }
  return taken;
}

std::vector<std::string> expected(std::size_t jobs, std::size_t failing) {
  std::vector<std::string> all;
  for (std::size_t job = 0; job < jobs; ++job) {
    std::vector<std::string> pieces = pieces_of(job);
    if (job == failing) pieces = {pieces[0], "!"};
    all.insert(all.end(), pieces.begin(), pieces.end());
  }
  return all;
}

// Whatever the number of workers and of buffers a lane has, the consumer
// gets every job's pieces in the jobs' order, and a failed job ends in a
// failed piece without holding up the jobs after it.
TEST(WorkerPool, JobsArriveInOrderAndAFailureStaysWithItsJob) {
  constexpr std::size_t kJobs = 103;
  struct Case {
    std::size_t workers;
    std::size_t slots;
    std::size_t failing;
  };
  for (Case c : {Case{1, 1, kJobs}, Case{2, 2, kJobs}, Case{3, 1, kJobs}, Case{2, 2, 51},
                 Case{3, 2, 4}, Case{4, 3, 1}, Case{2, 1, kJobs - 1}}) {
    WorkerPool pool(c.workers, c.slots, kSlotSize,
                    [&](std::size_t worker, std::size_t workers, PieceLane& lane) {
                      produce(worker, workers, lane, kJobs, c.failing);
                    });
    EXPECT_EQ(pool.workers(), c.workers);
    EXPECT_EQ(consume(pool, kJobs), expected(kJobs, c.failing))
        << c.workers << " workers, " << c.slots << " slots, failing " << c.failing;
  }
}

// A worker that ends (its lane closed) leaves failed pieces to whoever
// waits for a job of its: the consumer then does the job itself.
TEST(WorkerPool, AWorkerThatGivesUpLeavesFailedPieces) {
  WorkerPool pool(2, 2, kSlotSize, [](std::size_t worker, std::size_t workers, PieceLane& lane) {
    if (worker == 1) return;
    produce(worker, workers, lane, 6, 6);
  });
  EXPECT_EQ(consume(pool, 6), (std::vector<std::string>{"0.0", "!", "2.0", "2.1", "2.2", "!", "4.0",
                                                        "4.1", "4.2", "4.3", "4.4", "!"}));
}

// A producer never gets more than the lane's buffers ahead of the consumer,
// and no more buffers than that are ever allocated, however long the job.
TEST(WorkerPool, AWorkerStaysWithinItsBuffers) {
  constexpr std::size_t kPieces = 200;
  for (std::size_t slots : {1u, 2u, 4u}) {
    std::atomic<std::size_t> produced = 0;
    WorkerPool pool(1, slots, kSlotSize, [&](std::size_t, std::size_t, PieceLane& lane) {
      for (std::size_t at = 0; at < kPieces; ++at) {
        std::span<char> room = lane.room();
        if (room.empty()) return;
        ++produced;
        lane.put(1, at + 1 == kPieces ? PieceEnd::done : PieceEnd::none);
      }
    });
    PieceLane& lane = pool.lane_of(0);
    for (std::size_t taken = 0; taken < kPieces; ++taken) {
      Piece piece = lane.take();
      // Pieces put but not yet given back are in buffers of their own;
      // the room the producer may have found since is one more.
      EXPECT_LE(produced.load(), taken + slots + 1) << slots << " slots";
      EXPECT_EQ(piece.end, taken + 1 == kPieces ? PieceEnd::done : PieceEnd::none);
      lane.give_back();
    }
    EXPECT_LE(lane.allocated(), slots);
  }
}

// A pool whose consumer stops early (a failure on its side) ends at once:
// the workers waiting for room are released and joined.
TEST(WorkerPool, StopsWithWorkersWaitingForRoom) {
  std::atomic<int> returned = 0;
  {
    WorkerPool pool(3, 1, kSlotSize, [&](std::size_t, std::size_t, PieceLane& lane) {
      for (int at = 0; at < 1000000; ++at) {
        if (lane.room().empty()) break;
        lane.put(1, PieceEnd::none);
      }
      ++returned;
    });
    Piece piece = pool.lane_of(1).take();
    EXPECT_EQ(piece.end, PieceEnd::none);
  }
  EXPECT_EQ(returned.load(), 3);
}

// The cores come from the affinity mask: a thread bound to one core sees
// one (the mask is the calling thread's, so the test's other threads keep
// theirs).
TEST(WorkerPool, UsableCoresFollowTheAffinityMask) {
  std::size_t all = usable_cores();
  EXPECT_GE(all, 1u);
  std::size_t bound = 0;
  std::jthread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<int>(::sched_getcpu()), &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) bound = usable_cores();
  }).join();
  EXPECT_EQ(bound, 1u);
  EXPECT_EQ(usable_cores(), all);
}

// A lane between two threads the caller makes itself, stopped from the
// emptier's side: the filler's wait ends with an empty room.
TEST(PieceLane, StopEndsTheFillersWait) {
  PieceLane lane(1, kSlotSize);
  ASSERT_FALSE(lane.room().empty());
  lane.put(3, PieceEnd::none);
  std::atomic<bool> ended = false;
  std::jthread filler([&] {
    ended = lane.room().empty();  // waits: the only buffer is full
  });
  lane.stop();
  filler.join();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(lane.take().end, PieceEnd::failed);
}

}  // namespace
