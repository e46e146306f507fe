/*
 * An Error shares its immutable base node, which holds the record and its causes, through a
 * shared_ptr, while context layers live in a vector owned by each copy, so adding context copies
 * only the layer list. Texts are read outermost first: layers from the last one pushed, then the
 * base, then each cause depth first.
 */
#include "base/error.hpp"

#include <cstring>

namespace torvel::base {

Error::Error(std::shared_ptr<const ErrorRecord> base, std::vector<Error> causes)
    : node_(std::make_shared<const Node>(Node{std::move(base), std::move(causes)})) {}

Error Error::message(std::string text) { return Error(std::make_shared<const MessageRecord>(std::move(text)), {}); }

Error Error::from_record_ptr(std::shared_ptr<const ErrorRecord> r, std::vector<Error> causes) {
  return Error(std::move(r), std::move(causes));
}

void Error::push_layer(Layer l) {
  // A record layer's text is captured once when it is pushed, so display and chain never call the
  // record again.
  if (l.record) l.text = l.record->text();
  layers_.push_back(std::move(l));
}

Error Error::context(std::string text) const& {
  Error e = *this;
  e.push_layer(Layer{nullptr, std::move(text)});
  return e;
}

// The rvalue overload reuses this error's layer vector instead of copying it.
Error Error::context(std::string text) && {
  push_layer(Layer{nullptr, std::move(text)});
  return std::move(*this);
}

std::string Error::display() const {
  if (!layers_.empty()) return layers_.back().text;
  return node_->base->text();
}

void Error::append_chain(std::vector<std::string>& out) const {
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) out.push_back(it->text);
  out.push_back(node_->base->text());
  for (const auto& c : node_->causes) c.append_chain(out);
}

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  append_chain(out);
  return out;
}

std::string Error::full_text() const {
  std::string out;
  for (const auto& part : chain()) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

std::string IoError::text() const { return what_ + ": " + std::strerror(errno_); }

}  // namespace torvel::base
