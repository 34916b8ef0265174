// The handles the C interface gives out. A handle is a number, never the object's address: a
// slot of a table, the slot's generation and the kind of object, packed into a pointer-sized
// value. Finding the object of a handle reads the table only, never memory the handle points
// at, so a destroyed, twice-destroyed or made-up handle is found out and nothing is read
// through it.
//
// Find() is lock-free (two loads); Add() and Remove() take a short lock, so handles may be
// made and released on any thread. A slot is used again only after kReuseAfter other slots
// have been released (or all slots are in use), so an old handle of a slot comes back to
// life only after 2^kGenerationBits reuses of that slot: about 4 million destroys on a
// 32-bit build, never in practice on a 64-bit one.
#ifndef ZELVO_CAPI_HANDLE_TABLE_H_
#define ZELVO_CAPI_HANDLE_TABLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>

namespace Zelvo {
namespace Analytics {
namespace CApi {

// Kind is 1..3: the low two bits of every handle, so that no handle is NULL and a handle of
// one kind is never found in another kind's table.
template <typename T, std::uintptr_t Kind>
class HandleTable {
  static_assert(Kind >= 1 && Kind <= 3, "the kind is the handle's two low bits");

 public:
  static constexpr unsigned kKindBits = 2;
  static constexpr unsigned kIndexBits = sizeof(std::uintptr_t) >= 8 ? 22 : 18;
  static constexpr unsigned kGenerationBits = sizeof(std::uintptr_t) * 8 - kKindBits - kIndexBits;
  static constexpr std::size_t kCapacity = std::size_t{1} << kIndexBits;
  static constexpr std::size_t kReuseAfter = 1024;

  constexpr HandleTable() noexcept = default;
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // A new handle for object (which stays the caller's until Remove), or 0 when every slot is
  // in use or memory runs out.
  std::uintptr_t Add(T* object) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    Book* book = TheBook();
    if (book == nullptr) return 0;
    std::size_t index;
    try {
      if (book->released.size() > kReuseAfter ||
          (book->next == kCapacity && !book->released.empty())) {
        index = book->released.front();
        book->released.pop_front();
      } else if (book->next < kCapacity) {
        index = book->next;
        if (SlotAt(index) == nullptr && !AddChunk(index)) return 0;
        ++book->next;
      } else {
        return 0;
      }
    } catch (...) {
      return 0;
    }
    Slot* slot = SlotAt(index);
    if (slot == nullptr) return 0;
    const std::uintptr_t handle = (slot->generation << (kIndexBits + kKindBits)) |
                                  (static_cast<std::uintptr_t>(index) << kKindBits) | Kind;
    slot->object.store(object, std::memory_order_relaxed);
    slot->live.store(handle, std::memory_order_release);
    return handle;
  }

  // The object of a live handle of this table; nullptr for anything else.
  T* Find(std::uintptr_t handle) const noexcept {
    if ((handle & ((std::uintptr_t{1} << kKindBits) - 1)) != Kind) return nullptr;
    const Slot* slot = SlotAt((handle >> kKindBits) & (kCapacity - 1));
    if (slot == nullptr || slot->live.load(std::memory_order_acquire) != handle) return nullptr;
    return slot->object.load(std::memory_order_relaxed);
  }

  // Takes a live handle out of the table and returns its object, now the caller's to
  // release; nullptr (and nothing changes) for anything but a live handle.
  T* Remove(std::uintptr_t handle) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    T* object = Find(handle);
    if (object == nullptr) return nullptr;
    const std::size_t index = (handle >> kKindBits) & (kCapacity - 1);
    Slot* slot = SlotAt(index);
    if (slot == nullptr) return nullptr;
    slot->live.store(0, std::memory_order_release);
    slot->object.store(nullptr, std::memory_order_relaxed);
    slot->generation = (slot->generation + 1) & ((std::uintptr_t{1} << kGenerationBits) - 1);
    try {
      TheBook()->released.push_back(index);
    } catch (...) {
      // Out of memory: the slot is not used again, which only costs the slot.
    }
    return object;
  }

 private:
  static constexpr unsigned kChunkBits = 10;
  static constexpr std::size_t kChunkSize = std::size_t{1} << kChunkBits;
  static constexpr std::size_t kChunks = kCapacity / kChunkSize;

  struct Slot {
    std::atomic<std::uintptr_t> live{0};  // the slot's handle while it has one, else 0
    std::atomic<T*> object{nullptr};
    std::uintptr_t generation = 0;  // of the slot's next handle; under the lock
  };
  // What only Add and Remove read, under the lock. Made on first use and never destroyed, so
  // that a handle released while the program exits finds it still there.
  struct Book {
    std::size_t next = 0;  // slots [0, next) have been given out at least once
    std::deque<std::size_t> released;
  };

  Book* TheBook() noexcept {
    if (book_ == nullptr) book_ = new (std::nothrow) Book();
    return book_;
  }

  Slot* SlotAt(std::size_t index) const noexcept {
    Slot* chunk = chunks_[index >> kChunkBits].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : chunk + (index & (kChunkSize - 1));
  }

  bool AddChunk(std::size_t index) noexcept {
    // Kept for the life of the program: a lookup never meets a chunk that went away.
    Slot* chunk = new (std::nothrow) Slot[kChunkSize];
    if (chunk == nullptr) return false;
    chunks_[index >> kChunkBits].store(chunk, std::memory_order_release);
    return true;
  }

  std::atomic<Slot*> chunks_[kChunks] = {};
  std::mutex mutex_;
  Book* book_ = nullptr;
};

}  // namespace CApi
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_CAPI_HANDLE_TABLE_H_
