// A doubly linked list threaded through its elements: no allocation, and an
// element leaves it in constant time. An element holds a ListHook per list
// it can be on; the list owns none of its elements, which must leave it
// (erase) before they go. Not synchronised: its owner's lock, or one thread.
#ifndef DHGREET_UTIL_INTRUSIVE_LIST_H_
#define DHGREET_UTIL_INTRUSIVE_LIST_H_

namespace dhgreet {

template <class T>
struct ListHook {
  T* previous = nullptr;
  T* next = nullptr;
  bool listed = false;
};

template <class T, ListHook<T> T::*hook>
class IntrusiveList {
 public:
  IntrusiveList() = default;
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  bool empty() const { return first_ == nullptr; }
  T* front() const { return first_; }
  T* back() const { return last_; }
  static T* next(const T* item) { return (item->*hook).next; }
  static T* previous(const T* item) { return (item->*hook).previous; }
  static bool listed(const T* item) { return (item->*hook).listed; }

  // Puts `item`, which is on no list, after `after`, or first when `after`
  // is null.
  void insertAfter(T* after, T* item) {
    ListHook<T>& h = item->*hook;
    h.previous = after;
    h.next = after != nullptr ? (after->*hook).next : first_;
    (h.next != nullptr ? (h.next->*hook).previous : last_) = item;
    (after != nullptr ? (after->*hook).next : first_) = item;
    h.listed = true;
  }
  void pushBack(T* item) { insertAfter(last_, item); }

  // Takes `item`, which is on this list, off it.
  void erase(T* item) {
    ListHook<T>& h = item->*hook;
    (h.previous != nullptr ? (h.previous->*hook).next : first_) = h.next;
    (h.next != nullptr ? (h.next->*hook).previous : last_) = h.previous;
    h = ListHook<T>{};
  }

 private:
  T* first_ = nullptr;
  T* last_ = nullptr;
};

}  // namespace dhgreet

#endif  // DHGREET_UTIL_INTRUSIVE_LIST_H_
