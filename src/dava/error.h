// Error of every DAVA file operation: one text per variant behind a fixed prefix.
#pragma once

#include <string>

namespace vz::dava {

struct DavaError {
  enum class Kind { Serialization, Io, InvalidFormat };
  Kind kind;
  std::string message;

  static DavaError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
  static DavaError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static DavaError invalid_format(std::string text) { return {Kind::InvalidFormat, std::move(text)}; }

  std::string display() const;
};

// The text an I/O error carries: the system's description of `err` (an errno value),
// or the short-read text for kShortRead.
inline constexpr int kShortRead = -1;
std::string io_error_text(int err);
DavaError dava_error_from_io(int err);

}  // namespace vz::dava
