#pragma once
// Reporting a refusal as a value: the reason goes to the caller's error text
// and the function returns its empty result.
#include <string>
#include <type_traits>
#include <utility>

template <typename Result = bool>
[[nodiscard]] Result refuse(std::string& error, std::string reason) {
  error = std::move(reason);
  if constexpr (std::is_same_v<Result, bool>)
    return false;
  else
    return Result{};
}
