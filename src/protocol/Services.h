// The process-wide objects that the application hands to every dispatcher (the watchers of printers,
// print jobs and scanners, and whatever a later feature shares): the protocol layer carries them without
// knowing their types, and each feature looks up its own by type.
#pragma once

#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

namespace velm {

// An immutable set once handed out: the application builds a new set to replace a service, and a
// subscriber keeps the set it was created with (a later replacement does not reach it). Shared ownership
// keeps a service alive for the subscribers that still use it.
class TServices {
 public:
  // Adds (or replaces) the service of type T. Building only, before the set is shared.
  template <class T>
  void Add(std::shared_ptr<T> service) {
    for (auto& [type, item] : items_)
      if (type == typeid(T)) {
        item = std::move(service);
        return;
      }
    items_.emplace_back(typeid(T), std::move(service));
  }

  // The service of type T, or null when the set has none.
  template <class T>
  std::shared_ptr<T> Get() const {
    for (const auto& [type, item] : items_)
      if (type == typeid(T)) return std::static_pointer_cast<T>(item);
    return nullptr;
  }

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> items_;
};

}  // namespace velm
