#include "db/room_members.h"

#include <cstdint>

#include "core/utf8.h"

namespace morvane {
namespace {

// Reads a base-128 varint at `pos`; stops at the end of the buffer. Bits
// beyond 64 are dropped.
std::uint64_t read_varint(std::string_view buf, std::size_t& pos) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  while (pos < buf.size()) {
    const auto byte = static_cast<unsigned char>(buf[pos++]);
    if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

// Moves `pos` forward by `len` bytes, stopping at the end of the buffer.
std::size_t advance(std::string_view buf, std::size_t pos, std::uint64_t len) {
  const std::size_t left = buf.size() - pos;
  return len >= left ? buf.size() : pos + static_cast<std::size_t>(len);
}

// The user name (field 1) of one member message; empty when it has none.
std::string member_user_name(std::string_view msg) {
  std::string name;
  std::size_t pos = 0;
  while (pos < msg.size()) {
    const auto tag = static_cast<unsigned char>(msg[pos++]);
    const unsigned wire = tag & 0x07;
    if (wire == 0) {
      (void)read_varint(msg, pos);
    } else if (wire == 2) {
      const std::uint64_t len = read_varint(msg, pos);
      const std::size_t end = advance(msg, pos, len);
      if (tag == 0x0A) name = utf8_lossy(msg.substr(pos, end - pos));
      pos = end;
    } else {
      break;
    }
  }
  return name;
}

}  // namespace

std::vector<std::string> room_members(std::string_view ext_buffer) {
  std::vector<std::string> members;
  std::size_t pos = 0;
  while (pos < ext_buffer.size()) {
    const auto tag = static_cast<unsigned char>(ext_buffer[pos++]);
    if (tag == 0x22) {
      const std::uint64_t len = read_varint(ext_buffer, pos);
      pos = advance(ext_buffer, pos, len);
    } else if (tag == 0x0A) {
      const std::uint64_t len = read_varint(ext_buffer, pos);
      const std::size_t end = advance(ext_buffer, pos, len);
      std::string name = member_user_name(ext_buffer.substr(pos, end - pos));
      if (!name.empty()) members.push_back(std::move(name));
      pos = end;
    }
  }
  return members;
}

}  // namespace morvane
