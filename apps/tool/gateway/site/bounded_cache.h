// A least-recently-used cache bounded by the cost of what it holds (bytes, entries), and the work
// in progress for its keys, so that requests for the same thing at once do it once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace halvic::gateway::site {

template <class Value>
class BoundedCache {
 public:
  explicit BoundedCache(std::size_t max_cost) : max_cost_(max_cost) {}

  std::shared_ptr<const Value> Find(const std::string& key) {
    std::lock_guard lock(mutex_);
    return FindLocked(key);
  }

  // The cached value, or the one `make` gives (made once, whoever else asks meanwhile waits for
  // it). `make` must not throw; it returns nullptr on failure, which is not kept; `cost` prices a
  // value.
  std::shared_ptr<const Value> FindOrMake(const std::string& key,
                                          const std::function<std::shared_ptr<const Value>()>& make,
                                          const std::function<std::size_t(const Value&)>& cost) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (auto found = FindLocked(key)) return found;
      if (making_.count(key) == 0) break;
      made_.wait(lock);
    }
    making_.insert({key, true});
    lock.unlock();
    std::shared_ptr<const Value> value = make();
    lock.lock();
    making_.erase(key);
    if (value) PutLocked(key, value, cost(*value));
    made_.notify_all();
    return value;
  }

  void Put(const std::string& key, std::shared_ptr<const Value> value, std::size_t cost) {
    std::lock_guard lock(mutex_);
    PutLocked(key, std::move(value), cost);
  }

  std::size_t cost() const {
    std::lock_guard lock(mutex_);
    return cost_;
  }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const Value> value;
    std::size_t cost;
  };

  std::shared_ptr<const Value> FindLocked(const std::string& key) {
    const auto found = entries_.find(key);
    if (found == entries_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second);
    return found->second->value;
  }

  void PutLocked(const std::string& key, std::shared_ptr<const Value> value, std::size_t cost) {
    if (const auto found = entries_.find(key); found != entries_.end()) {
      cost_ -= found->second->cost;
      order_.erase(found->second);
      entries_.erase(found);
    }
    // Something dearer than the whole cache is handed out but not kept.
    if (cost > max_cost_) return;
    order_.push_front(Entry{key, std::move(value), cost});
    entries_[key] = order_.begin();
    cost_ += cost;
    while (cost_ > max_cost_) {
      cost_ -= order_.back().cost;
      entries_.erase(order_.back().key);
      order_.pop_back();
    }
  }

  const std::size_t max_cost_;
  mutable std::mutex mutex_;
  std::condition_variable made_;
  std::list<Entry> order_;
  std::unordered_map<std::string, typename std::list<Entry>::iterator> entries_;
  std::unordered_map<std::string, bool> making_;
  std::size_t cost_ = 0;
};

}  // namespace halvic::gateway::site
