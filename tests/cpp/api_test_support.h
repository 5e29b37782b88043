// Test support of the API client suites: the fake service (tests/python/fake_service.py)
// started as a child process and driven through its control port, and a capturing log sink.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/http_client.h"
#include "common/log.h"

// Tests drive a child process through pipes and HTTP. A FakeService starts the script, learns its
// two ports from the first line printed, and then posts rules to the control port while the client
// under test talks to url(); requests() reads back what arrived. IdleClosingServer is set up by
// its arguments instead and hands over its record when it is finished. Both rest on ScriptChild,
// whose closed standard input is the signal to end. CaptureSink stands apart: it registers itself
// as the log sink for its lifetime and keeps messages for later checks.
extern char** environ;

namespace vz::api::testing {

// Gathers six bits per character and emits a byte once eight are there. Characters outside the
// alphabet, '=' and line breaks included, are skipped, and leftover bits at the end are dropped:
// "TWE=" gives 19, 22, 4, hence "Ma" with two bits left over.
inline std::string base64_decode(const std::string& in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Bits already written out stay in acc above the new ones, so the mask is needed to pick the
      // eight wanted.
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

struct RecordedRequest {
  std::string method, path, body, raw_body;
  std::vector<std::pair<std::string, std::string>> headers;
  int connection = 0;
  // Names compare without regard to case. A header sent twice yields its first value, and nullopt
  // tells an absent header from an empty one.
  std::optional<std::string> header(std::string name) const {
    for (auto& c : name) c = static_cast<char>(tolower(c));
    for (const auto& [k, v] : headers) {
      std::string lk = k;
      for (auto& c : lk) c = static_cast<char>(tolower(c));
      if (lk == name) return v;
    }
    return std::nullopt;
  }
};

// A script of tests/python run as a child process: it ends when its standard input closes.
class ScriptChild {
 public:
  explicit ScriptChild(const std::string& name, std::vector<std::string> args = {}) {
    // The script is found relative to this header's own source path, so the source tree must be
    // present when the tests run.
    std::string script = (std::filesystem::path(__FILE__).parent_path().parent_path() / "python" / name);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the parent's ends: holding the write end of its own input, it would
    // never see that input end.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string py = "python3";
    // argv points into py, script and args, so these strings must stay alive and unchanged until
    // the spawn call returns.
    std::vector<char*> argv{py.data(), script.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends. With out[1] still open here, read_line() would wait for
    // ever after the child had ended.
    close(in[0]);
    close(out[1]);
    stdin_fd_ = in[1];
    out_ = fdopen(out[0], "r");
  }
  ScriptChild(const ScriptChild&) = delete;
  ScriptChild& operator=(const ScriptChild&) = delete;
  ~ScriptChild() { finish(); }

  // The next line the script printed; empty once its output has ended.
  std::string read_line() {
    std::string line;
    char buf[4096];
    // A line longer than the buffer arrives in several pieces, joined until the newline, which
    // stays in the result. A last line without a newline is returned as it is.
    while (fgets(buf, sizeof buf, out_) != nullptr) {
      line += buf;
      if (line.back() == '\n') break;
    }
    return line;
  }
  // Closes its standard input and waits for it to end; returns the line it printed then.
  std::string finish() {
    // A second call, such as the destructor's after an explicit finish(), does nothing. Since out_
    // is closed by the first, read_line() must not be called after it.
    if (stdin_fd_ < 0) return "";
    close(stdin_fd_);
    stdin_fd_ = -1;
    // Reading comes before waiting: a child whose line is larger than the pipe holds could not
    // exit until someone drained it.
    std::string line = read_line();
    int status;
    waitpid(pid_, &status, 0);
    fclose(out_);
    return line;
  }

 private:
  pid_t pid_ = 0;
  int stdin_fd_ = -1;
  FILE* out_ = nullptr;
};

class FakeService {
 public:
  FakeService() : child_("fake_service.py") {
    // Blocks until the service has printed its ports, so the object is not usable before they are
    // known.
    const std::string line = child_.read_line();
    if (line.empty()) throw std::runtime_error("fake service did not start");
    auto ports = nlohmann::json::parse(line);
    port_ = ports["port"].get<int>();
    control_ = "http://127.0.0.1:" + std::to_string(ports["control_port"].get<int>());
    control_client_ = *HttpClient::build(ClientOptions{10, 0, std::nullopt});
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Scripts an answer; path and method none match anything; times none answers forever.
  void answer(std::optional<std::string> path, int status, std::string body, double delay = 0,
              std::optional<int> times = std::nullopt, std::optional<std::string> method = std::nullopt,
              nlohmann::json headers = nlohmann::json::object()) {
    nlohmann::json rule = {{"action", "respond"}, {"status", status}, {"body", body},
                           {"headers", std::move(headers)}, {"delay", delay}};
    // An absent value is sent as an explicit JSON null, so the key is there in each rule.
    rule["path"] = path ? nlohmann::json(*path) : nlohmann::json();
    rule["method"] = method ? nlohmann::json(*method) : nlohmann::json();
    rule["times"] = times ? nlohmann::json(*times) : nlohmann::json();
    control("/rules", rule);
  }
  // Closes the connection without answering.
  void drop(std::optional<std::string> path) {
    nlohmann::json rule = {{"action", "drop"}, {"status", 0}, {"body", ""}, {"headers", nlohmann::json::object()},
                           {"delay", 0}, {"method", nullptr}, {"times", nullptr}};
    rule["path"] = path ? nlohmann::json(*path) : nlohmann::json();
    control("/rules", rule);
  }
  std::vector<RecordedRequest> requests() {
    auto r = control_client_->send(HttpRequest{"GET", control_ + "/requests", {}, std::nullopt});
    std::vector<RecordedRequest> out;
    for (const auto& item : nlohmann::json::parse(r->body)) {
      RecordedRequest rec;
      rec.method = item["method"];
      rec.path = item["path"];
      // Bodies travel as base64 because JSON strings cannot carry arbitrary bytes.
      rec.body = base64_decode(item["body"]);
      rec.raw_body = base64_decode(item["raw_body"]);
      rec.connection = item["connection"];
      for (const auto& h : item["headers"]) rec.headers.emplace_back(h[0], h[1]);
      out.push_back(std::move(rec));
    }
    return out;
  }
  void reset() { control("/reset", nullptr); }
  void close_port() { control("/close_port", nullptr); }
  void open_port() { control("/open_port", nullptr); }

 private:
  void control(const std::string& path, const nlohmann::json& arg) {
    // dump() throws on text that is not valid UTF-8, so a scripted body must be valid. A nullptr
    // argument is sent as the text "null".
    auto r = control_client_->send(HttpRequest{"POST", control_ + path, {}, arg.dump()});
    // ASSERT_TRUE needs a function returning void and leaves only this one: the failure is
    // recorded, but the calling test runs on.
    ASSERT_TRUE(r.has_value() && r->status == 200) << "fake service control call failed: " << path;
  }

  // Declared first and so destroyed last: the control client is gone before the child is told to
  // end.
  ScriptChild child_;
  int port_ = 0;
  std::string control_;
  std::shared_ptr<HttpClient> control_client_;
};

// The service of tests/python/idle_closing_server.py: it closes kept-alive connections idle for
// `idle` seconds, behind a one-way network delay of `delay` seconds, and answers 200 to the rest.
class IdleClosingServer {
 public:
  IdleClosingServer(double idle, double delay)
      : child_("idle_closing_server.py", {std::to_string(idle), std::to_string(delay)}) {
    // stoi throws on an empty line, so a server that failed to start ends the construction here.
    port_ = std::stoi(child_.read_line());
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Ends the server; what it saw: {"processed": [[method, path, event key, connection, place
  // on it], ...], "resets": requests that arrived after it closed their connection}.
  nlohmann::json finish() { return nlohmann::json::parse(child_.finish()); }

 private:
  // The child gives its closing line once; a second finish() would parse an empty string and
  // throw.
  ScriptChild child_;
  int port_ = 0;
};

// Collects every record of every target.
class CaptureSink : public log::Sink {
 public:
  CaptureSink() { log::set_sink(this); }
  // Leaves no sink at all rather than restoring an earlier one, so captures should not be nested.
  ~CaptureSink() override { log::set_sink(nullptr); }
  bool enabled(log::Level, std::string_view) override { return true; }
  void write(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    // Only the level and a copy of the text are kept; the target cannot be checked later.
    records_.push_back({r.level, std::string(r.message)});
  }
  std::vector<std::pair<log::Level, std::string>> take() {
    std::lock_guard lock(mutex_);
    // Handing over and emptying happen under one lock, so no record written meanwhile is lost.
    return std::exchange(records_, {});
  }
  size_t count(log::Level level, const std::string& needle) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    // Adds 1 for each record of exactly this level whose text contains needle; higher levels do
    // not count.
    for (const auto& [l, m] : records_) n += (l == level && m.find(needle) != std::string::npos);
    return n;
  }
  bool contains(const std::string& needle) {
    std::lock_guard lock(mutex_);
    for (const auto& [l, m] : records_) {
      if (m.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // Relies on take() for locking; the mutex is not recursive, so it must not be held here.
  void clear() { take(); }

 private:
  std::mutex mutex_;
  std::vector<std::pair<log::Level, std::string>> records_;
};

}  // namespace vz::api::testing
