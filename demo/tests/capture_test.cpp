/*
 * Checks that a capture keeps a stream's head and tail, and puts the count of dropped bytes
 * between them. Text goes through a real pipe into ReadIntoCapture(), and TakeCapture() then gives
 * the result to compare. Small bounds (20 bytes in all, 8 of them head) make the arithmetic easy
 * to follow, and one test runs the default bounds. Others cut off memory with MemoryShort, or
 * close the capture while output still comes.
 */
#include "capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "failing_new.h"

namespace {

// Reads `fd` to its end into a capture and takes it.
std::string ReadCapture(int fd, size_t whole = kCaptureWhole,
                        size_t head = kCaptureHead) {
  Capture capture = StartCapture(whole, head);
  for (;;) {
    const ssize_t got = ReadIntoCapture(capture, fd);
    // An interrupted read is tried again; another error ends the loop as the end of the stream
    // does, so the test then compares what was held.
    if (got == 0 || (got < 0 && errno != EINTR)) break;
  }
  return TakeCapture(capture);
}

// Feeds `data` into a pipe in `chunk`-sized writes and captures it.
std::string CaptureThroughPipe(const std::string& data, size_t chunk,
                               size_t whole, size_t head) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  // The writer needs its own thread: a pipe holds a limited amount, so 20 MiB written before the
  // first read would block for good.
  std::thread writer([&] {
    for (size_t done = 0; done < data.size(); done += chunk) {
      const size_t n = std::min(chunk, data.size() - done);
      EXPECT_EQ(write(ends[1], data.data() + done, n), static_cast<ssize_t>(n));
    }
    // Without this close the reader would never see the end of the stream.
    close(ends[1]);
  });
  std::string out = ReadCapture(ends[0], whole, head);
  // Joined before the read end closes, since a write to a pipe with no reader raises SIGPIPE.
  writer.join();
  close(ends[0]);
  return out;
}

// The letters repeat only after 26 bytes, so a head or tail cut a few bytes off shows up as
// different text.
std::string Pattern(size_t size) {
  std::string data;
  for (size_t i = 0; i < size; ++i) data += static_cast<char>('a' + i % 26);
  return data;
}

TEST(ReadCaptureTest, KeepsEverythingUpToTheBound) {
  for (size_t size : {0, 1, 19, 20}) {
    const std::string data = Pattern(size);
    EXPECT_EQ(CaptureThroughPipe(data, 3, 20, 8), data) << size;
  }
}

TEST(ReadCaptureTest, KeepsHeadAndTailBeyondTheBound) {
  // Sizes and write chunks that wrap the tail ring in different places.
  for (size_t size : {21, 33, 100, 1000}) {
    for (size_t chunk : {1, 5, 12, 64}) {
      const std::string data = Pattern(size);
      // For size 33: bytes 0 to 7, then 33 - 20 = 13 left out, then the last 12 from offset 21.
      const std::string expected =
          data.substr(0, 8) + "\n[sqlimport: " + std::to_string(size - 20) +
          " bytes of output left out]\n" + data.substr(size - 12);
      EXPECT_EQ(CaptureThroughPipe(data, chunk, 20, 8), expected)
          << size << " in chunks of " << chunk;
    }
  }
}

TEST(ReadCaptureTest, AddsNoEmptyLineWhenTheHeadEndsALine) {
  // 38 bytes in all: the 8-byte head ends with the newline, 12 are tail, 18 are left out.
  const std::string data = "1234567\n" + Pattern(30);
  EXPECT_EQ(CaptureThroughPipe(data, 7, 20, 8),
            "1234567\n[sqlimport: 18 bytes of output left out]\n" +
                data.substr(data.size() - 12));
}

TEST(ReadCaptureTest, DefaultBoundKeepsFourMebibytesAtEachEnd) {
  const size_t mib = size_t{1} << 20;
  const std::string data = Pattern(20 * mib + 5);
  const std::string out =
      CaptureThroughPipe(data, 1 << 16, kCaptureWhole, kCaptureHead);
  const std::string line = "\n[sqlimport: " + std::to_string(12 * mib + 5) +
                           " bytes of output left out]\n";
  // Must hold before the substr() below, which throws when its start lies past the end.
  ASSERT_EQ(out.size(), 8 * mib + line.size());
  EXPECT_EQ(out.compare(0, 4 * mib, data, 0, 4 * mib), 0);
  EXPECT_EQ(out.substr(4 * mib, line.size()), line);
  EXPECT_EQ(out.compare(4 * mib + line.size(), 4 * mib, data,
                        data.size() - 4 * mib, 4 * mib),
            0);
}

// Writes `data` into a pipe whole (it fits) and closes it.
int PipeHolding(const std::string& data) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  // Nothing reads yet, so data beyond the pipe's capacity would block here for good; the largest
  // passed is 30,000 bytes.
  EXPECT_EQ(write(ends[1], data.data(), data.size()),
            static_cast<ssize_t>(data.size()));
  close(ends[1]);
  return ends[0];
}

void ReadToTheEnd(Capture& capture, int fd) {
  while (ReadIntoCapture(capture, fd) > 0) {
  }
  close(fd);
}

TEST(ReadCaptureTest, KeepsWhatItHoldsWhenMemoryRunsShort) {
  // 5,000 bytes come while memory lasts, 30,000 more once none is left:
  // the bound becomes the 5,000 bytes held, half head and half tail.
  const std::string data = Pattern(35000);
  Capture capture = StartCapture(100000, 50000);
  ReadToTheEnd(capture, PipeHolding(data.substr(0, 5000)));
  // Filled before the shortage begins, because building the string takes memory itself.
  const int rest = PipeHolding(data.substr(5000));
  std::string out;
  {
    const MemoryShort none(0);
    ReadToTheEnd(capture, rest);
    out = TakeCapture(capture);
  }
  EXPECT_EQ(out, data.substr(0, 2500) +
                     "\n[sqlimport: 30000 bytes of output left out]\n" +
                     data.substr(35000 - 2500));
}

TEST(ReadCaptureTest, CountsEverythingWhenNothingCanBeHeld) {
  const int output = PipeHolding(Pattern(20000));
  const MemoryShort onlyTheLine(100);
  Capture capture = StartCapture();
  ReadToTheEnd(capture, output);
  EXPECT_EQ(TakeCapture(capture),
            "[sqlimport: 20000 bytes of output left out]\n");
}

TEST(ReadCaptureTest, TakesNoMemoryUntilOutputComes) {
  const MemoryShort none(0);
  Capture capture = StartCapture();
  ReadToTheEnd(capture, PipeHolding(""));
  EXPECT_EQ(TakeCapture(capture), "");
}

}  // namespace

// Reads `before` through a pipe, closes the capture, then reads `after`.
std::string CaptureClosedBetween(const std::string& before,
                                 const std::string& after, size_t whole,
                                 size_t head) {
  Capture capture = StartCapture(whole, head);
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  auto feed = [&](const std::string& data) {
    EXPECT_EQ(write(ends[1], data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
    // The write end stays open between feeds, so no end of stream comes: the loop counts bytes,
    // and one read too many would block.
    for (size_t done = 0; done < data.size();) {
      const ssize_t got = ReadIntoCapture(capture, ends[0]);
      EXPECT_GT(got, 0);
      // A failed read counts as one byte, so the loop still ends.
      done += static_cast<size_t>(std::max<ssize_t>(got, 1));
    }
  };
  feed(before);
  CloseCapture(capture);
  feed(after);
  close(ends[0]);
  close(ends[1]);
  return TakeCapture(capture);
}

TEST(ReadCaptureTest, OutputAfterItClosesIsCountedNotKept) {
  // Bound 20, head 8: what came before the close stays as it would have;
  // what came after is only counted, in the one left-out line.
  const struct Case {
    // In the last case 32 bytes come before the close: 8 are head, 12 tail (six letters and
    // "ERROR\n"), 12 left out. The 100 after it make 112.
    std::string before, after, expected;
  } cases[] = {
      {"ERROR 1\n", "", "ERROR 1\n"},
      {"ERROR 1\n", "flood",
       "ERROR 1\n[sqlimport: 5 bytes of output left out]\n"},
      {"no newline", "flood",
       "no newline\n[sqlimport: 5 bytes of output left out]\n"},
      {Pattern(26) + "ERROR\n", std::string(100, 'y'),
       Pattern(8) + "\n[sqlimport: 112 bytes of output left out]\n" +
           Pattern(26).substr(20) + "ERROR\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CaptureClosedBetween(c.before, c.after, 20, 8), c.expected)
        << c.before;
  }
}
