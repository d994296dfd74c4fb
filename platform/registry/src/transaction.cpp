/*
 * The outermost object holds one write transaction for its lifetime by publishing it in
 * Txn::outer(), so a Txn this thread makes meanwhile joins it as a savepoint.
 */
#include "registry/transaction.h"

#include "store.h"

namespace vantra::registry {

struct RegTransaction::Impl {
  detail::Txn tx{true};
};

RegTransaction::RegTransaction() {
  if (detail::Txn::outer()) {  // already inside one: the outer one decides
    nested_ = true;
    return;
  }
  try {
    impl_ = std::make_unique<Impl>();
    detail::Txn::outer() = &impl_->tx;
  } catch (const detail::DbError&) {
    impl_.reset();
  }
}

RegTransaction::~RegTransaction() {
  if (!impl_) return;
  detail::Txn::outer() = nullptr;
  impl_.reset();
}

bool RegTransaction::Commit() {
  if (!impl_) return nested_;
  // Cleared before the commit, so no later Txn can join a transaction that is finishing.
  detail::Txn::outer() = nullptr;
  bool ok = true;
  try {
    impl_->tx.commit();
  } catch (const detail::DbError&) {
    ok = false;
  }
  impl_.reset();
  return ok;
}

}  // namespace vantra::registry
