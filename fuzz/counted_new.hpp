#pragma once
// Replaces the global operator new and delete, in every form the standard
// library calls, so that a fuzz target can count the live bytes of the
// allocations made inside a Counting scope, and their peak. Include it in one
// target only: it defines the replacements.
//
// Each block is taken from malloc with a 16-byte header in front (or one
// alignment's worth, for over-aligned blocks) holding the size and whether
// it was counted, so that a block counted when made is uncounted when freed,
// wherever that happens. Under AddressSanitizer the header is poisoned while
// the block lives: a read or write just before the block is still caught. A
// delete of the wrong form (delete for new[]) is no longer told apart here;
// the targets without this file still catch it.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <sanitizer/asan_interface.h>

namespace counted {

inline size_t live = 0;  // bytes of counted blocks not yet freed
inline size_t peak = 0;  // the most `live` has been since resetPeak()
inline thread_local bool on = false;

inline void resetPeak() { peak = live; }

// Counts the allocations made on this thread while it lives.
class Counting {
 public:
  explicit Counting(bool counting = true) : before_(on) { on = counting; }
  ~Counting() { on = before_; }
  Counting(const Counting&) = delete;
  Counting& operator=(const Counting&) = delete;

 private:
  bool before_;
};

struct Header {
  size_t size;
  size_t counted;
};
static_assert(sizeof(Header) == 16);

inline size_t headerRoom(size_t align) { return std::max(align, sizeof(Header)); }

inline void* allocate(size_t size, size_t align) noexcept {
  size_t room = headerRoom(align);
  if (size > static_cast<size_t>(-1) - room) return nullptr;
  void* base = nullptr;
  if (align <= alignof(std::max_align_t)) {
    base = std::malloc(room + size);
  } else if (posix_memalign(&base, align, room + size) != 0) {
    base = nullptr;
  }
  if (!base) return nullptr;
  char* block = static_cast<char*>(base) + room;
  *reinterpret_cast<Header*>(block - sizeof(Header)) = Header{size, on};
  ASAN_POISON_MEMORY_REGION(base, room);
  if (on) {
    live += size;
    peak = std::max(peak, live);
  }
  return block;
}

inline void* allocateOrThrow(size_t size, size_t align) {
  for (;;) {
    if (void* p = allocate(size, align)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

inline void release(void* p, size_t align) noexcept {
  if (!p) return;
  size_t room = headerRoom(align);
  char* base = static_cast<char*>(p) - room;
  ASAN_UNPOISON_MEMORY_REGION(base, room);
  Header h = *reinterpret_cast<Header*>(static_cast<char*>(p) - sizeof(Header));
  if (h.counted) live -= h.size;
  std::free(base);
}

}  // namespace counted

// The replacements; none may be inline.
void* operator new(size_t n) { return counted::allocateOrThrow(n, 0); }
void* operator new[](size_t n) { return counted::allocateOrThrow(n, 0); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted::allocate(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted::allocate(n, 0); }
void* operator new(size_t n, std::align_val_t a) {
  return counted::allocateOrThrow(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a) {
  return counted::allocateOrThrow(n, static_cast<size_t>(a));
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted::allocate(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted::allocate(n, static_cast<size_t>(a));
}

void operator delete(void* p) noexcept { counted::release(p, 0); }
void operator delete[](void* p) noexcept { counted::release(p, 0); }
void operator delete(void* p, size_t) noexcept { counted::release(p, 0); }
void operator delete[](void* p, size_t) noexcept { counted::release(p, 0); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted::release(p, 0); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted::release(p, 0); }
void operator delete(void* p, std::align_val_t a) noexcept {
  counted::release(p, static_cast<size_t>(a));
}
void operator delete[](void* p, std::align_val_t a) noexcept {
  counted::release(p, static_cast<size_t>(a));
}
void operator delete(void* p, size_t, std::align_val_t a) noexcept {
  counted::release(p, static_cast<size_t>(a));
}
void operator delete[](void* p, size_t, std::align_val_t a) noexcept {
  counted::release(p, static_cast<size_t>(a));
}
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  counted::release(p, static_cast<size_t>(a));
}
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  counted::release(p, static_cast<size_t>(a));
}
