// Working out the account's own identifier (wxid) for startup: from the
// configuration, from the WeChat data directory's path, or from the chat
// rooms the account owns in the contact database. Reads only; fails only
// when the contact database cannot be read as it is (see is_store_failure).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/result.h"

namespace morvane {

// The own identifier from, in this order: the configured `my_wxid` when not
// empty (as written); the component after the last "xwechat_files" /
// "wechat files" of `data_dir`, less a "_" and 1-4 hex digits at its end; the
// owner of the most chat rooms that looks like a person's account. Nothing
// otherwise. Fails as wxid_from_room_owners does.
[[nodiscard]] Result<std::optional<std::string>, AppError> detect_own_wxid(std::string_view my_wxid,
                                                                           std::string_view data_dir,
                                                                           const std::filesystem::path& decrypted_dir);

// The identifier that the data-directory path names, if any.
std::optional<std::string> wxid_from_data_dir(std::string_view data_dir);

// The owner of the most chat rooms in the contact database under
// `decrypted_dir`, official accounts, rooms and system names left out.
// Nothing when there is no such database or table; a store failure is the
// error, so that a damaged or locked database is not taken for one without
// an owner.
[[nodiscard]] Result<std::optional<std::string>, AppError> wxid_from_room_owners(
    const std::filesystem::path& decrypted_dir);

}  // namespace morvane
