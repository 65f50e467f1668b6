#include "files/file_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <thread>

#include "base/unique_fd.h"
#include "files/transfer_buffer.h"
#include "files/transfer_check.h"
#include "frame_capture.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

using MakeDirs = InScratchDir;

TEST_F(MakeDirs, CreatesEveryMissingComponent) {
  EXPECT_EQ(make_dirs("tmp/5.2", 0), 0);
  EXPECT_TRUE(is_directory("tmp/5.2"));
  EXPECT_EQ(make_dirs("tmp/5.2", 0), 0);

  EXPECT_EQ(make_dirs("a/b/c.txt", 1), 0);
  EXPECT_TRUE(is_directory("a/b"));
  EXPECT_FALSE(fs::exists("a/b/c.txt"));
  EXPECT_EQ(make_dirs("plain", 1), 0);
  EXPECT_FALSE(fs::exists("plain"));

  std::string absolute = (dir_ / "x//y").string();
  EXPECT_EQ(make_dirs(absolute, 0), 0);
  EXPECT_TRUE(is_directory((dir_ / "x/y").string()));
}

TEST_F(MakeDirs, RegularFileInThePath) {
  write("f", "data");
  EXPECT_EQ(make_dirs("f/g", 1), 0);  // f exists: EEXIST counts as success
  EXPECT_EQ(create_file("f/g"), -1);
  EXPECT_EQ(make_dirs("f/g", 0), -1);
  EXPECT_EQ(is_file("f"), 1);
  EXPECT_EQ(is_directory("f"), 0);
  EXPECT_EQ(is_file("missing"), 0);
}

using CreateFile = InScratchDir;

TEST_F(CreateFile, TruncatesAndKeepsModesOfExistingFiles) {
  mode_t old_mask = ::umask(022);
  write("existing", "old content");
  ::chmod("existing", 0600);
  {
    UniqueFd fd(create_file("existing"));
    ASSERT_TRUE(fd);
  }
  EXPECT_EQ(fs::file_size("existing"), 0u);
  {
    UniqueFd fd(create_file("new/dir/file"));
    ASSERT_TRUE(fd);
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  struct stat info;
  ::stat("existing", &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ::stat("new/dir/file", &info);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  ::umask(old_mask);
}

// A descriptor that delivers `bytes` bytes in reads of at most `chunk`.
class Feeder {
 public:
  Feeder(long long bytes, int chunk) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    read_end_.reset(fds[0]);
    int write_fd = fds[1];
    writer_ = std::thread([=] {
      std::string block(chunk, 'x');
      for (long long left = bytes; left > 0; left -= chunk) {
        ::write(write_fd, block.data(), std::min<long long>(left, chunk));
      }
      ::close(write_fd);
    });
  }
  ~Feeder() { writer_.join(); }
  int fd() const { return read_end_.get(); }

 private:
  UniqueFd read_end_;
  std::thread writer_;
};

std::vector<int> percentages(const std::vector<Frame>& frames) {
  std::vector<int> values;
  for (const auto& frame : frames) {
    EXPECT_EQ(frame.kind, MSG_PROGRESS);
    values.push_back(std::stoi(frame.text));
  }
  return values;
}

TEST(CopyFd, LimitsAndCounts) {
  FrameCapture capture;
  Feeder short_input(100, 100);
  EXPECT_EQ(copy_fd(short_input.fd(), -1, 0, 0), 0);
  EXPECT_EQ(copy_fd(short_input.fd(), -1, 10, 0), 10);
  EXPECT_EQ(copy_fd(short_input.fd(), -1, -1, 0), 90);
  EXPECT_TRUE(capture.take().empty());  // no expected size, no progress
  EXPECT_EQ(copy_fd(-1, -1, -1, 0), -1);
}

TEST(CopyFd, ProgressPercentages) {
  FrameCapture capture;
  {
    // Two full reads of an 8192-byte input: "50" then "100".
    int fds[2];
    ::pipe(fds);
    std::string data(8192, 'a');
    ::write(fds[1], data.data(), data.size());
    ::close(fds[1]);
    EXPECT_EQ(copy_fd(fds[0], -1, -1, 8192), 8192);
    ::close(fds[0]);
    EXPECT_EQ(percentages(capture.take()), (std::vector<int>{50, 100}));
  }
  {
    Feeder input(3000, 3000);
    EXPECT_EQ(copy_fd(input.fd(), -1, -1, 1000), 3000);
    EXPECT_EQ(percentages(capture.take()).back(), 100);  // capped, never 300
  }
}

TEST(CopyFd, AContinuedCopyCountsBlocksFromWhereItStarts) {
  FrameCapture capture;
  // 8192 bytes after the 4096 a file held already, of 16384: the blocks end
  // at 8192 and 12288 of the file.
  Feeder input(8192, 8192);
  EXPECT_EQ(copy_fd(input.fd(), -1, -1, 16384, nullptr, nullptr, 4096), 8192);
  EXPECT_EQ(percentages(capture.take()), (std::vector<int>{50, 75}));
  // A start within a block: blocks of 4096 from there (6000 + 4096 of
  // 20000), then the part block at the end.
  Feeder rest(5000, 5000);
  EXPECT_EQ(copy_fd(rest.fd(), -1, -1, 20000, nullptr, nullptr, 6000), 5000);
  EXPECT_EQ(percentages(capture.take()), (std::vector<int>{50, 55}));
}

TEST(CopyFd, LargeTransferNeverOverflows) {
  FrameCapture capture;
  const long long size = 30'000'000;
  Feeder input(size, 4096);
  EXPECT_EQ(copy_fd(input.fd(), -1, -1, size), size);
  std::vector<int> values = percentages(capture.take());
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back(), 100);
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_GE(values[i], 0);
    EXPECT_LE(values[i], 100);
    if (i > 0) {
      EXPECT_GE(values[i], values[i - 1]);
    }
  }
}

// The large-block copy loop must give a front end the progress stream of the
// loop of 4096-byte reads it replaces: the same frames, byte for byte, for a
// file; for a socket, whatever sizes the data arrive in, the stream of
// 4096-byte reads of the same bytes from a file.
class CopyFdStream : public InScratchDir {
 protected:
  static std::string data_of_size(long long size) {
    std::string data(static_cast<std::size_t>(size), '\0');
    unsigned state = 12345;
    for (char& byte : data) {
      state = state * 1103515245u + 12345u;
      byte = static_cast<char>(state >> 16);
    }
    return data;
  }

  // The loop that the large blocks replace, run on the file `path`.
  static std::vector<Frame> stream_of_4096_byte_reads(const std::string& path, long long limit,
                                                      long long expected) {
    FrameCapture capture;
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char block[4096];
    long long total = 0;
    while (limit == -1 || total < limit) {
      long long wanted = limit == -1 ? 4096 : std::min<long long>(limit - total, 4096);
      ssize_t got = ::read(in.get(), block, static_cast<std::size_t>(wanted));
      if (got <= 0) break;
      total += got;
      if (expected > 0)
        report(MSG_PROGRESS, "%d", static_cast<int>(std::min(total * 100 / expected, 100LL)));
    }
    return capture.take();
  }

  static std::vector<Frame> stream_of_copy_fd(int in, int out, long long limit, long long expected,
                                              long long expected_result) {
    FrameCapture capture;
    EXPECT_EQ(copy_fd(in, out, limit, expected), expected_result);
    return capture.take();
  }
};

// Input sizes around the 4096-byte block and the large block.
std::vector<long long> stream_sizes() {
  return {0, 1, 4095, 4096, 4097, 300000, 3 * static_cast<long long>(transfer_block_size())};
}

TEST_F(CopyFdStream, FileToFileAndFileToNothing) {
  for (long long size : stream_sizes()) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string data = data_of_size(size);
    write("source", data);
    // Expected sizes: exact, too small (capped at 100), too large, none.
    for (long long expected : {size, size / 3, size * 2 + 10, 0LL}) {
      SCOPED_TRACE("expected " + std::to_string(expected));
      std::vector<Frame> reference = stream_of_4096_byte_reads("source", -1, expected);
      EXPECT_EQ(reference.size(),
                expected > 0 ? static_cast<std::size_t>((size + 4095) / 4096) : 0u);
      {
        UniqueFd in(::open("source", O_RDONLY | O_CLOEXEC));
        UniqueFd out(create_file("copy"));
        EXPECT_EQ(stream_of_copy_fd(in.get(), out.get(), -1, expected, size), reference);
      }
      EXPECT_EQ(read("copy"), data);
      {
        // Counting only: the loop through the transfer buffer.
        UniqueFd in(::open("source", O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(stream_of_copy_fd(in.get(), -1, -1, expected, size), reference);
      }
      {
        // A target open for appending, which copy_file_range refuses: the
        // copy falls back to read and write with the same stream.
        ::unlink("appended");
        UniqueFd in(::open("source", O_RDONLY | O_CLOEXEC));
        UniqueFd out(::open("appended", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        EXPECT_EQ(stream_of_copy_fd(in.get(), out.get(), -1, expected, size), reference);
      }
      EXPECT_EQ(read("appended"), data);
      {
        // A check sees every byte once: the copy goes through the buffer.
        TransferCheck check(size), direct;
        direct.take(data.data(), data.size());
        UniqueFd in(::open("source", O_RDONLY | O_CLOEXEC));
        UniqueFd out(create_file("checked"));
        FrameCapture capture;
        EXPECT_EQ(copy_fd(in.get(), out.get(), -1, expected, &check), size);
        EXPECT_EQ(capture.take(), reference);
        EXPECT_EQ(check.finish(), direct.finish());
      }
      EXPECT_EQ(read("checked"), data);
    }
  }
}

TEST_F(CopyFdStream, Limits) {
  std::string data = data_of_size(300000);
  write("source", data);
  for (long long limit : {0LL, 1LL, 4096LL, 10000LL, 290000LL, 400000LL}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    long long copied = std::min(limit, 300000LL);
    std::vector<Frame> reference = stream_of_4096_byte_reads("source", limit, 300000);
    for (bool to_file : {true, false}) {
      UniqueFd in(::open("source", O_RDONLY | O_CLOEXEC));
      UniqueFd out(to_file ? create_file("copy") : -1);
      EXPECT_EQ(stream_of_copy_fd(in.get(), out.get(), limit, 300000, copied), reference);
      // The input is left just after the bytes copied, as by small reads.
      EXPECT_EQ(::lseek(in.get(), 0, SEEK_CUR), copied);
      if (to_file) {
        EXPECT_EQ(read("copy"), data.substr(0, copied));
      }
    }
  }
}

// Sends `data` on a socket in writes that cycle through `pieces`.
class PieceFeeder {
 public:
  PieceFeeder(const std::string& data, std::vector<std::size_t> pieces) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    read_end_.reset(fds[0]);
    int write_fd = fds[1];
    writer_ = std::thread([&data, pieces, write_fd] {
      std::size_t at = 0;
      for (std::size_t n = 0; at < data.size(); ++n) {
        std::size_t piece = std::min(pieces[n % pieces.size()], data.size() - at);
        if (::write(write_fd, data.data() + at, piece) != static_cast<ssize_t>(piece)) break;
        at += piece;
      }
      ::close(write_fd);
    });
  }
  ~PieceFeeder() { writer_.join(); }
  int fd() const { return read_end_.get(); }

 private:
  UniqueFd read_end_;
  std::thread writer_;
};

TEST_F(CopyFdStream, SocketArrivalsOfAnySize) {
  const std::vector<std::size_t> arrivals[] = {{4096},       {1, 2, 4093}, {1000, 7000, 3},
                                               {65536 + 17}, {300001},     {4095, 4097}};
  for (long long size : stream_sizes()) {
    std::string data = data_of_size(size);
    write("source", data);
    std::vector<Frame> reference = stream_of_4096_byte_reads("source", -1, size);
    for (const auto& pieces : arrivals) {
      SCOPED_TRACE("size " + std::to_string(size) + ", first piece " + std::to_string(pieces[0]));
      {
        PieceFeeder feeder(data, pieces);
        UniqueFd out(create_file("received"));
        EXPECT_EQ(stream_of_copy_fd(feeder.fd(), out.get(), -1, size, size), reference);
      }
      EXPECT_EQ(read("received"), data);
    }
  }
}

TEST_F(CopyFdStream, FramesOfOneBlockLeaveInOneWrite) {
  // Each write on a packet socket arrives as one packet.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  UniqueFd link(fds[0]), front_end(fds[1]);
  long long size = 300000;
  write("source", data_of_size(size));
  int saved = front_end_fd;
  front_end_fd = link.get();
  {
    UniqueFd in(::open("source", O_RDONLY | O_CLOEXEC));
    UniqueFd out(create_file("copy"));
    EXPECT_EQ(copy_fd(in.get(), out.get(), -1, size), size);
  }
  front_end_fd = saved;
  link.reset();
  std::string stream;
  std::vector<std::size_t> packets;
  char packet[65536];
  ssize_t got;
  while ((got = ::recv(front_end.get(), packet, sizeof packet, 0)) > 0) {
    stream.append(packet, static_cast<std::size_t>(got));
    packets.push_back(static_cast<std::size_t>(got));
  }
  EXPECT_EQ(FrameCapture::decode(stream), stream_of_4096_byte_reads("source", -1, size));
  // One packet per large block, with the frames of its 4096-byte blocks.
  long long block = static_cast<long long>(transfer_block_size());
  ASSERT_EQ(packets.size(), static_cast<std::size_t>((size + block - 1) / block));
  EXPECT_EQ(FrameCapture::decode(stream.substr(0, packets[0])).size(),
            static_cast<std::size_t>(std::min(size, block) + 4095) / 4096);
}

using CopyFile = InScratchDir;

TEST_F(CopyFile, CopiesIntoNewDirectories) {
  write("empty", "");
  EXPECT_EQ(copy_file("empty", "copy"), 0);
  EXPECT_TRUE(is_file("copy"));
  write("x.so", std::string(10000, 'z'));
  EXPECT_EQ(copy_file("x.so", "backup/1.0/plugins/x.so"), 10000);
  EXPECT_EQ(read("backup/1.0/plugins/x.so"), std::string(10000, 'z'));
  EXPECT_EQ(copy_file("x.so", "./x.so"), -1);  // onto itself: refused, nothing lost
  EXPECT_EQ(read("x.so"), std::string(10000, 'z'));
  EXPECT_EQ(copy_file("missing", "other"), -1);
  EXPECT_FALSE(fs::exists("other"));
}

}  // namespace
