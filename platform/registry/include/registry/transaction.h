// One transaction over several registry calls of this thread: a settings group is written
// whole or not at all, and other threads and processes see it at once. Calls made while it
// lives join it; other threads wait until it ends.
#pragma once

#include <memory>

namespace vantra::registry {

class RegTransaction {
 public:
  RegTransaction();  // begins; when the database cannot be reached, calls run on their own
  ~RegTransaction();  // rolls back what was not committed
  RegTransaction(const RegTransaction&) = delete;
  RegTransaction& operator=(const RegTransaction&) = delete;

  bool Active() const { return impl_ != nullptr || nested_; }
  // Makes every change since the start permanent; false when that failed (all is rolled back).
  bool Commit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool nested_ = false;
};

}  // namespace vantra::registry
