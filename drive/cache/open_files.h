// A bound on the cache files that hold descriptors at once. A file opens its descriptors on
// first use and reports every use here; past the bound the least recently used idle files are
// asked to close, so a project of any number of files needs a fixed number of descriptors.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <unordered_map>

#include "base/guarded.h"

namespace tundro::cache {

class OpenFiles {
  public:
    // Something that holds descriptors and can give them up while nobody uses them.
    class Member {
      public:
        virtual ~Member() = default;
        // Closes unless in use or unsafe to close; whether it is closed now.
        virtual bool close_idle() = 0;
    };

    explicit OpenFiles(std::size_t most) : most_(most < 1 ? 1 : most) {}
    OpenFiles(const OpenFiles&) = delete;
    OpenFiles& operator=(const OpenFiles&) = delete;

    // `key` (owned by `member`) is open and has just been used: it becomes the most recent, and
    // the least recent idle ones beyond the bound are closed on this thread.
    void used(const Member* key, const std::weak_ptr<Member>& member);
    // `key` closed for good (its owner is going).
    void gone(const Member* key);
    // Members counted as open (an upper bound of those that are).
    [[nodiscard]] std::size_t open() const;
    [[nodiscard]] std::size_t most() const { return most_; }

  private:
    struct Entry {
        const Member* key;
        std::weak_ptr<Member> member;
    };
    struct State {
        std::list<Entry> order;  // most recent first
        std::unordered_map<const Member*, std::list<Entry>::iterator> where;
    };

    const std::size_t most_;
    base::Guarded<State> state_;
};

}  // namespace tundro::cache
