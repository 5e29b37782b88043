// CoreError: the error of configuration and initialisation.
#pragma once

#include <string>
#include <utility>

namespace vz::config {

struct CoreError {
  enum class Kind { Api, Configuration, OboInitialization, Runtime, Serialization };
  Kind kind;
  // Api: the ApiError's structural (debug) form, such as Other("..."); Serialization: the JSON
  // error's own text; otherwise the message.
  std::string message;

  static CoreError api(std::string structural_form) { return {Kind::Api, std::move(structural_form)}; }
  static CoreError configuration(std::string m) { return {Kind::Configuration, std::move(m)}; }
  static CoreError obo_initialization(std::string m) { return {Kind::OboInitialization, std::move(m)}; }
  static CoreError runtime(std::string m) { return {Kind::Runtime, std::move(m)}; }
  static CoreError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }

  std::string display() const {
    switch (kind) {
      case Kind::Api: return "API error: " + message;
      case Kind::Configuration: return "Configuration error: " + message;
      case Kind::OboInitialization: return "OBO initialization error: " + message;
      case Kind::Runtime: return "Runtime error: " + message;
      case Kind::Serialization: return "Serialization error: " + message;
    }
    return message;
  }
  bool operator==(const CoreError&) const = default;
};

}  // namespace vz::config
