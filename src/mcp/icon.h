// The server icon: a 512x512 8-bit RGBA PNG stored inside the program
// (drawn by tools/make_icon.py), and its data URI as sent in the
// initialize reply. Nothing here reads files.
#pragma once

#include <string>
#include <string_view>

namespace morvane {

// The PNG file's bytes.
std::string_view icon_png();

// "data:image/png;base64," followed by the padded standard Base64 of the PNG.
std::string icon_data_uri();

}  // namespace morvane
