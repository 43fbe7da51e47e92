#include "mcp/line_io.h"

#include <cstring>

#include "core/platform.h"

namespace morvane {
namespace {

// The buffer's first size, and the least room a read is given.
constexpr std::size_t kChunk = 1 << 16;

}  // namespace

bool LineReader::make_room(std::size_t& scanned) {
  if (capacity_ - end_ >= kChunk) return true;
  if (begin_ > 0) {
    // The lines handed out make way for the rest.
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    scanned -= begin_;
    end_ -= begin_;
    begin_ = 0;
    if (capacity_ - end_ >= kChunk) return true;
  }
  // Doubling keeps the copies of a long line to about its own length; a large
  // block is usually moved by the system without copying at all.
  const std::size_t grown = capacity_ == 0 ? kChunk : capacity_ * 2;
  char* moved = static_cast<char*>(std::realloc(buffer_.get(), grown));
  if (moved == nullptr) return false;
  buffer_.release();
  buffer_.reset(moved);
  capacity_ = grown;
  return true;
}

std::optional<std::string_view> LineReader::next() {
  std::size_t scanned = begin_;  // no line end before this offset
  for (;;) {
    if (scanned < end_) {
      const char* data = buffer_.get();
      if (const void* found = std::memchr(data + scanned, '\n', end_ - scanned)) {
        const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(found) - data) + 1;
        const std::string_view line(data + begin_, stop - begin_);
        begin_ = stop;
        return line;
      }
      scanned = end_;
    }
    if (ended_) break;
    // No room for more, or a failed read: the input ends here.
    const std::ptrdiff_t got =
        make_room(scanned) ? platform::read_some(in_, buffer_.get() + end_, capacity_ - end_) : -1;
    if (got < 0) {
      ended_ = true;
      begin_ = end_;
      return std::nullopt;
    }
    if (got == 0) ended_ = true;
    end_ += static_cast<std::size_t>(got);
  }
  // The last line, without a line end.
  if (begin_ == end_) return std::nullopt;
  const std::string_view line(buffer_.get() + begin_, end_ - begin_);
  begin_ = end_;
  return line;
}

bool LineWriter::write_line(std::string_view line) {
  if (std::fwrite(line.data(), 1, line.size(), out_) != line.size()) return false;
  if (std::fputc('\n', out_) == EOF) return false;
  std::fflush(out_);
  return true;
}

}  // namespace morvane
