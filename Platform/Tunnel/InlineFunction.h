#pragma once
// A move-only callable of one signature that keeps a small target (up to four pointers: a lambda
// holding a shared_ptr and a little more) inside itself. std::function keeps only trivially
// copyable targets inline and allocates for any other, so a read handler that holds its reader
// alive would cost an allocation for every batch it is armed for; this one costs none. Larger
// targets are kept on the heap. Calling an empty one is undefined, as for a null function pointer.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace veltrune::platform {

template <class Signature>
class InlineFunction;

template <class R, class... Args>
class InlineFunction<R(Args...)> {
 public:
  InlineFunction() noexcept = default;
  InlineFunction(std::nullptr_t) noexcept {}
  template <class F, class T = std::decay_t<F>>
    requires(!std::is_same_v<T, InlineFunction> && std::is_invocable_r_v<R, T&, Args...>)
  InlineFunction(F&& target) {
    if constexpr (std::is_pointer_v<T> || std::is_member_pointer_v<T>) {
      if (target == nullptr) return;  // empty, as std::function makes it
    }
    if constexpr (kInline<T>) {
      ::new (static_cast<void*>(storage_)) T(std::forward<F>(target));
    } else {
      ::new (static_cast<void*>(storage_)) T*(new T(std::forward<F>(target)));
    }
    ops_ = &kOps<T>;
  }
  InlineFunction(InlineFunction&& other) noexcept { take(other); }
  InlineFunction& operator=(InlineFunction&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  InlineFunction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  ~InlineFunction() { reset(); }

  void swap(InlineFunction& other) noexcept {
    InlineFunction held(std::move(other));
    other = std::move(*this);
    *this = std::move(held);
  }
  explicit operator bool() const noexcept { return ops_ != nullptr; }
  R operator()(Args... args) const { return ops_->call(storage_, std::forward<Args>(args)...); }

 private:
  static constexpr std::size_t kSize = 4 * sizeof(void*);
  template <class T>
  static constexpr bool kInline = sizeof(T) <= kSize && alignof(T) <= alignof(std::max_align_t) &&
                                  std::is_nothrow_move_constructible_v<T>;

  struct Ops {
    R (*call)(void* storage, Args&&... args);
    void (*move)(void* from, void* to) noexcept;  // leaves `from` destroyed
    void (*destroy)(void* storage) noexcept;
  };
  template <class T>
  static T& target(void* storage) noexcept {
    if constexpr (kInline<T>) {
      return *std::launder(static_cast<T*>(storage));
    } else {
      return **std::launder(static_cast<T**>(storage));
    }
  }
  template <class T>
  static constexpr Ops kOps{
      [](void* storage, Args&&... args) -> R { return target<T>(storage)(std::forward<Args>(args)...); },
      [](void* from, void* to) noexcept {
        if constexpr (kInline<T>) {
          ::new (to) T(std::move(target<T>(from)));
          target<T>(from).~T();
        } else {
          ::new (to) T*(*std::launder(static_cast<T**>(from)));
        }
      },
      [](void* storage) noexcept {
        if constexpr (kInline<T>) {
          target<T>(storage).~T();
        } else {
          delete *std::launder(static_cast<T**>(storage));
        }
      }};

  void take(InlineFunction& other) noexcept {
    if (!other.ops_) return;
    other.ops_->move(other.storage_, storage_);
    ops_ = std::exchange(other.ops_, nullptr);
  }
  void reset() noexcept {
    if (auto* ops = std::exchange(ops_, nullptr)) ops->destroy(storage_);
  }

  alignas(std::max_align_t) mutable std::byte storage_[kSize];
  const Ops* ops_ = nullptr;
};

}  // namespace veltrune::platform
