// The member-list reader of chat_room.ext_buffer on any bytes. Raw input
// gives non-empty, valid UTF-8 user names, no more than the bytes can hold.
// Built input: names written the way the history writer writes a room, after
// any field-4 entry, read back as exactly those names in that order.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "db/room_members.h"
#include "fuzz_check.h"
#include "history/history_writer.h"

using namespace morvane;

namespace {

void raw(std::string_view bytes) {
  const std::vector<std::string> members = room_members(bytes);
  // A member takes a tag, a length, the name's tag, its length and a byte at least.
  FUZZ_CHECK(members.size() * 5 <= bytes.size(), "no more members than the bytes can hold");
  for (const std::string& m : members) {
    FUZZ_CHECK(!m.empty() && is_valid_utf8(m), "member names are non-empty, valid UTF-8");
  }
}

void written(FuzzedDataProvider& in) {
  std::string buffer;
  if (in.ConsumeBool()) {
    // A field-4 entry ahead of the members, skipped whole whatever it holds.
    const std::string skipped = in.ConsumeRandomLengthString(300);
    buffer.push_back('\x22');
    for (std::size_t n = skipped.size(); ; n >>= 7) {
      buffer.push_back(static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
      if (n <= 0x7F) break;
    }
    buffer += skipped;
  }
  std::vector<std::string> names;
  while (in.remaining_bytes() > 0) {
    std::string name = utf8_lossy(in.ConsumeRandomLengthString(200));
    if (!name.empty()) names.push_back(std::move(name));
  }
  buffer += history::encode_room_members(names);
  FUZZ_CHECK(room_members(buffer) == names, "written members read back in order");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] % 2 == 1) {
    FuzzedDataProvider in(data + 1, size - 1);
    written(in);
  } else {
    raw(fuzz::as_text(data, size));
  }
  return 0;
}
