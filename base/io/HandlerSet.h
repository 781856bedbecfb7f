// An ordered set of handler pointers kept in a sorted vector: lookups are logarithmic and a set
// that has grown once inserts and erases without allocating.
#pragma once

#include <algorithm>
#include <vector>

namespace io {

class FdHandler;

class HandlerSet {
public:
  using const_iterator = std::vector<FdHandler*>::const_iterator;

  void insert(FdHandler* h) {
    auto at = std::lower_bound(items.begin(), items.end(), h);
    if (at == items.end() || *at != h)
      items.insert(at, h);
  }
  void erase(FdHandler* h) {
    auto at = std::lower_bound(items.begin(), items.end(), h);
    if (at != items.end() && *at == h)
      items.erase(at);
  }
  bool contains(FdHandler* h) const { return std::binary_search(items.begin(), items.end(), h); }

  // Removes and returns the greatest element; the set must not be empty.
  FdHandler* popLast() {
    FdHandler* h = items.back();
    items.pop_back();
    return h;
  }
  // Exchanges the contents; both keep their storage.
  void swap(HandlerSet& other) { items.swap(other.items); }
  void clear() { items.clear(); }

  bool empty() const { return items.empty(); }
  int size() const { return static_cast<int>(items.size()); }
  const_iterator begin() const { return items.begin(); }
  const_iterator end() const { return items.end(); }

private:
  std::vector<FdHandler*> items;
};

} // namespace io
