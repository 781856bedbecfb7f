// Base class of objects that must never be copied (parameters, buffered streams, JSON values).
#pragma once

namespace plat {

class NonCopyable {
public:
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;

protected:
  NonCopyable() = default;
  ~NonCopyable() = default;
};

} // namespace plat
