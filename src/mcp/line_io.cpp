#include "mcp/line_io.h"

namespace morvane {

bool LineWriter::write_line(std::string_view line) {
  if (std::fwrite(line.data(), 1, line.size(), out_) != line.size()) return false;
  if (std::fputc('\n', out_) == EOF) return false;
  std::fflush(out_);
  return true;
}

}  // namespace morvane
