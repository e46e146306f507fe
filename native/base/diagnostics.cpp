/*
 * Holds one process-wide collector behind a mutex, plus an atomic flag that the inline emit
 * helpers read so they can skip building events when no collector is installed. emit copies the
 * shared_ptr under the lock and calls the collector outside it, so a collector that is replaced in
 * the meantime stays alive until its call returns.
 */
#include "base/diagnostics.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace torvel::base {
namespace {

std::mutex collector_mutex;
std::shared_ptr<const DiagnosticCollector> collector;  // guarded by collector_mutex
std::atomic<bool> enabled{false};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
  }
  // Reached only for a value outside the three enumerators.
  return "debug";
}

const std::string* DiagnosticEvent::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

std::string event_target(const DiagnosticEvent& event) {
  std::string_view path = event.file ? event.file : "";
  // "native/" is 7 characters, so "/src/native/client/x.cpp" leaves "client/x.cpp" and ends as
  // "client.x"; a path without "native/" keeps only its file name.
  if (auto at = path.rfind("native/"); at != std::string_view::npos) path.remove_prefix(at + 7);
  else if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  // A dot counts as the extension only when no slash follows it, so a dotted directory name is
  // left whole.
  if (auto dot = path.rfind('.'); dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos)
    path = path.substr(0, dot);
  if (path.empty()) return "torvel";
  std::string out(path);
  for (char& c : out)
    if (c == '/') c = '.';
  return out;
}

void set_diagnostic_collector(DiagnosticCollector c) {
  std::lock_guard lock(collector_mutex);
  if (c) {
    collector = std::make_shared<const DiagnosticCollector>(std::move(c));
    enabled.store(true, std::memory_order_release);
  } else {
    collector.reset();
    enabled.store(false, std::memory_order_release);
  }
}

bool diagnostics_enabled() { return enabled.load(std::memory_order_acquire); }

void emit(DiagnosticEvent event) {
  std::shared_ptr<const DiagnosticCollector> c;
  {
    std::lock_guard lock(collector_mutex);
    c = collector;
  }
  if (c) (*c)(event);
}

}  // namespace torvel::base
