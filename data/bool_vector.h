// Contiguous storage of booleans, one bool per element. std::vector<bool> packs bits and can
// hand out no bool*, which in-place access to a row needs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>

namespace data {

// Slots 0 to size_ - 1 hold the elements; slots from there up to cap_ may be uninitialized or
// stale, so a method that raises size_ writes the new slots itself. Pointers and references to
// elements end when reserve moves to a larger buffer.
class BoolVector {
 public:
  using value_type = bool;

  BoolVector() = default;
  BoolVector(std::initializer_list<bool> values) { Assign(values.begin(), values.size()); }
  explicit BoolVector(const std::vector<bool>& values) {
    reserve(values.size());
    for (bool b : values) data_[size_++] = b;
  }
  BoolVector(const BoolVector& other) { Assign(other.data(), other.size()); }
  BoolVector(BoolVector&&) noexcept = default;
  BoolVector& operator=(const BoolVector& other) {
    if (this != &other) {
      // With size_ at 0, reserve has no old elements to carry into a new buffer that Assign
      // overwrites anyway.
      size_ = 0;
      Assign(other.data(), other.size());
    }
    return *this;
  }
  BoolVector& operator=(BoolVector&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = other.size_;
    cap_ = other.cap_;
    other.size_ = other.cap_ = 0;
    return *this;
  }

  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  bool* data() { return data_.get(); }
  const bool* data() const { return data_.get(); }
  bool* begin() { return data(); }
  bool* end() { return data() + size_; }
  const bool* begin() const { return data(); }
  const bool* end() const { return data() + size_; }
  bool& operator[](size_t i) { return data_[i]; }
  bool operator[](size_t i) const { return data_[i]; }

  // Exactly n, as std::vector does.
  void reserve(size_t n) {
    if (n <= cap_) return;
    std::unique_ptr<bool[]> next(new bool[n]);
    std::copy(data(), data() + size_, next.get());
    data_ = std::move(next);
    cap_ = n;
  }
  void resize(size_t n) {
    if (n > cap_) reserve(std::max(n, cap_ * 2));
    // Clears leftovers of erase_at or clear as well as fresh memory: shrinking from 5 to 2 and
    // growing back to 5 gives false in slots 2 to 4. When shrinking, the range is empty.
    std::fill(data() + std::min(n, size_), data() + n, false);
    size_ = n;
  }
  void push_back(bool b) {
    if (size_ == cap_) reserve(cap_ == 0 ? 8 : cap_ * 2);
    data_[size_++] = b;
  }
  void insert_at(size_t i, bool b) {
    push_back(false);
    // push_back has already raised size_, so the old elements end at size_ - 1. Going backward
    // keeps the overlapping ranges intact; i equal to the old size moves nothing and appends.
    std::move_backward(data() + i, data() + size_ - 1, data() + size_);
    data_[i] = b;
  }
  void erase_at(size_t i) {
    std::move(data() + i + 1, data() + size_, data() + i);
    --size_;
  }
  void clear() { size_ = 0; }

 private:
  void Assign(const bool* src, size_t n) {
    reserve(n);
    std::copy(src, src + n, data());
    size_ = n;
  }

  std::unique_ptr<bool[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace data
