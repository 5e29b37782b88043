/*
 * Turns errno values into DavaError texts; the prefix for the kind is added only by display(), so
 * message itself stays bare.
 */
#include "dava/error.h"

#include <fmt/format.h>

#include <system_error>

namespace vz::dava {

std::string DavaError::display() const {
  switch (kind) {
    case Kind::Serialization:
      return "serialization error: " + message;
    case Kind::Io:
      return "I/O error: " + message;
    case Kind::InvalidFormat:
      return "invalid data format: " + message;
  }
  return message;
}

std::string io_error_text(int err) {
  // kShortRead is -1 and no errno value, so it is answered before the system is asked for a text.
  if (err == kShortRead) return "failed to fill whole buffer";
  return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

DavaError dava_error_from_io(int err) { return DavaError::io(io_error_text(err)); }

}  // namespace vz::dava
