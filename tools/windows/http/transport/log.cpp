#include "http/transport/log.hpp"

#include <ctime>
#include <mutex>
#include <string>

#include "host/host.hpp"

namespace http {

void logError(std::string_view message) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  // localtime's static result is safe to use under the lock.
  std::time_t now = std::time(nullptr);
  char stamp[32] = "";
  if (const std::tm* t = std::localtime(&now))
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", t);
  std::string entry = stamp;
  entry += message;
  if (entry.empty() || entry.back() != '\n') entry += '\n';
  host::write(host::Stream::err, entry);
}

}  // namespace http
