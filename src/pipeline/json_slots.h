// The slot array of the JSON stages' hash tables (the kept values' path index, the seen strings):
// 64-bit slots, all 0 when made. It is taken zeroed from the allocator (calloc): a large one comes
// as fresh pages the system zeroes when they are first touched, instead of being written over
// once more before the first slot is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vz::pipeline {

class JsonSlots {
 public:
  JsonSlots() = default;
  explicit JsonSlots(std::size_t n) : size_(n) {
    if (n == 0) return;
    data_ = static_cast<std::uint64_t*>(std::calloc(n, sizeof(std::uint64_t)));
    if (data_ == nullptr) throw std::bad_alloc();
  }
  JsonSlots(JsonSlots&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  JsonSlots& operator=(JsonSlots&& o) noexcept {
    JsonSlots(std::move(o)).swap(*this);
    return *this;
  }
  JsonSlots(const JsonSlots& o) : JsonSlots(o.size_) {
    if (size_ != 0) std::memcpy(data_, o.data_, size_ * sizeof(std::uint64_t));
  }
  JsonSlots& operator=(const JsonSlots& o) {
    if (this != &o) JsonSlots(o).swap(*this);
    return *this;
  }
  ~JsonSlots() { std::free(data_); }
  void swap(JsonSlots& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint64_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint64_t& operator[](std::size_t i) const { return data_[i]; }
  const std::uint64_t* begin() const { return data_; }
  const std::uint64_t* end() const { return data_ + size_; }

 private:
  std::uint64_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vz::pipeline
