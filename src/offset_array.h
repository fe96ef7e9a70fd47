// Arrays placed at a chosen distance from a page boundary. The passes over a tree's
// observations read some arrays and write others element by element; when a read stream and a
// write stream sit at the same address modulo 4096, the processor takes each read to depend on
// the write before it and the pass slows several times over. Giving every hot array its own
// offset within the page keeps the streams apart.
#ifndef QUORLE_OFFSET_ARRAY_H
#define QUORLE_OFFSET_ARRAY_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace quorle {

constexpr std::size_t page_bytes = 4096;

// Elements of T per `columns` columns of n elements each, every column starting at the same
// offset within a page (columns are padded to whole pages).
template <typename T>
std::size_t page_column_stride(std::size_t n) {
  const std::size_t per_page = page_bytes / sizeof(T);
  return (n + per_page - 1) / per_page * per_page;
}

template <typename T>
class offset_array {
  static_assert(std::is_trivially_copyable<T>::value, "offset_array holds plain values");

 public:
  offset_array() = default;
  // n elements equal to `value`, the first at `offset` bytes past a page boundary.
  void assign(std::size_t n, T value, std::size_t offset) {
    raw_ = std::make_unique<unsigned char[]>(n * sizeof(T) + 2 * page_bytes);
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(raw_.get());
    const std::uintptr_t page = (base + page_bytes - 1) / page_bytes * page_bytes;
    data_ = reinterpret_cast<T*>(page + offset % page_bytes);
    n_ = n;
    std::fill(data_, data_ + n, value);
  }
  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return n_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + n_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + n_; }

 private:
  std::unique_ptr<unsigned char[]> raw_;
  T* data_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace quorle

#endif
