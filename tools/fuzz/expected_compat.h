// A minimal std::expected for compilers whose standard library leaves it out
// (clang 14 with libstdc++ 12 lacks the concepts level <expected> asks for).
// Force-included (-include) by tools/fuzz/fuzz.cmake into the fuzz build when
// the standard library has no usable std::expected; covers what the tree's
// libraries use: construction from a value or std::unexpected, has_value,
// operator bool, *, ->, value(), error().
#pragma once

#include <version>

#if !defined(__cpp_lib_expected)
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  const E& error() const& { return e_; }
  E& error() & { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  expected() : v_(std::in_place_index<0>) {}
  template <class U = T, class = enable_if_t<is_constructible_v<T, U&&> &&
                                             !is_same_v<remove_cvref_t<U>, expected>>>
  expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  expected() = default;
  template <class G>
  expected(const unexpected<G>& u) : e_(in_place_index<1>, u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : e_(in_place_index<1>, std::move(u).error()) {}
  bool has_value() const { return e_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  E& error() & { return std::get<1>(e_); }
  const E& error() const& { return std::get<1>(e_); }

 private:
  variant<monostate, E> e_;
};

}  // namespace std
#endif
