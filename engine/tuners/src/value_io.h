// Reading and writing the caller's value of a get-info or set-info id (may be null).
#pragma once

#include <cstring>

namespace tuners {

template <class T>
T Load(const void* value) {
  T v{};
  if (value) std::memcpy(&v, value, sizeof v);
  return v;
}

template <class T>
void Store(void* value, T v) {
  if (value) std::memcpy(value, &v, sizeof v);
}

}  // namespace tuners
