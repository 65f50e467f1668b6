/*
 * Checks the decoder against streams built byte by byte, both sound and malformed. The
 * frame_bytes() helpers build the input and decode_in_pieces() cuts it into reads of a chosen
 * size, so the same stream can cross the header and text boundaries at different places. The
 * malformed cases look at three things together: when the fault is noticed, what the error says
 * and which frames were already delivered.
 */
#include "report/frame_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes the text with its closing zero included and adds none, so that a test can leave the zero
// out or put one in the middle. The length field counts whatever is passed.
std::string frame_bytes(int32_t kind, const std::string& text_with_zero) {
  std::string bytes;
  // Emits the low byte first by shifting, which gives the same bytes on a host of either byte
  // order.
  auto put = [&](uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>(value >> shift & 0xff);
  };
  put(static_cast<uint32_t>(kind));
  put(static_cast<uint32_t>(text_with_zero.size()));
  return bytes + text_with_zero;
}

// The overload for well-formed frames: it appends the zero, so "57" gets the length 3.
std::string frame_bytes(int32_t kind, const char* text) {
  return frame_bytes(kind, std::string(text) + '\0');
}

// Feeds `stream` in pieces of `piece` bytes; the frames decoded.
std::vector<Frame> decode_in_pieces(FrameDecoder& decoder, const std::string& stream,
                                    std::size_t piece) {
  std::vector<Frame> frames;
  // Feeding goes on after a fault, since the result of feed() is not looked at; callers ask the
  // decoder afterwards. The last piece may be shorter.
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    decoder.feed(stream.data() + at, std::min(piece, stream.size() - at), frames);
  }
  return frames;
}

TEST(FrameDecoder, ReadsTheUpdatersFrameLayout) {
  // "Up to date" as a status: 1B 00 00 00, 0B 00 00 00, the text, a zero.
  const std::string bytes("\x1b\0\0\0\x0b\0\0\0Up to date\0", 19);
  FrameDecoder decoder;
  std::vector<Frame> frames;
  ASSERT_TRUE(decoder.feed(bytes.data(), bytes.size(), frames));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, 27);
  EXPECT_EQ(frames[0].text, "Up to date");
  EXPECT_TRUE(decoder.finish());
}

TEST(FrameDecoder, AssemblesFramesHoweverTheReadsSplitThem) {
  const std::string stream = frame_bytes(27, "Getting update index") + frame_bytes(35, "") +
                             frame_bytes(28, "57") + frame_bytes(36, "line one\nline two\n") +
                             frame_bytes(-5, "odd kind");
  // A piece of 8 ends exactly on the first header, 9 holds the whole frame with the empty text,
  // and 4096 passes all 93 bytes in one call.
  for (std::size_t piece : {1u, 2u, 3u, 5u, 8u, 9u, 13u, 4096u}) {
    SCOPED_TRACE(piece);
    FrameDecoder decoder;
    std::vector<Frame> frames = decode_in_pieces(decoder, stream, piece);
    EXPECT_TRUE(decoder.finish());
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].text, "Getting update index");
    EXPECT_EQ(frames[1].kind, 35);
    EXPECT_EQ(frames[1].text, "");
    EXPECT_EQ(frames[2].text, "57");
    EXPECT_EQ(frames[3].text, "line one\nline two\n");
    EXPECT_EQ(frames[4].kind, -5);
  }
}

TEST(FrameDecoder, CarriesATextUpToTheLimit) {
  // The closing zero counts towards the limit, so one character less makes the length field
  // exactly kMaxTextLength, the largest value accepted.
  std::string text(FrameDecoder::kMaxTextLength - 1, 'n');
  std::string stream = frame_bytes(36, text + '\0');
  FrameDecoder decoder;
  std::vector<Frame> frames = decode_in_pieces(decoder, stream, 65536);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].text.size(), text.size());
}

struct MalformedCase {
  const char* name;
  std::string stream;
  const char* error_part;
  bool at_end;  // the fault is the end of the stream itself
};

TEST(FrameDecoder, ReportsAMalformedStreamOnceAndKeepsWhatCameBefore) {
  const std::string good = frame_bytes(27, "Installing 2");
  // Only the 8 header bytes are kept: the length 1048577 must be refused before any text arrives.
  const std::string over_limit =
      frame_bytes(36, std::string(FrameDecoder::kMaxTextLength + 1, '\0')).substr(0, 8);
  // The expected parts follow from the layout. "cut here" makes a frame of 8 + 9 = 17 bytes, so
  // cutting it at 12 leaves the header and 4 bytes of text.
  const std::vector<MalformedCase> cases = {
      {"length zero", std::string("\x1b\0\0\0\0\0\0\0", 8), "length 0", false},
      {"length over the limit", over_limit, "more than 1048576", false},
      {"length of all ones", std::string("\x1b\0\0\0\xff\xff\xff\xff", 8), "more than", false},
      {"no closing zero", frame_bytes(27, std::string("abc")), "does not end in a zero", false},
      {"zero inside the text", frame_bytes(27, std::string("ab\0c\0", 5)), "zero byte before",
       false},
      {"cut inside the header", frame_bytes(27, "cut").substr(0, 5), "5 of 8 bytes", true},
      {"cut inside the text", frame_bytes(27, "cut here").substr(0, 12), "12 of 17 bytes", true},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // With 1 the fault and the frames around it arrive in separate calls; with 4096 a single call
    // carries them all, so the loop in feed() has to stop by itself.
    for (std::size_t piece : {1u, 4096u}) {
      FrameDecoder decoder;
      // A good frame after a cut one would be taken as the missing bytes, so the cases that test
      // the end of the stream get none.
      std::string stream = good + c.stream + (c.at_end ? "" : good);
      std::vector<Frame> frames = decode_in_pieces(decoder, stream, piece);
      EXPECT_EQ(decoder.failed(), !c.at_end);  // found before the end, unless the end is it
      EXPECT_FALSE(decoder.finish());
      EXPECT_NE(decoder.error().find(c.error_part), std::string::npos) << decoder.error();
      // The frame before the fault arrives; nothing after it is trusted.
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].text, "Installing 2");
    }
  }
}

TEST(FrameDecoder, IgnoresEverythingAfterTheFault) {
  const std::string zero_length("\x1b\0\0\0\0\0\0\0", 8);
  const std::string good = frame_bytes(27, "after");
  FrameDecoder decoder;
  std::vector<Frame> frames;
  EXPECT_FALSE(decoder.feed(zero_length.data(), zero_length.size(), frames));
  std::string first_error = decoder.error();
  // A well-formed frame changes nothing once the decoder has failed: the call returns false,
  // appends no frame and leaves the first error text in place.
  EXPECT_FALSE(decoder.feed(good.data(), good.size(), frames));
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(decoder.error(), first_error);
}

TEST(FrameDecoder, AnEmptyStreamIsSound) {
  FrameDecoder decoder;
  EXPECT_TRUE(decoder.finish());
  EXPECT_FALSE(decoder.failed());
}

}  // namespace
