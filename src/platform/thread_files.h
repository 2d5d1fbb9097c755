// The handle of the plans in force on the calling thread, for a caller not yet handed one by the work it is
// part of: it calls a function that takes the handle with that one.
#pragma once

#include <utility>

#include "platform/write_plan.h"

namespace quilvane {

template <class Function, class... Arguments>
decltype(auto) with_thread_files(Function&& function, Arguments&&... arguments) {
  Files files = Files::on_thread();
  return std::forward<Function>(function)(files, std::forward<Arguments>(arguments)...);
}

}  // namespace quilvane
