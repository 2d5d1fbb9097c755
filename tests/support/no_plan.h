// A call of a function that takes the write plan's handle, made with a handle of no plan: for the tests that
// read or write a tool's file outside any command.
#pragma once

#include <utility>

#include "platform/write_plan.h"

namespace quilvane {

template <class Function, class... Arguments>
decltype(auto) under_no_plan(Function&& function, Arguments&&... arguments) {
  Files no_plan;
  return std::forward<Function>(function)(no_plan, std::forward<Arguments>(arguments)...);
}

}  // namespace quilvane
