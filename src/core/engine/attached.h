// AttachedSlots: state the units layered on the engine keep beside an owner
// (a write transaction, an open engine): one default-constructed T per
// owner, made on first use, destroyed with the owner.
//
//   RowTxnState& st = slots.get<RowTxnState>();
//
// Threading and lifetime: not synchronised; the owner serialises calls (the
// transaction has one thread, the engine takes its own lock). A reference
// stays valid as long as the owner.
#pragma once

#include <memory>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace orvane {

class AttachedSlots {
 public:
  template <class T>
  T& get() {
    // Most callers ask for the same state many times in a row (a row write
    // per statement); hashing the type's name each time showed in profiles.
    // Another copy of the same type's info only misses this shortcut.
    const std::type_info* type = &typeid(T);
    if (type != last_type_) {
      auto& slot = slots_[std::type_index(*type)];
      if (!slot) slot = std::shared_ptr<void>(new T(), [](void* p) { delete static_cast<T*>(p); });
      last_type_ = type;
      last_ = slot.get();
    }
    return *static_cast<T*>(last_);
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
  const std::type_info* last_type_ = nullptr;
  void* last_ = nullptr;  // owned by its slot, which is never removed
};

}  // namespace orvane
