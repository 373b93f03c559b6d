#pragma once

#include <cstddef>
#include <functional>
#include <optional>

namespace veltrune {

// Folds field hashes into one value (the boost hash_combine mix), for records whose equality
// takes every field.
class HashBuilder {
 public:
  template <class T>
  HashBuilder& add(const T& field) noexcept {
    mix(std::hash<T>{}(field));
    return *this;
  }
  template <class T>
  HashBuilder& add(const std::optional<T>& field) noexcept {
    // Absent and present fields must not collide just because the value hashes to the marker.
    mix(field.has_value() ? 1U : 0U);
    if (field) {
      mix(std::hash<T>{}(*field));
    }
    return *this;
  }
  std::size_t value() const noexcept { return seed_; }

 private:
  void mix(std::size_t hash) noexcept {
    seed_ ^= hash + 0x9e3779b97f4a7c15ULL + (seed_ << 6U) + (seed_ >> 2U);
  }
  std::size_t seed_ = 0;
};

}  // namespace veltrune
