#include "support/wal_shared_memory.h"

#include <fstream>

namespace morvane::testsupport {
namespace {

constexpr std::size_t kHeadBytes = 96;

std::filesystem::path shared_memory(const std::filesystem::path& store) {
  std::filesystem::path shm = store;
  shm += "-shm";
  return shm;
}

}  // namespace

std::string wal_index_head(const std::filesystem::path& store) {
  std::ifstream in(shared_memory(store), std::ios::binary);
  std::string head(kHeadBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  return head;
}

void put_wal_index_head(const std::filesystem::path& store, const std::string& head) {
  std::fstream io(shared_memory(store), std::ios::binary | std::ios::in | std::ios::out);
  io.write(head.data(), static_cast<std::streamsize>(head.size()));
}

}  // namespace morvane::testsupport
