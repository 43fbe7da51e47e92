// The member list of a chat room as the contact database stores it: user names
// read out of the protocol-buffer bytes of chat_room.ext_buffer, without a full
// decoder. Lengths are cut at the end of the buffer, so any bytes are safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// Member user names listed in a chat_room.ext_buffer, in stored order.
std::vector<std::string> room_members(std::string_view ext_buffer);

}  // namespace morvane
