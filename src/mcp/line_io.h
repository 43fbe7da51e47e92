// The two ends of the JSON-RPC stream as the request loop uses them: lines
// read from standard input through a buffer, and whole lines written to
// standard output. A line goes out only complete, so anything else that is
// sent while a request is being answered (a notification, for example) can
// go through the same LineWriter without ever splitting a reply.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace morvane {

// Reads lines without looking at their bytes: a NUL byte, a byte-order mark
// or bytes that are not UTF-8 are handed on as they are. The reader keeps one
// buffer for all lines: it is read into in large pieces straight from the
// file and grows without zero-filling, so a line of tens of megabytes costs
// little more than its bytes.
class LineReader {
 public:
  // Reads from `in`, which must outlive the reader and is read through it alone.
  explicit LineReader(std::FILE* in) : in_(in) {}

  // The next line, up to and including its "\n", or up to the end of input;
  // it stays valid until the next call. Nothing when no byte was left to read,
  // reading failed, or the line did not fit in memory. Never waits for bytes
  // past the line, so a client that waits for the reply before it sends more
  // is answered at once.
  std::optional<std::string_view> next();

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  // Makes room for a read after end_, keeping [begin_, end_) and the offset
  // `scanned` pointing at the same bytes; false when memory ran out.
  bool make_room(std::size_t& scanned);

  std::FILE* in_;
  // The buffer, of capacity_ bytes; [begin_, end_) holds the bytes read but
  // not yet handed out.
  std::unique_ptr<char, Free> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;  // end of input reached, or reading failed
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
