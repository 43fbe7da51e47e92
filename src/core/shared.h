// Shared<T>: a value behind its own reader-writer lock. Readers hold a
// ReadView for one lookup or iteration; only startup and the single fill of
// the contact directory take a WriteView.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace morvane {

template <class T>
class Shared {
 public:
  class ReadView {
   public:
    explicit ReadView(const Shared& s) : lock_(s.mutex_), value_(s.value_) {}
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    const T& value_;
  };

  class WriteView {
   public:
    explicit WriteView(Shared& s) : lock_(s.mutex_), value_(s.value_) {}
    T& operator*() const { return value_; }
    T* operator->() const { return &value_; }

   private:
    std::unique_lock<std::shared_mutex> lock_;
    T& value_;
  };

  ReadView read() const { return ReadView(*this); }
  WriteView write() { return WriteView(*this); }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace morvane
