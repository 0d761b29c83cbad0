// A counted token: one count of what its Owner counts, given back when the
// token goes, however that happens (moved from, it gives back nothing). An
// Owner hands tokens out through its own member (Counted's constructor is
// its alone) and takes each back in giveBack(), which must be safe from
// any thread the tokens die on.
#ifndef DHGREET_UTIL_COUNTED_H_
#define DHGREET_UTIL_COUNTED_H_

#include <utility>

namespace dhgreet {

template <class Owner>
class Counted {
 public:
  Counted(Counted&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  Counted& operator=(Counted&&) = delete;
  ~Counted() {
    if (owner_) owner_->giveBack();
  }

 private:
  friend Owner;
  explicit Counted(Owner* owner) : owner_(owner) {}
  Owner* owner_;
};

}  // namespace dhgreet

#endif  // DHGREET_UTIL_COUNTED_H_
