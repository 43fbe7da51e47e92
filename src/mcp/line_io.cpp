#include "mcp/line_io.h"

namespace morvane {
namespace {

// Bytes asked of the stream at a time; a longer line takes several reads.
constexpr int kChunk = 1 << 16;

}  // namespace

bool LineReader::next(std::string& line) {
  line.clear();
  for (;;) {
    // fgets stops after a line end, at the end of input or when the chunk is
    // full, so it never waits for bytes past the line. It ends what it read
    // with a NUL; the chunk is filled with line feeds first, so that this NUL
    // is the chunk's last one even when the line holds NUL bytes of its own.
    const std::size_t done = line.size();
    line.resize(done + kChunk, '\n');
    char* chunk = line.data() + done;
    if (std::fgets(chunk, kChunk, in_) == nullptr) {
      line.resize(done);
      if (std::ferror(in_)) return false;
      return done > 0;
    }
    const std::size_t got = std::string_view(chunk, kChunk).rfind('\0');
    line.resize(done + got);
    if (got > 0 && line.back() == '\n') return true;
    // A chunk that is not full ended at the end of the input.
    if (got < static_cast<std::size_t>(kChunk - 1)) return !std::ferror(in_);
  }
}

bool LineWriter::write_line(std::string_view line) {
  if (std::fwrite(line.data(), 1, line.size(), out_) != line.size()) return false;
  if (std::fputc('\n', out_) == EOF) return false;
  std::fflush(out_);
  return true;
}

}  // namespace morvane
