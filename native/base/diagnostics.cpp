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
  return "debug";
}

const std::string* DiagnosticEvent::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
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
