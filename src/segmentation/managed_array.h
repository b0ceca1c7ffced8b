// An array of the base library's memory, returned to its manager when the owner goes.
#pragma once

#include <cstdint>

#include "platform/corvex_mem.h"

template <typename T>
class ManagedArray {
 public:
  ManagedArray(CorvexMemMgr manager, int64_t count)
      : manager_(manager),
        data_(static_cast<T*>(MMemAlloc(manager, count * static_cast<int64_t>(sizeof(T))))) {}
  ~ManagedArray() { MMemFree(manager_, data_); }
  ManagedArray(const ManagedArray&) = delete;
  ManagedArray& operator=(const ManagedArray&) = delete;

  T* get() const { return data_; }

 private:
  CorvexMemMgr manager_;
  T* data_;
};
