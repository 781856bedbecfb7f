// One descriptor watched by the thread's event manager.
#pragma once

namespace io {

class FdHandler {
public:
  explicit FdHandler(int fd = -1) : fd(fd) {}
  // Closes fd when it is set and owned.
  virtual ~FdHandler();
  FdHandler(const FdHandler&) = delete;
  FdHandler& operator=(const FdHandler&) = delete;

  virtual void readable() = 0;
  virtual void writable() {}
  // Records an error code for the descriptor; the select manager never calls it.
  virtual void setError(int /*error*/) {}
  // The select manager never calls it.
  virtual void exceptReady() {}
  // The manager this handler is registered with is being destroyed and has already forgotten it.
  virtual void fdManagerDestroyed() {}

  int fd;  // -1: none
  bool ownsFd = true;
};

} // namespace io
