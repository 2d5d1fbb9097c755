// One running instance a user: the first launch listens on a Unix socket that only its user can reach; a
// later launch hands its arguments over that socket and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/path.h"
#include "base/result.h"

namespace quilvane {

/// The socket: in the test home while one is set, else in the user's runtime folder.
Path single_instance_socket_path();

class SingleInstance {
 public:
  using Arrived = std::function<void(std::vector<std::string> args)>;

  /// This process is the first: it listens until destroyed. `arrived` runs on a thread of its own.
  struct Primary {
    std::unique_ptr<SingleInstance> instance;
  };
  /// Another process runs and took the arguments.
  struct HandedOver {};

  static Result<std::variant<Primary, HandedOver>> acquire(const Path& socket,
                                                           const std::vector<std::string>& args,
                                                           Arrived arrived);

  SingleInstance(const SingleInstance&) = delete;
  ~SingleInstance();

 private:
  struct State;
  explicit SingleInstance(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quilvane
