#pragma once

#include <poll.h>

#include <cstdint>
#include <optional>
#include <string>

#include "decode.h"
#include "unique_fd.h"

// A compressed script on its way into the client: read from its file or
// pipe, decoded, and written into the pipe that is the client's standard
// input. The tool's wait loop drives it, and nothing in it ever waits:
// both ends are non-blocking, and each step does a bounded amount of work.
enum class FeedState {
  kFeeding,     // bytes still to come
  kDone,        // every byte written: the client may have its end of input
  kHeld,        // a stop: no more bytes, and no end of input either
  kDamaged,     // the script can't be had whole: `damage` says why
  kClientGone,  // the client closed its input
};

struct Feed {
  bool on = false;
  FeedState state = FeedState::kFeeding;
  int source = -1;  // not owned
  bool sourceIsPipe = false;
  bool sourceEnded = false;
  uint64_t sourceOffset = 0;  // compressed bytes read
  UniqueFd sink;              // the pipe's write end
  Decoder decoder;
  size_t inStart = 0, inEnd = 0;
  size_t outStart = 0, outEnd = 0;
  uint64_t written = 0;      // decoded bytes handed to the client
  uint64_t tookAtClose = 0;  // what the client had taken when the sink closed
  std::optional<std::string> damage;
};

// Sets `feed` up to read `source` (a pipe when `sourceIsPipe`, else a
// regular file read from its start) of `format` into `sink`, which it
// makes non-blocking and owns. Returns 0 or an errno.
int StartFeed(Feed& feed, int source, bool sourceIsPipe, Compression format,
              UniqueFd sink);

// What the wait loop polls for the feed: its source readable, its sink
// writable; descriptors of -1 where it waits for neither.
void FeedPollFds(const Feed& feed, pollfd* source, pollfd* sink);

// Reads, decodes and writes what can be without waiting. True when there
// is more to do at once (a regular file's next chunk).
bool AdvanceFeed(Feed& feed);

// Stops the feed where it is: nothing more is written, and the sink stays
// open, so that the client gets no end of input.
void HoldFeed(Feed& feed);

// The decoded bytes the client has taken from its pipe so far.
uint64_t ClientTook(const Feed& feed);

// Closes the tool's end of the pipe: the client's end of input, unless the
// watcher still holds its copy.
void CloseSink(Feed& feed);
