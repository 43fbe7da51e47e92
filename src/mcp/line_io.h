// The two ends of the JSON-RPC stream as the request loop uses them: lines
// read from standard input through a buffer, and whole lines written to
// standard output. A line goes out only complete, so anything else that is
// sent while a request is being answered (a notification, for example) can
// go through the same LineWriter without ever splitting a reply.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace morvane {

// Reads lines without looking at their bytes: a NUL byte, a byte-order mark
// or bytes that are not UTF-8 are handed on as they are.
class LineReader {
 public:
  // Reads from `in`, which must outlive the reader.
  explicit LineReader(std::FILE* in) : in_(in) {}

  // The next line into `line`, up to and including its "\n", or up to the end
  // of input. False when nothing could be read or reading failed. Never waits
  // for bytes past the line, so a client that waits for the reply before it
  // sends more is answered at once.
  bool next(std::string& line);

 private:
  std::FILE* in_;
};

class LineWriter {
 public:
  // Writes to `out`, which must outlive the writer.
  explicit LineWriter(std::FILE* out) : out_(out) {}

  // Writes `line` and "\n" and flushes. False when the line could not be
  // written; a failed flush is ignored.
  bool write_line(std::string_view line);

 private:
  std::FILE* out_;
};

}  // namespace morvane
