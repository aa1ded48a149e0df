// ShelfPtr<T>: an owning pointer to a tree node whose block, once freed,
// waits on a shelf of its thread for the next node of its size.
//
//   ShelfPtr<Node> n = make_on_shelf<Node>(args...);
//
// For trees made node by node and freed all at once, where the next tree
// makes about as many nodes again (a statement's parse tree, its bound
// expressions): malloc's own per-thread cache keeps only a few blocks of a
// size, so after those few every node took the allocator's slow road both
// when made and when freed. Each block size has its own shelf a thread, of
// at most kShelfBlocks blocks; a shelf is emptied when its thread exits and
// stays closed from then on, so a node freed later by another thread-local's
// destructor goes straight back to the heap. Blocks move freely between
// threads: a node made on one thread and freed on another lands on the
// second thread's shelf. Under the address sanitizer every block goes through
// the heap, so that a read through a node of a freed tree is still caught.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace orvane {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kNodesShelved = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kNodesShelved = false;
#else
inline constexpr bool kNodesShelved = true;
#endif
#else
inline constexpr bool kNodesShelved = true;
#endif

// Free blocks of `Size` bytes, a shelf a thread.
template <size_t Size>
class NodeShelf {
 public:
  // At most this many blocks wait on a thread's shelf of one size.
  static constexpr uint32_t kShelfBlocks = 1024;

  static void* take() {
    State& s = state_;
    if (!kNodesShelved || s.head == nullptr) return ::operator new(Size);
    void* block = s.head;
    s.head = *static_cast<void**>(block);
    --s.count;
    return block;
  }

  static void give(void* block) noexcept {
    State& s = state_;
    if (!kNodesShelved || s.closed || s.count >= kShelfBlocks) {
      ::operator delete(block);
      return;
    }
    if (!s.registered) {
      // The first block shelved on a thread sets up the emptying at its exit.
      s.registered = true;
      [[maybe_unused]] Closer& closer = closer_;
    }
    *static_cast<void**>(block) = s.head;
    s.head = block;
    ++s.count;
  }

 private:
  static_assert(Size >= sizeof(void*));

  struct State {
    void* head = nullptr;
    uint32_t count = 0;
    bool registered = false;
    bool closed = false;
  };
  struct Closer {
    ~Closer() {
      State& s = state_;
      s.closed = true;
      while (s.head != nullptr) {
        void* next = *static_cast<void**>(s.head);
        ::operator delete(s.head);
        s.head = next;
      }
      s.count = 0;
    }
  };

  // Trivially destructible, so it stays valid to the thread's very end.
  static inline thread_local State state_;
  static inline thread_local Closer closer_;
};

template <class T>
struct ShelfDelete {
  void operator()(T* p) const noexcept {
    p->~T();
    NodeShelf<sizeof(T)>::give(p);
  }
};

template <class T>
using ShelfPtr = std::unique_ptr<T, ShelfDelete<T>>;

template <class T, class... A>
ShelfPtr<T> make_on_shelf(A&&... a) {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  void* block = NodeShelf<sizeof(T)>::take();
  try {
    return ShelfPtr<T>(::new (block) T(std::forward<A>(a)...));
  } catch (...) {
    NodeShelf<sizeof(T)>::give(block);
    throw;
  }
}

}  // namespace orvane
