// The output end of the JSON-RPC stream as the request loop uses it: whole
// lines written to standard output. A line goes out only complete, so
// anything else that is sent while a request is being answered (a
// notification, for example) can go through the same LineWriter without ever
// splitting a reply.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace morvane {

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
