// Structured diagnostic events sent to a process-wide collector. No collector
// is installed by default, so events go nowhere; nothing is ever printed.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvel::base {

enum class Level { Debug, Info, Warning };

std::string_view level_name(Level level);

struct DiagnosticField {
  std::string name;
  std::string value;
};

struct DiagnosticEvent {
  Level level;
  std::string message;
  std::vector<DiagnosticField> fields;
  // The source file that emitted it (a static string), from which listeners
  // name where an event came from.
  const char* file = "";

  // The value of a named field, or null.
  const std::string* field(std::string_view name) const;
};

using DiagnosticCollector = std::function<void(const DiagnosticEvent&)>;

// Installs (or with an empty function removes) the process-wide collector.
void set_diagnostic_collector(DiagnosticCollector collector);
// Whether anything listens; callers may skip building costly fields.
bool diagnostics_enabled();
void emit(DiagnosticEvent event);

inline void emit(Level level, std::string message, std::vector<DiagnosticField> fields = {},
                 std::source_location where = std::source_location::current()) {
  if (!diagnostics_enabled()) return;
  emit(DiagnosticEvent{level, std::move(message), std::move(fields), where.file_name()});
}
inline void debug(std::string message, std::vector<DiagnosticField> fields = {},
                  std::source_location where = std::source_location::current()) {
  emit(Level::Debug, std::move(message), std::move(fields), where);
}
inline void info(std::string message, std::vector<DiagnosticField> fields = {},
                 std::source_location where = std::source_location::current()) {
  emit(Level::Info, std::move(message), std::move(fields), where);
}
inline void warning(std::string message, std::vector<DiagnosticField> fields = {},
                    std::source_location where = std::source_location::current()) {
  emit(Level::Warning, std::move(message), std::move(fields), where);
}

// Where an event came from, as a dotted name: the emitting file's path below
// the source root's "native/" folder, without its extension
// ("client.providers.codex_client"); "torvel" when the path says nothing.
std::string event_target(const DiagnosticEvent& event);

}  // namespace torvel::base
