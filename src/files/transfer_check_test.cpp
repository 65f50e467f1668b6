/*
 * Checks TransferCheck by itself, then as copy_fd uses it, with the hex conversions tested in
 * between. Digests are compared with fixed vectors or with libsodium's result for the same bytes,
 * so hashing inline and hashing on a second thread are held to one answer. The copy tests set a
 * cap below, equal to or above the input's length and then look at the return value, the state of
 * the check and what reached the output.
 */
#include "files/transfer_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "files/file_helpers.h"
#include "scratch_dir.h"

namespace {

// FIPS 180-2 test vectors.
const char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char kAbcSha256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(TransferCheck, HashesEveryByteTakenWhateverTheBlocks) {
  TransferCheck empty;
  EXPECT_EQ(sha256_hex(empty.finish()), kEmptySha256);

  TransferCheck whole;
  EXPECT_EQ(whole.take("abc", 3), 0);
  EXPECT_EQ(sha256_hex(whole.finish()), kAbcSha256);

  TransferCheck pieces(3);
  EXPECT_EQ(pieces.take("a", 1), 0);
  EXPECT_EQ(pieces.take("", 0), 0);
  EXPECT_EQ(pieces.take("bc", 2), 0);
  EXPECT_FALSE(pieces.exceeded());
  EXPECT_EQ(pieces.received(), 3);
  EXPECT_EQ(sha256_hex(pieces.finish()), kAbcSha256);
}

// A transfer of a few MiB (hashed on a thread of its own past its first
// 256 KiB where there are two cores) gives the digest of its bytes however
// they arrive, and the same when hashed on the caller's thread alone; a
// check dropped or replaced in the middle of a transfer ends its thread.
TEST(TransferCheck, ALongTransferHashesTheSameOnEitherThread) {
  // 3145745 bytes, a multiple of none of the three fixed block sizes below, so each of those runs
  // ends in a short block (17 bytes for 4096).
  std::string data(3 * 1024 * 1024 + 17, '\0');
  unsigned seed = 7;
  for (char& byte : data) {
    // A fixed seed gives the same bytes on every run, and unsigned overflow wraps by definition.
    // Varied bytes matter: with a constant fill, pieces hashed in the wrong order could go
    // unnoticed.
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<char>(seed >> 16);
  }
  Sha256Digest expected;
  crypto_hash_sha256(expected.data(), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size());
  for (bool behind : {true, false}) {
    TransferCheck::set_hash_behind(behind);
    // The sizes reach the 262144-byte threshold differently. Blocks of 4096 hash 64 inline and
    // hand over at the 65th; 100000 hands over at the third; the last two do so on the first take,
    // with nothing hashed yet. The whole buffer makes 49 pieces of up to 64 KiB for four slots, so
    // feeding it has to reuse slots.
    for (std::size_t block :
         {std::size_t{4096}, std::size_t{100000}, std::size_t{256 * 1024 + 3}, data.size()}) {
      TransferCheck check(static_cast<long long>(data.size()));
      for (std::size_t at = 0; at < data.size(); at += block)
        ASSERT_EQ(check.take(data.data() + at, std::min(block, data.size() - at)), 0);
      EXPECT_EQ(check.take("x", 1), -1);  // over the cap, behind or not
      EXPECT_EQ(check.received(), static_cast<long long>(data.size()));
      EXPECT_EQ(check.finish(), expected) << block << (behind ? " behind" : " inline");
    }
    TransferCheck dropped;
    dropped.take(data.data(), data.size());
    // Move assignment destroys the old Behind, which stops its lane and joins its thread, and sets
    // the count back to 0, so the three bytes that follow are hashed inline.
    dropped = TransferCheck();  // a transfer started again
    dropped.take("abc", 3);
    EXPECT_EQ(sha256_hex(dropped.finish()), kAbcSha256);
  }
  // The switch is shared by the whole process and the loop's last pass leaves it off.
  TransferCheck::set_hash_behind(true);
}

TEST(TransferCheck, BytesOverTheCapAreRefusedAndNotHashed) {
  TransferCheck check(3);
  EXPECT_EQ(check.take("ab", 2), 0);
  // A block is refused whole: 2 bytes exceed the 1 still allowed, so even the "c" that would fit
  // is neither counted nor hashed.
  EXPECT_EQ(check.take("cd", 2), -1);
  EXPECT_TRUE(check.exceeded());
  EXPECT_EQ(check.received(), 2);
  TransferCheck ab;
  ab.take("ab", 2);
  EXPECT_EQ(check.finish(), ab.finish());

  // Zero is a real cap; only a negative value means none.
  TransferCheck zero_cap(0);
  EXPECT_EQ(zero_cap.take("", 0), 0);
  EXPECT_EQ(zero_cap.take("x", 1), -1);
  EXPECT_TRUE(zero_cap.exceeded());
}

TEST(TransferCheck, ReadsStopOneBytePastTheCap) {
  TransferCheck uncapped;
  EXPECT_EQ(uncapped.next_read_size(4096), 4096u);

  TransferCheck check(10);
  EXPECT_EQ(check.next_read_size(4096), 11u);
  EXPECT_EQ(check.next_read_size(5), 5u);
  check.take("0123456789", 10);
  // 10 + 1 - 10 leaves one byte to ask for. A request for 0 bytes would return 0 and look like the
  // end of the data, hiding a longer stream.
  EXPECT_EQ(check.next_read_size(4096), 1u);
  EXPECT_FALSE(check.exceeded());
}

TEST(Sha256Hex, OnlyExactlySixtyFourHexDigits) {
  std::string upper = kAbcSha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {kAbcSha256, true},
      {upper, true},
      {std::string(kAbcSha256).substr(1), false},            // 63 digits
      {std::string(kAbcSha256) + "0", false},                // 65 digits
      {std::string(kAbcSha256).replace(10, 1, "g"), false},  // not a hex digit
      {std::string(kAbcSha256).replace(0, 1, " "), false},
      {std::string(kAbcSha256).replace(63, 1, "\n"), false},
      {"0x" + std::string(kAbcSha256).substr(2), false},
      {"", false},
      {"extra", false},
  };
  // Both valid spellings must come back in lower case. The "0x" text has the right length, so it
  // is the digit check that rejects its "x".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Sha256Digest> digest = parse_sha256_hex(c.text);
    ASSERT_EQ(digest.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(sha256_hex(*digest), kAbcSha256);
    }
  }
}

// A stream socket whose other end sends without end (bounded only by a
// generous total) until the reading end is closed.
class EndlessStream {
 public:
  EndlessStream() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    read_end_.reset(fds[0]);
    int write_fd = fds[1];
    writer_ = std::thread([write_fd] {
      std::string block(65536, 'e');
      for (int i = 0; i < 16384; ++i) {
        // MSG_NOSIGNAL turns writing to a closed peer into an error that ends the loop, where
        // SIGPIPE would kill the test process. A short send does no harm, as every byte is the
        // same.
        if (::send(write_fd, block.data(), block.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::close(write_fd);
    });
  }
  ~EndlessStream() {
    // Closing the reading end comes first because it makes a blocked send fail; joining first
    // could wait on a writer stuck on a full socket.
    read_end_.reset();
    writer_.join();
  }
  int fd() const { return read_end_.get(); }

 private:
  UniqueFd read_end_;
  std::thread writer_;
};

using CopyFdWithCheck = InScratchDir;

TEST_F(CopyFdWithCheck, EndlessInputStopsAtTheCapWithNothingPastItWritten) {
  EndlessStream input;
  UniqueFd out(create_file("out"));
  TransferCheck check(10000);
  EXPECT_EQ(copy_fd(input.fd(), out.get(), -1, 0, &check), -1);
  EXPECT_TRUE(check.exceeded());
  // Not an exact count: the block that crosses the cap is dropped whole, so the total depends on
  // how the stream was split into reads.
  EXPECT_LE(check.received(), 10000);
  out.reset();
  EXPECT_EQ(read("out"), std::string(check.received(), 'e'));
}

TEST_F(CopyFdWithCheck, LongerInputIsReadOnlyToOneBytePastTheCap) {
  write("in", std::string(20000, 'l'));
  UniqueFd in(::open("in", O_RDONLY));
  UniqueFd out(create_file("out"));
  TransferCheck check(10000);
  EXPECT_EQ(copy_fd(in.get(), out.get(), -1, 0, &check), -1);
  EXPECT_TRUE(check.exceeded());
  // The file offset shows how much was consumed: the 10000 allowed bytes and the one that reveals
  // the excess.
  EXPECT_EQ(::lseek(in.get(), 0, SEEK_CUR), 10001);
  out.reset();
  EXPECT_LE(read("out").size(), 10000u);
}

TEST_F(CopyFdWithCheck, InputOfTheCapExactlyPassesAndIsHashed) {
  write("in", "abc");
  UniqueFd in(::open("in", O_RDONLY));
  UniqueFd out(create_file("out"));
  TransferCheck check(3);
  EXPECT_EQ(copy_fd(in.get(), out.get(), -1, 0, &check), 3);
  EXPECT_FALSE(check.exceeded());
  EXPECT_EQ(sha256_hex(check.finish()), kAbcSha256);
  EXPECT_EQ(read("out"), "abc");
}

TEST_F(CopyFdWithCheck, ShorterInputPassesTheCap) {
  write("in", "abc");
  UniqueFd in(::open("in", O_RDONLY));
  TransferCheck check(1000);
  EXPECT_EQ(copy_fd(in.get(), -1, -1, 0, &check), 3);
  EXPECT_FALSE(check.exceeded());
  EXPECT_EQ(sha256_hex(check.finish()), kAbcSha256);
}

}  // namespace
