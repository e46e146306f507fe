// Collects the diagnostic events emitted while it lives (tests of one binary
// run one at a time, so a process-wide collector is safe here).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "base/diagnostics.hpp"

namespace torvel::testing {

class DiagnosticsCapture {
 public:
  DiagnosticsCapture() {
    base::set_diagnostic_collector([this](const base::DiagnosticEvent& e) {
      std::lock_guard lock(m_);
      events_.push_back(e);
    });
  }
  ~DiagnosticsCapture() { base::set_diagnostic_collector({}); }
  DiagnosticsCapture(const DiagnosticsCapture&) = delete;
  DiagnosticsCapture& operator=(const DiagnosticsCapture&) = delete;

  std::vector<base::DiagnosticEvent> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  // Events whose message equals `message`.
  std::vector<base::DiagnosticEvent> with_message(std::string_view message) const {
    std::vector<base::DiagnosticEvent> out;
    for (const auto& e : events())
      if (e.message == message) out.push_back(e);
    return out;
  }
  // Waits a little for an event sent from another thread.
  std::optional<base::DiagnosticEvent> wait_for(std::string_view message) const {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& e : events())
        if (e.message == message) return e;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex m_;
  std::vector<base::DiagnosticEvent> events_;
};

}  // namespace torvel::testing
