// Small files held in memory on one thread, found by path.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "host/file.hpp"
#include "sizes.hpp"

namespace host {

/// The files a thread holds in memory, each with what the system said of its
/// path when its bytes were read (`Facts`). A browser loading an app of many
/// modules asks for hundreds of files in turn, so the files held are bounded
/// by their bytes (`sizes::heldBytes`), not by a few slots; past that the file
/// used least recently is let go first.
template <class Facts>
class HeldFiles {
 public:
  struct Entry {
    std::shared_ptr<File> file;
    Facts facts;
  };

  /// The entry for `path`, now the most recently used one; null when none.
  Entry* find(std::string_view path) {
    const auto at = index_.find(path);
    if (at == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, at->second);
    return &at->second->entry;
  }

  void erase(std::string_view path) {
    const auto at = index_.find(path);
    if (at != index_.end()) drop(at);
  }

  /// Holds `file`, whose bytes are all in memory, for `path` in place of any
  /// file held for it before; lets go of the least used files past the budget.
  void put(const std::string& path, std::shared_ptr<File> file, const Facts& facts) {
    erase(path);
    const std::size_t cost = costOf(path, *file);
    if (cost > sizes::heldBytes) return;
    order_.push_front(Node{path, Entry{std::move(file), facts}, cost});
    Node& node = order_.front();
    index_.emplace(std::string_view(node.path), order_.begin());
    bytes_ += cost;
    if (node.entry.file->hasHandle()) ++handles_;
    while (bytes_ > sizes::heldBytes) drop(index_.find(std::string_view(order_.back().path)));
  }

  /// Held files that keep their handle open.
  std::size_t handles() const { return handles_; }
  std::size_t size() const { return index_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Node {
    std::string path;
    Entry entry;
    std::size_t cost;
  };
  using Index = std::unordered_map<std::string_view, typename std::list<Node>::iterator>;

  // The bytes, the path and about what the bookkeeping and a learned
  // response of a held file take beside them.
  static std::size_t costOf(const std::string& path, const File& file) {
    return file.heldBytes().size() + path.size() + 512;
  }

  void drop(typename Index::iterator at) {
    const auto node = at->second;
    bytes_ -= node->cost;
    if (node->entry.file->hasHandle()) --handles_;
    index_.erase(at);
    order_.erase(node);
  }

  std::list<Node> order_;  // the most recently used first
  Index index_;            // its keys view the nodes' paths
  std::size_t bytes_ = 0;
  std::size_t handles_ = 0;
};

}  // namespace host
