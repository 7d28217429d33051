/*
 * Maps session numbers to weak references under one mutex, so an entry does not keep its backend
 * alive.
 */
#include "mailcontrols/session_directory.hpp"

#include <map>
#include <mutex>

namespace swmail::mail {
namespace {

struct Directory {
  std::mutex mutex;
  std::map<std::int32_t, std::weak_ptr<MailBackend>> sessions;
  std::int32_t last = 0;
};

Directory& TheDirectory() {
  static Directory directory;
  return directory;
}

}  // namespace

std::int32_t RegisterSession(std::weak_ptr<MailBackend> backend) {
  Directory& directory = TheDirectory();
  const std::lock_guard lock(directory.mutex);
  do {
    // After INT32_MAX the count restarts at 1, and the loop steps over numbers still listed: with
    // last at 4 and 5 taken, the result is 6.
    directory.last = directory.last == INT32_MAX ? 1 : directory.last + 1;
  } while (directory.sessions.count(directory.last) != 0);
  directory.sessions.emplace(directory.last, std::move(backend));
  return directory.last;
}

void UnregisterSession(std::int32_t id) noexcept {
  Directory& directory = TheDirectory();
  const std::lock_guard lock(directory.mutex);
  directory.sessions.erase(id);
}

std::shared_ptr<MailBackend> FindSession(std::int32_t id) {
  Directory& directory = TheDirectory();
  const std::lock_guard lock(directory.mutex);
  const auto found = directory.sessions.find(id);
  // lock() gives null when the backend is already destroyed but its entry is still listed.
  return found == directory.sessions.end() ? nullptr : found->second.lock();
}

}  // namespace swmail::mail
