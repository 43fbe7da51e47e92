/*
 * Turns a message scope into what the index can judge, leaving the owner as sender undecided
 * instead of seeking a prefix.
 */
#include "index/index_query.h"

namespace morvane {

IndexScope index_scope_of(const MessageScope& scope) {
  IndexScope out{.talkers = scope.talkers, .prefix = std::nullopt, .kinds = scope.kinds, .undecided = false};
  if (scope.sender && *scope.sender == kOwnerSender) {
    out.undecided = true;
  } else if (scope.sender) {
    out.prefix = *scope.sender + ":";
  }
  return out;
}

}  // namespace morvane
