// Marks for valgrind's memcheck: a secret's bytes marked undefined make
// memcheck report every branch and address computed from them; marking them
// defined again lets a result be compared. Outside valgrind they do nothing.
#ifndef DHGREET_TESTS_CONSTTIME_MARKS_H_
#define DHGREET_TESTS_CONSTTIME_MARKS_H_

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_MAKE_MEM_UNDEFINED(address, size) ((void)(address), (void)(size))
#define VALGRIND_MAKE_MEM_DEFINED(address, size) ((void)(address), (void)(size))
#endif

namespace dhgreet::testing {

// For objects that are their bytes (Number, SecretBytes, std::array).
template <class T>
void markSecret(T& x) {
  VALGRIND_MAKE_MEM_UNDEFINED(&x, sizeof x);
}
template <class T>
void markPublic(T& x) {
  VALGRIND_MAKE_MEM_DEFINED(&x, sizeof x);
}

}  // namespace dhgreet::testing

#endif  // DHGREET_TESTS_CONSTTIME_MARKS_H_
